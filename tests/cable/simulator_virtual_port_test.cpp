// The simulator as a user runs it: started with a virtual COM1 on the offscreen
// platform, the test plays the PC software at the published path.
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>

#include <chrono>
#include <cstring>
#include <fstream>
#include <optional>
#include <sstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "cable_test_support.h"
#include "reference_crc.h"
#include "simulator_process.h"

namespace {

using namespace std::chrono_literals;

// On the offscreen platform the program opens its window, as on a desktop.
class WindowProcess : public SimulatorProcess {
public:
    // Qt's offscreen platform needs no display server, so the test also runs on a machine without
    // a screen.
    explicit WindowProcess(const std::vector<std::string>& args)
        : SimulatorProcess(HMG_SIMULATOR_BINARY, args, {{"QT_QPA_PLATFORM=offscreen"}, {}}) {}
};

// The PC asks until the simulator has opened its end (bytes sent before that
// are dropped, as on a wire nobody listens to).
std::string AskIdentity(End& pc) {
    // Bounds the asking as a whole, so a simulator that never answers fails the test instead of
    // hanging it.
    const auto deadline = std::chrono::steady_clock::now() + 20s;
    while (std::chrono::steady_clock::now() < deadline) {
        pc.Write("gethmgid");
        // The answer is 21 characters: 8 of "puthmgid", 10 of the id and 3 of the version. After
        // 500 ms without a byte the question is sent again.
        const Bytes answer = pc.Read(21, 500ms);
        if (!answer.empty()) {
            std::string text(answer.begin(), answer.end());
            // The wait can run out in the middle of an answer. The rest is fetched here, as asking
            // again would mix two answers.
            if (text.size() < 21) {
                const Bytes rest = pc.Read(21 - text.size());
                text.append(rest.begin(), rest.end());
            }
            // Without this a late second answer would stand in front of the reply to the caller's
            // next command.
            pc.ReadUntilQuiet(600ms);  // an answer to an earlier try
            return text;
        }
    }
    // No answer in time: the caller's comparison with the expected identity then fails.
    return "";
}

// lstat looks at the link itself, so a link left behind still counts after the simulator has ended
// and its target is gone.
bool Exists(const std::string& path) {
    struct stat st {};
    return ::lstat(path.c_str(), &st) == 0;
}

// The parameter is the signal that ends the simulator.
class SimulatorVirtualPortTest : public ::testing::TestWithParam<int> {};

TEST_P(SimulatorVirtualPortTest, PcSoftwareTalksToTheSimulatorOverThePublishedPath) {
    TempDir dir;
    const std::string link = dir / "COM1";
    const std::string trace = dir / "trace.txt";
    WindowProcess simulator(
        {"--virtual", "COM1=" + link, "--line-speed", "fast", "--trace=" + trace});
    ASSERT_TRUE(simulator.Started());
    // Reading this line is also the wait for start-up: the link is opened only after the program
    // has named it.
    const auto line = simulator.ReadLine();
    ASSERT_TRUE(line) << simulator.Stderr();
    EXPECT_EQ(*line, "COM1: PC end at " + link);

    End pc(link);
    ASSERT_TRUE(pc.IsOpen());
    EXPECT_EQ(AskIdentity(pc), "puthmgid0000102031106");

    ASSERT_TRUE(pc.Write("getmdata"));
    // 3512 bytes are 8 of the command's name, 3500 of data, 2 of CRC and 2 zero bytes.
    const Bytes dump = pc.Read(3512, 10s);
    ASSERT_EQ(dump.size(), 3512u);
    EXPECT_EQ(std::string(dump.begin(), dump.begin() + 8), "putmdata");
    // The CRC covers the 3500 data bytes only, not the name in front of them.
    const std::uint16_t crc = test_support::ReferenceCrc16Arc(dump.data() + 8, 3500);
    // Low byte first: a CRC of 0x1234 would arrive as 0x34, 0x12.
    EXPECT_EQ(dump[3508], crc & 0xFF);
    EXPECT_EQ(dump[3509], crc >> 8);
    EXPECT_EQ(dump[3510], 0);
    EXPECT_EQ(dump[3511], 0);

    // SIGQUIT is reported as 128 plus its number, 131 on Linux; the other three signals end in a
    // plain 0. The link has to be gone in all four cases.
    EXPECT_EQ(simulator.WaitForExit(GetParam()), GetParam() == SIGQUIT ? 128 + SIGQUIT : 0);
    EXPECT_FALSE(Exists(link));

    // Read after the program has ended, so that the trace is complete.
    std::ifstream in(trace);
    std::stringstream log;
    log << in.rdbuf();
    EXPECT_NE(log.str().find("answer puthmgid: id 0000102031, version 106"), std::string::npos)
        << log.str();
    EXPECT_NE(log.str().find("command getmdata"), std::string::npos);
    EXPECT_NE(log.str().find("answer putmdata: 0 records, CRC 0x0000"), std::string::npos);
}

INSTANTIATE_TEST_SUITE_P(Signals, SimulatorVirtualPortTest,
                         ::testing::Values(SIGTERM, SIGINT, SIGHUP, SIGQUIT),
                         [](const auto& param_info) {
                             switch (param_info.param) {
                                 case SIGTERM:
                                     return "Sigterm";
                                 case SIGINT:
                                     return "Sigint";
                                 case SIGHUP:
                                     return "Sighup";
                                 default:
                                     return "Sigquit";
                             }
                         });

TEST(SimulatorVirtualPort, RefusesToStartWhenThePathIsTakenByAFile) {
    TempDir dir;
    const std::string taken = dir / "COM2";
    // The temporary stream is closed at the end of this statement, so the file is complete before
    // the simulator starts.
    std::ofstream(taken) << "not a link";
    WindowProcess simulator({"--virtual", "COM2=" + taken});
    ASSERT_TRUE(simulator.Started());
    // No signal is needed here: the program gives up by itself, with exit code 1.
    EXPECT_EQ(simulator.WaitForExit(0), 1);
    EXPECT_NE(simulator.Stderr().find("--virtual COM2: " + taken), std::string::npos);
    // The refusal has to leave the user's file in place.
    EXPECT_TRUE(Exists(taken));
}

}  // namespace
