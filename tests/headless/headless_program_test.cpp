// The program without a window, run as a test harness runs it: on a virtual
// cable or a pseudo-terminal, with no display, ended by signals.
#include <signal.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "cable_test_support.h"
#include "measurement_memory.h"
#include "pty_peer.h"
#include "reference_crc.h"
#include "simulator_process.h"

namespace {

using namespace std::chrono_literals;

// No display at all: what a CI machine gives the program.
const SimulatorProcess::Environment kNoDisplay{{},
                                               {"DISPLAY", "WAYLAND_DISPLAY", "QT_QPA_PLATFORM"}};

class Headless : public SimulatorProcess {
public:
    explicit Headless(std::vector<std::string> args, bool flag = true)
        : SimulatorProcess(HMG_SIMULATOR_BINARY, WithFlag(std::move(args), flag), kNoDisplay) {}

private:
    static std::vector<std::string> WithFlag(std::vector<std::string> args, bool flag) {
        if (flag) {
            args.insert(args.begin(), "--headless");
        }
        return args;
    }
};

bool Exists(const std::string& path) {
    struct stat st {};
    return ::lstat(path.c_str(), &st) == 0;
}

// An image with a few measurements, and the block the PC must receive for it.
struct Image {
    std::string path;
    std::vector<std::uint8_t> block;
};

Image MakeImage(const TempDir& dir) {
    setenv("TZ", "Europe/Berlin", 1);
    tzset();
    CMeasurementMemory memory;
    memory.m_strHmgId = "4711";
    memory.m_nSwVersion = 203;
    for (int i = 0; i < 5; ++i) {
        CMeasurement m;
        m.m_nStatus = MESSWERT;
        m.m_nTestType = i == 0 ? TEST_PRELOAD : TEST_MAINLOAD;
        m.m_nLactate = static_cast<std::uint16_t>(11 + 7 * i);
        m.m_nTemperature = 21;
        m.m_time = 1719835200 + 180 * i;
        memory.Add(m);
    }
    Image image{dir / "memory.dat", std::vector<std::uint8_t>(MEMORY_BLOCK_SIZE)};
    EXPECT_EQ(memory.Save(image.path), 0);
    memory.PackAll();
    memory.CopyBlock(image.block.data());
    return image;
}

void ExpectDump(const Bytes& dump, const std::vector<std::uint8_t>& block) {
    ASSERT_EQ(dump.size(), 3512u);
    EXPECT_EQ(std::string(dump.begin(), dump.begin() + 8), "putmdata");
    EXPECT_EQ(Bytes(dump.begin() + 8, dump.begin() + 3508), block);
    const std::uint16_t crc = test_support::ReferenceCrc16Arc(block.data(), block.size());
    EXPECT_EQ(dump[3508], crc & 0xFF);
    EXPECT_EQ(dump[3509], crc >> 8);
    EXPECT_EQ(dump[3510], 0);
    EXPECT_EQ(dump[3511], 0);
}

TEST(HeadlessProgram, ServesALoadedImageOverAVirtualCable) {
    TempDir dir;
    const Image image = MakeImage(dir);
    const std::string link = dir / "COM1";
    Headless simulator({"--virtual", "COM1=" + link, "--line-speed", "fast", "--load", image.path});
    ASSERT_TRUE(simulator.Started());
    const auto line = simulator.ReadLine();
    ASSERT_TRUE(line) << simulator.Stderr();
    EXPECT_EQ(*line, "COM1: PC end at " + link);

    End pc(link);
    ASSERT_TRUE(pc.IsOpen());
    ASSERT_TRUE(pc.Write("gethmgid"));
    EXPECT_EQ(pc.ReadText(21), std::string("puthmgid4711\0\0\0\0\0\0"
                                           "203",
                                           21));
    ASSERT_TRUE(pc.Write("getmdata"));
    ExpectDump(pc.Read(3512), image.block);
    EXPECT_NE(simulator.Stderr().find("COM1 opened ("), std::string::npos);
    EXPECT_EQ(simulator.WaitForExit(SIGTERM), 0);
    EXPECT_FALSE(Exists(link));
}

TEST(HeadlessProgram, AnswersOnAPseudoTerminalWithTheIdentityFromTheCommandLine) {
    PtyPeer pc;
    pc.MakeRaw();
    Headless simulator(
        {"--port", "COM3=" + pc.SlavePath(), "--hmg-id", "Gerät-7", "--sw-version", "2.5"});
    ASSERT_TRUE(simulator.Started());
    ASSERT_TRUE(simulator.WaitForStderr("COM3 opened (" + pc.SlavePath() + ")"))
        << simulator.Stderr();
    ASSERT_TRUE(pc.Write("gethmgid"));
    // The id goes out in code page 1252: 'ä' is one byte, 0xE4.
    EXPECT_EQ(pc.ReadString(21), std::string("puthmgidGer\xE4t-7\0\0\0"
                                             "250",
                                             21));
    // Standard input closed does not end a headless run.
    simulator.CloseStdin();
    ASSERT_TRUE(pc.Write("getddata"));
    EXPECT_EQ(pc.ReadString(8), "putddata");
    ASSERT_TRUE(pc.Write("getmdata"));
    ExpectDump(pc.ReadExactly(3512), std::vector<std::uint8_t>(MEMORY_BLOCK_SIZE, 0));
    EXPECT_EQ(simulator.WaitForExit(SIGINT), 0);
}

// The identity options take what the control channel's set_identity takes,
// and refuse the rest before anything starts; what they take the PC receives
// as before.
struct IdentityCase {
    const char* name;
    std::vector<std::string> args;
    const char* refusal;  // part of the reason; nullptr: taken
    const char* answer;   // taken: the answer to gethmgid
};

class IdentityOptionTest : public ::testing::TestWithParam<IdentityCase> {};

TEST_P(IdentityOptionTest, RefusesWhatTheControlChannelRefuses) {
    const IdentityCase& c = GetParam();
    TempDir dir;
    const std::string link = dir / "COM1";
    std::vector<std::string> args{"--virtual", "COM1=" + link, "--line-speed", "fast"};
    args.insert(args.end(), c.args.begin(), c.args.end());
    Headless simulator(args);
    ASSERT_TRUE(simulator.Started());
    if (c.refusal != nullptr) {
        EXPECT_EQ(simulator.WaitForExit(0), 2);
        const std::string err = simulator.Stderr();
        EXPECT_NE(err.find(c.refusal), std::string::npos) << err;
        EXPECT_FALSE(Exists(link));
        return;
    }
    ASSERT_TRUE(simulator.ReadLine()) << simulator.Stderr();
    End pc(link);
    ASSERT_TRUE(pc.Write("gethmgid"));
    EXPECT_EQ(pc.ReadText(21), std::string(c.answer, 21));
    EXPECT_EQ(simulator.WaitForExit(SIGTERM), 0);
}

constexpr char kBadVersion[] = "expected a version from 0.00 to 9.99";
constexpr char kBadId[] = "expected a text of at most 10 characters of code page 1252";

INSTANTIATE_TEST_SUITE_P(
    Identity, IdentityOptionTest,
    ::testing::Values(
        IdentityCase{"Letters", {"--sw-version", "abc"}, kBadVersion, nullptr},
        IdentityCase{"TenOrMore", {"--sw-version", "10.00"}, kBadVersion, nullptr},
        IdentityCase{"DecimalComma", {"--sw-version", "1,06"}, kBadVersion, nullptr},
        IdentityCase{"Negative", {"--sw-version", "-1"}, kBadVersion, nullptr},
        IdentityCase{"EmptyVersion", {"--sw-version", ""}, kBadVersion, nullptr},
        IdentityCase{"ElevenCharacters", {"--hmg-id", "12345678901"}, kBadId, nullptr},
        IdentityCase{"OutsideTheCodePage", {"--hmg-id", "\xCE\xA9"}, kBadId, nullptr},
        IdentityCase{"WholeVersion", {"--sw-version", "2"}, nullptr, "puthmgid0000102031200"},
        IdentityCase{"OneDecimal", {"--sw-version", "1.5"}, nullptr, "puthmgid0000102031150"},
        IdentityCase{"Highest", {"--sw-version", "9.99"}, nullptr, "puthmgid0000102031999"},
        IdentityCase{
            "ThirdDecimalDropped", {"--sw-version", "1.159"}, nullptr, "puthmgid0000102031115"},
        IdentityCase{"TenCharacters", {"--hmg-id", "ABCDEFGHIJ"}, nullptr, "puthmgidABCDEFGHIJ106"},
        IdentityCase{"ShortId",
                     {"--hmg-id", "A7", "--sw-version", "0.07"},
                     nullptr,
                     "puthmgidA7\0\0\0\0\0\0\0\0"
                     "007"}),
    [](const auto& param_info) { return std::string(param_info.param.name); });

TEST(HeadlessProgram, ACommandWrittenTheInstantTheLineIsReadyIsAnswered) {
    // The ready line comes only once the device's end is open: nothing the PC
    // writes from then on may be lost, even on a wire-paced cable.
    for (int run = 0; run < 3; ++run) {
        SCOPED_TRACE("run " + std::to_string(run));
        TempDir dir;
        const std::string link = dir / "COM1";
        Headless simulator({"--virtual", "COM1=" + link});
        ASSERT_TRUE(simulator.Started());
        ASSERT_TRUE(simulator.ReadLine()) << simulator.Stderr();
        End pc(link);
        ASSERT_TRUE(pc.Write("getddata"));
        EXPECT_EQ(pc.ReadText(8), "putddata");
    }
}

TEST(HeadlessProgram, WithoutADisplayTheProgramRunsHeadlessAndSaysSo) {
#if !HMG_TEST_WITH_WINDOW
    GTEST_SKIP() << "a build without the window has no display to miss";
#endif
    TempDir dir;
    const std::string link = dir / "COM1";
    Headless simulator({"--virtual", "COM1=" + link, "--line-speed=fast"}, false);
    ASSERT_TRUE(simulator.Started());
    ASSERT_TRUE(simulator.ReadLine()) << simulator.Stderr();
    const std::string err = simulator.Stderr();
    EXPECT_NE(err.find("no display"), std::string::npos) << err;
    EXPECT_NE(err.find("running headless"), std::string::npos) << err;
    End pc(link);
    ASSERT_TRUE(pc.Write("gethmgid"));
    EXPECT_EQ(pc.ReadText(21), "puthmgid0000102031106");
    EXPECT_EQ(simulator.WaitForExit(SIGTERM), 0);
}

// A display that is named but does not answer: the window toolkit would
// abort the program, so it runs headless and says why.
struct SilentDisplayCase {
    const char* name;
    std::vector<std::string>
        set;  // "@" stands for the test's folder, "#" for a free display number
    const char* said;
};

class SilentDisplayTest : public ::testing::TestWithParam<SilentDisplayCase> {};

// A display number no X server on this machine has taken.
std::string FreeDisplayNumber() {
    for (int n = 99; n < 200; ++n) {
        if (!Exists("/tmp/.X11-unix/X" + std::to_string(n))) {
            return std::to_string(n);
        }
    }
    return "199";
}

// A socket file nobody listens on, as a server that died leaves it.
void LeaveStaleSocket(const std::string& path) {
    const int fd = ::socket(AF_UNIX, SOCK_STREAM, 0);
    ASSERT_GE(fd, 0);
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    ASSERT_LT(path.size(), sizeof address.sun_path);
    std::memcpy(address.sun_path, path.c_str(), path.size());
    ASSERT_EQ(::bind(fd, reinterpret_cast<const sockaddr*>(&address), sizeof address), 0);
    ::close(fd);
}

TEST_P(SilentDisplayTest, RunsHeadlessAndSaysSo) {
#if !HMG_TEST_WITH_WINDOW
    GTEST_SKIP() << "a build without the window never asks for a display";
#endif
    const SilentDisplayCase& c = GetParam();
    TempDir dir;
    LeaveStaleSocket(dir / "stale");
    SimulatorProcess::Environment env{{}, {"DISPLAY", "WAYLAND_DISPLAY", "QT_QPA_PLATFORM"}};
    for (std::string value : c.set) {
        if (const auto at = value.find('@'); at != std::string::npos) {
            value.replace(at, 1, dir.Path());
        }
        if (const auto hash = value.find('#'); hash != std::string::npos) {
            value.replace(hash, 1, FreeDisplayNumber());
        }
        env.set.push_back(value);
    }
    const std::string link = dir / "COM1";
    SimulatorProcess simulator(HMG_SIMULATOR_BINARY,
                               {"--virtual", "COM1=" + link, "--line-speed=fast"}, env);
    ASSERT_TRUE(simulator.Started());
    ASSERT_TRUE(simulator.ReadLine()) << simulator.Stderr();
    const std::string err = simulator.Stderr();
    EXPECT_NE(err.find("no display answers ("), std::string::npos) << err;
    EXPECT_NE(err.find(c.said), std::string::npos) << err;
    EXPECT_NE(err.find("running headless"), std::string::npos) << err;
    End pc(link);
    ASSERT_TRUE(pc.Write("gethmgid"));
    EXPECT_EQ(pc.ReadText(21), "puthmgid0000102031106");
    EXPECT_EQ(simulator.WaitForExit(SIGTERM), 0);
}

INSTANTIATE_TEST_SUITE_P(
    Displays, SilentDisplayTest,
    ::testing::Values(
        SilentDisplayCase{"LocalNumber", {"DISPLAY=:#"}, "DISPLAY=:"},
        SilentDisplayCase{"UnixNumber", {"DISPLAY=unix:#.0"}, "DISPLAY=unix:"},
        SilentDisplayCase{"LoopbackHost", {"DISPLAY=127.0.0.1:#"}, "DISPLAY=127.0.0.1:"},
        SilentDisplayCase{"MissingSocketPath", {"DISPLAY=@/none:0"}, "/none:0"},
        SilentDisplayCase{"StaleSocketPath", {"DISPLAY=@/stale:0"}, "/stale:0"},
        SilentDisplayCase{"WaylandStaleSocket",
                          {"WAYLAND_DISPLAY=stale", "XDG_RUNTIME_DIR=@"},
                          "WAYLAND_DISPLAY=stale"},
        SilentDisplayCase{
            "WaylandThenX11", {"WAYLAND_DISPLAY=@/none", "DISPLAY=:#"}, "WAYLAND_DISPLAY="},
        SilentDisplayCase{
            "X11PlatformWithoutDisplay", {"QT_QPA_PLATFORM=xcb"}, "QT_QPA_PLATFORM=xcb"}),
    [](const auto& param_info) { return std::string(param_info.param.name); });

struct SignalCase {
    const char* name;
    int signal;
    int status;
};

class HeadlessSignalTest : public ::testing::TestWithParam<SignalCase> {};

TEST_P(HeadlessSignalTest, EveryCaughtEndingRemovesTheLink) {
    TempDir dir;
    const std::string link = dir / "COM1";
    Headless simulator({"--virtual", "COM1=" + link, "--line-speed", "fast"});
    ASSERT_TRUE(simulator.Started());
    ASSERT_TRUE(simulator.ReadLine()) << simulator.Stderr();
    ASSERT_TRUE(Exists(link));
    EXPECT_EQ(simulator.WaitForExit(GetParam().signal), GetParam().status);
    EXPECT_FALSE(Exists(link));
}

INSTANTIATE_TEST_SUITE_P(Signals, HeadlessSignalTest,
                         ::testing::Values(SignalCase{"Sigint", SIGINT, 0},
                                           SignalCase{"Sigterm", SIGTERM, 0},
                                           SignalCase{"Sighup", SIGHUP, 0},
                                           SignalCase{"Sigquit", SIGQUIT, 128 + SIGQUIT}),
                         [](const auto& param_info) { return std::string(param_info.param.name); });

struct FailureCase {
    const char* name;
    std::vector<std::string> args;  // "@" stands for the test's folder
    const char* reason;
};

class HeadlessStartFailureTest : public ::testing::TestWithParam<FailureCase> {};

TEST_P(HeadlessStartFailureTest, EndsWithStatus1AndTheReasonBeforeAnyPortOpens) {
    TempDir dir;
    std::vector<std::string> args;
    for (std::string a : GetParam().args) {
        if (const auto at = a.find('@'); at != std::string::npos) {
            a.replace(at, 1, dir.Path());
        }
        args.push_back(a);
    }
    Headless simulator(args);
    ASSERT_TRUE(simulator.Started());
    EXPECT_EQ(simulator.WaitForExit(0), 1);
    const std::string err = simulator.Stderr();
    EXPECT_NE(err.find(GetParam().reason), std::string::npos) << err;
    EXPECT_EQ(err.find("opened"), std::string::npos) << err;
    EXPECT_FALSE(Exists(dir / "COM1"));
}

INSTANTIATE_TEST_SUITE_P(
    Failures, HeadlessStartFailureTest,
    ::testing::Values(
        FailureCase{
            "MissingImage", {"--virtual", "COM1=@/COM1", "--load", "@/none.dat"}, "--load "},
        FailureCase{
            "ImageIsAFolder", {"--virtual", "COM1=@/COM1", "--load", "@"}, "Is a directory"},
        FailureCase{"MissingPort", {"--port", "COM2=@/no-tty"}, "COM2: "},
        FailureCase{"PortIsNoTerminal", {"--port", "COM2=/dev/null"}, "COM2: /dev/null"}),
    [](const auto& param_info) { return std::string(param_info.param.name); });

// A port the user may not open: the reason says how users usually get one.
// A sanitizer's options with their suppressions file moved to a copy in dir.
std::string WithSuppressionsIn(const std::string& options, const TempDir& dir) {
    const std::string key = "suppressions=";
    std::string out;
    std::size_t begin = 0;
    while (begin <= options.size()) {
        const std::size_t end = std::min(options.find(':', begin), options.size());
        std::string item = options.substr(begin, end - begin);
        if (item.rfind(key, 0) == 0) {
            const std::filesystem::path from = item.substr(key.size());
            const std::string to = dir / from.filename().string();
            std::error_code ec;
            std::filesystem::copy_file(from, to, std::filesystem::copy_options::overwrite_existing,
                                       ec);
            item = key + to;
        }
        out += (out.empty() ? "" : ":") + item;
        begin = end + 1;
    }
    return out;
}

// Another user may not enter the folders the clone lies in (a private home, a
// mktemp -d folder): the program runs as that user from a copy in a folder
// anyone may read, and so do the sanitizer's suppressions it is told to read.
struct CopyForAnotherUser {
    TempDir dir;
    std::string binary;
    SimulatorProcess::Environment env = kNoDisplay;

    CopyForAnotherUser() {
        ::chmod(dir.Path().c_str(), 0755);
        binary = dir / "hmg-simulator";
        std::filesystem::copy_file(HMG_SIMULATOR_BINARY, binary);
        for (const char* name : {"ASAN_OPTIONS", "TSAN_OPTIONS", "UBSAN_OPTIONS", "LSAN_OPTIONS"}) {
            if (const char* options = std::getenv(name)) {
                env.set.push_back(std::string(name) + "=" + WithSuppressionsIn(options, dir));
            }
        }
        for (const auto& entry : std::filesystem::directory_iterator(dir.Path())) {
            ::chmod(entry.path().c_str(), 0755);
        }
    }
};

TEST(HeadlessProgram, APortWithoutPermissionNamesTheDialoutGroup) {
    PtyPeer port;
    std::string binary = HMG_SIMULATOR_BINARY;
    std::vector<std::string> args{"--headless", "--port", "COM1=" + port.SlavePath()};
    std::unique_ptr<CopyForAnotherUser> copy;
    SimulatorProcess::Environment env = kNoDisplay;
    if (::geteuid() == 0) {
        // Root may open anything: the program runs as nobody instead.
        if (::access("/usr/bin/setpriv", X_OK) != 0) {
            GTEST_SKIP() << "setpriv (util-linux) is missing";
        }
        copy = std::make_unique<CopyForAnotherUser>();
        args.insert(args.begin(),
                    {"--reuid=nobody", "--regid=nogroup", "--clear-groups", copy->binary});
        binary = "/usr/bin/setpriv";
        env = copy->env;
    } else {
        ASSERT_EQ(::chmod(port.SlavePath().c_str(), 0), 0);
    }
    SimulatorProcess simulator(binary, args, env);
    ASSERT_TRUE(simulator.Started());
    EXPECT_EQ(simulator.WaitForExit(0), 1);
    const std::string err = simulator.Stderr();
    EXPECT_NE(err.find("COM1: " + port.SlavePath() + ": open: Permission denied"),
              std::string::npos)
        << err;
    EXPECT_NE(err.find("the group dialout"), std::string::npos) << err;
}

TEST(HeadlessProgram, ATooShortImageIsRefusedWithItsReason) {
    TempDir dir;
    const std::string path = dir / "short.dat";
    {
        std::FILE* f = std::fopen(path.c_str(), "wb");
        ASSERT_NE(f, nullptr);
        std::fputs("too short", f);
        std::fclose(f);
    }
    Headless simulator({"--virtual", "COM1=" + (dir / "COM1"), "--load", path});
    EXPECT_EQ(simulator.WaitForExit(0), 1);
    // The command line speaks English; only the window says it in German.
    EXPECT_NE(simulator.Stderr().find("--load " + path + ": file too short"), std::string::npos)
        << simulator.Stderr();
}

// A FIFO without a writer would hold the start for ever; the window program
// checks the same load before it opens anything.
TEST(HeadlessProgram, AnImageThatIsNoRegularFileIsRefusedAtOnce) {
    TempDir dir;
    const std::string fifo = dir / "pipe.dat";
    ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
    for (const std::string& path : {fifo, std::string("/dev/zero")}) {
        SCOPED_TRACE(path);
        Headless simulator({"--virtual", "COM1=" + (dir / "COM1"), "--load", path});
        EXPECT_EQ(simulator.WaitForExit(0), 1);
        EXPECT_NE(simulator.Stderr().find("--load " + path + ": not a regular file"),
                  std::string::npos)
            << simulator.Stderr();
        EXPECT_FALSE(Exists(dir / "COM1"));
    }
}

// What the device sent before it ended stays readable at the PC end for a
// while, as in a real PC's receive buffer; a PC that never reads cannot hold
// the program up for long.
struct EndingCase {
    const char* name;
    bool window;  // the window program on the offscreen platform, or headless
    bool pcReads;
};

class UnreadAtTheEndTest : public ::testing::TestWithParam<EndingCase> {};

TEST_P(UnreadAtTheEndTest, StaysReadableUntilThePcHasReadIt) {
#if !HMG_TEST_WITH_WINDOW
    if (GetParam().window) {
        GTEST_SKIP() << "built without the window";
    }
#endif
    TempDir dir;
    const std::string link = dir / "COM1";
    const std::vector<std::string> args{"--virtual", "COM1=" + link, "--line-speed", "fast"};
    std::unique_ptr<SimulatorProcess> simulator;
    if (GetParam().window) {
        simulator = std::make_unique<SimulatorProcess>(
            HMG_SIMULATOR_BINARY, args,
            SimulatorProcess::Environment{{"QT_QPA_PLATFORM=offscreen"}, {}});
    } else {
        simulator = std::make_unique<Headless>(args);
    }
    ASSERT_TRUE(simulator->ReadLine()) << simulator->Stderr();
    End pc(link);
    ASSERT_TRUE(pc.Write("gethmgid"));
    ASSERT_TRUE(WaitUntil([&] { return pc.Unread() >= 21; }));

    ::kill(simulator->Pid(), SIGTERM);
    if (GetParam().pcReads) {
        std::this_thread::sleep_for(300ms);  // a PC that polls its port now and then
        EXPECT_EQ(pc.ReadText(21), "puthmgid0000102031106");
    }
    // Ends soon after the PC has read, or after the bound when it never does.
    EXPECT_EQ(simulator->WaitForExit(0, 15s), 0);
    EXPECT_FALSE(Exists(link));
}

INSTANTIATE_TEST_SUITE_P(Endings, UnreadAtTheEndTest,
                         ::testing::Values(EndingCase{"HeadlessPcReadsLate", false, true},
                                           EndingCase{"HeadlessPcNeverReads", false, false},
                                           EndingCase{"WindowPcReadsLate", true, true}),
                         [](const auto& param_info) { return std::string(param_info.param.name); });

TEST(HeadlessProgram, ASecondProgramCannotTakeOverALiveLink) {
    TempDir dir;
    const std::string link = dir / "COM1";
    Headless first({"--virtual", "COM1=" + link, "--line-speed", "fast"});
    ASSERT_TRUE(first.ReadLine()) << first.Stderr();
    Headless second({"--virtual", "COM1=" + link, "--line-speed", "fast"});
    EXPECT_EQ(second.WaitForExit(0), 1);
    EXPECT_NE(second.Stderr().find("in use by another running simulator"), std::string::npos)
        << second.Stderr();
    // The first one still has its link and answers on it.
    End pc(link);
    ASSERT_TRUE(pc.Write("getddata"));
    EXPECT_EQ(pc.ReadText(8), "putddata");
    EXPECT_EQ(first.WaitForExit(SIGTERM), 0);
    EXPECT_FALSE(Exists(link));
}

TEST(HeadlessProgram, SaysThatALineSpeedWithoutACableDoesNothing) {
    PtyPeer pc;
    pc.MakeRaw();
    Headless simulator({"--port", "COM1=" + pc.SlavePath(), "--line-speed", "fast"});
    ASSERT_TRUE(simulator.WaitForStderr("COM1 opened")) << simulator.Stderr();
    EXPECT_NE(simulator.Stderr().find("--line-speed has no effect without --virtual"),
              std::string::npos)
        << simulator.Stderr();
    EXPECT_EQ(simulator.WaitForExit(SIGTERM), 0);
}

// The signal sent the moment the port is open, when the program's loop has
// only just begun waiting: the first one ends it, every time.
struct FirstSignalCase {
    const char* name;
    bool window;  // the window program on the offscreen platform, or headless
    int signal;
    int status;
};

class FirstSignalTest : public ::testing::TestWithParam<FirstSignalCase> {};

TEST_P(FirstSignalTest, RightAfterThePortOpenedEndsTheProgram) {
#if !HMG_TEST_WITH_WINDOW
    if (GetParam().window) {
        GTEST_SKIP() << "built without the window";
    }
#endif
    constexpr int kRounds = 20;
    for (int round = 0; round < kRounds; ++round) {
        PtyPeer pc;
        pc.MakeRaw();
        const std::vector<std::string> args{"--port", "COM1=" + pc.SlavePath()};
        std::unique_ptr<SimulatorProcess> simulator;
        if (GetParam().window) {
            simulator = std::make_unique<SimulatorProcess>(
                HMG_SIMULATOR_BINARY, args,
                SimulatorProcess::Environment{{"QT_QPA_PLATFORM=offscreen"}, {}});
        } else {
            simulator = std::make_unique<Headless>(args);
        }
        ASSERT_TRUE(simulator->WaitForStderr("COM1 opened")) << simulator->Stderr();
        // Generous for a sanitizer build on a loaded machine; one signal only.
        ASSERT_EQ(simulator->WaitForExit(GetParam().signal, 60s), GetParam().status)
            << "round " << round << ": " << simulator->Stderr();
    }
}

INSTANTIATE_TEST_SUITE_P(
    Programs, FirstSignalTest,
    ::testing::Values(FirstSignalCase{"HeadlessSigterm", false, SIGTERM, 0},
                      FirstSignalCase{"HeadlessSigquit", false, SIGQUIT, 128 + SIGQUIT},
                      FirstSignalCase{"WindowSigterm", true, SIGTERM, 0},
                      FirstSignalCase{"WindowSigquit", true, SIGQUIT, 128 + SIGQUIT}),
    [](const auto& param_info) { return std::string(param_info.param.name); });

}  // namespace
