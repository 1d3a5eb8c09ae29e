// Faults on purpose, end to end: the device on a pseudo-terminal slave, its
// session on a loop with timers, the test playing the PC on the master and
// checking the exact bytes that arrive.
#include <gtest/gtest.h>

#include <chrono>
#include <condition_variable>
#include <csignal>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <functional>
#include <future>
#include <map>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "command_responder.h"
#include "device_session.h"
#include "fault_injector.h"
#include "pty_peer.h"
#include "reference_crc.h"
#include "simulator_process.h"
#include "task_loop.h"

namespace {

using namespace std::chrono_literals;
using SteadyClock = std::chrono::steady_clock;
using Bytes = std::vector<std::uint8_t>;

using TimedLoop = TaskLoop;

// Each fault is kept twice: as a short line such as "corrupt puthmgid" for comparing, and whole in
// details for tests that check the mode and the byte range.
struct FaultLog final : IDeviceObserver {
    void OnStatusText(const std::string& text) override { statuses.push_back(text); }
    void OnFault(const FiredFault& fault) override {
        fired.push_back(std::string(FaultKindName(fault.request.kind)) + " " + fault.on);
        details.push_back(fault);
    }
    std::vector<std::string> statuses;
    std::vector<std::string> fired;
    std::vector<FiredFault> details;
};

ComPortTable OnePort(const std::string& path) {
    ComPortTable table;
    table.Assign(1, path);
    return table;
}

Bytes Of(const std::string& text) {
    return Bytes(text.begin(), text.end());
}

// The device is given a scheduler, so faults that wait can act. The device, its log and its timers
// run on the loop thread; the test's thread writes and reads at pc and goes through loop.Call for
// everything else.
class FaultsOverPty : public ::testing::Test {
protected:
    void SetUp() override {
        setenv("TZ", "Europe/Berlin", 1);
        tzset();
        const bool opened = loop.Call([this] {
            device.AddObserver(&log);
            device.SetScheduler(
                [this](std::chrono::milliseconds delay, std::function<void()> task) {
                    loop.PostAt(SteadyClock::now() + delay, std::move(task));
                });
            device.SetIdentity("0000102031", 106, ChangeOrigin::kDevice);
            return device.CreateChannel() && device.OpenPort("COM1").ok();
        });
        ASSERT_TRUE(opened);
    }
    void TearDown() override {
        loop.Call([this] { device.ClosePort(); });
        loop.Call([] {});
    }

    // Parses on the test's thread and arms on the loop thread, where the device lives. Returns the
    // id that ClearFault takes, or 0 after a failed check if the text does not parse.
    int Arm(const std::string& option) {
        std::string error;
        const auto request = ParseFaultOption(option, &error);
        EXPECT_TRUE(request) << option << ": " << error;
        return request ? loop.Call([&] {
            int id = 0;
            EXPECT_TRUE(device.ArmFault(*request, &id).ok()) << option;
            return id;
        })
                       : 0;
    }
    // The whole sound answer to a command, taken with no fault armed.
    Bytes Sound(const std::string& command, std::size_t length) {
        EXPECT_TRUE(pc.Write(command));
        return pc.ReadExactly(length);
    }

    PtyPeer pc;
    TimedLoop loop;
    DeviceSession device{OnePort(pc.SlavePath()),
                         [this] { loop.Post([this] { device.ProcessReceived(); }); }};
    FaultLog log;
};

struct ByteCase {
    const char* name;
    const char* fault;
    const char* command;  // empty: the device announces a measurement
    // What the PC receives, from the sound message.
    std::function<Bytes(const Bytes& sound, const Bytes& identity)> expected;
};

class MessageFaults : public FaultsOverPty, public ::testing::WithParamInterface<ByteCase> {};

// Takes the sound answer first, then arms the fault, sends the same command again and compares
// what arrives with the bytes worked out from the sound ones. A last round without the fault shows
// that it was spent. The identity is fetched in every row because wrong_answer sends it in place
// of another message.
TEST_P(MessageFaults, PcReceivesExactlyTheFaultedBytes) {
    const ByteCase& c = GetParam();
    const Bytes identity = Sound("gethmgid", protocol::kHmgIdAnswerLength);
    const std::string command = c.command;
    Bytes sound;
    if (command == "getmdata") {
        sound = Sound(command, protocol::kMDataAnswerLength);
    } else if (command == "getddata") {
        sound = Sound(command, 8);
    } else {
        sound = identity;
    }
    ASSERT_FALSE(sound.empty());
    Arm(c.fault);
    loop.Call([this] { log.statuses.clear(); });
    ASSERT_TRUE(pc.Write(command));
    const Bytes expected = c.expected(sound, identity);
    // The count lets the read go on until the expected bytes are there, and the quiet time after
    // them catches extra ones. For silence the count is 0, so 300 ms without a byte pass the test.
    EXPECT_EQ(pc.ReadUntilQuiet(300ms, expected.size()), expected);
    loop.Call([&] {
        ASSERT_EQ(log.fired.size(), 1u);
        // The protocol's own state goes on as with a sound answer.
        EXPECT_EQ(device.LinkState(), LINK_READY);
        ASSERT_FALSE(log.statuses.empty());
        // Even when the fault swallows or shortens the message, the device reports it as sent.
        EXPECT_EQ(log.statuses.back(), "ok");
    });
    // Spent: the next answer is sound again.
    ASSERT_TRUE(pc.Write(command));
    EXPECT_EQ(pc.ReadUntilQuiet(300ms, sound.size()), sound);
}

// b is a copy, so the sound message stays as it was; at must lie inside it.
Bytes With(Bytes b, std::size_t at, std::uint8_t value) {
    b[at] = value;
    return b;
}

// The checksum's low byte: 3512 - 4 = 3508. The high byte follows it, then two bytes that are
// zero.
const std::size_t kCrcLow = protocol::kMDataAnswerLength - 4;

// Positions count from the first byte of the name. The t at 2 is 0x74, and 0x74 ^ 0x20 is 0x54, a
// T. Dropping 3 from 8 takes the first three zeros of the identity, leaving puthmgid0102031106.
// Junk goes in front of the message, and split and delay change only its timing, so their bytes
// stay equal.
INSTANTIATE_TEST_SUITE_P(
    EveryKind, MessageFaults,
    ::testing::Values(
        ByteCase{"silence", "silence,on=puthmgid", "gethmgid",
                 [](const Bytes&, const Bytes&) { return Bytes{}; }},
        ByteCase{"crc_flip", "crc,on=putmdata", "getmdata",
                 [](const Bytes& s, const Bytes&) {
                     return With(s, kCrcLow, static_cast<std::uint8_t>(s[kCrcLow] ^ 1));
                 }},
        // This memory is empty: its checksum 0000 cannot be zeroed or swapped
        // into a wrong one, so both flip (CrcFaults covers the other memories).
        ByteCase{"crc_zero_on_empty_memory", "crc,mode=zero", "getmdata",
                 [](const Bytes& s, const Bytes&) {
                     return With(s, kCrcLow, static_cast<std::uint8_t>(s[kCrcLow] ^ 1));
                 }},
        ByteCase{"crc_swap_on_empty_memory", "crc,mode=swap", "getmdata",
                 [](const Bytes& s, const Bytes&) {
                     return With(s, kCrcLow, static_cast<std::uint8_t>(s[kCrcLow] ^ 1));
                 }},
        ByteCase{"corrupt", "corrupt,at=2,xor=0x20", "gethmgid",
                 [](const Bytes& s, const Bytes&) { return With(s, 2, 'T'); }},
        ByteCase{"drop", "drop,at=8,count=3", "gethmgid",
                 [](const Bytes& s, const Bytes&) {
                     Bytes b = s;
                     b.erase(b.begin() + 8, b.begin() + 11);
                     return b;
                 }},
        ByteCase{"duplicate", "duplicate,at=0", "getddata",
                 [](const Bytes&, const Bytes&) { return Of("pputddata"); }},
        ByteCase{"truncate", "truncate,after=5,on=puthmgid", "gethmgid",
                 [](const Bytes&, const Bytes&) { return Of("puthm"); }},
        ByteCase{"split", "split,at=4,gap_ms=20", "getddata",
                 [](const Bytes& s, const Bytes&) { return s; }},
        ByteCase{"junk", "junk,hex=00FF0D", "getddata",
                 [](const Bytes&, const Bytes&) {
                     return Bytes{0x00, 0xFF, 0x0D, 'p', 'u', 't', 'd', 'd', 'a', 't', 'a'};
                 }},
        ByteCase{"wrong_answer", "wrong_answer,on=putddata,as=puthmgid", "getddata",
                 [](const Bytes&, const Bytes& id) { return id; }},
        ByteCase{"delay", "delay,ms=10", "getddata",
                 [](const Bytes& s, const Bytes&) { return s; }}),
    [](const ::testing::TestParamInfo<ByteCase>& row) { return std::string(row.param.name); });

// A crc fault must leave a checksum the PC rejects, whatever memory the dump
// holds: an empty memory has the checksum 0000, which zero cannot change, and a
// checksum of two equal bytes, which swap cannot.
enum class CrcMemory { kEmpty, kEqualBytes, kOrdinary };

struct CrcCase {
    const char* name;
    const char* fault;
    CrcMemory memory;
    CrcMode acted;        // the mode the fault reports
    std::size_t changed;  // bytes it reports changed
};

class CrcFaults : public FaultsOverPty, public ::testing::WithParamInterface<CrcCase> {
protected:
    // A memory with one measurement whose checksum's two bytes are equal.
    static CMeasurementMemory EqualCrcBytes() {
        // Searches for a fitting record instead of relying on a known one. Only 256 of the 65536
        // checksums have two equal bytes, about one in 256, so the loop normally ends long before
        // its limit.
        for (std::uint16_t lactate = 1; lactate < 60000; ++lactate) {
            CMeasurementMemory memory;
            CMeasurement m;
            m.m_nStatus = MESSWERT;
            m.m_nLactate = lactate;
            // A fixed time keeps the search repeatable, as the time is part of the packed record.
            m.m_time = 1767225600;  // 2026-01-01 00:00:00 UTC
            memory.Add(m);
            memory.PackAll();
            std::vector<std::uint8_t> block(MEMORY_BLOCK_SIZE);
            memory.CopyBlock(block.data());
            const std::uint16_t crc = test_support::ReferenceCrc16Arc(block.data(), block.size());
            if ((crc & 0xFF) == (crc >> 8)) {
                return memory;
            }
        }
        // A function with a result cannot use the ASSERT macros, which return nothing, so the
        // failure is noted and an empty memory goes back.
        ADD_FAILURE() << "no lactate value gives a checksum of two equal bytes";
        return CMeasurementMemory();
    }
};

// Sets up a memory of the wanted kind, takes the dump once whole and checks it against the
// reference, then arms the fault and dumps again. The device must not change between the two
// dumps, as the second is compared with the first byte by byte up to the checksum.
TEST_P(CrcFaults, DumpAlwaysCarriesAWrongChecksum) {
    const CrcCase& c = GetParam();
    loop.Call([&] {
        if (c.memory == CrcMemory::kEmpty) {
            device.ClearMemory(ChangeOrigin::kDevice);
        } else if (c.memory == CrcMemory::kEqualBytes) {
            // The identity is kept inside the memory object, so replacing the whole object would
            // lose it; it is saved and put back.
            const std::string hmgId = device.Memory().m_strHmgId;
            const std::int32_t version = device.Memory().m_nSwVersion;
            device.Memory() = EqualCrcBytes();
            device.Memory().m_strHmgId = hmgId;
            device.Memory().m_nSwVersion = version;
        } else {
            CMeasurement m;
            m.m_nStatus = MESSWERT;
            m.m_nLactate = 42;
            // No announcement, or menotify would stand in front of the dump. The ordinary rows
            // need a record whose two checksum bytes differ, or a swap would be reported as a
            // flip.
            device.AddMeasurement(m, ChangeOrigin::kDevice, false);
        }
    });
    const Bytes sound = Sound("getmdata", protocol::kMDataAnswerLength);
    ASSERT_EQ(sound.size(), protocol::kMDataAnswerLength);
    const std::uint16_t crc = test_support::ReferenceCrc16Arc(sound.data() + 8, MEMORY_BLOCK_SIZE);
    ASSERT_EQ(sound[kCrcLow], crc & 0xFF);
    ASSERT_EQ(sound[kCrcLow + 1], crc >> 8);
    if (c.memory == CrcMemory::kEmpty) {
        ASSERT_EQ(crc, 0);
    } else if (c.memory == CrcMemory::kEqualBytes) {
        ASSERT_EQ(crc & 0xFF, crc >> 8);
    }

    Arm(c.fault);
    ASSERT_TRUE(pc.Write("getmdata"));
    const Bytes sent = pc.ReadExactly(protocol::kMDataAnswerLength);
    ASSERT_EQ(sent.size(), protocol::kMDataAnswerLength);
    // The block as built; only the checksum differs.
    EXPECT_TRUE(std::equal(sent.begin(), sent.begin() + kCrcLow, sound.begin()));
    const std::uint16_t received =
        static_cast<std::uint16_t>(sent[kCrcLow] | (sent[kCrcLow + 1] << 8));
    EXPECT_NE(received, crc) << "the PC would accept this dump";
    loop.Call([&] {
        ASSERT_EQ(log.details.size(), 1u);
        EXPECT_EQ(log.details[0].crcMode, c.acted);
        // from is the offset in the message, name included, and length the number of bytes
        // touched: 1 for a flip, 2 for a zero or swap.
        EXPECT_EQ(log.details[0].from, kCrcLow);
        EXPECT_EQ(log.details[0].length, c.changed);
    });
}

// The mode that acted differs from the one asked for where that one changes nothing: zero on 0000,
// and swap on 0000 or on any two equal bytes. Zero on two equal bytes still works as long as they
// are not 00.
INSTANTIATE_TEST_SUITE_P(
    EveryMode, CrcFaults,
    ::testing::Values(
        CrcCase{"flip_empty", "crc,mode=flip", CrcMemory::kEmpty, CrcMode::kFlip, 1},
        CrcCase{"zero_empty", "crc,mode=zero", CrcMemory::kEmpty, CrcMode::kFlip, 1},
        CrcCase{"swap_empty", "crc,mode=swap", CrcMemory::kEmpty, CrcMode::kFlip, 1},
        CrcCase{"swap_equal_bytes", "crc,mode=swap", CrcMemory::kEqualBytes, CrcMode::kFlip, 1},
        CrcCase{"zero_equal_bytes", "crc,mode=zero", CrcMemory::kEqualBytes, CrcMode::kZero, 2},
        CrcCase{"swap_ordinary", "crc,mode=swap", CrcMemory::kOrdinary, CrcMode::kSwap, 2},
        CrcCase{"zero_ordinary", "crc,mode=zero", CrcMemory::kOrdinary, CrcMode::kZero, 2}),
    [](const ::testing::TestParamInfo<CrcCase>& row) { return std::string(row.param.name); });

// With any, a fault whose offset lies past a short message waits for one long
// enough instead of being spent on it.
TEST_F(FaultsOverPty, AnyActsOnTheFirstMessageLongEnough) {
    const Bytes identity = Sound("gethmgid", protocol::kHmgIdAnswerLength);
    ASSERT_EQ(identity.size(), protocol::kHmgIdAnswerLength);
    // Byte 10 lies past the 8 bytes of putddata, so that answer passes untouched and the fault
    // stays armed. puthmgid has 21 bytes and is hit.
    Arm("corrupt,at=10,xor=0x01");
    ASSERT_TRUE(pc.Write("getddata"));
    EXPECT_EQ(pc.ReadExactly(8), Of("putddata"));
    ASSERT_TRUE(pc.Write("gethmgid"));
    EXPECT_EQ(pc.ReadExactly(protocol::kHmgIdAnswerLength),
              With(identity, 10, static_cast<std::uint8_t>(identity[10] ^ 0x01)));
    loop.Call([&] { EXPECT_EQ(log.fired, std::vector<std::string>{"corrupt puthmgid"}); });
}

// Two crc faults on one dump: the second must not bring the sound checksum back.
TEST(CrcFault, NeverRestoresTheSoundChecksum) {
    struct Case {
        const char* name;
        std::array<std::uint8_t, 2> sound;
        CrcMode first;
        CrcMode second;
    };
    for (const Case& c : {Case{"flip twice", {0x12, 0x34}, CrcMode::kFlip, CrcMode::kFlip},
                          Case{"swap twice", {0x12, 0x34}, CrcMode::kSwap, CrcMode::kSwap},
                          Case{"zero twice", {0x12, 0x34}, CrcMode::kZero, CrcMode::kZero},
                          Case{"zero on zero", {0x00, 0x00}, CrcMode::kZero, CrcMode::kZero},
                          Case{"flip then zero", {0x01, 0x00}, CrcMode::kFlip, CrcMode::kZero}}) {
        std::uint8_t low = c.sound[0];
        std::uint8_t high = c.sound[1];
        ApplyCrcFault(low, high, c.first, c.sound);
        const std::array<std::uint8_t, 2> between = {low, high};
        EXPECT_NE(between, c.sound) << c.name;
        ApplyCrcFault(low, high, c.second, c.sound);
        const std::array<std::uint8_t, 2> after = {low, high};
        EXPECT_NE(after, c.sound) << c.name;
        EXPECT_NE(after, between) << c.name;
    }
}

// The timing faults: no earlier than asked, and not much later.
TEST_F(FaultsOverPty, DelayAndSplitKeepTheirTime) {
    struct Case {
        const char* fault;
        std::size_t firstBytes;  // arriving at once
        std::chrono::milliseconds wait;
    };
    for (const Case& c : {Case{"delay,ms=300,on=puthmgid", 0, 300ms},
                          Case{"split,at=10,gap_ms=300,on=puthmgid", 10, 300ms}}) {
        SCOPED_TRACE(c.fault);
        Arm(c.fault);
        // Started before the write, so the measured time contains the whole wait and cannot come
        // out shorter than it.
        const auto sent = SteadyClock::now();
        ASSERT_TRUE(pc.Write("gethmgid"));
        // The first part is taken off here, so that the second read times the rest: 21 - 10 = 11
        // bytes after the gap.
        if (c.firstBytes > 0) {
            EXPECT_EQ(pc.ReadExactly(c.firstBytes).size(), c.firstBytes);
        }
        const std::size_t rest = protocol::kHmgIdAnswerLength - c.firstBytes;
        const Bytes late = pc.ReadExactly(rest, 3s);
        const auto took = SteadyClock::now() - sent;
        EXPECT_EQ(late.size(), rest);
        EXPECT_GE(took, c.wait);
        EXPECT_LT(took, c.wait + 1s);  // generous: a loaded machine, not a benchmark
    }
}

// A delayed message holds the ones behind it: the order on the line stays.
TEST_F(FaultsOverPty, DelayedAnswerKeepsAnnouncementsBehindIt) {
    Arm("delay,ms=100,on=putddata");
    ASSERT_TRUE(pc.Write("getddata"));
    // The announcement is due once the answer is on its way (its fault fired).
    const auto deadline = SteadyClock::now() + 5s;
    // Waits for the answer to be under way, since an announcement sent earlier would rightly go
    // out first. The deadline keeps a fault that never fires from hanging the test.
    while (loop.Call([this] { return log.fired.empty(); }) && SteadyClock::now() < deadline) {
        std::this_thread::sleep_for(1ms);
    }
    loop.Call([this] { device.SendMeasurementNotify(); });
    EXPECT_EQ(pc.ReadString(16), "putddatamenotify");
}

TEST_F(FaultsOverPty, CountActsOnThatManyMatchingMessages) {
    Arm("truncate,after=3,on=putddata,count=2");
    loop.Call([this] { device.SendMeasurementNotify(); });  // not matching: untouched
    EXPECT_EQ(pc.ReadString(8), "menotify");
    // The first two answers are cut to put and use up the count; the third arrives whole.
    for (const char* expected : {"put", "put", "putddata"}) {
        ASSERT_TRUE(pc.Write("getddata"));
        EXPECT_EQ(pc.ReadUntilQuiet(150ms, std::strlen(expected)), Of(expected));
    }
}

TEST_F(FaultsOverPty, ClearFaultsDisarmsOneOrAll) {
    // Both faults match putddata and have a count of 5, so neither runs out during the test. With
    // the silence gone the junk still acts, and its byte 0x21 is the ! in front of the answer.
    const int first = Arm("silence,on=putddata,count=5");
    Arm("junk,hex=21,on=putddata,count=5");
    EXPECT_TRUE(loop.Call([&] { return device.ClearFault(first); }));
    EXPECT_FALSE(loop.Call([&] { return device.ClearFault(first); }));
    ASSERT_TRUE(pc.Write("getddata"));
    EXPECT_EQ(pc.ReadUntilQuiet(150ms, 9), Of("!putddata"));
    loop.Call([this] { device.ClearFaults(); });
    ASSERT_TRUE(pc.Write("getddata"));
    EXPECT_EQ(pc.ReadUntilQuiet(150ms, 8), Of("putddata"));
}

// The same seed gives the same faults on the same messages; another seed differs.
TEST(FaultProbability, SameSeedSameFaults) {
    // Every call starts with a fresh injector, so the pattern depends on the option text alone.
    // Take is asked 64 times, and a fault with a probability is not spent by firing: at 1 it fires
    // on all 64.
    const auto pattern = [](const std::string& option) {
        FaultInjector faults;
        faults.Arm(*ParseFaultOption(option, nullptr));
        std::string fired;
        for (int i = 0; i < 64; ++i) {
            fired += faults.Take("putmdata").empty() ? '.' : 'x';
        }
        return fired;
    };
    const std::string a = pattern("silence,probability=0.5,seed=7");
    EXPECT_EQ(a, pattern("silence,probability=0.5,seed=7"));
    EXPECT_NE(a, pattern("silence,probability=0.5,seed=8"));
    EXPECT_NE(a.find('x'), std::string::npos);
    EXPECT_NE(a.find('.'), std::string::npos);
    EXPECT_EQ(pattern("silence,probability=0,seed=7"), std::string(64, '.'));
    EXPECT_EQ(pattern("silence,probability=1,seed=7"), std::string(64, 'x'));
}

TEST(FaultParsing, BadTextNamesTheProblemAndArmsNothing) {
    struct Case {
        const char* text;
        const char* reason;
    };
    // The reason is only a part of the error text, so wording around it may change. An offset must
    // be smaller than the message: puthmgid has 21 bytes, so 20 is the last that fits. Without on
    // the longest message counts, so corrupt may go up to 3511.
    for (const Case& c : {
             Case{"lightning", "kind: no such fault"},
             Case{"delay", "ms: missing"},
             Case{"delay,ms=-1", "ms: expected a whole number"},
             Case{"delay,ms=600001", "ms: expected a whole number from 0 to 600000"},
             Case{"crc,mode=invert", "mode: expected flip, zero or swap"},
             Case{"corrupt,at=1,xor=0", "xor: expected a mask from 1 to 255"},
             Case{"junk,hex=0", "hex: expected 1 to 256 bytes"},
             Case{"junk,hex=zz", "hex: expected 1 to 256 bytes"},
             Case{"silence,on=getmdata", "on: expected putddata"},
             Case{"wrong_answer,as=hello", "as: expected putddata"},
             Case{"silence,count=2,probability=0.5", "give count or probability"},
             Case{"silence,count=0", "count: expected a whole number from 1"},
             Case{"silence,ms=5", "ms: not a parameter of silence"},
             Case{"noise,ber=2", "ber: expected a number from 0 to 1"},
             Case{"slow_line,baud=10", "baud: expected a rate from 50"},
             Case{"delay,ms", "\"ms\": expected key=value"},
             // Faults that could never act on the message they name.
             Case{"crc,on=putddata", "on: crc acts only on putmdata"},
             Case{"crc,on=menotify,mode=zero", "on: crc acts only on putmdata"},
             Case{"corrupt,on=puthmgid,at=21",
                  "at: 21 is at or past the end of puthmgid (21 bytes)"},
             Case{"drop,on=putddata,at=8", "at: 8 is at or past the end of putddata (8 bytes)"},
             Case{"duplicate,on=menotify,at=100", "at: 100 is at or past the end of menotify"},
             Case{"split,on=swhmgoff,at=8,gap_ms=5", "at: 8 is at or past the end of swhmgoff"},
             Case{"truncate,on=puthmgid,after=21", "after: 21 is at or past the end of puthmgid"},
             Case{"corrupt,at=3512",
                  "at: 3512 is at or past the end of putmdata (3512 bytes, the longest"},
         }) {
        std::string error;
        EXPECT_FALSE(ParseFaultOption(c.text, &error)) << c.text;
        EXPECT_NE(error.find(c.reason), std::string::npos) << c.text << " -> " << error;
    }
}

// --fault on the command line: armed before the PC's first command.
TEST(FaultOption, ArmedFromTheCommandLine) {
    PtyPeer pc;
    // Here the whole program runs as its own process, with the test still at the other end of its
    // line. The two faults name different messages, so both can be armed together.
    SimulatorProcess sim(HMG_SIMULATOR_BINARY,
                         {"--headless", "--port", "COM1=" + pc.SlavePath(), "--fault",
                          "junk,hex=2A2A,on=puthmgid", "--fault", "silence,on=putddata"});
    ASSERT_TRUE(sim.Started());
    ASSERT_TRUE(sim.WaitForStderr("COM1 opened")) << sim.Stderr();
    pc.MakeRaw();
    ASSERT_TRUE(pc.Write("getddatagethmgid"));
    // The silence takes the answer to getddata, so the first bytes on the line are the junk, two
    // bytes 0x2A or **, and then the identity the program starts with.
    EXPECT_EQ(pc.ReadString(2 + protocol::kHmgIdAnswerLength), "**puthmgid0000102031106");
    ASSERT_TRUE(pc.Write("getddata"));
    EXPECT_EQ(pc.ReadString(8), "putddata");  // the one silence is spent
    EXPECT_EQ(sim.WaitForExit(SIGTERM), 0);

    // A bad option must end the program by itself with a nonzero code, since 0 is no signal, and
    // the error must repeat the option as it was given.
    SimulatorProcess bad(HMG_SIMULATOR_BINARY, {"--headless", "--fault", "delay,ms=x"});
    EXPECT_NE(bad.WaitForExit(0), 0);
    EXPECT_NE(bad.Stderr().find("--fault delay,ms=x: ms:"), std::string::npos) << bad.Stderr();
}

}  // namespace
