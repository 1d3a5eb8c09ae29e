// The built program playing scenarios and recorded sessions to a PC on a
// virtual cable, as a test of PC software would run it.
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <ctime>
#include <filesystem>
#include <fstream>
#include <map>
#include <optional>
#include <sstream>
#include <string>
#include <tuple>
#include <vector>

#include <gtest/gtest.h>

#include "cable_test_support.h"
#include "pty_peer.h"
#include "reference_crc.h"
#include "simulator_process.h"

namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

constexpr std::size_t kDumpBytes = 3512;
constexpr std::size_t kIdentityBytes = 21;

const SimulatorProcess::Environment kBerlin{{"TZ=Europe/Berlin"}, {}};

void WriteFile(const std::string& path, const std::string& text) {
    std::ofstream(path, std::ios::binary) << text;
}

std::string ReadFileText(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

// Who plays: the headless program, or the window's on the offscreen platform,
// started by hmg-simulator (which hands over to it when there is a display)
// or directly.
struct Program {
    const char* name;
    const char* binary;
    bool headless;
};

const Program kHeadless{"Headless", HMG_SIMULATOR_BINARY, true};
#if HMG_TEST_WITH_WINDOW
const Program kWindow{"Window", HMG_SIMULATOR_BINARY, false};
const Program kWindowProgram{"WindowProgram", HMG_WINDOW_BINARY, false};
#endif

// The programs that play a scenario or a record.
std::vector<Program> Players() {
#if HMG_TEST_WITH_WINDOW
    return {kHeadless, kWindow};
#else
    return {kHeadless};
#endif
}

// Every way to start a program that plays.
std::vector<Program> Starters() {
#if HMG_TEST_WITH_WINDOW
    return {kHeadless, kWindow, kWindowProgram};
#else
    return {kHeadless};
#endif
}

std::string ProgramName(const ::testing::TestParamInfo<Program>& param) {
    return param.param.name;
}

// Berlin time for every program; the window's on the offscreen platform.
SimulatorProcess::Environment EnvironmentOf(const Program& program) {
    if (program.headless) {
        return kBerlin;
    }
    return {{"TZ=Europe/Berlin", "QT_QPA_PLATFORM=offscreen"}, {}};
}

// The options, with --headless where the program is to run without its window.
std::vector<std::string> ArgumentsOf(const Program& program, std::vector<std::string> extra) {
    if (program.headless) {
        extra.insert(extra.begin(), "--headless");
    }
    return extra;
}

// The program with COM1 a virtual cable; started once its ready line came.
struct Simulator {
    Simulator(const TempDir& dir, std::vector<std::string> extra,
              const Program& program = kHeadless)
        : link(dir / "COM1"),
          process(
              program.binary,
              [&] {
                  std::vector<std::string> args{"--virtual", "COM1=" + link};
                  args.insert(args.end(), extra.begin(), extra.end());
                  return ArgumentsOf(program, std::move(args));
              }(),
              EnvironmentOf(program)) {}

    bool WaitReady() {
        const auto line = process.ReadLine();
        ready = Clock::now();
        return line && *line == "COM1: PC end at " + link;
    }

    std::string link;
    SimulatorProcess process;
    Clock::time_point ready;
};

class PlayingProgramTest : public ::testing::TestWithParam<Program> {};

int Bcd(std::uint8_t b) {
    return (b >> 4) * 10 + (b & 15);
}

// The record's packed local time, as seconds of a calendar without time zones.
std::int64_t RecordTime(const std::uint8_t* r) {
    std::tm tm{};
    tm.tm_sec = Bcd(r[8]);
    tm.tm_min = Bcd(r[9]);
    tm.tm_hour = Bcd(r[10]);
    tm.tm_mday = Bcd(r[11]);
    tm.tm_mon = Bcd(r[12]) - 1;
    tm.tm_year = Bcd(r[13]) + 100;
    return static_cast<std::int64_t>(::timegm(&tm));
}

TEST_P(PlayingProgramTest, StepTestAtSpeed60AddsAStageEvery3SecondsStamped3MinutesApart) {
    TempDir dir;
    Simulator sim(dir, {"--scenario", HMG_EXAMPLES "/step_test.jsonl", "--speed", "60"},
                  GetParam());
    ASSERT_TRUE(sim.WaitReady()) << sim.process.Stderr();
    End pc(sim.link);
    ASSERT_TRUE(pc.IsOpen());

    // The example's stages are due at 30 s and then every 180 s of scenario
    // time: at speed 60 every 3 s. A loaded machine may hold up one stage or
    // this reader; the pace over the whole run shows a timer that drifts or
    // ignores the speed, and the stamps below are exact.
    std::vector<Clock::time_point> heard;
    for (int k = 0; k < 10; ++k) {
        const Bytes got = pc.Read(8, 10s);
        heard.push_back(Clock::now());
        ASSERT_EQ(std::string(got.begin(), got.end()), "menotify") << "stage " << k;
    }
    EXPECT_NEAR(std::chrono::duration<double>(heard.back() - heard.front()).count() / 9, 3.0, 0.3);

    ASSERT_TRUE(pc.Write("getmdata"));
    const Bytes dump = pc.Read(kDumpBytes, 10s);
    ASSERT_EQ(dump.size(), kDumpBytes);
    std::map<int, std::int64_t> times;  // by measurement number
    for (std::size_t offset = 8; offset + 14 <= 8 + 3500; offset += 14) {
        const std::uint8_t* r = dump.data() + offset;
        if ((r[4] & 0x0F) != 0) {
            times[r[0] | (r[1] << 8)] = RecordTime(r);
        }
    }
    ASSERT_EQ(times.size(), 10u);
    for (auto it = std::next(times.begin()); it != times.end(); ++it) {
        EXPECT_EQ(it->second - std::prev(it)->second, 180) << "measurement " << it->first;
    }
    EXPECT_EQ(sim.process.WaitForExit(SIGTERM), 0);
}

TEST_P(PlayingProgramTest, AfterTriggersFireOnTheNextMatchingEventAndQuitEnds) {
    TempDir dir;
    const std::string scenario = dir / "s.jsonl";
    WriteFile(
        scenario,
        "# the PC's first question is answered, then the device switches off\n"
        "{\"after\":\"command:gethmgid\",\"cmd\":\"announce\",\"args\":{\"what\":\"swhmgoff\"}}\n"
        "# a second one only after the PC read the memory\n"
        "{\"after\":\"command:gethmgid\",\"cmd\":\"announce\",\"args\":{\"what\":\"menotify\"}}\n"
        "{\"after\":\"answer:putmdata\",\"at\":0.2,\"cmd\":\"quit\"}\n");
    Simulator sim(dir, {"--line-speed", "fast", "--scenario", scenario}, GetParam());
    ASSERT_TRUE(sim.WaitReady()) << sim.process.Stderr();
    End pc(sim.link);
    ASSERT_TRUE(pc.IsOpen());
    ASSERT_TRUE(pc.Write("gethmgid"));
    EXPECT_EQ(pc.ReadText(kIdentityBytes + 8), "puthmgid0000102031106swhmgoff");
    ASSERT_TRUE(pc.Write("getmdata"));
    EXPECT_EQ(pc.Read(kDumpBytes, 10s).size(), kDumpBytes);
    // Only the next gethmgid arms the announcement: nothing came after the dump yet.
    ASSERT_TRUE(pc.Write("gethmgid"));
    EXPECT_EQ(pc.ReadText(kIdentityBytes + 8), "puthmgid0000102031106menotify");
    ASSERT_TRUE(pc.Write("getmdata"));
    EXPECT_EQ(pc.Read(kDumpBytes, 10s).size(), kDumpBytes);
    EXPECT_EQ(sim.process.WaitForExit(0), 0) << sim.process.Stderr();
}

// The next line of the control channel (standard output) that contains text.
std::optional<std::string> AwaitLine(SimulatorProcess& process, const std::string& text) {
    const auto deadline = Clock::now() + 20s;
    while (Clock::now() < deadline) {
        const std::optional<std::string> line = process.ReadLine(20s);
        if (!line) {
            return std::nullopt;
        }
        if (line->find(text) != std::string::npos) {
            return line;
        }
    }
    return std::nullopt;
}

bool SendLine(SimulatorProcess& process, const std::string& line) {
    const std::string text = line + "\n";
    return ::write(process.StdinFd(), text.data(), text.size()) ==
           static_cast<ssize_t>(text.size());
}

// What the scenario's requests do is what a control client's do: a client of
// the same program hears it as events and finds it in the state, and the PC
// is told and answered by it.
TEST_P(PlayingProgramTest, TheScenarioActsAsAControlClientWouldWhileAnotherWatches) {
    TempDir dir;
    const std::string scenario = dir / "s.jsonl";
    WriteFile(scenario,
              "{\"at\":0,\"cmd\":\"add_measurement\",\"args\":{\"lactate\":2.5}}\n"
              "{\"after\":\"answer:puthmgid\",\"cmd\":\"set_identity\",\"args\":{\"hmg_id\":"
              "\"0000000077\"}}\n"
              "{\"at\":0.2,\"cmd\":\"add_measurement\",\"args\":{\"lactate\":4.1}}\n");
    Simulator sim(dir, {"--line-speed", "fast", "--control", "stdio", "--scenario", scenario},
                  GetParam());
    ASSERT_TRUE(AwaitLine(sim.process, R"({"hello":)")) << sim.process.Stderr();
    // The line at the start has run by the time the ready line is printed.
    const auto first = AwaitLine(sim.process, R"("event":"measurement_added")");
    ASSERT_TRUE(first) << sim.process.Stderr();
    EXPECT_NE(first->find(R"("number":1)"), std::string::npos) << *first;
    ASSERT_TRUE(sim.process.WaitForStderr("COM1: PC end at " + sim.link)) << sim.process.Stderr();
    End pc(sim.link);
    ASSERT_TRUE(pc.IsOpen());

    ASSERT_TRUE(pc.Write("gethmgid"));
    EXPECT_EQ(pc.ReadText(kIdentityBytes), "puthmgid0000102031106");
    const auto second = AwaitLine(sim.process, R"("event":"measurement_added")");
    ASSERT_TRUE(second) << sim.process.Stderr();
    EXPECT_NE(second->find(R"("number":2)"), std::string::npos) << *second;
    EXPECT_EQ(pc.ReadText(8), "menotify");
    ASSERT_TRUE(pc.Write("gethmgid"));
    EXPECT_EQ(pc.ReadText(kIdentityBytes), "puthmgid0000000077106");

    ASSERT_TRUE(SendLine(sim.process, R"({"id":1,"cmd":"state"})"));
    const auto state = AwaitLine(sim.process, R"({"id":1,)");
    ASSERT_TRUE(state) << sim.process.Stderr();
    EXPECT_NE(state->find(R"("hmg_id":"0000000077")"), std::string::npos) << *state;
    EXPECT_NE(state->find(R"("next_number":3)"), std::string::npos) << *state;
    sim.process.CloseStdin();
    EXPECT_EQ(sim.process.WaitForExit(0), 0) << sim.process.Stderr();
}

// A quit the scenario asks at its start ends the program at once, though its
// loop had not begun to run then.
TEST_P(PlayingProgramTest, AQuitAtTheStartEndsTheProgram) {
    TempDir dir;
    const std::string scenario = dir / "s.jsonl";
    WriteFile(scenario, "{\"at\":0,\"cmd\":\"quit\"}\n");
    Simulator sim(dir, {"--line-speed", "fast", "--scenario", scenario}, GetParam());
    EXPECT_EQ(sim.process.WaitForExit(0), 0) << sim.process.Stderr();
    EXPECT_FALSE(std::filesystem::exists(sim.link));
}

// A record answers a PC on a port as well as on a cable: what it asks is
// answered with the recorded bytes, not from the device's memory.
TEST_P(PlayingProgramTest, AReplayAnswersAPcOnAPseudoTerminal) {
    TempDir dir;
    const std::string record = dir / "rec.jsonl";
    // gethmgid, answered with another device's identity.
    WriteFile(record,
              "{\"t\":0.5,\"dir\":\"pc\",\"hex\":\"676574686d676964\"}\n"
              "{\"t\":0.6,\"dir\":\"device\",\"hex\":"
              "\"707574686d67696434323432343234323432323031\"}\n");
    PtyPeer pc;
    pc.MakeRaw();
    SimulatorProcess sim(
        GetParam().binary,
        ArgumentsOf(GetParam(), {"--port", "COM1=" + pc.SlavePath(), "--replay", record}),
        EnvironmentOf(GetParam()));
    ASSERT_TRUE(sim.WaitForStderr("COM1 opened")) << sim.Stderr();
    ASSERT_TRUE(pc.Write("gethmgid"));
    EXPECT_EQ(pc.ReadString(kIdentityBytes, 10s), "puthmgid4242424242201");
    ASSERT_TRUE(pc.Write("gethmgid"));  // the record has nothing more
    EXPECT_TRUE(pc.ReadUntilQuiet(300ms).empty());
    EXPECT_EQ(sim.WaitForExit(SIGTERM), 0) << sim.Stderr();
}

INSTANTIATE_TEST_SUITE_P(Programs, PlayingProgramTest, ::testing::ValuesIn(Players()), ProgramName);

// A change of the PC's line settings triggers a line by its port: the one
// for COM2 never fires, the one for COM1 does once the PC at 9600 writes.
TEST(ScenarioProgramTest, LineSettingsTriggerFiresForItsPort) {
    TempDir dir;
    const std::string scenario = dir / "s.jsonl";
    WriteFile(scenario,
              "{\"after\":\"line_settings:COM2\",\"cmd\":\"announce\",\"args\":{\"what\":"
              "\"menotify\"}}\n");
    const std::string other = dir / "t.jsonl";
    WriteFile(other,
              "{\"after\":\"line_settings:COM1\",\"cmd\":\"announce\",\"args\":{\"what\":"
              "\"swhmgoff\"}}\n");
    for (const auto& [file, fires] : {std::pair<std::string, bool>{scenario, false},
                                      std::pair<std::string, bool>{other, true}}) {
        SCOPED_TRACE(file);
        TempDir run;
        Simulator sim(run, {"--line-speed", "fast", "--scenario", file});
        ASSERT_TRUE(sim.WaitReady()) << sim.process.Stderr();
        End pc(sim.link);
        ASSERT_TRUE(pc.IsOpen());
        ASSERT_TRUE(SetPcLine(pc.Fd(), B9600));
        ASSERT_TRUE(pc.Write("gethmgid"));
        // The settings are told as the question crosses: the trigger's
        // announcement may come before or after the answer. A second
        // question shows that nothing more was on its way.
        const std::string answer = "puthmgid0000102031106";
        const std::string got = pc.ReadText(answer.size() + (fires ? 8 : 0));
        EXPECT_NE(got.find(answer), std::string::npos) << got;
        if (fires) {
            EXPECT_NE(got.find("swhmgoff"), std::string::npos) << got;
        }
        ASSERT_TRUE(pc.Write("getddata"));
        EXPECT_EQ(pc.ReadText(8), "putddata");
        EXPECT_EQ(sim.process.WaitForExit(SIGTERM), 0) << sim.process.Stderr();
    }
}

// The lines due at the start have run when the program says it is ready: a
// PC that asks at once meets the set-up, however slow the program runs.
TEST_P(PlayingProgramTest, TheSetUpAtTheStartIsDoneWhenReady) {
    TempDir dir;
    const std::string scenario = dir / "s.jsonl";
    std::string lines;
    for (int i = 0; i < 20; ++i) {
        lines +=
            "{\"at\":0,\"cmd\":\"add_measurement\",\"args\":{\"lactate\":1.5,\"notify\":false}}\n";
    }
    lines += "{\"at\":0,\"cmd\":\"fault\",\"args\":{\"kind\":\"silence\",\"on\":\"puthmgid\"}}\n";
    lines += "{\"at\":0,\"cmd\":\"set_identity\",\"args\":{\"hmg_id\":\"0000000042\"}}\n";
    WriteFile(scenario, lines);
    Simulator sim(dir, {"--line-speed", "fast", "--scenario", scenario}, GetParam());
    ASSERT_TRUE(sim.WaitReady()) << sim.process.Stderr();
    End pc(sim.link);
    ASSERT_TRUE(pc.IsOpen());
    ASSERT_TRUE(pc.Write("gethmgid"));
    EXPECT_EQ(pc.ReadUntilQuiet(300ms), "") << "the silence was armed before ready";
    ASSERT_TRUE(pc.Write("gethmgid"));
    EXPECT_EQ(pc.ReadText(kIdentityBytes), "puthmgid0000000042106");
    EXPECT_EQ(sim.process.WaitForExit(SIGTERM), 0) << sim.process.Stderr();
}

TEST(ScenarioProgramTest, AFaultyScenarioStopsTheStartWithStatus2) {
    TempDir dir;
    const std::string scenario = dir / "s.jsonl";
    WriteFile(scenario, "# fine\n{\"at\":0,\"cmd\":\"clear\"}\n{\"at\":1,\"cmd\":\"clean\"}\n");
    Simulator sim(dir, {"--scenario", scenario});
    EXPECT_EQ(sim.process.WaitForExit(0), 2);
    EXPECT_NE(sim.process.Stderr().find(scenario + ":3: clean: no such command"), std::string::npos)
        << sim.process.Stderr();
}

// A file that cannot be played stops the start with status 2 and says why,
// instead of crashing on a line nested too deep, running on a folder read as
// empty, or waiting for a FIFO's writer.
struct BadFileCase {
    std::string name;
    std::string option;
    enum Kind { kText, kFolder, kFifo } kind;
    std::string text;   // kText: the file's content
    std::string fault;  // after the path
};

std::vector<BadFileCase> BadFiles() {
    const std::string deep = std::string(100000, '[') + "1" + std::string(100000, ']');
    return {
        {"ScenarioNestedDeep", "--scenario", BadFileCase::kText,
         "# fine\n{\"at\":0,\"cmd\":\"state\",\"args\":{\"x\":" + deep + "}}\n",
         ":2: nested deeper than 256 levels"},
        {"ReplayNestedDeep", "--replay", BadFileCase::kText,
         "{\"t\":0,\"dir\":\"pc\",\"hex\":\"67\",\"what\":" + deep + "}\n",
         ":1: nested deeper than 256 levels"},
        {"ReplayTooLate", "--replay", BadFileCase::kText,
         "{\"t\":0,\"dir\":\"pc\",\"hex\":\"67\"}\n{\"t\":1e17,\"dir\":\"device\",\"hex\":"
         "\"67\"}\n",
         ":2: t: expected seconds from 0 to 315360000"},
        {"ScenarioFolder", "--scenario", BadFileCase::kFolder, "", ": cannot be read"},
        {"ReplayFolder", "--replay", BadFileCase::kFolder, "", ": cannot be read"},
        {"ScenarioFifo", "--scenario", BadFileCase::kFifo, "", ": cannot be read"},
        {"ReplayFifo", "--replay", BadFileCase::kFifo, "", ": cannot be read"},
    };
}

class BadFileTest : public ::testing::TestWithParam<std::tuple<BadFileCase, Program>> {};

// Whichever program is started: the window's refuses it before it lays a cable too.
TEST_P(BadFileTest, StopsTheStartWithStatus2) {
    TempDir dir;
    const BadFileCase& c = std::get<0>(GetParam());
    const std::string path = dir / "file.jsonl";
    switch (c.kind) {
        case BadFileCase::kText:
            WriteFile(path, c.text);
            break;
        case BadFileCase::kFolder:
            ASSERT_TRUE(std::filesystem::create_directory(path));
            break;
        case BadFileCase::kFifo:
            ASSERT_EQ(::mkfifo(path.c_str(), 0600), 0);
            break;
    }
    Simulator sim(dir, {c.option, path}, std::get<1>(GetParam()));
    EXPECT_EQ(sim.process.WaitForExit(0), 2);
    const std::string err = sim.process.Stderr();
    EXPECT_NE(err.find(c.option + " " + path + c.fault), std::string::npos) << err;
    EXPECT_FALSE(std::filesystem::exists(sim.link));
}

INSTANTIATE_TEST_SUITE_P(
    Files, BadFileTest,
    ::testing::Combine(::testing::ValuesIn(BadFiles()), ::testing::ValuesIn(Starters())),
    [](const ::testing::TestParamInfo<std::tuple<BadFileCase, Program>>& param) {
        return std::get<0>(param.param).name + std::get<1>(param.param).name;
    });

// The dump as the PC checks it: whether its CRC fits its block, and the
// numbers of the measurements it holds.
struct DumpSeen {
    bool crcFits = false;
    std::vector<int> numbers;
};

DumpSeen Check(const Bytes& dump) {
    DumpSeen seen;
    if (dump.size() != kDumpBytes) {
        return seen;
    }
    const std::uint8_t* block = dump.data() + 8;
    const std::uint16_t crc = test_support::ReferenceCrc16Arc(block, 3500);
    seen.crcFits = dump[3508] == (crc & 0xFF) && dump[3509] == (crc >> 8);
    for (std::size_t at = 0; at < 3500; at += 14) {
        if (const int number = block[at] | (block[at + 1] << 8); number != 0) {
            seen.numbers.push_back(number);
        }
    }
    return seen;
}

// The example drill, played at wire speed to a PC that meets each fault in
// turn, reconnects after the pulled cable and then reads soundly.
TEST(ScenarioProgramTest, TheFaultDrillPlaysToAPcThatReconnects) {
    TempDir dir;
    Simulator sim(dir, {"--scenario", HMG_EXAMPLES "/fault_drill.jsonl"});
    ASSERT_TRUE(sim.WaitReady()) << sim.process.Stderr();
    const std::filesystem::path firstEnd = std::filesystem::read_symlink(sim.link);
    Clock::time_point cutAt;
    {
        End pc(sim.link);
        ASSERT_TRUE(pc.IsOpen());
        ASSERT_TRUE(pc.Write("getmdata"));
        const DumpSeen badCrc = Check(pc.Read(kDumpBytes, 10s));
        EXPECT_FALSE(badCrc.crcFits);
        EXPECT_EQ(badCrc.numbers, (std::vector<int>{1, 2, 3}));

        ASSERT_TRUE(pc.Write("getmdata"));
        EXPECT_EQ(pc.ReadUntilQuiet(500ms, 1000).size(), 1000u) << "truncated";

        // The identity goes unanswered; the announcement comes instead.
        ASSERT_TRUE(pc.Write("gethmgid"));
        EXPECT_EQ(pc.ReadText(8), "menotify");
        EXPECT_EQ(pc.ReadUntilQuiet(300ms), "");

        ASSERT_TRUE(pc.Write("getmdata"));
        EXPECT_EQ(pc.Read(kDumpBytes, 10s).size(), 1000u) << "the cable pulled mid-dump";
        EXPECT_TRUE(pc.HungUp());
        cutAt = Clock::now();
        EXPECT_TRUE(WaitUntil(
            [&] { return !std::filesystem::exists(std::filesystem::symlink_status(sim.link)); },
            1s))
            << "the link goes with the cut";
    }
    // The cable comes back by itself at the same path, with a fresh end.
    ASSERT_TRUE(WaitUntil([&] { return std::filesystem::exists(sim.link); }, 10s));
    const double out = std::chrono::duration<double>(Clock::now() - cutAt).count();
    EXPECT_GT(out, 1.8);
    EXPECT_LT(out, 6.0);
    EXPECT_NE(std::filesystem::read_symlink(sim.link), firstEnd);

    End pc(sim.link);
    ASSERT_TRUE(pc.IsOpen());
    EXPECT_EQ(pc.ReadText(8), "menotify") << "the measurement taken while the cable was out";
    ASSERT_TRUE(pc.Write("getmdata"));
    const DumpSeen sound = Check(pc.Read(kDumpBytes, 10s));
    EXPECT_TRUE(sound.crcFits);
    EXPECT_EQ(sound.numbers, (std::vector<int>{1, 2, 3, 4}));
    ASSERT_TRUE(pc.Write("gethmgid"));
    EXPECT_EQ(pc.ReadText(kIdentityBytes), "puthmgid0000102031106");
    EXPECT_EQ(sim.process.WaitForExit(SIGTERM), 0) << sim.process.Stderr();
}

// The PC's side of a short session: its questions and everything it heard.
std::string PcSession(End& pc) {
    std::string heard;
    pc.Write("gethmgid");
    heard += pc.ReadText(kIdentityBytes);
    pc.Write("getmdata");
    const Bytes dump = pc.Read(kDumpBytes, 10s);
    heard.append(dump.begin(), dump.end());
    return heard;
}

const char kTwoMeasurements[] =
    "{\"at\":0,\"cmd\":\"add_measurement\",\"args\":{\"lactate\":1.5,\"notify\":false}}\n"
    "{\"at\":0,\"cmd\":\"add_measurement\",\"args\":{\"lactate\":6.2,\"notify\":false}}\n";

TEST_P(PlayingProgramTest, ARecordedSessionReplayedGivesThePcTheSameBytes) {
    TempDir dir;
    const std::string scenario = dir / "s.jsonl";
    const std::string record = dir / "rec.jsonl";
    WriteFile(scenario, kTwoMeasurements);
    std::string original;
    {
        Simulator sim(dir, {"--line-speed", "fast", "--scenario", scenario, "--record", record});
        ASSERT_TRUE(sim.WaitReady()) << sim.process.Stderr();
        End pc(sim.link);
        original = PcSession(pc);
        EXPECT_EQ(sim.process.WaitForExit(SIGTERM), 0);
    }
    ASSERT_EQ(original.size(), kIdentityBytes + kDumpBytes);
    const std::string recorded = ReadFileText(record);
    EXPECT_NE(recorded.find(R"("dir":"pc","hex":"6765746d64617461","what":"command getmdata"})"),
              std::string::npos)
        << recorded.substr(0, 400);

    // A new device, with another memory and clock: only the record answers.
    Simulator replay(dir, {"--line-speed", "fast", "--replay", record}, GetParam());
    ASSERT_TRUE(replay.WaitReady()) << replay.process.Stderr();
    End pc(replay.link);
    EXPECT_EQ(PcSession(pc), original);
    EXPECT_EQ(replay.process.WaitForExit(SIGTERM), 0);
}

// Two commands written at once are two entries of the record, each before its
// answer, so that a PC that asks one at a time is answered by its replay.
TEST(ReplayProgramTest, TwoCommandsWrittenAtOnceReplayToAPcThatAsksOneAtATime) {
    TempDir dir;
    const std::string scenario = dir / "s.jsonl";
    const std::string record = dir / "rec.jsonl";
    WriteFile(scenario, kTwoMeasurements);
    std::string original;
    {
        Simulator sim(dir, {"--line-speed", "fast", "--scenario", scenario, "--record", record});
        ASSERT_TRUE(sim.WaitReady()) << sim.process.Stderr();
        End pc(sim.link);
        ASSERT_TRUE(pc.Write("gethmgidgetmdata"));
        const Bytes heard = pc.Read(kIdentityBytes + kDumpBytes, 10s);
        original.assign(heard.begin(), heard.end());
        EXPECT_EQ(sim.process.WaitForExit(SIGTERM), 0);
    }
    ASSERT_EQ(original.size(), kIdentityBytes + kDumpBytes);
    const std::string recorded = ReadFileText(record);
    std::size_t pcEntries = 0;
    for (std::size_t at = 0; (at = recorded.find(R"("dir":"pc")", at)) != std::string::npos; ++at) {
        ++pcEntries;
    }
    EXPECT_EQ(pcEntries, 2u) << recorded.substr(0, 400);
    // In the order of the line: each command, then its answer.
    const std::size_t identityAsked = recorded.find(R"("dir":"pc","hex":"676574686d676964")");
    const std::size_t identity = recorded.find(R"("dir":"device","hex":"707574686d676964)");
    const std::size_t dumpAsked = recorded.find(R"("dir":"pc","hex":"6765746d64617461")");
    const std::size_t dump = recorded.find(R"("dir":"device","hex":"7075746d64617461)");
    ASSERT_NE(dump, std::string::npos) << recorded.substr(0, 400);
    EXPECT_LT(identityAsked, identity) << recorded.substr(0, 400);
    EXPECT_LT(identity, dumpAsked) << recorded.substr(0, 400);
    EXPECT_LT(dumpAsked, dump) << recorded.substr(0, 400);

    Simulator replay(dir, {"--line-speed", "fast", "--replay", record});
    ASSERT_TRUE(replay.WaitReady()) << replay.process.Stderr();
    End pc(replay.link);
    EXPECT_EQ(PcSession(pc), original);
    EXPECT_EQ(replay.process.WaitForExit(SIGTERM), 0);
}

// A dump recorded at wire speed, with a getddata the PC sent while the dump
// was on its way: each device entry's t is when its last byte left the line.
constexpr double kWireByteSeconds = 10.0 / 19200;
const std::string kDdataAnswer = "putddata\x01\x02\x03\x04\x05\x06";

std::string DumpBytes() {
    std::string dump = "putmdata";
    for (std::size_t i = dump.size(); i < kDumpBytes; ++i) {
        dump.push_back(static_cast<char>('A' + i % 26));
    }
    return dump;
}

std::string HexText(const std::string& bytes) {
    static const char digits[] = "0123456789abcdef";
    std::string hex;
    for (const char c : bytes) {
        hex += digits[static_cast<unsigned char>(c) >> 4];
        hex += digits[static_cast<unsigned char>(c) & 15];
    }
    return hex;
}

void WriteDumpRecord(const std::string& path) {
    const double dumpDone = kDumpBytes * kWireByteSeconds;
    const double ddataDone = dumpDone + static_cast<double>(kDdataAnswer.size()) * kWireByteSeconds;
    std::ostringstream record;
    record << R"({"t":0.000,"dir":"pc","hex":")" << HexText("getmdata") << "\"}\n"
           << R"({"t":)" << dumpDone << R"(,"dir":"device","hex":")" << HexText(DumpBytes())
           << "\"}\n"
           << R"({"t":)" << dumpDone << R"(,"dir":"pc","hex":")" << HexText("getddata") << "\"}\n"
           << R"({"t":)" << ddataDone << R"(,"dir":"device","hex":")" << HexText(kDdataAnswer)
           << "\"}\n";
    WriteFile(path, record.str());
}

// The getddata sent during the dump is answered after it, as recorded; before,
// its answer was sent at its own gap and overtook the dump.
TEST(ReplayProgramTest, AnswersKeepTheirRecordedOrder) {
    TempDir dir;
    const std::string record = dir / "rec.jsonl";
    WriteDumpRecord(record);
    Simulator replay(dir, {"--replay", record});
    ASSERT_TRUE(replay.WaitReady()) << replay.process.Stderr();
    End pc(replay.link);
    ASSERT_TRUE(pc.Write("getmdata"));
    ASSERT_TRUE(pc.Write("getddata"));
    const std::string heard = pc.ReadText(kDumpBytes + kDdataAnswer.size(), 20s);
    EXPECT_EQ(heard.substr(0, 8), "putmdata");
    EXPECT_EQ(heard, DumpBytes() + kDdataAnswer);
    EXPECT_EQ(replay.process.WaitForExit(SIGTERM), 0);
}

// The line's time is in the recorded t once: a wire-speed dump replays in
// about the time it took, not twice that (bench/ measures it closely).
TEST(ReplayProgramTest, AWireSpeedDumpIsNotPacedTwice) {
    TempDir dir;
    const std::string record = dir / "rec.jsonl";
    WriteDumpRecord(record);
    Simulator replay(dir, {"--replay", record});
    ASSERT_TRUE(replay.WaitReady()) << replay.process.Stderr();
    End pc(replay.link);
    const auto asked = Clock::now();
    ASSERT_TRUE(pc.Write("getmdata"));
    EXPECT_EQ(pc.ReadText(kDumpBytes, 20s), DumpBytes());
    const double took = std::chrono::duration<double>(Clock::now() - asked).count();
    EXPECT_LT(took, 3.0) << "recorded " << kDumpBytes * kWireByteSeconds << " s";
    EXPECT_EQ(replay.process.WaitForExit(SIGTERM), 0);
}

struct MismatchCase {
    const char* name;
    const char* mode;
    bool answersAfterwards;  // the next recorded question is still answered
};

class ReplayMismatchTest : public ::testing::TestWithParam<MismatchCase> {};

TEST_P(ReplayMismatchTest, IsReportedAndHandledByTheMode) {
    TempDir dir;
    const std::string record = dir / "rec.jsonl";
    // The identity, then the memory: recorded by hand, with a gap.
    WriteFile(
        record,
        "{\"t\":0.5,\"dir\":\"pc\",\"hex\":\"67657468676d6964\",\"what\":\"command gethmgid\"}\n"
        "{\"t\":0.6,\"dir\":\"device\",\"hex\":\"7075746867\"}\n"
        "{\"t\":1.0,\"dir\":\"pc\",\"hex\":\"6765746d64617461\"}\n"
        "{\"t\":1.1,\"dir\":\"device\",\"hex\":\"7075746d\"}\n");
    Simulator sim(dir, {"--line-speed", "fast", "--control", "stdio", "--replay", record,
                        "--replay-mode", GetParam().mode});
    ASSERT_TRUE(sim.process.ReadLine());  // the greeting: the device is ready
    End pc(sim.link);
    ASSERT_TRUE(pc.IsOpen());
    ASSERT_TRUE(
        WaitUntil([&] { return sim.process.Stderr().find("PC end at") != std::string::npos; }));

    ASSERT_TRUE(pc.Write("getddata"));  // the record expects gethmgid
    // Other events (the port, the PC's end) may come first.
    std::string event;
    for (int k = 0; k < 10 && event.find("replay_mismatch") == std::string::npos; ++k) {
        event = sim.process.ReadLine().value_or("");
    }
    EXPECT_NE(
        event.find(
            R"("event":"replay_mismatch","expected":"67657468676d6964","received":"6765746464617461")"),
        std::string::npos)
        << event;
    EXPECT_TRUE(sim.process.WaitForStderr(
        "replay: the PC sent 6765746464617461 where the record has 67657468676d6964"));

    ASSERT_TRUE(pc.Write("getmdata"));
    if (GetParam().answersAfterwards) {
        EXPECT_EQ(pc.ReadText(4), "putm");
    } else {
        EXPECT_EQ(pc.ReadUntilQuiet(500ms), "");
    }
    sim.process.CloseStdin();
    EXPECT_EQ(sim.process.WaitForExit(0), 0);
}

INSTANTIATE_TEST_SUITE_P(Modes, ReplayMismatchTest,
                         ::testing::Values(MismatchCase{"StrictStopsAnswering", "strict", false},
                                           MismatchCase{"LenientSkipsAhead", "lenient", true}),
                         [](const ::testing::TestParamInfo<MismatchCase>& param) {
                             return std::string(param.param.name);
                         });

}  // namespace
