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

    // Output bounds far below the real ones for the clients after it: a
    // client that does not read is dropped after some hundred events, not
    // some ten thousand (slow under a sanitizer).
    void SmallOutputBounds() { server.SetClientOutputLimits(16 * 1024, 64 * 1024); }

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
    SmallOutputBounds();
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

// Up to kMaxClients at once: each is greeted and answered alone (the same id
// from every client goes back to the one that sent it); one more is told it
// is busy and closed, and once one leaves the next is greeted.
TEST_P(AsioServerTest, SixteenClientsServedAtOnceTheSeventeenthRefused) {
    std::vector<std::unique_ptr<SocketClient>> clients;
    for (std::size_t i = 0; i < AsioControlServer::kMaxClients; ++i) {
        clients.push_back(Connect());
    }
    auto extra = Open();
    ::fcntl(extra->Fd(), F_SETFL, O_NONBLOCK);
    const std::optional<Json> busy = Next(*extra);
    ASSERT_TRUE(busy.has_value());
    EXPECT_EQ(busy->dump(), BusyLine("16 clients are connected already"));
    EXPECT_TRUE(PeerClosed(*extra));

    for (std::size_t i = 0; i < clients.size(); ++i) {
        clients[i]->Send(R"({"id":1,"cmd":"no_such_)" + std::to_string(i) + R"("})");
    }
    for (std::size_t i = 0; i < clients.size(); ++i) {
        const std::optional<Json> reply = NextReply(*clients[i]);
        ASSERT_TRUE(reply.has_value()) << "client " << i;
        EXPECT_EQ((*reply)["error"]["text"], "no_such_" + std::to_string(i) + ": no such command");
    }
    clients[3]->Send(R"({"id":"n","cmd":"state"})");
    const std::optional<Json> state = NextReply(*clients[3]);
    ASSERT_TRUE(state.has_value());
    EXPECT_EQ((*state)["ok"]["clients"], AsioControlServer::kMaxClients);

    clients.front().reset();
    // Its place is free once the others are told it went.
    std::optional<Json> left;
    RunUntil([&] {
        while (auto message = clients[1]->ReadMessage(0ms)) {
            if ((*message)["event"] == "client") {
                left = message;
                return true;
            }
        }
        return false;
    });
    ASSERT_TRUE(left.has_value());
    EXPECT_EQ((*left)["clients"], AsioControlServer::kMaxClients - 1);
    auto next = Connect();  // greeted
    next->Send(R"({"id":"x","cmd":"clear"})");
    const std::optional<Json> again = NextReply(*next);
    ASSERT_TRUE(again.has_value());
    EXPECT_EQ(again->dump(), R"({"id":"x","ok":{}})");
    EXPECT_FALSE(quit);
}

// Every client sees every event, in the same order; a client's coming and
// going is told to the others, never to a lone client about itself.
TEST_P(AsioServerTest, EveryClientSeesTheSameEventsAndTheOthersComingAndGoing) {
    auto first = Connect();
    auto second = Connect();
    std::optional<Json> joined = Next(*first);
    ASSERT_TRUE(joined.has_value());
    EXPECT_EQ((*joined)["event"], "client");
    EXPECT_EQ((*joined)["open"], true);
    EXPECT_EQ((*joined)["clients"], 2);
    std::optional<Json> toldToo = Next(*second);
    ASSERT_TRUE(toldToo.has_value());
    EXPECT_EQ(*toldToo, *joined);

    second->Send(R"({"id":1,"cmd":"add_measurement","args":{"lactate":2.5}})");
    ASSERT_TRUE(NextReply(*second).has_value());
    CMeasurement m;
    m.m_nStatus = MESSWERT;
    session.AddMeasurement(m, ChangeOrigin::kOperator, false);
    second->Send(R"({"id":2,"cmd":"state"})");
    ASSERT_TRUE(NextReply(*second).has_value());
    RunUntil([&] {
        while (first->ReadMessage(0ms)) {
        }
        return first->lastSeq == second->lastSeq;
    });
    ASSERT_EQ(first->events.size(), second->events.size());
    for (std::size_t i = 0; i < first->events.size(); ++i) {
        EXPECT_EQ(first->events[i], second->events[i]) << "event " << i;
    }

    second.reset();
    std::optional<Json> left;
    RunUntil([&] { return (left = first->ReadMessage(0ms)).has_value(); });
    ASSERT_TRUE(left.has_value());
    EXPECT_EQ(left->dump(), R"({"event":"client","open":false,"clients":1,"seq":)" +
                                std::to_string((*left)["seq"].get<std::uint64_t>()) + R"(,"t":)" +
                                (*left)["t"].dump() + "}");
}

// A wait holds only its own client: the others are served meanwhile, and
// the event one of them causes ends it.
TEST_P(AsioServerTest, WaitHoldsOnlyItsClient) {
    auto waiter = Connect();
    auto driver = Connect();
    waiter->Send(R"({"id":"w","cmd":"wait","args":{"event":"measurement_added"}})");
    waiter->Send(R"({"id":"behind","cmd":"clear"})");
    driver->Send(R"({"id":1,"cmd":"clear"})");
    const std::optional<Json> cleared = NextReply(*driver);
    ASSERT_TRUE(cleared.has_value());
    EXPECT_EQ(cleared->dump(), R"({"id":1,"ok":{}})");
    driver->Send(R"({"id":2,"cmd":"add_measurement","args":{"lactate":1.5}})");
    ASSERT_TRUE(NextReply(*driver).has_value());
    const std::optional<Json> waited = NextReply(*waiter);
    ASSERT_TRUE(waited.has_value());
    EXPECT_EQ((*waited)["id"], "w");
    EXPECT_EQ((*waited)["ok"]["event"], "measurement_added");
    const std::optional<Json> behind = NextReply(*waiter);
    ASSERT_TRUE(behind.has_value());
    EXPECT_EQ(behind->dump(), R"({"id":"behind","ok":{}})");
}

// A client that never reads is dropped alone: the device never waits, and a
// client that reads is served all along and learns that the other went.
TEST_P(AsioServerTest, ClientThatDoesNotReadIsDroppedAlone) {
    SmallOutputBounds();
    auto reader = Connect();
    auto mute = Connect();
    CMeasurement m;
    m.m_nStatus = MESSWERT;
    int added = 0;
    bool dropped = false;
    bool readerKeepsUp = true;
    while (!dropped && readerKeepsUp && added < 400000) {
        for (int i = 0; i < 200; ++i, ++added) {
            session.AddMeasurement(m, ChangeOrigin::kOperator, false);
        }
        // The reader reads all there is before more comes.
        readerKeepsUp = RunUntil([&] {
            while (reader->ReadMessage(0ms)) {
            }
            return reader->lastSeq == server.Channel().LastSeq();
        });
        pollfd p{mute->Fd(), POLLRDHUP, 0};
        dropped = ::poll(&p, 1, 0) == 1 && (p.revents & (POLLRDHUP | POLLHUP)) != 0;
    }
    ASSERT_TRUE(readerKeepsUp) << "the reader fell behind at seq " << reader->lastSeq;
    EXPECT_TRUE(dropped) << added << " measurements added";
    // The reader may have read it already, among the others.
    std::optional<Json> gone;
    RunUntil([&] {
        while (reader->ReadMessage(0ms)) {
        }
        for (const Json& event : reader->events) {
            if (event["event"] == "client") {
                gone = event;
            }
        }
        return gone.has_value();
    });
    ASSERT_TRUE(gone.has_value());
    EXPECT_EQ((*gone)["open"], false);
    EXPECT_EQ((*gone)["clients"], 1);
    // Every event reached the reader, none skipped.
    for (std::size_t i = 1; i < reader->events.size(); ++i) {
        ASSERT_EQ(reader->events[i]["seq"], reader->events[i - 1]["seq"].get<std::uint64_t>() + 1)
            << "event " << i;
    }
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
