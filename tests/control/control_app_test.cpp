// The built program driven over its control channel, headless and with the
// window (offscreen), on standard input and output and on a Unix socket.
#include <gtest/gtest.h>

#include <sys/stat.h>

#include <atomic>
#include <filesystem>
#include <memory>
#include <string>
#include <thread>
#include <utility>

#include "control_process.h"

namespace {

using namespace control_test;

bool Exists(const std::string& path) {
    struct stat info {};
    return ::lstat(path.c_str(), &info) == 0;
}

// Everything the PC end receives until the deadline or `wanted` bytes.
std::string ReadPcEnd(int fd, std::size_t wanted, std::chrono::milliseconds timeout) {
    std::string bytes;
    WaitUntil(
        [&] {
            char chunk[4096];
            const ssize_t n = ::read(fd, chunk, sizeof chunk);
            if (n > 0) {
                bytes.append(chunk, static_cast<std::size_t>(n));
            }
            return bytes.size() >= wanted;
        },
        timeout);
    return bytes;
}

struct ModeCase {
    const char* name;
    bool headless;
};

class ControlStdio : public ::testing::TestWithParam<ModeCase> {};

// The harness goes away: the simulator follows within a second and leaves no
// link behind.
TEST_P(ControlStdio, GreetsAnswersAndEndsWhenInputCloses) {
    TempDir dir;
    const std::string link = dir / "COM1";
    std::vector<std::string> args{"--virtual", "COM1=" + link, "--control", "stdio"};
    if (GetParam().headless) {
        args.insert(args.begin(), "--headless");
    }
    SimulatorProcess sim(args);
    ASSERT_TRUE(sim.Started());
    const std::optional<Json> hello = sim.ReadMessage();
    ASSERT_TRUE(hello.has_value()) << sim.Stderr();
    ASSERT_TRUE(hello->contains("hello")) << hello->dump();
    EXPECT_EQ((*hello)["hello"]["port"], "COM1");
    EXPECT_EQ((*hello)["hello"]["ports"]["COM1"]["pc_end"], link);
    EXPECT_EQ((*hello)["hello"]["line_speed"], "wire");
    EXPECT_TRUE(Exists(link));

    const Json added = sim.Request("add_measurement", {{"lactate", 4.2}});
    EXPECT_EQ(added.dump(), R"({"id":1,"ok":{"number":1,"slot":0}})");
    const Json state = sim.Request("state");
    ASSERT_TRUE(state.contains("ok")) << state.dump();
    EXPECT_EQ(state["ok"]["measurements"][0]["lactate"], 4.2);
    EXPECT_EQ(state["ok"]["port"]["name"], "COM1");

    sim.CloseInput();
    EXPECT_EQ(sim.WaitForExit(1s), 0) << sim.Stderr();
    EXPECT_FALSE(Exists(link));
}

// Both programs tell the port they opened at the start, first, so that the
// same session has the same seqs in either (the window once left it out).
TEST_P(ControlStdio, TheStartUpPortIsTheFirstEvent) {
    TempDir dir;
    const std::string link = dir / "COM1";
    std::vector<std::string> args{"--virtual", "COM1=" + link, "--control", "stdio"};
    if (GetParam().headless) {
        args.insert(args.begin(), "--headless");
    }
    SimulatorProcess sim(args);
    ASSERT_TRUE(sim.Started());
    const std::optional<Json> hello = sim.ReadMessage();
    ASSERT_TRUE(hello && hello->contains("hello")) << sim.Stderr();
    const Json port =
        sim.Request("wait", {{"event", "port"}, {"after_seq", 0}, {"timeout_ms", 10000}});
    ASSERT_TRUE(port.contains("ok")) << port.dump();
    EXPECT_EQ(port["ok"]["seq"], 1);
    EXPECT_EQ(port["ok"]["name"], "COM1");
    EXPECT_EQ(port["ok"]["open"], true);
    ASSERT_TRUE(sim.Request("add_measurement", {{"lactate", 4.2}}).contains("ok"));
    const Json added = sim.Request(
        "wait", {{"event", "measurement_added"}, {"after_seq", 1}, {"timeout_ms", 10000}});
    EXPECT_EQ(added["ok"]["seq"], 2) << added.dump();
    sim.CloseInput();
    EXPECT_EQ(sim.WaitForExit(), 0) << sim.Stderr();
}

// --files reaches the channel in either program: inside the folder works, the
// way out is refused. And every start is an instance of its own.
TEST_P(ControlStdio, FilesStayInTheFolderAndEachStartIsANewInstance) {
    TempDir dir;
    const std::string folder = dir / "files";
    std::filesystem::create_directory(folder);
    std::vector<std::string> args{
        "--virtual", "COM1=" + (dir / "COM1"), "--control", "stdio", "--files", folder};
    if (GetParam().headless) {
        args.insert(args.begin(), "--headless");
    }
    std::string instances[2];
    for (std::string& instance : instances) {
        SimulatorProcess sim(args);
        ASSERT_TRUE(sim.Started());
        const std::optional<Json> hello = sim.ReadMessage();
        ASSERT_TRUE(hello && hello->contains("hello")) << sim.Stderr();
        instance = (*hello)["hello"]["instance"].get<std::string>();
        EXPECT_EQ(sim.Request("state")["ok"]["instance"], instance);

        EXPECT_TRUE(sim.Request("save_image", {{"path", "kept.dat"}}).contains("ok"));
        EXPECT_TRUE(std::filesystem::is_regular_file(folder + "/kept.dat"));
        const Json out = sim.Request("save_image", {{"path", "../out.dat"}});
        EXPECT_EQ(out["error"]["code"], "refused") << out.dump();
        EXPECT_FALSE(Exists(dir / "out.dat"));
        sim.CloseInput();
        EXPECT_EQ(sim.WaitForExit(), 0) << sim.Stderr();
    }
    EXPECT_NE(instances[0], instances[1]);
}

// A harness on standard input and output lets others in at a socket beside
// it, in either program: both are greeted and served, each learns of the
// other, and the harness's end is the program's end, the socket client's too.
TEST_P(ControlStdio, ASocketBesideLetsOthersIn) {
    TempDir dir;
    const std::string socketPath = dir / "ctl";
    std::vector<std::string> args{"--virtual", "COM1=" + (dir / "COM1"), "--control", "stdio",
                                  "--control", "unix:" + socketPath};
    if (GetParam().headless) {
        args.insert(args.begin(), "--headless");
    }
    SimulatorProcess sim(args);
    ASSERT_TRUE(sim.Started());
    const std::optional<Json> hello = sim.ReadMessage();
    ASSERT_TRUE(hello && hello->contains("hello")) << sim.Stderr();

    SocketClient watcher(socketPath);
    ASSERT_TRUE(watcher.Connected()) << sim.Stderr();
    const std::optional<Json> greeted = watcher.ReadMessage();
    ASSERT_TRUE(greeted && greeted->contains("hello")) << sim.Stderr();
    EXPECT_EQ((*greeted)["hello"]["instance"], (*hello)["hello"]["instance"]);
    const Json came =
        sim.Request("wait", {{"event", "client"}, {"after_seq", 0}, {"timeout_ms", 10000}});
    EXPECT_EQ(came["ok"]["open"], true) << came.dump();
    EXPECT_EQ(came["ok"]["clients"], 2) << came.dump();

    // Each counts its ids from 1 and gets its own replies.
    EXPECT_EQ(sim.Request("add_measurement", {{"lactate", 4.2}}).dump(),
              R"({"id":2,"ok":{"number":1,"slot":0}})");
    const Json state = watcher.Request("state");
    EXPECT_EQ(state["id"], 1) << state.dump();
    EXPECT_EQ(state["ok"]["clients"], 2) << state.dump();
    EXPECT_EQ(state["ok"]["measurements"].size(), 1U) << state.dump();

    sim.CloseInput();
    EXPECT_EQ(sim.WaitForExit(), 0) << sim.Stderr();
    EXPECT_TRUE(watcher.reader.SeesEnd());
    EXPECT_FALSE(Exists(socketPath));
}

INSTANTIATE_TEST_SUITE_P(Modes, ControlStdio,
                         ::testing::Values(ModeCase{"Headless", true}, ModeCase{"Window", false}),
                         [](const ::testing::TestParamInfo<ModeCase>& param) {
                             return std::string(param.param.name);
                         });

class ControlTcp : public ::testing::TestWithParam<ModeCase> {};

// On the loopback address in either program: the port the system picked is
// named on standard error, and a client there is greeted and served. The
// window once refused tcp: altogether.
TEST_P(ControlTcp, NamesItsPortAndServesAClient) {
    TempDir dir;
    std::vector<std::string> args{"--virtual", "COM1=" + (dir / "COM1"), "--control",
                                  "tcp:127.0.0.1:0"};
    if (GetParam().headless) {
        args.insert(args.begin(), "--headless");
    }
    SimulatorProcess sim(args);
    ASSERT_TRUE(sim.Started());
    const std::string prefix = "control: listening on tcp:127.0.0.1:";
    std::size_t at = std::string::npos;
    ASSERT_TRUE(WaitUntil(
        [&] {
            const std::string err = sim.Stderr();
            at = err.find(prefix);
            return at != std::string::npos && err.find('\n', at) != std::string::npos;
        },
        20s))
        << sim.Stderr();
    const int port = std::stoi(sim.Stderr().substr(at + prefix.size()));
    ASSERT_GT(port, 0);
    SocketClient client(static_cast<std::uint16_t>(port));
    ASSERT_TRUE(client.Connected());
    const std::optional<Json> hello = client.ReadMessage();
    ASSERT_TRUE(hello && hello->contains("hello")) << sim.Stderr();
    EXPECT_EQ(client.Request("state")["ok"]["port"]["name"], "COM1");
    EXPECT_EQ(client.Request("quit")["ok"], Json::object());
    EXPECT_EQ(sim.WaitForExit(), 0) << sim.Stderr();
}

INSTANTIATE_TEST_SUITE_P(Modes, ControlTcp,
                         ::testing::Values(ModeCase{"Headless", true}, ModeCase{"Window", false}),
                         [](const ::testing::TestParamInfo<ModeCase>& param) {
                             return std::string(param.param.name);
                         });

// One client at a time, the socket private and gone at the end, and a quit
// with switch-off heard by the PC first.
TEST(ControlSocket, TwoClientsThenQuitWithSwitchOff) {
    TempDir dir;
    const std::string link = dir / "COM1";
    const std::string socketPath = dir / "ctl";
    SimulatorProcess sim(
        {"--headless", "--virtual", "COM1=" + link, "--control", "unix:" + socketPath});
    ASSERT_TRUE(sim.Started());
    SocketClient client(socketPath);
    ASSERT_TRUE(client.Connected()) << sim.Stderr();
    const std::optional<Json> hello = client.ReadMessage();
    ASSERT_TRUE(hello && hello->contains("hello")) << sim.Stderr();
    struct stat info {};
    ASSERT_EQ(::lstat(socketPath.c_str(), &info), 0);
    EXPECT_EQ(info.st_mode & 0777, 0600U);

    {
        // A second client is served beside the first, which learns of it.
        SocketClient second(socketPath);
        ASSERT_TRUE(second.Connected());
        const std::optional<Json> greeted = second.ReadMessage(20s);
        ASSERT_TRUE(greeted && greeted->contains("hello")) << sim.Stderr();
        EXPECT_EQ(second.Request("state")["ok"]["clients"], 2);
    }

    // Another simulator on the same socket is refused; the first keeps it.
    SimulatorProcess rival(
        {"--headless", "--virtual", "COM2=" + (dir / "COM2"), "--control", "unix:" + socketPath});
    EXPECT_NE(rival.WaitForExit(), 0);
    EXPECT_NE(rival.Stderr().find("running simulator"), std::string::npos) << rival.Stderr();
    EXPECT_TRUE(client.Request("state").contains("ok"));

    const int pc = ::open(link.c_str(), O_RDWR | O_NOCTTY | O_NONBLOCK | O_CLOEXEC);
    ASSERT_GE(pc, 0);
    const Json opened =
        client.Request("wait", {{"event", "pc_end"}, {"after_seq", 0}, {"timeout_ms", 10000}});
    EXPECT_EQ(opened["ok"]["open"], true) << opened.dump();
    EXPECT_EQ(client.Request("quit", {{"switch_off", true}}).dump(), R"({"id":3,"ok":{}})");
    EXPECT_EQ(ReadPcEnd(pc, 8, 5s), "swhmgoff");
    ::close(pc);
    EXPECT_EQ(sim.WaitForExit(), 0) << sim.Stderr();
    EXPECT_FALSE(Exists(socketPath));
    EXPECT_FALSE(Exists(link));
}

// A client that left is replaced by the next; a socket left by a killed
// simulator is taken over.
TEST(ControlSocket, NextClientAndStaleSocket) {
    TempDir dir;
    const std::string socketPath = dir / "ctl";
    {
        SimulatorProcess killed({"--headless", "--virtual", "COM1=" + (dir / "COM1"), "--control",
                                 "unix:" + socketPath});
        SocketClient client(socketPath);
        ASSERT_TRUE(client.Connected());
        ::kill(killed.Pid(), SIGKILL);
        killed.WaitForExit();
    }
    ASSERT_TRUE(Exists(socketPath)) << "a killed simulator leaves its socket";
    SimulatorProcess sim(
        {"--headless", "--virtual", "COM1=" + (dir / "COM1"), "--control", "unix:" + socketPath});
    {
        SocketClient first(socketPath);
        ASSERT_TRUE(first.ReadMessage().has_value()) << sim.Stderr();
        EXPECT_TRUE(first.Request("add_measurement", {{"lactate", 1}}).contains("ok"));
    }
    SocketClient next(socketPath);
    const std::optional<Json> hello = next.ReadMessage();
    ASSERT_TRUE(hello && hello->contains("hello"));
    const Json state = next.Request("state");
    EXPECT_EQ(state["ok"]["measurements"].size(), 1U);
    EXPECT_EQ(next.Request("quit").dump(), R"({"id":2,"ok":{}})");
    EXPECT_EQ(sim.WaitForExit(), 0);
    EXPECT_FALSE(Exists(socketPath));
}

// What a harness may send by mistake, over each way it can reach the program:
// every line gets its refusal, nothing blocks or crashes, the PC is still
// answered, and the end leaves no link or socket behind.
struct BadInputCase {
    const char* name;
    bool headless;
    bool socket;  // a Unix socket, else standard input and output
};

class ControlBadInput : public ::testing::TestWithParam<BadInputCase> {};

// The reply to one line sent as it is, reading past events.
std::optional<Json> ReplyTo(Client& client, const std::string& line) {
    if (!client.Send(line)) {
        return std::nullopt;
    }
    for (;;) {
        std::optional<Json> message = client.ReadMessage();
        if (!message || !message->contains("event")) {
            return message;
        }
    }
}

TEST_P(ControlBadInput, IsRefusedAndTheDeviceGoesOn) {
    TempDir dir;
    const std::string link = dir / "COM1";
    const std::string socketPath = dir / "ctl";
    const std::string fifo = dir / "pipe.dat";
    ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
    std::vector<std::string> args{"--virtual", "COM1=" + link, "--control",
                                  GetParam().socket ? "unix:" + socketPath : "stdio"};
    if (GetParam().headless) {
        args.insert(args.begin(), "--headless");
    }
    SimulatorProcess sim(args);
    ASSERT_TRUE(sim.Started());
    std::unique_ptr<SocketClient> socketClient;
    Client* client = &sim;
    if (GetParam().socket) {
        socketClient = std::make_unique<SocketClient>(socketPath);
        ASSERT_TRUE(socketClient->Connected()) << sim.Stderr();
        client = socketClient.get();
    }
    const std::optional<Json> hello = client->ReadMessage();
    ASSERT_TRUE(hello && hello->contains("hello")) << sim.Stderr();
    ASSERT_TRUE(client->Request("add_measurement", {{"lactate", 4.2}}).contains("ok"));

    const std::string deep = std::string(100000, '[') + "1" + std::string(100000, ']');
    using namespace std::string_literals;
    const std::pair<std::string, std::string> lines[] = {
        {R"({"id":)" + deep + R"(,"cmd":"state"})",
         R"({"id":null,"error":{"code":"bad-request","text":"nested deeper than 256 levels"}})"},
        {R"({"id":7,"cmd":"state","args":{"x":)" + deep + "}}",
         R"({"id":null,"error":{"code":"bad-request","text":"nested deeper than 256 levels"}})"},
        {"{\"id\":8,\"cmd\":\"clear\"}\0garbage"s,
         R"({"id":null,"error":{"code":"bad-request","text":"not JSON"}})"},
        {R"({"id":9,"cmd":"load_image","args":{"path":")" + fifo + R"("}})",
         R"({"id":9,"error":{"code":"failed","text":")" + fifo + R"(: not a regular file"}})"},
        {R"({"id":10,"cmd":"save_image","args":{"path":"/dev/null"}})",
         R"({"id":10,"error":{"code":"failed","text":"/dev/null: not a regular file"}})"},
        {R"({"id":11,"cmd":"clear_faults","args":{"id":2147483649}})",
         R"({"id":11,"error":{"code":"bad-argument","text":"id: no such fault armed"}})"},
    };
    for (const auto& [line, reply] : lines) {
        SCOPED_TRACE(line.substr(0, 60));
        const std::optional<Json> got = ReplyTo(*client, line);
        ASSERT_TRUE(got.has_value()) << sim.Stderr();
        EXPECT_EQ(got->dump(), reply);
    }
    const Json state = client->Request("state");
    ASSERT_EQ(state["ok"]["measurements"].size(), 1U) << state.dump();

    // The PC is answered as before.
    const int pc = ::open(link.c_str(), O_RDWR | O_NOCTTY | O_NONBLOCK | O_CLOEXEC);
    ASSERT_GE(pc, 0);
    ASSERT_EQ(::write(pc, "gethmgid", 8), 8);
    EXPECT_EQ(ReadPcEnd(pc, 21, 10s).substr(0, 8), "puthmgid");
    ::close(pc);

    EXPECT_TRUE(client->Request("quit").contains("ok"));
    EXPECT_EQ(sim.WaitForExit(), 0) << sim.Stderr();
    EXPECT_FALSE(Exists(link));
    EXPECT_FALSE(Exists(socketPath));
}

INSTANTIATE_TEST_SUITE_P(Transports, ControlBadInput,
                         ::testing::Values(BadInputCase{"HeadlessStdio", true, false},
                                           BadInputCase{"HeadlessSocket", true, true},
                                           BadInputCase{"WindowStdio", false, false},
                                           BadInputCase{"WindowSocket", false, true}),
                         [](const ::testing::TestParamInfo<BadInputCase>& param) {
                             return std::string(param.param.name);
                         });

// 100 000 requests, valid and invalid mixed, sent while the replies are read:
// every one is answered and the memory stays flat.
TEST(ControlFlood, EveryRequestAnsweredWithFlatMemory) {
    TempDir dir;
    SimulatorProcess sim(
        {"--headless", "--virtual", "COM1=" + (dir / "COM1"), "--control", "stdio"});
    ASSERT_TRUE(sim.ReadMessage().has_value()) << sim.Stderr();
#if defined(__SANITIZE_THREAD__) || defined(__SANITIZE_ADDRESS__)
    // Sanitized programs run many times slower, and slower still on a loaded
    // machine: a smaller flood, still many times what one read of the
    // channel takes, shows the same bounds well within the test's time limit.
    constexpr int kRequests = 5000;
#else
    constexpr int kRequests = 100000;
#endif
    const std::string requests[] = {
        R"({"id":%,"cmd":"add_measurement","args":{"lactate":2.5,"notify":false}})",
        R"({"id":%,"cmd":"add_measurement","args":{"lactate":-1}})",
        R"({"id":%,"cmd":"no_such_command"})",
        R"({"id":%,"cmd":"wait","args":{"event":"pc_end","timeout_ms":0}})",
        R"({"id":%,"cmd":"set_identity","args":{"hmg_id":"ABC","sw_version":"1.07"}})",
        R"({"id":%,"cmd":"clear"})",
        R"({"id":%,"cmd":"step_test","args":{"mainload":[1,2]}})",
        R"(not json at all %)",
    };
    std::thread writer([&] {
        std::string batch;
        for (int i = 0; i < kRequests; ++i) {
            std::string line = requests[i % std::size(requests)];
            line.replace(line.find('%'), 1, std::to_string(i));
            batch += line + "\n";
            if (batch.size() > 32768 || i + 1 == kRequests) {
                if (!sim.Send(batch.substr(0, batch.size() - 1))) {
                    return;
                }
                batch.clear();
            }
        }
    });
    int replies = 0;
    long rssAtFifth = 0;
    while (replies < kRequests) {
        const std::optional<std::string> line = sim.reader.ReadLine(30s);
        if (!line) {
            break;
        }
        if (line->rfind("{\"id\"", 0) == 0) {
            ++replies;
            if (replies == kRequests / 5) {
                rssAtFifth = sim.RssKib();
            }
        }
    }
    writer.join();
    ASSERT_EQ(replies, kRequests) << sim.Stderr();
    const long rssAtEnd = sim.RssKib();
    RecordProperty("rss_kib_after_a_fifth", static_cast<int>(rssAtFifth));
    RecordProperty("rss_kib_at_the_end", static_cast<int>(rssAtEnd));
    ASSERT_GT(rssAtFifth, 0);
#if defined(__SANITIZE_ADDRESS__)
    // AddressSanitizer keeps freed memory in quarantine (up to 256 MB): the
    // resident size says nothing there; the plain build checks it.
    (void)rssAtEnd;
#else
    EXPECT_LT(rssAtEnd - rssAtFifth, 8 * 1024) << rssAtFifth << " KiB -> " << rssAtEnd << " KiB";
#endif
    EXPECT_TRUE(sim.Request("state").contains("ok"));
    sim.CloseInput();
    EXPECT_EQ(sim.WaitForExit(), 0);
}

}  // namespace
