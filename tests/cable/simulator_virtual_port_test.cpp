// The simulator as a user runs it: started with a virtual COM1 on the offscreen
// platform, the test plays the PC software at the published path.
#include <signal.h>
#include <spawn.h>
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

extern char** environ;

namespace {

using namespace std::chrono_literals;

class SimulatorProcess {
public:
    explicit SimulatorProcess(const std::vector<std::string>& args) {
        int out[2];
        int err[2];
        if (::pipe(out) != 0 || ::pipe(err) != 0) {
            return;
        }
        std::vector<std::string> env{"QT_QPA_PLATFORM=offscreen"};
        for (char** e = environ; *e != nullptr; ++e) {
            if (std::strncmp(*e, "QT_QPA_PLATFORM=", 16) != 0) {
                env.emplace_back(*e);
            }
        }
        std::vector<std::string> argv{HMG_SIMULATOR_BINARY};
        argv.insert(argv.end(), args.begin(), args.end());
        std::vector<char*> cargv;
        std::vector<char*> cenv;
        for (auto& a : argv) {
            cargv.push_back(a.data());
        }
        for (auto& e : env) {
            cenv.push_back(e.data());
        }
        cargv.push_back(nullptr);
        cenv.push_back(nullptr);
        posix_spawn_file_actions_t actions;
        posix_spawn_file_actions_init(&actions);
        posix_spawn_file_actions_adddup2(&actions, out[1], STDOUT_FILENO);
        posix_spawn_file_actions_adddup2(&actions, err[1], STDERR_FILENO);
        posix_spawn_file_actions_addclose(&actions, out[0]);
        posix_spawn_file_actions_addclose(&actions, err[0]);
        if (posix_spawn(&pid_, cargv[0], &actions, nullptr, cargv.data(), cenv.data()) != 0) {
            pid_ = -1;
        }
        posix_spawn_file_actions_destroy(&actions);
        ::close(out[1]);
        ::close(err[1]);
        out_ = out[0];
        err_ = err[0];
        ::fcntl(err_, F_SETFL, O_NONBLOCK);  // read what is there, never wait for more
    }
    ~SimulatorProcess() {
        if (pid_ > 0) {
            ::kill(pid_, SIGKILL);
            ::waitpid(pid_, nullptr, 0);
        }
        ::close(out_);
        ::close(err_);
    }

    bool Started() const { return pid_ > 0; }

    // One line of standard output, without its newline.
    std::optional<std::string> ReadLine(std::chrono::milliseconds timeout = 20s) {
        const auto deadline = std::chrono::steady_clock::now() + timeout;
        std::string line;
        while (std::chrono::steady_clock::now() < deadline) {
            pollfd p{out_, POLLIN, 0};
            if (::poll(&p, 1, 50) <= 0) {
                continue;
            }
            char c;
            if (::read(out_, &c, 1) != 1) {
                return std::nullopt;
            }
            if (c == '\n') {
                return line;
            }
            line += c;
        }
        return std::nullopt;
    }

    std::string Stderr() {
        std::string text;
        char buf[1024];
        for (ssize_t n; (n = ::read(err_, buf, sizeof buf)) > 0;) {
            text.append(buf, static_cast<std::size_t>(n));
        }
        return text;
    }

    // Sends the signal (if any) and waits for the end; the exit code, or -1.
    int WaitForExit(int signal, std::chrono::milliseconds timeout = 20s) {
        if (signal != 0) {
            ::kill(pid_, signal);
        }
        int status = 0;
        const bool ended =
            WaitUntil([&] { return ::waitpid(pid_, &status, WNOHANG) == pid_; }, timeout);
        if (!ended) {
            return -1;
        }
        pid_ = -1;
        return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
    }

private:
    pid_t pid_ = -1;
    int out_ = -1;
    int err_ = -1;
};

// The PC asks until the simulator has opened its end (bytes sent before that
// are dropped, as on a wire nobody listens to).
std::string AskIdentity(End& pc) {
    const auto deadline = std::chrono::steady_clock::now() + 20s;
    while (std::chrono::steady_clock::now() < deadline) {
        pc.Write("gethmgid");
        const Bytes answer = pc.Read(21, 500ms);
        if (!answer.empty()) {
            std::string text(answer.begin(), answer.end());
            if (text.size() < 21) {
                const Bytes rest = pc.Read(21 - text.size());
                text.append(rest.begin(), rest.end());
            }
            pc.ReadUntilQuiet(600ms);  // an answer to an earlier try
            return text;
        }
    }
    return "";
}

bool Exists(const std::string& path) {
    struct stat st {};
    return ::lstat(path.c_str(), &st) == 0;
}

class SimulatorVirtualPortTest : public ::testing::TestWithParam<int> {};

TEST_P(SimulatorVirtualPortTest, PcSoftwareTalksToTheSimulatorOverThePublishedPath) {
    TempDir dir;
    const std::string link = dir / "COM1";
    const std::string trace = dir / "trace.txt";
    SimulatorProcess simulator(
        {"--virtual", "COM1=" + link, "--line-speed", "fast", "--trace=" + trace});
    ASSERT_TRUE(simulator.Started());
    const auto line = simulator.ReadLine();
    ASSERT_TRUE(line) << simulator.Stderr();
    EXPECT_EQ(*line, "COM1: PC end at " + link);

    End pc(link);
    ASSERT_TRUE(pc.IsOpen());
    EXPECT_EQ(AskIdentity(pc), "puthmgid0000102031106");

    ASSERT_TRUE(pc.Write("getmdata"));
    const Bytes dump = pc.Read(3512, 10s);
    ASSERT_EQ(dump.size(), 3512u);
    EXPECT_EQ(std::string(dump.begin(), dump.begin() + 8), "putmdata");
    const std::uint16_t crc = test_support::ReferenceCrc16Arc(dump.data() + 8, 3500);
    EXPECT_EQ(dump[3508], crc & 0xFF);
    EXPECT_EQ(dump[3509], crc >> 8);
    EXPECT_EQ(dump[3510], 0);
    EXPECT_EQ(dump[3511], 0);

    EXPECT_EQ(simulator.WaitForExit(GetParam()), 0);
    EXPECT_FALSE(Exists(link));

    std::ifstream in(trace);
    std::stringstream log;
    log << in.rdbuf();
    EXPECT_NE(log.str().find("answer puthmgid: id 0000102031, version 106"), std::string::npos)
        << log.str();
    EXPECT_NE(log.str().find("command getmdata"), std::string::npos);
    EXPECT_NE(log.str().find("answer putmdata: 0 records, CRC 0x0000"), std::string::npos);
}

INSTANTIATE_TEST_SUITE_P(Signals, SimulatorVirtualPortTest, ::testing::Values(SIGTERM, SIGINT),
                         [](const auto& param_info) {
                             return param_info.param == SIGTERM ? "Sigterm" : "Sigint";
                         });

TEST(SimulatorVirtualPort, RefusesToStartWhenThePathIsTakenByAFile) {
    TempDir dir;
    const std::string taken = dir / "COM2";
    std::ofstream(taken) << "not a link";
    SimulatorProcess simulator({"--virtual", "COM2=" + taken});
    ASSERT_TRUE(simulator.Started());
    EXPECT_EQ(simulator.WaitForExit(0), 1);
    EXPECT_NE(simulator.Stderr().find("--virtual COM2: " + taken), std::string::npos);
    EXPECT_TRUE(Exists(taken));
}

}  // namespace
