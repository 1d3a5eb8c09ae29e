// The Asio transport in this process: a socket client that misbehaves, the
// device driven directly on the same loop.
#include <gtest/gtest.h>

#include <filesystem>

#include "asio_control_server.h"
#include "control_process.h"

namespace {

using namespace control_test;

class AsioServerTest : public ::testing::Test {
protected:
    void SetUp() override {
        const Outcome started = server.Start(ControlOption{ControlOption::Kind::kUnix, socketPath});
        ASSERT_TRUE(started.ok()) << started.text;
        server.Channel().DeviceReady();
    }

    // Runs the loop until the condition holds (or the deadline passes).
    bool RunUntil(const std::function<bool()>& condition, std::chrono::milliseconds timeout = 10s) {
        return WaitUntil(
            [&] {
                io.restart();
                io.poll();
                return condition();
            },
            timeout);
    }

    // A connected client that has read its greeting.
    std::unique_ptr<SocketClient> Connect() {
        auto client = std::make_unique<SocketClient>(socketPath);
        ::fcntl(client->Fd(), F_SETFL, O_NONBLOCK);
        std::optional<Json> hello;
        RunUntil([&] { return (hello = client->ReadMessage(0ms)).has_value(); });
        EXPECT_TRUE(hello && hello->contains("hello"));
        return client;
    }

    TempDir dir;
    const std::string socketPath = dir / "ctl";
    asio::io_context io;
    DeviceSession session{ComPortTable(), [] {}};
    bool quit = false;
    AsioControlServer server{io, session, [this] { quit = true; }};
};

// Output to a client that never reads is bounded: the client is dropped, the
// device never waits, and the next client is served.
TEST_F(AsioServerTest, ClientThatDoesNotReadIsDropped) {
    auto mute = Connect();
    CMeasurement m;
    m.m_nStatus = MESSWERT;
    int added = 0;
    bool dropped = false;
    while (!dropped && added < 400000) {
        for (int i = 0; i < 1000; ++i, ++added) {
            session.AddMeasurement(m, ChangeOrigin::kOperator, false);
        }
        io.restart();
        io.poll();
        // Dropped: the server's side is closed, so the peer's reading ends.
        pollfd p{mute->Fd(), POLLRDHUP, 0};
        dropped = ::poll(&p, 1, 0) == 1 && (p.revents & (POLLRDHUP | POLLHUP)) != 0;
    }
    EXPECT_TRUE(dropped) << added << " measurements added";
    EXPECT_FALSE(quit);
    auto next = Connect();
    std::optional<Json> reply;
    next->Send(R"({"id":"after","cmd":"clear"})");
    RunUntil([&] {
        while (auto message = next->ReadMessage(0ms)) {
            if (message->contains("id")) {
                reply = message;
                return true;
            }
        }
        return false;
    });
    ASSERT_TRUE(reply.has_value());
    EXPECT_EQ(reply->dump(), R"({"id":"after","ok":{}})");
}

// A line over 1 MiB is refused and the very next request is served.
TEST_F(AsioServerTest, OverlongLineDiscardedChannelStaysUsable) {
    auto client = Connect();
    const std::string bytes = std::string(ControlChannel::kMaxLineBytes + 10, 'x') + "\n" +
                              R"({"id":5,"cmd":"clear"})" + "\n";
    std::size_t sent = 0;
    std::vector<Json> replies;
    RunUntil([&] {
        if (sent < bytes.size()) {
            const ssize_t n =
                ::send(client->Fd(), bytes.data() + sent, bytes.size() - sent, MSG_NOSIGNAL);
            if (n > 0) {
                sent += static_cast<std::size_t>(n);
            }
        }
        while (auto message = client->ReadMessage(0ms)) {
            if (message->contains("id")) {
                replies.push_back(*message);
            }
        }
        return replies.size() >= 2;
    });
    ASSERT_EQ(replies.size(), 2U);
    EXPECT_EQ(replies[0]["error"]["code"], "bad-request");
    EXPECT_TRUE(replies[0]["id"].is_null());
    EXPECT_EQ(replies[1].dump(), R"({"id":5,"ok":{}})");
}

TEST_F(AsioServerTest, StopRemovesTheSocket) {
    auto client = Connect();
    server.Stop();
    EXPECT_FALSE(std::filesystem::exists(socketPath));
}

}  // namespace
