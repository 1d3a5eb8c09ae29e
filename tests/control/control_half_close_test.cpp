// A control client that sends its requests and then closes its sending side,
// as a shell pipe into socat does, in the built program: the end of its input
// means no more requests, not no more replies.
#include <gtest/gtest.h>

#include <sys/stat.h>

#include <set>
#include <string>
#include <vector>

#include "control_process.h"
#include "simulator_process.h"

namespace {

using namespace std::chrono_literals;
using control_test::Json;
using control_test::SocketClient;
using control_test::TempDir;
using control_test::WaitUntil;

bool Exists(const std::string& path) {
    struct stat info {};
    return ::lstat(path.c_str(), &info) == 0;
}

struct HalfCloseCase {
    const char* name;
    bool headless;
    bool tcp;
};

class ControlHalfClose : public ::testing::TestWithParam<HalfCloseCase> {};

// Three requests piped in; every reply and the events they caused come back,
// and the simulator closes the connection when done (socat waits up to a
// minute for that, so its own short wait after its input ends does not decide
// the test on a slow build) and goes on serving the next client.
TEST_P(ControlHalfClose, EveryReplyReachesAClientThatStoppedSending) {
    const HalfCloseCase& param = GetParam();
#if !HMG_TEST_WINDOW
    if (!param.headless) {
        GTEST_SKIP() << "built without the window";
    }
#endif
    TempDir dir;
    const std::string socketPath = dir / "ctl";
    std::vector<std::string> args{"--virtual", "COM1=" + (dir / "COM1"), "--control",
                                  param.tcp ? "tcp:127.0.0.1:0" : "unix:" + socketPath};
    if (param.headless) {
        args.insert(args.begin(), "--headless");
    }
    SimulatorProcess sim(HMG_SIMULATOR_BINARY, args,
                         {{"QT_QPA_PLATFORM=offscreen", "TZ=Europe/Berlin"}, {}});
    ASSERT_TRUE(sim.Started());

    std::string address;
    std::uint16_t port = 0;
    if (param.tcp) {
        const std::string prefix = "listening on tcp:127.0.0.1:";
        ASSERT_TRUE(sim.WaitForStderr(prefix)) << sim.Stderr();
        ASSERT_TRUE(WaitUntil(
            [&] { return sim.Stderr().find('\n', sim.Stderr().find(prefix)) != std::string::npos; },
            20s));
        const std::string err = sim.Stderr();
        port = static_cast<std::uint16_t>(std::stoi(err.substr(err.find(prefix) + prefix.size())));
        address = "TCP:127.0.0.1:" + std::to_string(port);
    } else {
        ASSERT_TRUE(WaitUntil([&] { return Exists(socketPath); }, 20s)) << sim.Stderr();
        address = "UNIX-CONNECT:" + socketPath;
    }

    const std::string requests = R"({"id":1,"cmd":"add_measurement","args":{"lactate":4.2}}\n)"
                                 R"({"id":2,"cmd":"state"}\n)"
                                 R"({"id":3,"cmd":"add_measurement","args":{"lactate":1.5}}\n)";
    SimulatorProcess pipe("/bin/sh",
                          {"-c", "printf '" + requests + "' | socat -t 60 - " + address});
    ASSERT_TRUE(pipe.Started());
    std::vector<Json> messages;
    while (const std::optional<std::string> line = pipe.ReadLine(30s)) {
        messages.push_back(Json::parse(*line, nullptr, false));
    }
    EXPECT_EQ(pipe.WaitForExit(0, 30s), 0) << pipe.Stderr();

    ASSERT_FALSE(messages.empty()) << sim.Stderr();
    EXPECT_TRUE(messages.front().contains("hello")) << messages.front().dump();
    std::set<int> replied;
    int added = 0;
    for (const Json& message : messages) {
        if (message.contains("ok")) {
            replied.insert(message["id"].get<int>());
            if (message["id"] == 2) {
                EXPECT_EQ(message["ok"]["measurements"].size(), 1U) << message.dump();
            }
        }
        if (message.contains("event") && message["event"] == "measurement_added") {
            ++added;
        }
    }
    EXPECT_EQ(replied, (std::set<int>{1, 2, 3})) << sim.Stderr();
    EXPECT_EQ(added, 2);

    // The connection was let go in order: the next client is served.
    std::unique_ptr<SocketClient> next = param.tcp ? std::make_unique<SocketClient>(port)
                                                   : std::make_unique<SocketClient>(socketPath);
    ASSERT_TRUE(next->Connected());
    const std::optional<Json> hello = next->ReadMessage();
    ASSERT_TRUE(hello && hello->contains("hello")) << sim.Stderr();
    EXPECT_EQ(next->Request("state")["ok"]["measurements"].size(), 2U);
    EXPECT_EQ(next->Request("quit").dump(), R"({"id":2,"ok":{}})");
    EXPECT_EQ(sim.WaitForExit(0), 0) << sim.Stderr();
}

INSTANTIATE_TEST_SUITE_P(Programs, ControlHalfClose,
                         ::testing::Values(HalfCloseCase{"HeadlessUnix", true, false},
                                           HalfCloseCase{"HeadlessTcp", true, true},
                                           HalfCloseCase{"WindowUnix", false, false}),
                         [](const ::testing::TestParamInfo<HalfCloseCase>& test) {
                             return std::string(test.param.name);
                         });

}  // namespace
