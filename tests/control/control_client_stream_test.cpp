// A control client's stream with a transport that only records what it is
// asked to do: the ends of a client's input and of its patience, on a socket
// and on standard input and output.
#include <gtest/gtest.h>

#include <deque>
#include <functional>
#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "control_client_stream.h"

namespace {

using Json = nlohmann::ordered_json;

class RecordingTransport final : public IControlHost, public ControlClientStream::ITransport {
public:
    explicit RecordingTransport(DeviceSession& session) : channel(session, *this) {}

    // The client reads everything queued for it.
    void ClientReads() {
        while (stream.WantsWrite()) {
            const std::string_view bytes = stream.PendingOutput();
            received.append(bytes);
            stream.OnSent(bytes.size());
        }
    }
    void RunDeferred() {
        while (!deferred.empty()) {
            std::function<void()> fn = std::move(deferred.front());
            deferred.pop_front();
            fn();
        }
    }
    // The replies among the lines received, by id.
    std::vector<Json> Replies() const {
        std::vector<Json> replies;
        std::size_t start = 0;
        for (std::size_t end; (end = received.find('\n', start)) != std::string::npos;
             start = end + 1) {
            const Json message = Json::parse(received.substr(start, end - start));
            if (message.contains("id")) {
                replies.push_back(message);
            }
        }
        return replies;
    }

    // IControlHost
    void WriteLine(const std::string& line) override { stream.WriteLine(line); }
    void StartTimer(std::chrono::milliseconds) override {}
    void CancelTimer() override {}
    double SecondsSinceStart() const override { return 0; }
    void RequestQuit() override { stream.RequestQuit(); }
    void PauseInput(bool paused) override { stream.PauseInput(paused); }

    // ControlClientStream::ITransport
    void StreamChanged() override {}
    void Defer(std::function<void()> fn) override { deferred.push_back(std::move(fn)); }
    void StartFlushTimer(std::chrono::milliseconds delay) override { flushTimer = delay.count(); }
    void CancelFlushTimer() override { flushTimer = -1; }
    void CloseConnection(bool abort) override {
        ++closes;
        aborted = abort;
    }
    void Quit() override { ++quits; }

    ControlChannel channel;
    ControlClientStream stream{channel, *this};
    std::string received;
    std::deque<std::function<void()>> deferred;
    long flushTimer = -1;  // ms while running
    int closes = 0;
    bool aborted = false;
    int quits = 0;
};

struct EndCase {
    const char* name;
    bool stdio;
    bool clientReads;         // after its input ended; else it never reads again
    bool lastNewline = true;  // the last request ends with a newline
};

class ClientInputEnds : public ::testing::TestWithParam<EndCase> {
protected:
    DeviceSession session{ComPortTable(), [] {}};
    RecordingTransport transport{session};
};

// Three requests read (the last perhaps without its newline), then the end
// of input: nothing more is read, each reply still leaves, and only then the client goes (a socket)
// or the program ends (standard input and output); a client that stops reading too is let go at the
// flush limit.
TEST_P(ClientInputEnds, RepliesLeaveBeforeTheEnd) {
    const EndCase& param = GetParam();
    transport.stream.SetEndsProgram(param.stdio);
    transport.channel.DeviceReady();
    transport.stream.Connected();
    const std::string requests = R"({"id":1,"cmd":"state"})"
                                 "\n"
                                 R"({"id":2,"cmd":"clear"})"
                                 "\n"
                                 R"({"id":3,"cmd":"state"})"
                                 "\n";
    // Without the last newline the end of input ends the last request.
    const std::size_t sent = requests.size() - (param.lastNewline ? 0 : 1);
    transport.stream.OnReceived(requests.data(), sent);
    transport.stream.OnInputEnded();
    transport.RunDeferred();
    EXPECT_FALSE(transport.stream.WantsRead());
    EXPECT_EQ(transport.closes + transport.quits, 0) << "ended with replies still queued";
    EXPECT_EQ(transport.flushTimer, ControlClientStream::kFlushLimit.count());

    if (param.clientReads) {
        transport.ClientReads();
        const std::vector<Json> replies = transport.Replies();
        ASSERT_EQ(replies.size(), 3U) << transport.received;
        for (int i = 0; i < 3; ++i) {
            EXPECT_EQ(replies[i]["id"], i + 1);
            EXPECT_TRUE(replies[i].contains("ok")) << replies[i].dump();
        }
    } else {
        transport.stream.OnFlushTimeout();
    }
    transport.RunDeferred();
    EXPECT_EQ(transport.quits, param.stdio ? 1 : 0);
    if (!param.stdio) {
        EXPECT_EQ(transport.closes, 1);
        EXPECT_FALSE(transport.aborted);
        EXPECT_FALSE(transport.stream.HasClient());
        EXPECT_EQ(transport.flushTimer, -1);
        // The next client is served as the first was.
        transport.received.clear();
        transport.stream.Connected();
        transport.stream.OnReceived(requests.data(), requests.size());
        transport.ClientReads();
        EXPECT_EQ(transport.Replies().size(), 3U);
    }
}

INSTANTIATE_TEST_SUITE_P(
    Ends, ClientInputEnds,
    ::testing::Values(EndCase{"SocketClientReads", false, true},
                      EndCase{"SocketClientStopsReading", false, false},
                      EndCase{"StdioClientReads", true, true},
                      EndCase{"StdioClientStopsReading", true, false},
                      EndCase{"SocketLastRequestWithoutNewline", false, true, false},
                      EndCase{"StdioLastRequestWithoutNewline", true, true, false}),
    [](const ::testing::TestParamInfo<EndCase>& test) { return std::string(test.param.name); });

// Nothing left to send at the end of input: the client goes at once, so that
// the next one, perhaps already knocking, is not turned away as busy.
TEST(ClientInputEndsIdle, SocketClientGoesAtOnce) {
    DeviceSession session{ComPortTable(), [] {}};
    RecordingTransport transport{session};
    transport.channel.DeviceReady();
    transport.stream.Connected();
    transport.ClientReads();
    transport.stream.OnInputEnded();
    EXPECT_EQ(transport.closes, 1);
    EXPECT_FALSE(transport.stream.HasClient());
}

// A client that does not read is dropped past the hard bound, never from
// inside the channel's own call, and its last line says why: after what it has
// not read yet, past the bound. The line gets the flush limit to leave; a
// client that reads it is let go in order, one that does not is aborted.
struct DropCase {
    const char* name;
    bool endsProgram;
    bool readsAtLast;
};

class ClientStreamDrop : public ::testing::TestWithParam<DropCase> {};

TEST_P(ClientStreamDrop, ANonReaderIsSlowedThenDroppedWithALastLine) {
    const DropCase& c = GetParam();
    DeviceSession session{ComPortTable(), [] {}};
    RecordingTransport transport{session};
    transport.stream.SetEndsProgram(c.endsProgram);
    transport.channel.DeviceReady();
    transport.stream.Connected();
    const std::string line(OutgoingQueue::kSoftLimit / 2, 'x');
    transport.stream.WriteLine(line);
    EXPECT_TRUE(transport.stream.WantsRead());
    transport.stream.WriteLine(line);
    EXPECT_FALSE(transport.stream.WantsRead()) << "past the soft bound, requests wait";
    for (std::size_t i = 2; i < OutgoingQueue::kHardLimit / line.size() + 2; ++i) {
        transport.stream.WriteLine(line);
    }
    transport.stream.WriteLine("{\"after\":\"the drop\"}");  // not kept
    EXPECT_EQ(transport.closes, 0);
    transport.RunDeferred();
    EXPECT_EQ(transport.closes, 0) << "the last line gets its time";
    EXPECT_EQ(transport.flushTimer, ControlClientStream::kFlushLimit.count());
    EXPECT_FALSE(transport.stream.WantsRead());
    if (c.readsAtLast) {
        transport.ClientReads();
        const std::size_t lastStart = transport.received.rfind('\n', transport.received.size() - 2);
        ASSERT_NE(lastStart, std::string::npos);
        const Json last = Json::parse(transport.received.substr(lastStart + 1));
        EXPECT_EQ(last.dump(),
                  R"({"id":null,"error":{"code":"dropped","text":"the client does not read its )"
                  R"(answers; dropped"}})");
        EXPECT_EQ(transport.received.find("the drop"), std::string::npos);
        EXPECT_FALSE(transport.aborted);
    } else {
        transport.stream.OnFlushTimeout();
        EXPECT_TRUE(transport.aborted);
    }
    EXPECT_EQ(transport.closes, 1);
    EXPECT_FALSE(transport.stream.HasClient());
    EXPECT_EQ(transport.quits, c.endsProgram ? 1 : 0);
}

INSTANTIATE_TEST_SUITE_P(Clients, ClientStreamDrop,
                         ::testing::Values(DropCase{"SocketReadsAtLast", false, true},
                                           DropCase{"SocketNeverReads", false, false},
                                           DropCase{"StdioReadsAtLast", true, true},
                                           DropCase{"StdioNeverReads", true, false}),
                         [](const ::testing::TestParamInfo<DropCase>& row) {
                             return std::string(row.param.name);
                         });

}  // namespace
