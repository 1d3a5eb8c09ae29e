// The Asio transport in this process, on a Unix-domain and on a TCP socket: a
// socket client that misbehaves, the device driven directly on the same loop.
#include <gtest/gtest.h>

#include <filesystem>

#include "asio_control_server.h"
#include "control_process.h"

namespace {

using namespace control_test;

class AsioServerTest : public ::testing::TestWithParam<ControlOption::Kind> {
protected:
    void SetUp() override {
        // Port 0: the system picks a free one, so parallel runs never collide.
        const Outcome started = server.Start(ControlOption{GetParam(), socketPath, 0});
        ASSERT_TRUE(started.ok()) << started.text;
        if (GetParam() == ControlOption::Kind::kTcp) {
            ASSERT_NE(server.TcpPort(), 0);
        } else {
            EXPECT_EQ(server.TcpPort(), 0);
        }
        server.Channel().DeviceReady();
    }

    std::unique_ptr<SocketClient> Open() {
        return GetParam() == ControlOption::Kind::kTcp
                   ? std::make_unique<SocketClient>(server.TcpPort())
                   : std::make_unique<SocketClient>(socketPath);
    }

    // The next message, running the loop meanwhile.
    std::optional<Json> Next(SocketClient& client) {
        std::optional<Json> message;
        RunUntil([&] { return (message = client.ReadMessage(0ms)).has_value(); });
        return message;
    }

    // The next reply, past events.
    std::optional<Json> NextReply(SocketClient& client) {
        std::optional<Json> message = Next(client);
        while (message && !message->contains("id")) {
            message = Next(client);
        }
        return message;
    }

    // True once the server's side of the connection is closed.
    bool PeerClosed(SocketClient& client) {
        return RunUntil([&] {
            pollfd p{client.Fd(), POLLRDHUP, 0};
            return ::poll(&p, 1, 0) == 1 && (p.revents & (POLLRDHUP | POLLHUP)) != 0;
        });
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
        auto client = Open();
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
TEST_P(AsioServerTest, ClientThatDoesNotReadIsDropped) {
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
TEST_P(AsioServerTest, OverlongLineDiscardedChannelStaysUsable) {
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

// Requests that arrive faster than one read takes in: each is answered once,
// in order. Replies written while a read's bytes are handed on once started
// the next read into the same buffer, garbling requests not yet handled.
TEST_P(AsioServerTest, MoreRequestsThanOneReadTakesAreEachAnsweredOnceInOrder) {
    auto client = Connect();
    constexpr int kRequests = 8000;
    std::string bytes;
    for (int i = 0; i < kRequests; ++i) {
        bytes += R"({"id":)" + std::to_string(i) + R"(,"cmd":"no_such_command"})" + "\n";
    }
    // Queued before the server reads at all, so that its first read fills its buffer.
    std::size_t sent = 0;
    const auto sendSome = [&] {
        while (sent < bytes.size()) {
            const ssize_t n =
                ::send(client->Fd(), bytes.data() + sent, bytes.size() - sent, MSG_NOSIGNAL);
            if (n <= 0) {
                return;
            }
            sent += static_cast<std::size_t>(n);
        }
    };
    sendSome();
    ASSERT_GT(sent, 2U * 64 * 1024) << "the socket took too little to show the fault";
    std::vector<Json> ids;
    RunUntil(
        [&] {
            sendSome();
            while (auto message = client->ReadMessage(0ms)) {
                if (message->contains("id")) {
                    ids.push_back((*message)["id"]);
                }
            }
            return ids.size() >= static_cast<std::size_t>(kRequests);
        },
        120s);
    ASSERT_EQ(ids.size(), static_cast<std::size_t>(kRequests));
    for (int i = 0; i < kRequests; ++i) {
        ASSERT_EQ(ids[static_cast<std::size_t>(i)], Json(i)) << "reply " << i;
    }
}

TEST_P(AsioServerTest, StopRemovesTheSocket) {
    auto client = Connect();
    if (GetParam() == ControlOption::Kind::kUnix) {
        EXPECT_TRUE(std::filesystem::exists(socketPath));
    }
    server.Stop();
    EXPECT_FALSE(std::filesystem::exists(socketPath));
    EXPECT_TRUE(PeerClosed(*client));
}

// One client at a time: a second one is told it is busy and closed, the first
// goes on being served, and once it leaves the next one is greeted.
TEST_P(AsioServerTest, SecondClientRefusedWhileFirstIsServed) {
    auto first = Connect();
    auto second = Open();
    ::fcntl(second->Fd(), F_SETFL, O_NONBLOCK);
    const std::optional<Json> busy = Next(*second);
    ASSERT_TRUE(busy.has_value());
    EXPECT_EQ(busy->dump(), BusyLine());
    EXPECT_TRUE(PeerClosed(*second));

    first->Send(R"({"id":1,"cmd":"clear"})");
    const std::optional<Json> reply = NextReply(*first);
    ASSERT_TRUE(reply.has_value());
    EXPECT_EQ(reply->dump(), R"({"id":1,"ok":{}})");

    first.reset();
    auto third = Connect();  // greeted
    third->Send(R"({"id":"x","cmd":"clear"})");
    const std::optional<Json> again = NextReply(*third);
    ASSERT_TRUE(again.has_value());
    EXPECT_EQ(again->dump(), R"({"id":"x","ok":{}})");
    EXPECT_FALSE(quit);
}

INSTANTIATE_TEST_SUITE_P(Transports, AsioServerTest,
                         ::testing::Values(ControlOption::Kind::kUnix, ControlOption::Kind::kTcp),
                         [](const ::testing::TestParamInfo<ControlOption::Kind>& param) {
                             return std::string(param.param == ControlOption::Kind::kTcp ? "Tcp"
                                                                                         : "Unix");
                         });

// A port that another program listens on is refused, with a reason, and
// nothing is left listening.
TEST(AsioTcpServerTest, PortInUseIsRefused) {
    asio::io_context io;
    DeviceSession session{ComPortTable(), [] {}};
    AsioControlServer first{io, session, [] {}};
    ASSERT_TRUE(first.Start(ControlOption{ControlOption::Kind::kTcp, {}, 0}).ok());
    AsioControlServer second{io, session, [] {}};
    const Outcome refused =
        second.Start(ControlOption{ControlOption::Kind::kTcp, {}, first.TcpPort()});
    EXPECT_EQ(refused.kind, FailureKind::kBusy) << refused.text;
    EXPECT_NE(refused.text.find(std::to_string(first.TcpPort())), std::string::npos)
        << refused.text;
    EXPECT_EQ(second.TcpPort(), 0);
}

}  // namespace
