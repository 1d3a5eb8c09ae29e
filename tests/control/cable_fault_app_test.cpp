// Faults of the virtual cable in the built program, used as a test harness of
// PC software uses them: a cut the PC sees as a hang-up, a cut in the middle
// of a message, a slow line, noise, what the trace and the record say of
// faults, and the refusals where no virtual cable is laid; and a PC whose
// line settings are not the device's. The PC's side is the published link,
// opened and read as a PC program would.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <poll.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <filesystem>
#include <fstream>
#include <memory>
#include <sstream>

#include "cable_test_support.h"
#include "control_process.h"
#include "line_noise.h"
#include "pty_peer.h"
#include "reference_crc.h"
#include "uart_model.h"

namespace {

using namespace control_test;
using Clock = std::chrono::steady_clock;

constexpr std::size_t kDumpBytes = 3512;  // putmdata, the block, its CRC, two zeros
constexpr std::size_t kBlockBytes = 3500;
const std::string kIdentity = "puthmgid0000102031106";

bool Exists(const std::string& path) {
    struct stat info {};
    return ::lstat(path.c_str(), &info) == 0;
}

std::string LinkTarget(const std::string& link) {
    std::error_code ec;
    return std::filesystem::read_symlink(link, ec).string();
}

std::string ReadText(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), {});
}

std::string Inverted(std::string bytes) {
    for (char& c : bytes) {
        c = static_cast<char>(~c);
    }
    return bytes;
}

std::string Hex(const std::string& bytes) {
    static const char digits[] = "0123456789abcdef";
    std::string hex;
    for (const char c : bytes) {
        const auto b = static_cast<unsigned char>(c);
        hex += digits[b >> 4];
        hex += digits[b & 15];
    }
    return hex;
}

double Seconds(Clock::duration d) {
    return std::chrono::duration<double>(d).count();
}

using PcEnd = End;  // the PC end as its program holds it

// A dump as the PC checks it: its frame, its CRC, and which measurements it
// holds (by number, oldest first).
::testing::AssertionResult IsSoundDump(const std::string& dump, std::vector<int> numbers) {
    if (dump.size() != kDumpBytes || dump.compare(0, 8, "putmdata") != 0) {
        return ::testing::AssertionFailure()
               << dump.size() << " bytes starting " << Hex(dump.substr(0, 8));
    }
    const auto* block = reinterpret_cast<const std::uint8_t*>(dump.data() + 8);
    const std::uint16_t crc = test_support::ReferenceCrc16Arc(block, kBlockBytes);
    const auto byteAt = [&](std::size_t i) { return static_cast<std::uint8_t>(dump[i]); };
    const unsigned carried = byteAt(3508) | (byteAt(3509) << 8);
    if (carried != crc || byteAt(3510) != 0 || byteAt(3511) != 0) {
        return ::testing::AssertionFailure() << "CRC " << carried << " where the block has " << crc
                                             << ", tail " << Hex(dump.substr(3510));
    }
    std::vector<int> held;
    for (std::size_t at = 0; at < kBlockBytes; at += 14) {
        const int number = block[at] | (block[at + 1] << 8);
        if (number != 0) {
            held.push_back(number);
        }
    }
    if (held != numbers) {
        return ::testing::AssertionFailure() << held.size() << " measurements held";
    }
    return ::testing::AssertionSuccess();
}

// The record's lines of bytes, or its marks, in one direction.
std::vector<Json> RecordLines(const std::string& path, const std::string& dir, bool marks) {
    std::vector<Json> entries;
    std::istringstream lines(ReadText(path));
    for (std::string line; std::getline(lines, line);) {
        Json entry = Json::parse(line, nullptr, false);
        if (entry.is_object() && entry.value("dir", "") == dir && entry.contains("mark") == marks) {
            entries.push_back(entry);
        }
    }
    return entries;
}

std::vector<Json> RecordEntries(const std::string& path, const std::string& dir) {
    return RecordLines(path, dir, false);
}

std::vector<Json> RecordMarks(const std::string& path, const std::string& dir) {
    return RecordLines(path, dir, true);
}

bool WindowBuilt() {
#if HMG_TEST_WINDOW
    return true;
#else
    return false;
#endif
}

// The program with COM1 a virtual cable: headless on standard input and
// output, or the window (offscreen) on its Unix socket.
class Simulator {
public:
    Simulator(const TempDir& dir, bool window, const std::vector<std::string>& extra)
        : link(dir / "COM1") {
        std::vector<std::string> args{"--virtual", "COM1=" + link};
        if (window) {
            args.insert(args.end(), {"--control", "unix:" + (dir / "ctl")});
        } else {
            args.insert(args.begin(), "--headless");
            args.insert(args.end(), {"--control", "stdio"});
        }
        args.insert(args.end(), extra.begin(), extra.end());
        m_process = std::make_unique<SimulatorProcess>(args);
        if (window) {
            m_socket = std::make_unique<SocketClient>(dir / "ctl");
        }
    }

    Client& Control() { return m_socket ? static_cast<Client&>(*m_socket) : *m_process; }
    std::string Stderr() const { return m_process->Stderr(); }

    bool Greeted() {
        const std::optional<Json> hello = Control().ReadMessage();
        return hello && hello->contains("hello");
    }
    // The first such event after afterSeq, found as a harness finds it (with
    // `wait`); null when none came in time.
    Json Await(const std::string& event, std::uint64_t afterSeq) {
        Json reply = Control().Request(
            "wait", {{"event", event}, {"after_seq", afterSeq}, {"timeout_ms", 10000}});
        return reply.contains("ok") ? reply["ok"] : Json();
    }
    // The first such event after afterSeq for which wanted holds.
    Json AwaitWhere(const std::string& event, std::uint64_t afterSeq,
                    const std::function<bool(const Json&)>& wanted) {
        for (Json found = Await(event, afterSeq); found.is_object();
             found = Await(event, found["seq"].get<std::uint64_t>())) {
            if (wanted(found)) {
                return found;
            }
        }
        return Json();
    }
    // Ends the program as a harness does: its exit status.
    int Quit() {
        Control().Request("quit");
        return m_process->WaitForExit();
    }

    const std::string link;

private:
    std::unique_ptr<SimulatorProcess> m_process;
    std::unique_ptr<SocketClient> m_socket;
};

// --- A cut of the whole cable ---

enum class CutEnding { kRestore, kAfterMs, kClearFaults };

struct CutCase {
    const char* name;
    CutEnding ending;
    bool window;
};

constexpr int kCutMs = 2000;  // long enough to look at the cut before it ends

class CableCutApp : public ::testing::TestWithParam<CutCase> {};

// The PC's end hangs up and its link goes; the device carries on, keeps what
// happens meanwhile, and once the cut ends a fresh end at the same link
// answers soundly. The cut's events tell a harness when each happened.
TEST_P(CableCutApp, PcHangsUpDeviceGoesOnFreshEndAnswers) {
    const CutCase& c = GetParam();
    if (c.window && !WindowBuilt()) {
        GTEST_SKIP() << "the window program is not built";
    }
    TempDir dir;
    Simulator sim(dir, c.window, {"--line-speed", "fast"});
    ASSERT_TRUE(sim.Greeted()) << sim.Stderr();
    Client& control = sim.Control();
    ASSERT_TRUE(
        control.Request("add_measurement", {{"lactate", 2.4}, {"notify", false}}).contains("ok"));
    const std::string firstTarget = LinkTarget(sim.link);
    PcEnd pc(sim.link);
    ASSERT_TRUE(pc.IsOpen());
    ASSERT_TRUE(pc.Write("gethmgid"));
    ASSERT_EQ(pc.ReadText(kIdentity.size()), kIdentity);

    const std::uint64_t seq = control.lastSeq;
    Json cutArgs{{"kind", "cable_cut"}};
    if (c.ending == CutEnding::kAfterMs) {
        cutArgs["ms"] = kCutMs;
    }
    Json armed = control.Request("fault", cutArgs);
    ASSERT_TRUE(armed.contains("ok")) << armed.dump();
    Json fault = sim.Await("fault", seq);
    ASSERT_TRUE(fault.is_object());
    EXPECT_EQ(fault["id"], armed["ok"]["id"]);
    EXPECT_EQ(fault["kind"], "cable_cut");
    EXPECT_FALSE(fault.contains("on")) << fault.dump();
    Json cut = sim.Await("cable", seq);
    ASSERT_TRUE(cut.is_object());
    EXPECT_EQ(cut["name"], "COM1");
    EXPECT_EQ(cut["cut"], true);
    EXPECT_TRUE(
        sim.AwaitWhere("pc_end", seq, [](const Json& e) { return e["open"] == false; }).is_object())
        << "the PC had its end open";

    EXPECT_TRUE(pc.HungUp());
    EXPECT_FALSE(Exists(sim.link)) << "a cut cable leaves no end to open";
    Json twice = control.Request("fault", {{"kind", "cable_cut"}});
    EXPECT_EQ(twice["error"]["code"], "bad-state") << twice.dump();
    EXPECT_EQ(twice["error"]["text"], "the cable is already cut");

    // The device goes on; its announcement of the new measurement is lost
    // with the cable, as it would be on a pulled plug.
    Json added = control.Request("add_measurement", {{"lactate", 5.1}});
    EXPECT_EQ(added["ok"]["number"], 2) << added.dump();
    Json state = control.Request("state");
    EXPECT_EQ(state["ok"]["port"]["open"], true) << state.dump();
    EXPECT_EQ(state["ok"]["link_state"], "ready");
    EXPECT_EQ(state["ok"]["measurements"].size(), 2U);

    if (c.ending == CutEnding::kRestore) {
        EXPECT_EQ(control.Request("cable_restore")["ok"], Json::object());
    } else if (c.ending == CutEnding::kClearFaults) {
        EXPECT_EQ(control.Request("clear_faults")["ok"], Json::object());
    }
    Json back = sim.Await("cable", cut["seq"].get<std::uint64_t>());
    ASSERT_TRUE(back.is_object()) << "the cut never ended";
    EXPECT_EQ(back["cut"], false);
    if (c.ending == CutEnding::kAfterMs) {
        const double lasted = back["t"].get<double>() - cut["t"].get<double>();
        EXPECT_GE(lasted, kCutMs / 1000.0 - 0.01);
        EXPECT_LT(lasted, kCutMs / 1000.0 + 2.0);
    }

    ASSERT_TRUE(Exists(sim.link));
    EXPECT_NE(LinkTarget(sim.link), firstTarget) << "a fresh end, not the one that hung up";
    PcEnd fresh(sim.link);
    ASSERT_TRUE(fresh.IsOpen());
    ASSERT_TRUE(fresh.Write("getmdata"));
    EXPECT_TRUE(IsSoundDump(fresh.ReadText(kDumpBytes, 10s), {1, 2}));
    EXPECT_EQ(sim.Quit(), 0) << sim.Stderr();
    EXPECT_FALSE(Exists(sim.link));
}

INSTANTIATE_TEST_SUITE_P(
    Endings, CableCutApp,
    ::testing::Values(CutCase{"CableRestore", CutEnding::kRestore, false},
                      CutCase{"AfterMs", CutEnding::kAfterMs, false},
                      CutCase{"ClearFaults", CutEnding::kClearFaults, false},
                      CutCase{"CableRestoreInTheWindow", CutEnding::kRestore, true}),
    [](const ::testing::TestParamInfo<CutCase>& param) { return std::string(param.param.name); });

// A PC that reopens the moment it sees the hang-up finds no link: it is gone
// before the end hangs up, on every cut.
TEST(CableCutApp, TheLinkIsGoneWhenThePcSeesTheHangUp) {
    TempDir dir;
    Simulator sim(dir, false, {"--line-speed", "fast"});
    ASSERT_TRUE(sim.Greeted()) << sim.Stderr();
    Client& control = sim.Control();
    for (int round = 0; round < 20; ++round) {
        SCOPED_TRACE("cut " + std::to_string(round));
        PcEnd pc(sim.link);
        ASSERT_TRUE(pc.IsOpen());
        const std::uint64_t seq = control.lastSeq;
        // Sent without waiting for the reply: the PC looks the moment it hears.
        ASSERT_TRUE(control.Send(R"({"id":"cut","cmd":"fault","args":{"kind":"cable_cut"}})"));
        ASSERT_TRUE(pc.PollsHangUp());
        EXPECT_FALSE(Exists(sim.link));
        Json cut = sim.Await("cable", seq);
        ASSERT_TRUE(cut.is_object());
        ASSERT_EQ(control.Request("cable_restore")["ok"], Json::object());
        ASSERT_TRUE(sim.Await("cable", cut["seq"].get<std::uint64_t>()).is_object());
    }
    EXPECT_EQ(sim.Quit(), 0) << sim.Stderr();
}

// --- The PC end for another user ---

// What a PC program of the unprivileged user nobody receives for gethmgid on
// the end at link (pyserial, as such programs use it); empty when it cannot
// open the end. The reason goes to *why.
std::string IdentityAsNobody(const std::string& link, std::string* why) {
    const std::string command =
        "timeout 30 setpriv --reuid=nobody --regid=nogroup --clear-groups /usr/bin/python3 -c '"
        "import serial, sys\n"
        "s = serial.Serial(sys.argv[1], 19200, timeout=10)\n"
        "s.write(b\"gethmgid\")\n"
        "sys.stdout.write(s.read(21).decode(\"latin-1\"))' " +
        link + " 2>&1";
    std::FILE* pipe = ::popen(command.c_str(), "r");
    if (pipe == nullptr) {
        *why = "cannot start the PC program";
        return std::string();
    }
    std::string out;
    char buffer[256];
    while (const std::size_t n = std::fread(buffer, 1, sizeof buffer, pipe)) {
        out.append(buffer, n);
    }
    const int status = ::pclose(pipe);
    if (status != 0) {
        *why = out;
        return std::string();
    }
    return out;
}

// Only root can hand an end to another user, and the PC program needs pyserial.
std::string CannotRunAsNobody() {
    if (::geteuid() != 0) {
        return "not run as root: only root can give a PC end to another user";
    }
    if (::system("/usr/bin/python3 -c 'import serial' >/dev/null 2>&1") != 0) {
        return "/usr/bin/python3 has no pyserial (python3-serial)";
    }
    if (::access("/usr/bin/setpriv", X_OK) != 0) {
        return "setpriv (util-linux) is missing";
    }
    return std::string();
}

struct PcOwnerCase {
    const char* name;
    std::vector<std::string> owner;  // the option, or nothing
    bool opens;
};

class PcOwnerApp : public ::testing::TestWithParam<PcOwnerCase> {};

// The PC end of a simulator run as root is root's unless given away; given
// away, a PC program of that user opens it, and the fresh one after a cut.
TEST_P(PcOwnerApp, APcProgramOfThatUserOpensEveryEnd) {
    if (const std::string reason = CannotRunAsNobody(); !reason.empty()) {
        GTEST_SKIP() << reason;
    }
    const PcOwnerCase& c = GetParam();
    TempDir dir;
    ASSERT_EQ(::chmod(dir.Path().c_str(), 0755), 0);  // a folder the PC's user may look into
    std::vector<std::string> extra{"--line-speed", "fast"};
    extra.insert(extra.end(), c.owner.begin(), c.owner.end());
    Simulator sim(dir, false, extra);
    ASSERT_TRUE(sim.Greeted()) << sim.Stderr();
    std::string why;
    if (!c.opens) {
        EXPECT_EQ(IdentityAsNobody(sim.link, &why), "");
        EXPECT_NE(why.find("Permission denied"), std::string::npos) << why;
        EXPECT_EQ(sim.Quit(), 0) << sim.Stderr();
        return;
    }
    EXPECT_EQ(IdentityAsNobody(sim.link, &why), kIdentity) << why;

    Client& control = sim.Control();
    const std::uint64_t seq = control.lastSeq;
    ASSERT_TRUE(control.Request("fault", {{"kind", "cable_cut"}}).contains("ok"));
    Json cut = sim.Await("cable", seq);
    ASSERT_TRUE(cut.is_object());
    ASSERT_EQ(control.Request("cable_restore")["ok"], Json::object());
    ASSERT_TRUE(sim.Await("cable", cut["seq"].get<std::uint64_t>()).is_object());
    EXPECT_EQ(IdentityAsNobody(sim.link, &why), kIdentity) << "the fresh end: " << why;
    EXPECT_EQ(sim.Quit(), 0) << sim.Stderr();
}

INSTANTIATE_TEST_SUITE_P(
    Owners, PcOwnerApp,
    ::testing::Values(PcOwnerCase{"RootsByDefault", {}, false},
                      PcOwnerCase{"User", {"--pc-owner", "nobody"}, true},
                      PcOwnerCase{"UserAndGroup", {"--pc-owner", "nobody:nogroup"}, true},
                      PcOwnerCase{"GroupOnly", {"--pc-owner", "root:nogroup"}, true}),
    [](const ::testing::TestParamInfo<PcOwnerCase>& param) {
        return std::string(param.param.name);
    });

// --- A cut in the middle of a message ---

struct MessageCutCase {
    const char* name;
    bool fromCommandLine;
};

class MessageCutApp : public ::testing::TestWithParam<MessageCutCase> {};

// The PC receives exactly the first `after` bytes of the dump it asked for,
// then the hang-up; the trace names the bytes it lost, the record marks the
// part that went out, and after the restore the next dump is whole.
TEST_P(MessageCutApp, PcReadsTheFirstBytesThenTheHangUp) {
    TempDir dir;
    const std::string record = dir / "record.jsonl";
    const std::string trace = dir / "trace.txt";
    std::vector<std::string> extra{"--line-speed", "fast", "--record", record, "--trace", trace};
    if (GetParam().fromCommandLine) {
        extra.insert(extra.end(), {"--fault", "cable_cut,on=putmdata,after=100"});
    }
    Simulator sim(dir, false, extra);
    ASSERT_TRUE(sim.Greeted()) << sim.Stderr();
    Client& control = sim.Control();
    ASSERT_TRUE(
        control.Request("add_measurement", {{"lactate", 1.3}, {"notify", false}}).contains("ok"));
    ASSERT_TRUE(
        control.Request("add_measurement", {{"lactate", 4.7}, {"notify", false}}).contains("ok"));
    int faultId = 1;
    if (!GetParam().fromCommandLine) {
        Json armed =
            control.Request("fault", {{"kind", "cable_cut"}, {"on", "putmdata"}, {"after", 100}});
        ASSERT_TRUE(armed.contains("ok")) << armed.dump();
        faultId = armed["ok"]["id"].get<int>();
    }

    const std::uint64_t seq = control.lastSeq;
    std::string cutShort;
    {
        PcEnd pc(sim.link);
        ASSERT_TRUE(pc.IsOpen());
        ASSERT_TRUE(pc.Write("getmdata"));
        cutShort = pc.ReadText(kDumpBytes, 10s);
        EXPECT_EQ(cutShort.size(), 100U);
        EXPECT_TRUE(pc.HungUp());
    }
    Json fault = sim.Await("fault", seq);
    ASSERT_TRUE(fault.is_object());
    EXPECT_EQ(fault.dump(), Json({{"event", "fault"},
                                  {"id", faultId},
                                  {"kind", "cable_cut"},
                                  {"on", "putmdata"},
                                  {"from", 100},
                                  {"bytes", kDumpBytes - 100},
                                  {"seq", fault["seq"]},
                                  {"t", fault["t"]}})
                                .dump());
    Json cut = sim.Await("cable", seq);
    ASSERT_TRUE(cut.is_object());
    EXPECT_EQ(cut["cut"], true);
    EXPECT_FALSE(Exists(sim.link));

    // The cut stays until restored; the fault was spent on the one dump.
    EXPECT_EQ(control.Request("cable_restore")["ok"], Json::object());
    Json back = sim.Await("cable", cut["seq"].get<std::uint64_t>());
    ASSERT_TRUE(back.is_object());
    EXPECT_EQ(back["cut"], false);
    PcEnd pc(sim.link);
    ASSERT_TRUE(pc.IsOpen());
    ASSERT_TRUE(pc.Write("getmdata"));
    const std::string whole = pc.ReadText(kDumpBytes, 10s);
    EXPECT_TRUE(IsSoundDump(whole, {1, 2}));
    EXPECT_EQ(Hex(cutShort), Hex(whole.substr(0, 100))) << "the bytes before the cut are sound";
    EXPECT_EQ(sim.Quit(), 0) << sim.Stderr();

    const std::vector<Json> sent = RecordEntries(record, "device");
    ASSERT_EQ(sent.size(), 2U) << ReadText(record).substr(0, 600);
    EXPECT_EQ(sent[0]["hex"], Hex(cutShort));
    EXPECT_EQ(sent[0].value("fault", 0), faultId);
    EXPECT_EQ(sent[1]["hex"], Hex(whole));
    EXPECT_FALSE(sent[1].contains("fault"));
    EXPECT_NE(ReadText(trace).find("  ** fault " + std::to_string(faultId) +
                                   " cable_cut on putmdata after=100: bytes 100..3511\n"),
              std::string::npos)
        << ReadText(trace).substr(0, 800);
}

INSTANTIATE_TEST_SUITE_P(Arming, MessageCutApp,
                         ::testing::Values(MessageCutCase{"FromTheCommandLine", true},
                                           MessageCutCase{"OverControl", false}),
                         [](const ::testing::TestParamInfo<MessageCutCase>& param) {
                             return std::string(param.param.name);
                         });

// A PC that asks and then never reads does not hold the cut up: it falls
// within a few seconds, and the bytes it did not read are gone with the end.
TEST(MessageCutApp, FallsEvenWhenThePcNeverReads) {
    TempDir dir;
    Simulator sim(dir, false,
                  {"--line-speed", "fast", "--fault", "cable_cut,on=putmdata,after=100"});
    ASSERT_TRUE(sim.Greeted()) << sim.Stderr();
    PcEnd pc(sim.link);
    ASSERT_TRUE(pc.IsOpen());
    const std::uint64_t seq = sim.Control().lastSeq;
    ASSERT_TRUE(pc.Write("getmdata"));
    Json fault = sim.Await("fault", seq);
    ASSERT_TRUE(fault.is_object());
    Json cut = sim.Await("cable", seq);
    ASSERT_TRUE(cut.is_object()) << "the cut never fell";
    EXPECT_LT(cut["t"].get<double>() - fault["t"].get<double>(), 5.0);
    EXPECT_TRUE(pc.HungUp());
    EXPECT_EQ(sim.Quit(), 0) << sim.Stderr();
}

// A refused request changes nothing, the count of fault ids included.
TEST(CableCutRefusal, ASecondCutTakesNoId) {
    TempDir dir;
    Simulator sim(dir, false, {"--line-speed", "fast"});
    ASSERT_TRUE(sim.Greeted()) << sim.Stderr();
    Client& control = sim.Control();
    EXPECT_EQ(control.Request("fault", {{"kind", "cable_cut"}})["ok"], Json({{"id", 1}}));
    EXPECT_EQ(control.Request("fault", {{"kind", "cable_cut"}})["error"]["code"], "bad-state");
    EXPECT_EQ(control.Request("fault", {{"kind", "crc"}})["ok"], Json({{"id", 2}}));
    EXPECT_EQ(sim.Quit(), 0) << sim.Stderr();
}

// --- A slow line ---

struct SlowLineCase {
    const char* name;
    const char* lineSpeed;
    bool fromCommandLine;  // armed at start-up: it acts once the port is open
    double ownSecondsPerByte;
};

class SlowLineApp : public ::testing::TestWithParam<SlowLineCase> {};

// Both directions go at the slow rate, and the answer's done_t and the
// record's time say when its last byte arrives; cleared, the cable's own pace
// is back. Having acted, the fault is no longer armed under its id.
TEST_P(SlowLineApp, PacesBothWaysAndDoneTimeFollowsUntilCleared) {
    const SlowLineCase& c = GetParam();
    constexpr int kBaud = 300;
    TempDir dir;
    const std::string record = dir / "record.jsonl";
    std::vector<std::string> extra{"--line-speed", c.lineSpeed, "--record", record};
    if (c.fromCommandLine) {
        extra.insert(extra.end(), {"--fault", "slow_line,baud=" + std::to_string(kBaud)});
    }
    Simulator sim(dir, false, extra);
    ASSERT_TRUE(sim.Greeted()) << sim.Stderr();
    Client& control = sim.Control();
    Json fault;
    if (c.fromCommandLine) {
        fault = sim.Await("fault", 0);
    } else {
        const std::uint64_t before = control.lastSeq;
        ASSERT_TRUE(
            control.Request("fault", {{"kind", "slow_line"}, {"baud", kBaud}}).contains("ok"));
        fault = sim.Await("fault", before);
    }
    ASSERT_TRUE(fault.is_object());
    EXPECT_EQ(fault["kind"], "slow_line");
    Json byId = control.Request("clear_faults", {{"id", fault["id"]}});
    EXPECT_EQ(byId["error"]["code"], "bad-argument") << byId.dump();
    PcEnd pc(sim.link);
    ASSERT_TRUE(pc.IsOpen());

    std::uint64_t seq = control.lastSeq;
    auto start = Clock::now();
    ASSERT_TRUE(pc.Write("gethmgid"));
    EXPECT_EQ(pc.ReadText(kIdentity.size(), 10s), kIdentity);
    // 8 bytes there and 21 back at 300 baud take 0.97 s; the answer alone 0.70 s.
    EXPECT_GE(Seconds(Clock::now() - start), 0.85);
    Json answer = sim.Await("answer", seq);
    ASSERT_TRUE(answer.is_object());
    EXPECT_NEAR(answer["done_t"].get<double>() - answer["t"].get<double>(),
                static_cast<double>(kIdentity.size()) * 10 / kBaud, 0.0015)
        << answer.dump();

    EXPECT_EQ(control.Request("clear_faults")["ok"], Json::object());
    // The next answer starts on an idle line: past the slow one's done_t even
    // when the cable delivered its last byte a little early.
    std::this_thread::sleep_for(100ms);
    seq = control.lastSeq;
    start = Clock::now();
    ASSERT_TRUE(pc.Write("gethmgid"));
    EXPECT_EQ(pc.ReadText(kIdentity.size(), 10s), kIdentity);
    EXPECT_LT(Seconds(Clock::now() - start), 0.9) << "still at the slow pace";
    answer = sim.Await("answer", seq);
    ASSERT_TRUE(answer.is_object());
    if (c.ownSecondsPerByte == 0) {
        EXPECT_EQ(answer["done_t"], answer["t"]) << "an unpaced answer is done when told";
    } else {
        EXPECT_NEAR(answer["done_t"].get<double>() - answer["t"].get<double>(),
                    static_cast<double>(kIdentity.size()) * c.ownSecondsPerByte, 0.0015)
            << answer.dump();
    }
    EXPECT_EQ(sim.Quit(), 0) << sim.Stderr();

    // The record stamps the PC's first byte and the device's last: 7 + 21
    // byte times at 300 baud (0.93 s) on the slow line, next to nothing after.
    const std::vector<Json> asked = RecordEntries(record, "pc");
    const std::vector<Json> told = RecordEntries(record, "device");
    ASSERT_EQ(asked.size(), 2U) << ReadText(record);
    ASSERT_EQ(told.size(), 2U) << ReadText(record);
    const double slow = told[0]["t"].get<double>() - asked[0]["t"].get<double>();
    EXPECT_GT(slow, 0.85);
    EXPECT_LT(slow, 1.5);
    EXPECT_LT(told[1]["t"].get<double>() - asked[1]["t"].get<double>(), 0.1);
}

INSTANTIATE_TEST_SUITE_P(
    Lines, SlowLineApp,
    ::testing::Values(SlowLineCase{"FastCableOverControl", "fast", false, 0},
                      SlowLineCase{"WireCableOverControl", "wire", false, 10.0 / 19200},
                      SlowLineCase{"FastCableFromTheCommandLine", "fast", true, 0}),
    [](const ::testing::TestParamInfo<SlowLineCase>& param) {
        return std::string(param.param.name);
    });

// --- Noise ---

// At ber 1 every bit flips both ways: the PC's inverted question reaches the
// device as "gethmgid", and its answer reaches the PC inverted. Cleared, the
// line is clean.
TEST(NoiseApp, BerOneInvertsBothWaysUntilCleared) {
    TempDir dir;
    const std::string record = dir / "record.jsonl";
    Simulator sim(dir, false, {"--line-speed", "fast", "--record", record});
    ASSERT_TRUE(sim.Greeted()) << sim.Stderr();
    Client& control = sim.Control();
    Json armed = control.Request("fault", {{"kind", "noise"}, {"ber", 1}, {"seed", 7}});
    ASSERT_TRUE(armed.contains("ok")) << armed.dump();
    PcEnd pc(sim.link);
    ASSERT_TRUE(pc.IsOpen());
    const std::uint64_t seq = control.lastSeq;
    ASSERT_TRUE(pc.Write(Inverted("gethmgid")));
    EXPECT_EQ(Hex(pc.ReadText(kIdentity.size())), Hex(Inverted(kIdentity)));
    Json heard = sim.Await("command", seq);
    EXPECT_EQ(heard["name"], "gethmgid");

    EXPECT_EQ(control.Request("clear_faults")["ok"], Json::object());
    ASSERT_TRUE(pc.Write("gethmgid"));
    EXPECT_EQ(pc.ReadText(kIdentity.size()), kIdentity);
    EXPECT_EQ(sim.Quit(), 0) << sim.Stderr();

    // The record is taken at the device's end: the question as heard, the
    // answer as sent.
    const std::vector<Json> asked = RecordEntries(record, "pc");
    const std::vector<Json> told = RecordEntries(record, "device");
    ASSERT_EQ(asked.size(), 2U) << ReadText(record);
    ASSERT_EQ(told.size(), 2U) << ReadText(record);
    EXPECT_EQ(asked[0]["hex"], Hex("gethmgid"));
    EXPECT_EQ(told[0]["hex"], Hex(kIdentity));
    // And a mark for each way: every bit of every byte flipped.
    const std::vector<Json> pcMarks = RecordMarks(record, "pc");
    const std::vector<Json> deviceMarks = RecordMarks(record, "device");
    ASSERT_EQ(pcMarks.size(), 1U) << ReadText(record);
    ASSERT_EQ(deviceMarks.size(), 1U) << ReadText(record);
    EXPECT_EQ(pcMarks[0]["bits"], 64);
    EXPECT_EQ(deviceMarks[0]["bits"], 8 * kIdentity.size());
    EXPECT_EQ(deviceMarks[0]["offsets"].size(), kIdentity.size());
}

// A seed whose draws at ber leave the PC's eight-byte question whole, so
// that the device hears it and answers (the same draws as the line's).
std::uint64_t SeedSparingTheQuestion(double ber) {
    for (std::uint64_t seed = 1;; ++seed) {
        LineNoise noise;
        noise.Set(ber, seed);
        std::uint8_t question[8] = {};
        if (noise.Apply(LineNoise::kToDevice, question, sizeof question, Clock::now()) == 0) {
            return seed;
        }
    }
}

int Popcount(unsigned value) {
    int n = 0;
    for (; value != 0; value &= value - 1) {
        ++n;
    }
    return n;
}

// The noise events of the dump tell exactly which bytes the PC got changed
// and how many bits, counted from the dump's first byte (the first the device
// sent since the noise was set); the record has the same marks, the trace a
// line, and the record still replays: it holds the dump as the device sent it.
TEST(NoiseApp, EventsAndMarksTellTheFlipsThePcGot) {
    TempDir dir;
    const std::string record = dir / "record.jsonl";
    const std::string trace = dir / "trace.txt";
    std::string dump;
    std::string sound;
    std::vector<std::uint64_t> offsets;
    std::uint64_t bits = 0;
    {
        Simulator sim(dir, false, {"--line-speed", "fast", "--record", record, "--trace", trace});
        ASSERT_TRUE(sim.Greeted()) << sim.Stderr();
        Client& control = sim.Control();
        constexpr double kBer = 0.001;  // some 28 bits of the dump's 28096
        const std::uint64_t seed = SeedSparingTheQuestion(kBer);
        ASSERT_TRUE(control.Request("fault", {{"kind", "noise"}, {"ber", kBer}, {"seed", seed}})
                        .contains("ok"));
        PcEnd pc(sim.link);
        ASSERT_TRUE(pc.IsOpen());
        const std::uint64_t seq = control.lastSeq;
        ASSERT_TRUE(pc.Write("getmdata"));
        dump = pc.ReadText(kDumpBytes, 10s);
        ASSERT_EQ(dump.size(), kDumpBytes);
        Json answer = sim.Await("answer", seq);
        ASSERT_TRUE(answer.is_object());
        sound = answer["sent"].get<std::string>();
        ASSERT_EQ(sound.size(), 2 * kDumpBytes);

        std::vector<std::uint64_t> changed;
        int flipped = 0;
        for (std::size_t i = 0; i < kDumpBytes; ++i) {
            const unsigned b = std::stoul(sound.substr(2 * i, 2), nullptr, 16);
            const auto got = static_cast<unsigned char>(dump[i]);
            if (got != b) {
                changed.push_back(i);
                flipped += Popcount(got ^ b);
            }
        }
        ASSERT_FALSE(changed.empty()) << "the seed flipped nothing in the dump";
        ASSERT_LE(changed.size(), LineNoise::kMaxOffsets);
        // One event a burst: the dump is one, unless the system held its
        // writes apart for longer than the quiet gap.
        for (std::uint64_t after = seq; offsets.size() < changed.size();) {
            Json noise = sim.Await("noise", after);
            ASSERT_TRUE(noise.is_object()) << offsets.size() << " of the changed bytes told";
            after = noise["seq"].get<std::uint64_t>();
            EXPECT_EQ(noise["port"], "COM1");
            EXPECT_EQ(noise["dir"], "device");
            EXPECT_EQ(noise["bytes"], noise["offsets"].size());
            for (const Json& at : noise["offsets"]) {
                offsets.push_back(at.get<std::uint64_t>());
            }
            bits += noise["bits"].get<std::uint64_t>();
        }
        EXPECT_EQ(offsets, changed);
        EXPECT_EQ(bits, static_cast<std::uint64_t>(flipped));
        EXPECT_EQ(sim.Quit(), 0) << sim.Stderr();
    }

    std::vector<std::uint64_t> marked;
    std::uint64_t markedBits = 0;
    for (const Json& mark : RecordMarks(record, "device")) {
        EXPECT_EQ(mark["mark"], "noise");
        for (const Json& at : mark["offsets"]) {
            marked.push_back(at.get<std::uint64_t>());
        }
        markedBits += mark["bits"].get<std::uint64_t>();
    }
    EXPECT_EQ(marked, offsets) << ReadText(record).substr(0, 400);
    EXPECT_EQ(markedBits, bits);
    const std::vector<Json> told = RecordEntries(record, "device");
    ASSERT_EQ(told.size(), 1U);
    EXPECT_EQ(told[0]["hex"], sound);
    EXPECT_NE(ReadText(trace).find("  ** noise flipped "), std::string::npos) << ReadText(trace);

    Simulator replay(dir, false, {"--line-speed", "fast", "--replay", record});
    ASSERT_TRUE(replay.Greeted()) << replay.Stderr();
    PcEnd pc(replay.link);
    ASSERT_TRUE(pc.IsOpen());
    ASSERT_TRUE(pc.Write("getmdata"));
    EXPECT_EQ(Hex(pc.ReadText(kDumpBytes, 10s)), sound);
    EXPECT_EQ(replay.Quit(), 0) << replay.Stderr();
}

// What the PC receives of eight announcements through noise of this seed.
std::string AnnouncementsThroughNoise(std::uint64_t seed) {
    TempDir dir;
    Simulator sim(dir, false, {"--line-speed", "fast"});
    EXPECT_TRUE(sim.Greeted()) << sim.Stderr();
    PcEnd pc(sim.link);
    EXPECT_TRUE(pc.IsOpen());
    Client& control = sim.Control();
    EXPECT_TRUE(control.Request("fault", {{"kind", "noise"}, {"ber", 0.02}, {"seed", seed}})
                    .contains("ok"));
    for (int i = 0; i < 8; ++i) {
        control.Request("announce", {{"what", "menotify"}});
    }
    std::string heard = pc.ReadText(64);
    EXPECT_EQ(sim.Quit(), 0);
    return heard;
}

// The seed given over the control reaches the line: the same seed gives the
// PC the same flipped bits in another run, another seed others.
TEST(NoiseApp, TheSameSeedGivesTheSameFlips) {
    const std::string first = AnnouncementsThroughNoise(42);
    std::string clean;
    for (int i = 0; i < 8; ++i) {
        clean += "menotify";
    }
    ASSERT_EQ(first.size(), clean.size());
    EXPECT_NE(first, clean);
    EXPECT_EQ(Hex(AnnouncementsThroughNoise(42)), Hex(first));
    EXPECT_NE(Hex(AnnouncementsThroughNoise(43)), Hex(first));
}

// --- The trace ---

// Each cable fault has a line in the trace with its parameters as armed,
// whether armed at start-up (acting once the port opened) or over control.
TEST(CableFaultTrace, NamesEachFaultAsArmed) {
    TempDir dir;
    const std::string trace = dir / "trace.txt";
    Simulator sim(dir, false,
                  {"--line-speed", "fast", "--trace", trace, "--fault", "slow_line,baud=1200"});
    ASSERT_TRUE(sim.Greeted()) << sim.Stderr();
    Client& control = sim.Control();
    ASSERT_TRUE(
        control.Request("fault", {{"kind", "noise"}, {"ber", 1}, {"seed", 5}}).contains("ok"));
    const std::uint64_t seq = control.lastSeq;
    ASSERT_TRUE(control.Request("fault", {{"kind", "cable_cut"}, {"ms", 200}}).contains("ok"));
    Json cut = sim.Await("cable", seq);
    ASSERT_TRUE(cut.is_object());
    ASSERT_TRUE(sim.Await("cable", cut["seq"].get<std::uint64_t>()).is_object());
    EXPECT_EQ(sim.Quit(), 0) << sim.Stderr();

    const std::string text = ReadText(trace);
    std::size_t at = 0;
    for (const char* line :
         {"  ** fault 1 slow_line baud=1200\n", "  ** fault 2 noise ber=1 seed=5\n",
          "  ** fault 3 cable_cut ms=200\n"}) {
        const std::size_t found = text.find(line, at);
        EXPECT_NE(found, std::string::npos) << line << "in\n" << text;
        at = found == std::string::npos ? at : found;
    }
}

// Two faults on one answer, a pause and a changed byte: the record's entry
// names both (the first also as "fault", as readers of one mark know it),
// the trace has a line for each, and the next answer is not marked.
TEST(CableFaultTrace, EveryFaultOnAnAnswerIsMarked) {
    TempDir dir;
    const std::string record = dir / "record.jsonl";
    const std::string trace = dir / "trace.txt";
    Simulator sim(dir, false, {"--line-speed", "fast", "--record", record, "--trace", trace});
    ASSERT_TRUE(sim.Greeted()) << sim.Stderr();
    Client& control = sim.Control();
    Json delay = control.Request("fault", {{"kind", "delay"}, {"on", "puthmgid"}, {"ms", 100}});
    Json corrupt = control.Request(
        "fault", {{"kind", "corrupt"}, {"on", "puthmgid"}, {"at", 3}, {"xor", "0x01"}});
    ASSERT_TRUE(delay.contains("ok") && corrupt.contains("ok"));
    const int delayId = delay["ok"]["id"].get<int>();
    const int corruptId = corrupt["ok"]["id"].get<int>();
    PcEnd pc(sim.link);
    ASSERT_TRUE(pc.IsOpen());
    std::string changed = kIdentity;
    changed[3] = static_cast<char>(changed[3] ^ 0x01);
    ASSERT_TRUE(pc.Write("gethmgid"));
    EXPECT_EQ(pc.ReadText(kIdentity.size()), changed);
    ASSERT_TRUE(pc.Write("gethmgid"));
    EXPECT_EQ(pc.ReadText(kIdentity.size()), kIdentity);
    EXPECT_EQ(sim.Quit(), 0) << sim.Stderr();

    const std::vector<Json> told = RecordEntries(record, "device");
    ASSERT_EQ(told.size(), 2U) << ReadText(record);
    EXPECT_EQ(told[0]["fault"], delayId);
    EXPECT_EQ(told[0]["faults"], Json::array({delayId, corruptId}));
    EXPECT_FALSE(told[1].contains("fault"));
    EXPECT_FALSE(told[1].contains("faults"));
    const std::string text = ReadText(trace);
    for (const std::string& line :
         {"  ** fault " + std::to_string(delayId) + " delay on puthmgid ms=100\n",
          "  ** fault " + std::to_string(corruptId) +
              " corrupt on puthmgid at=3 xor=0x01: bytes 3..3\n"}) {
        EXPECT_NE(text.find(line), std::string::npos) << line << "in\n" << text;
    }
}

// --- Where there is no cable ---

struct CommandLineRefusal {
    const char* name;
    std::vector<std::string> args;  // "@PTY": the slave of a pseudo-terminal
    const char* fault;
};

class CableFaultCommandLine : public ::testing::TestWithParam<CommandLineRefusal> {};

TEST_P(CableFaultCommandLine, WithoutAVirtualCableEndsWithStatus2) {
    PtyPeer port;
    std::vector<std::string> args = GetParam().args;
    for (std::string& arg : args) {
        if (arg == "@PTY") {
            arg = "COM1=" + port.SlavePath();
        }
    }
    const std::string fault = GetParam().fault;
    args.insert(args.end(), {"--fault", fault});
    SimulatorProcess sim(args);
    ASSERT_TRUE(sim.Started());
    EXPECT_EQ(sim.WaitForExit(), 2);
    const std::string kind = fault.substr(0, fault.find(','));
    EXPECT_NE(sim.Stderr().find("--fault " + fault + ": " + kind +
                                " acts on a virtual cable or a network line; lay one with "
                                "--virtual or --listen"),
              std::string::npos)
        << sim.Stderr();
}

INSTANTIATE_TEST_SUITE_P(
    Refusals, CableFaultCommandLine,
    ::testing::Values(
        CommandLineRefusal{"CutWithNoPortNamed", {"--headless"}, "cable_cut"},
        CommandLineRefusal{"CutOnAMessageOnARealPort",
                           {"--headless", "--port", "@PTY"},
                           "cable_cut,on=putmdata,after=100"},
        CommandLineRefusal{
            "SlowLineOnARealPort", {"--headless", "--port", "@PTY"}, "slow_line,baud=1200"},
        CommandLineRefusal{"NoiseOnARealPortWithoutHeadless", {"--port", "@PTY"}, "noise,ber=0.5"}),
    [](const ::testing::TestParamInfo<CommandLineRefusal>& param) {
        return std::string(param.param.name);
    });

struct ControlRefusal {
    const char* name;
    const char* kind;
    Json args;
};

class CableFaultOnARealPort : public ::testing::TestWithParam<ControlRefusal> {};

// Over control a cable fault on a port that is no cable is refused and
// changes nothing: no id is taken, the device answers as before.
TEST_P(CableFaultOnARealPort, IsRefusedAndChangesNothing) {
    PtyPeer pc;
    SimulatorProcess sim({"--headless", "--port", "COM1=" + pc.SlavePath(), "--control", "stdio"});
    const std::optional<Json> hello = sim.ReadMessage();
    ASSERT_TRUE(hello && hello->contains("hello")) << sim.Stderr();
    pc.MakeRaw();

    Json args = GetParam().args;
    args["kind"] = GetParam().kind;
    Json refused = sim.Request("fault", args);
    EXPECT_EQ(refused["error"]["code"], "bad-argument") << refused.dump();
    EXPECT_EQ(refused["error"]["text"], std::string("kind: ") + GetParam().kind +
                                            " acts on a virtual cable; the open port is none");
    EXPECT_EQ(sim.Request("fault", {{"kind", "crc"}})["ok"], Json({{"id", 1}}));
    ASSERT_TRUE(pc.Write("gethmgid"));
    EXPECT_EQ(pc.ReadString(kIdentity.size()), kIdentity);
    sim.CloseInput();
    EXPECT_EQ(sim.WaitForExit(), 0);
}

INSTANTIATE_TEST_SUITE_P(
    Kinds, CableFaultOnARealPort,
    ::testing::Values(ControlRefusal{"Cut", "cable_cut", Json::object()},
                      ControlRefusal{
                          "CutOnAMessage", "cable_cut", {{"on", "putmdata"}, {"after", 100}}},
                      ControlRefusal{"SlowLine", "slow_line", {{"baud", 1200}}},
                      ControlRefusal{"Noise", "noise", {{"ber", 1}}}),
    [](const ::testing::TestParamInfo<ControlRefusal>& param) {
        return std::string(param.param.name);
    });

// --- Faults in the record ---

struct SilentFaultCase {
    const char* name;
    const char* fault;
};

class SilentFaultRecord : public ::testing::TestWithParam<SilentFaultCase> {};

// A fault that sent nothing leaves no mark for the sound answer after it.
TEST_P(SilentFaultRecord, TheNextSoundAnswerIsNotMarked) {
    TempDir dir;
    const std::string record = dir / "record.jsonl";
    Simulator sim(dir, false,
                  {"--line-speed", "fast", "--record", record, "--fault", GetParam().fault});
    ASSERT_TRUE(sim.Greeted()) << sim.Stderr();
    PcEnd pc(sim.link);
    ASSERT_TRUE(pc.IsOpen());
    ASSERT_TRUE(pc.Write("gethmgid"));
    Json fault = sim.Await("fault", 0);
    ASSERT_TRUE(fault.is_object());
    EXPECT_EQ(pc.ReadUntilQuiet(300ms), "");
    ASSERT_TRUE(pc.Write("gethmgid"));
    EXPECT_EQ(pc.ReadText(kIdentity.size()), kIdentity);
    EXPECT_EQ(sim.Quit(), 0) << sim.Stderr();

    EXPECT_EQ(RecordEntries(record, "pc").size(), 2U);
    const std::vector<Json> sent = RecordEntries(record, "device");
    ASSERT_EQ(sent.size(), 1U) << ReadText(record);
    EXPECT_EQ(sent[0]["hex"], Hex(kIdentity));
    EXPECT_FALSE(sent[0].contains("fault")) << sent[0].dump();
}

INSTANTIATE_TEST_SUITE_P(Faults, SilentFaultRecord,
                         ::testing::Values(SilentFaultCase{"Silence", "silence,on=puthmgid"},
                                           SilentFaultCase{"TruncatedToNothing",
                                                           "truncate,on=puthmgid,after=0"}),
                         [](const ::testing::TestParamInfo<SilentFaultCase>& param) {
                             return std::string(param.param.name);
                         });

// The window takes --fault and marks the faulted dump in its record; the
// next, sound one is unmarked.
TEST(WindowFaultRecord, FaultFromTheCommandLineIsMarked) {
    if (!WindowBuilt()) {
        GTEST_SKIP() << "the window program is not built";
    }
    TempDir dir;
    const std::string record = dir / "record.jsonl";
    Simulator sim(dir, true,
                  {"--line-speed", "fast", "--record", record, "--fault", "crc,on=putmdata"});
    ASSERT_TRUE(sim.Greeted()) << sim.Stderr();
    PcEnd pc(sim.link);
    ASSERT_TRUE(pc.IsOpen());
    ASSERT_TRUE(pc.Write("getmdata"));
    const std::string faulted = pc.ReadText(kDumpBytes);
    ASSERT_EQ(faulted.size(), kDumpBytes);
    std::string repaired = faulted;
    repaired[3508] = static_cast<char>(repaired[3508] ^ 0x01);  // the default mode flips one bit
    EXPECT_FALSE(IsSoundDump(faulted, {}));
    EXPECT_TRUE(IsSoundDump(repaired, {}));
    Json fault = sim.Await("fault", 0);
    EXPECT_EQ(fault["kind"], "crc");
    EXPECT_EQ(fault["on"], "putmdata");

    ASSERT_TRUE(pc.Write("getmdata"));
    const std::string sound = pc.ReadText(kDumpBytes);
    EXPECT_TRUE(IsSoundDump(sound, {}));
    EXPECT_EQ(sim.Quit(), 0) << sim.Stderr();

    const std::vector<Json> sent = RecordEntries(record, "device");
    ASSERT_EQ(sent.size(), 2U) << ReadText(record).substr(0, 600);
    EXPECT_EQ(sent[0]["hex"], Hex(faulted));
    EXPECT_EQ(sent[0].value("fault", 0), fault.value("id", -1));
    EXPECT_EQ(sent[1]["hex"], Hex(sound));
    EXPECT_FALSE(sent[1].contains("fault"));
}

// --- The PC's line settings ---

const std::string kDeviceLine = "19200 8N1";

// What a PC at this speed hears of bytes the device sends, as its UART would.
std::string HeardAt(std::uint32_t baud, const std::string& sent) {
    LineSettings pc;
    pc.baud = baud;
    const auto* bytes = reinterpret_cast<const std::uint8_t*>(sent.data());
    const std::vector<std::uint8_t> heard =
        uart::Hear(bytes, sent.size(), kDeviceLineSettings, pc).bytes;
    return std::string(heard.begin(), heard.end());
}

void ExpectLineSettingsEvent(Json event, const std::string& pc, bool match) {
    ASSERT_TRUE(event.is_object()) << "no line_settings event came";
    EXPECT_EQ(event["port"], "COM1") << event.dump();
    EXPECT_EQ(event["pc"], pc) << event.dump();
    EXPECT_EQ(event["device"], kDeviceLine) << event.dump();
    EXPECT_EQ(event["match"], match) << event.dump();
}

struct LineCheckCase {
    const char* name;
    bool window;
};

class DeviceLineCheckApp : public ::testing::TestWithParam<LineCheckCase> {};

// A PC at 9600 on the cable is told of at once (event, trace, standard
// error); under --line-check device the device does not understand it and
// it hears only garbage, as with the real device; back at 19200 all is well.
TEST_P(DeviceLineCheckApp, PcAt9600IsNotUnderstoodUntilBackAt19200) {
    const LineCheckCase& c = GetParam();
    if (c.window && !WindowBuilt()) {
        GTEST_SKIP() << "the window program is not built";
    }
    TempDir dir;
    const std::string trace = dir / "trace.txt";
    Simulator sim(dir, c.window,
                  {"--line-speed", "fast", "--line-check", "device", "--trace", trace});
    ASSERT_TRUE(sim.Greeted()) << sim.Stderr();
    Client& control = sim.Control();
    PcEnd pc(sim.link);
    ASSERT_TRUE(pc.IsOpen());
    const std::uint64_t start = control.lastSeq;

    ASSERT_TRUE(SetPcLine(pc.Fd(), B9600));
    ASSERT_TRUE(pc.Write("gethmgid"));
    Json differ = sim.Await("line_settings", start);
    ExpectLineSettingsEvent(differ, "9600 8N1", false);
    Json state = control.Request("state");
    EXPECT_EQ(state["ok"]["line_check"], "device") << state.dump();
    Json line = state["ok"]["line_settings"]["COM1"];
    EXPECT_EQ(line["pc"], "9600 8N1") << state.dump();
    EXPECT_EQ(line["device"], kDeviceLine) << state.dump();
    EXPECT_EQ(line["match"], false) << state.dump();
    // What the device sends reaches the PC as its UART hears it at 9600.
    const std::string garbled = HeardAt(9600, "menotify");
    ASSERT_NE(garbled, "menotify");
    ASSERT_TRUE(control.Request("announce", {{"what", "menotify"}}).contains("ok"));
    EXPECT_EQ(Hex(pc.ReadText(garbled.size())), Hex(garbled));

    ASSERT_TRUE(SetPcLine(pc.Fd(), B19200));
    ASSERT_TRUE(pc.Write("gethmgid"));
    EXPECT_EQ(pc.ReadText(kIdentity.size()), kIdentity);
    Json agree = sim.Await("line_settings", differ["seq"].get<std::uint64_t>());
    ExpectLineSettingsEvent(agree, kDeviceLine, true);
    // The garbled question went in before the sound one: had the device
    // recognised anything in it, that command would come first.
    Json command = sim.Await("command", start);
    ASSERT_TRUE(command.is_object());
    EXPECT_EQ(command["name"], "gethmgid");
    EXPECT_GT(command["seq"].get<std::uint64_t>(), agree["seq"].get<std::uint64_t>())
        << "a command was recognised while the PC was at 9600";
    EXPECT_EQ(sim.Quit(), 0) << sim.Stderr();

    EXPECT_NE(ReadText(trace).find("  ** COM1 line settings: PC 9600 8N1, device 19200 8N1 "
                                   "(differ)\n"),
              std::string::npos)
        << ReadText(trace).substr(0, 800);
    EXPECT_NE(ReadText(trace).find("  ** COM1 line settings: PC 19200 8N1, device 19200 8N1 "
                                   "(match)\n"),
              std::string::npos)
        << ReadText(trace).substr(0, 800);
    EXPECT_NE(sim.Stderr().find("COM1: the PC's line is 9600 8N1, the device's 19200 8N1: the "
                                "line now garbles the bytes as the real one would\n"),
              std::string::npos)
        << sim.Stderr();
    EXPECT_NE(sim.Stderr().find("COM1: the PC's line is 19200 8N1, as the device's\n"),
              std::string::npos)
        << sim.Stderr();
}

INSTANTIATE_TEST_SUITE_P(Programs, DeviceLineCheckApp,
                         ::testing::Values(LineCheckCase{"Headless", false},
                                           LineCheckCase{"Window", true}),
                         [](const ::testing::TestParamInfo<LineCheckCase>& param) {
                             return std::string(param.param.name);
                         });

struct LineCheckModeCase {
    const char* name;
    std::vector<std::string> option;  // --line-check and its value, or nothing
    const char* mode;                 // as state shows it
    bool told;                        // a line_settings event and a line on standard error
};

class LineCheckModeApp : public ::testing::TestWithParam<LineCheckModeCase> {};

// Without the device's check a pseudo-terminal carries bytes whatever the
// speed: the PC at 9600 is answered. warn (the default) tells of it, off
// does not; state shows the PC's settings either way.
TEST_P(LineCheckModeApp, PcAt9600IsAnsweredAndToldOfUnlessOff) {
    const LineCheckModeCase& c = GetParam();
    TempDir dir;
    std::vector<std::string> extra{"--line-speed", "fast"};
    extra.insert(extra.end(), c.option.begin(), c.option.end());
    Simulator sim(dir, false, extra);
    ASSERT_TRUE(sim.Greeted()) << sim.Stderr();
    Client& control = sim.Control();
    PcEnd pc(sim.link);
    ASSERT_TRUE(pc.IsOpen());
    const std::uint64_t start = control.lastSeq;
    ASSERT_TRUE(SetPcLine(pc.Fd(), B9600, true));
    ASSERT_TRUE(pc.Write("gethmgid"));
    EXPECT_EQ(pc.ReadText(kIdentity.size()), kIdentity);
    ASSERT_TRUE(sim.Await("command", start).is_object());

    // Read before the bytes crossed, so told before the command was: a
    // wait that does not wait finds it.
    Json found = control.Request(
        "wait",
        {{"event", "line_settings"}, {"name", "COM1"}, {"after_seq", start}, {"timeout_ms", 0}});
    if (c.told) {
        ExpectLineSettingsEvent(found["ok"], "9600 8N2", false);
        EXPECT_NE(sim.Stderr().find("COM1: the PC's line is 9600 8N2, the device's 19200 8N1: "
                                    "the real device would not understand the PC\n"),
                  std::string::npos)
            << sim.Stderr();
    } else {
        EXPECT_EQ(found["error"]["code"], "timeout") << found.dump();
        EXPECT_EQ(sim.Stderr().find("the PC's line"), std::string::npos) << sim.Stderr();
    }
    Json state = control.Request("state");
    EXPECT_EQ(state["ok"]["line_check"], c.mode) << state.dump();
    EXPECT_EQ(state["ok"]["line_settings"]["COM1"]["pc"], "9600 8N2") << state.dump();
    EXPECT_EQ(sim.Quit(), 0) << sim.Stderr();
}

INSTANTIATE_TEST_SUITE_P(
    Modes, LineCheckModeApp,
    ::testing::Values(LineCheckModeCase{"DefaultWarns", {}, "warn", true},
                      LineCheckModeCase{"Warn", {"--line-check", "warn"}, "warn", true},
                      LineCheckModeCase{"Off", {"--line-check", "off"}, "off", false}),
    [](const ::testing::TestParamInfo<LineCheckModeCase>& param) {
        return std::string(param.param.name);
    });

}  // namespace
