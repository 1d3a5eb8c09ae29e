// The device session end to end: its channel on a pseudo-terminal slave, the
// session on one loop thread as in the window or the headless runner, and the
// test playing the PC on the master.
#include <gtest/gtest.h>

#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <cstdlib>
#include <ctime>
#include <deque>
#include <filesystem>
#include <functional>
#include <future>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "command_responder.h"
#include "device_session.h"
#include "local_time.h"
#include "measurement_memory.h"
#include "pty_peer.h"
#include "reference_crc.h"
#include "task_loop.h"

namespace {

using namespace std::chrono_literals;

using DeviceLoop = TaskLoop;

// One row of the dump test: the first seven fields go into the device, the rest is what its packed
// record must say. lastFlag and lastFlagStored are apart because the device decides the stored
// flag itself: a TEST_SINGLE added without the flag is still expected to come out as last.
struct Added {
    std::uint8_t status;
    std::uint8_t testType;
    bool lastFlag;
    std::uint16_t lactate;
    std::uint8_t temperature;
    std::uint16_t stageLength;
    std::int64_t time;
    // What the PC must decode from the record.
    bool firstFlag;
    bool lastFlagStored;
    int year, month, day, hour, minute, second;  // local, Europe/Berlin
};

// Each nibble is one decimal digit: 0x59 gives 5 * 10 + 9 = 59.
int FromBcd(std::uint8_t b) {
    return (b >> 4) * 10 + (b & 0x0F);
}

// Keeps what the session reports, on the loop thread.
struct Recorder final : IDeviceObserver {
    void OnStatusText(const std::string& text) override { statuses.push_back(text); }
    void OnCommand(const std::string& name) override { events.push_back("command " + name); }
    void OnAnswer(const SentMessage& answer) override {
        events.push_back("answer " + answer.name + " " + std::to_string(answer.built));
    }
    void OnAnnouncement(const std::string& name) override { events.push_back("announce " + name); }
    void OnMeasurementAdded(std::int32_t number, int slot, ChangeOrigin by) override {
        // kOperator and kDevice both read as "by other", so the expected events cannot tell them
        // apart.
        events.push_back("added " + std::to_string(number) + " in " + std::to_string(slot) +
                         (by == ChangeOrigin::kControl ? " by control" : " by other"));
    }
    void OnMemoryChanged(MemoryChange reason, ChangeOrigin /*by*/) override {
        static const char* const kReasons[] = {"add", "clear", "load"};
        // The enumerator's value is the index, so the strings must stand in the order of
        // MemoryChange, and a new reason needs its string here too.
        events.push_back(std::string("memory ") + kReasons[static_cast<int>(reason)]);
    }
    void OnIdentityChanged(ChangeOrigin /*by*/) override { events.push_back("identity"); }
    std::vector<std::string> statuses;
    std::vector<std::string> events;
};

struct TempFolder {
    TempFolder() {
        // mkdtemp writes the generated name over the six X's, so the pattern must be a writable
        // array and not a pointer to a literal.
        char pattern[] = "/tmp/device-test-XXXXXX";
        path = ::mkdtemp(pattern);
    }
    ~TempFolder() { std::filesystem::remove_all(path); }
    std::string path;
};

ComPortTable OnePort(const std::string& path) {
    ComPortTable table;
    table.Assign(1, path);
    return table;
}

// Each test gets its own pseudo-terminal, loop thread and session. The test's thread writes and
// reads at pc, while it reaches the device and the recorder through loop.Call, which runs the
// lambda on the loop thread and hands back its result.
class DeviceOverPtyTest : public ::testing::Test {
protected:
    void SetUp() override {
        // The records carry local time, so the zone is fixed before anything is packed; tzset
        // makes the C library take up the new value.
        setenv("TZ", "Europe/Berlin", 1);
        tzset();
        const bool opened = loop.Call([this] {
            device.AddObserver(&recorder);
            return device.CreateChannel() && device.OpenPort("COM1").ok();
        });
        ASSERT_TRUE(opened);
        // Opening the port may already have reported a status; the tests expect only what they
        // cause themselves.
        loop.Call([this] { recorder.statuses.clear(); });
    }

    void TearDown() override {
        loop.Call([this] { device.ClosePort(); });
        loop.Call([] {});  // notifications posted before the close have run
    }

    // Nothing more may come: the line stays quiet for a while.
    void ExpectQuiet() { EXPECT_TRUE(pc.ReadUntilQuiet(100ms).empty()); }

    PtyPeer pc;
    DeviceLoop loop;
    // Touched on the loop thread only.
    DeviceSession device{OnePort(pc.SlavePath()),
                         [this] { loop.Post([this] { device.ProcessReceived(); }); }};
    Recorder recorder;
};

TEST_F(DeviceOverPtyTest, PcReadsIdentityAndDecodesTheDump) {
    // The stage length 0x0102 and the lactate 0x1234 have two different bytes, so a swapped byte
    // order would show. 1719835200 is 12:00 UTC and 14:00 in Berlin's summer time; 1711846800 is
    // 01:00 UTC, the moment the local clock jumps from 2 to 3.
    const std::vector<Added> added = {
        // Summer time, a single measurement: first and last.
        {MESSWERT, TEST_SINGLE, false, 25, 23, 180, 1719835200, true, true, 2024, 7, 1, 14, 0, 0},
        // UTC's new year's eve is already the new year here.
        {MESSWERT_STOP, TEST_PRELOAD, false, 0x1234, 37, 0x0102, 1704067199, true, false, 2024, 1,
         1, 0, 59, 59},
        // The hour the clocks go forward.
        {ERR_HIGH_VAL, TEST_MAINLOAD, true, 999, 200, 300, 1711846800, false, true, 2024, 3, 31, 3,
         0, 0},
    };

    for (const Added& a : added) {
        loop.Call([&] {
            // The same identity is set in each round, but only the first call changes something,
            // so the events below hold a single "identity".
            device.SetIdentity("0000102031", 106, ChangeOrigin::kControl);
            CMeasurement m;
            m.m_nStatus = a.status;
            m.m_nTestType = a.testType;
            m.m_bLastMeasurement = a.lastFlag ? 1 : 0;
            m.m_nLactate = a.lactate;
            m.m_nTemperature = a.temperature;
            m.m_nStageLength = a.stageLength;
            m.m_time = a.time;
            device.AddMeasurement(m, ChangeOrigin::kControl);
        });
        // The announcement has to be read here, or it would stand in front of the answers read
        // later.
        EXPECT_EQ(pc.ReadString(8), "menotify");
    }

    // Noise of every kind, half a command, then the command in two pieces.
    ASSERT_TRUE(pc.Write(std::vector<std::uint8_t>{0x00, 0xFF, 0x0D, 0x0A, 0x11, 0x13, 0x03}));
    ASSERT_TRUE(pc.Write("GETHMGIDgethm"));
    ExpectQuiet();
    // The line has now carried gethmgethm. The second g must begin a new match instead of spoiling
    // the search, so that the gid that follows completes one gethmgid and brings one answer.
    ASSERT_TRUE(pc.Write("gethm"));
    ExpectQuiet();
    ASSERT_TRUE(pc.Write("gid"));
    EXPECT_EQ(pc.ReadString(protocol::kHmgIdAnswerLength), "puthmgid0000102031106");
    ExpectQuiet();

    ASSERT_TRUE(pc.Write("getddata"));
    EXPECT_EQ(pc.ReadString(8), "putddata");

    ASSERT_TRUE(pc.Write("getmdata"));
    // The dump is the 8-byte name, the 3500-byte block, the checksum with its low byte first, and
    // two zero bytes: 8 + 3500 + 2 + 2 = 3512.
    const std::vector<std::uint8_t> dump = pc.ReadExactly(protocol::kMDataAnswerLength);
    ASSERT_EQ(dump.size(), protocol::kMDataAnswerLength);
    ExpectQuiet();
    EXPECT_EQ(std::string(dump.begin(), dump.begin() + 8), "putmdata");
    const std::uint8_t* block = dump.data() + 8;
    const std::uint16_t crc = test_support::ReferenceCrc16Arc(block, MEMORY_BLOCK_SIZE);
    EXPECT_EQ(dump[3508], crc & 0xFF);
    EXPECT_EQ(dump[3509], crc >> 8);
    EXPECT_EQ(dump[3510], 0);
    EXPECT_EQ(dump[3511], 0);

    for (std::size_t r = 0; r < MEMORY_SLOTS; ++r) {
        const std::uint8_t* rec = block + r * PACKED_MEASUREMENT_SIZE;
        SCOPED_TRACE("record " + std::to_string(r));
        // Slots nobody filled must be zero in every byte, so nothing left over reaches the PC.
        if (r >= added.size()) {
            EXPECT_EQ(std::vector<std::uint8_t>(rec, rec + PACKED_MEASUREMENT_SIZE),
                      std::vector<std::uint8_t>(PACKED_MEASUREMENT_SIZE, 0));
            continue;
        }
        const Added& a = added[r];
        // Numbers count from 1 while slots count from 0. Two-byte fields have their low byte
        // first; the shift binds tighter than the or.
        EXPECT_EQ(rec[0] | rec[1] << 8, static_cast<int>(r + 1));
        EXPECT_EQ(rec[2] | rec[3] << 8, a.stageLength);
        // Byte 4 holds four values: bits 0 to 3 the status, bits 4 and 5 the test type, bit 6 the
        // first flag and bit 7 the last flag.
        EXPECT_EQ(rec[4] & 0x0F, a.status);
        EXPECT_EQ((rec[4] >> 4) & 0x03, a.testType);
        EXPECT_EQ((rec[4] & 0x40) != 0, a.firstFlag);
        EXPECT_EQ((rec[4] & 0x80) != 0, a.lastFlagStored);
        EXPECT_EQ(rec[5] | rec[6] << 8, a.lactate);
        EXPECT_EQ(rec[7], a.temperature);
        // Bytes 8 to 13 are the local time in BCD, seconds first. The year keeps two digits, so
        // 0x24 is read as 2024.
        EXPECT_EQ(FromBcd(rec[8]), a.second);
        EXPECT_EQ(FromBcd(rec[9]), a.minute);
        EXPECT_EQ(FromBcd(rec[10]), a.hour);
        EXPECT_EQ(FromBcd(rec[11]), a.day);
        EXPECT_EQ(FromBcd(rec[12]), a.month);
        EXPECT_EQ(2000 + FromBcd(rec[13]), a.year);
    }

    loop.Call([this] {
        EXPECT_EQ(device.LinkState(), LINK_READY);
        // The noise, the upper-case text and the half command leave no trace here: only the three
        // answered commands show a pair of texts.
        EXPECT_EQ(recorder.statuses, (std::vector<std::string>{"Send HMG-ID", "ok", "Send DData",
                                                               "ok", "Send MData", "ok"}));
        EXPECT_EQ(recorder.events,
                  (std::vector<std::string>{
                      "identity", "added 1 in 0 by control", "memory add", "announce menotify",
                      "added 2 in 1 by control", "memory add", "announce menotify",
                      "added 3 in 2 by control", "memory add", "announce menotify",
                      "command gethmgid", "answer puthmgid 21", "command getddata",
                      "answer putddata 8", "command getmdata", "answer putmdata 3512"}));
    });

    loop.Call([this] { device.SendSwitchOff(); });
    EXPECT_EQ(pc.ReadString(8), "swhmgoff");
}

TEST_F(DeviceOverPtyTest, CommandsWrittenAtOnceAreAllAnsweredInTurn) {
    // "gethmgidgetmdata" in one write: both answers, each whole, without the
    // PC having to send anything more; later single requests are not behind.
    ASSERT_TRUE(pc.Write("gethmgidgetmdata"));
    EXPECT_EQ(pc.ReadString(protocol::kHmgIdAnswerLength).substr(0, 8), "puthmgid");
    const std::vector<std::uint8_t> dump = pc.ReadExactly(protocol::kMDataAnswerLength);
    ASSERT_EQ(dump.size(), protocol::kMDataAnswerLength);
    EXPECT_EQ(std::string(dump.begin(), dump.begin() + 8), "putmdata");
    ExpectQuiet();

    for (int i = 0; i < 4; ++i) {
        ASSERT_TRUE(pc.Write("getddata"));
        EXPECT_EQ(pc.ReadString(8), "putddata");
        ExpectQuiet();
    }
    // Half a command after a whole one waits for the rest.
    ASSERT_TRUE(pc.Write("getddatagetm"));
    EXPECT_EQ(pc.ReadString(8), "putddata");
    ExpectQuiet();
    ASSERT_TRUE(pc.Write("data"));
    EXPECT_EQ(pc.ReadExactly(protocol::kMDataAnswerLength).size(), protocol::kMDataAnswerLength);
}

TEST_F(DeviceOverPtyTest, ThreeCommandsInOneWriteGetThreeAnswersInOrder) {
    loop.Call([this] { device.SetIdentity("4711", 115, ChangeOrigin::kControl); });
    ASSERT_TRUE(pc.Write("getddatagethmgidgetddata"));
    // The short identity is filled up with zero bytes to ten, hence 8 + 21 + 8 = 37 bytes, and the
    // length is given because the string would otherwise end at the first zero. The literal is
    // split before 115, since \0115 would be read as the octal escape \011 and a 5.
    EXPECT_EQ(pc.ReadString(8 + protocol::kHmgIdAnswerLength + 8),
              std::string("putddataputhmgid4711\0\0\0\0\0\0"
                          "115putddata",
                          37));
}

struct LineCase {
    const char* name;
    std::vector<std::string> writes;  // what the PC writes, one write each, quiet between
    std::string answer;               // everything the PC receives
    std::vector<std::string> events;  // what the session reports
};

class DeviceLineTest : public DeviceOverPtyTest, public ::testing::WithParamInterface<LineCase> {};

TEST_P(DeviceLineTest, AnswersAndReports) {
    const LineCase& c = GetParam();
    loop.Call([this] {
        device.SetIdentity("0000102031", 106, ChangeOrigin::kControl);
        // Setting the identity reports an event of its own, which must not stand before those the
        // PC causes.
        recorder.events.clear();
    });
    std::string received;
    for (std::size_t i = 0; i < c.writes.size(); ++i) {
        ASSERT_TRUE(pc.Write(c.writes[i]));
        // The answer follows the last piece, which completes the command.
        const bool last = i + 1 == c.writes.size();
        // The count passed is 0 until the last piece, then the number of bytes still due: for
        // CommandInPieces 0, 0 and 21. Reading on until the line is quiet also catches bytes
        // beyond the expected answer.
        const auto got = pc.ReadUntilQuiet(100ms, last ? c.answer.size() - received.size() : 0);
        received.append(got.begin(), got.end());
    }
    EXPECT_EQ(received, c.answer);
    loop.Call([&] {
        EXPECT_EQ(recorder.events, c.events);
        EXPECT_EQ(device.LinkState(), LINK_READY);
    });
}

const std::string kId = "puthmgid0000102031106";
const std::vector<std::string> kIdEvents = {"command gethmgid", "answer puthmgid 21"};
const std::vector<std::string> kDDataEvents = {"command getddata", "answer putddata 8"};

// The rejected rows mark the limits of the matching: case counts, a zero byte inside a command
// breaks it, and text left incomplete gets no reply. The string with the zero byte is given its
// length of 9, as it would otherwise end after geth.
INSTANTIATE_TEST_SUITE_P(
    Lines, DeviceLineTest,
    ::testing::Values(LineCase{"Identity", {"gethmgid"}, kId, kIdEvents},
                      LineCase{"CommandInPieces", {"get", "hmg", "id"}, kId, kIdEvents},
                      LineCase{"CommandAfterNoise", {"\r\nxxgethmgid"}, kId, kIdEvents},
                      LineCase{"CommandBehindAFalseStart", {"getgethmgid"}, kId, kIdEvents},
                      LineCase{"UpperCaseIsNoCommand", {"GETHMGID"}, "", {}},
                      LineCase{"AZeroByteBreaksACommand", {std::string("geth\0mgid", 9)}, "", {}},
                      LineCase{"HalfACommandWaits", {"getdd"}, "", {}},
                      LineCase{"TwoCommandsInOneWrite",
                               {"getddatagethmgid"},
                               "putddata" + kId,
                               {"command getddata", "answer putddata 8", "command gethmgid",
                                "answer puthmgid 21"}},
                      LineCase{"TheSameCommandTwice",
                               {"getddatagetddata"},
                               "putddataputddata",
                               {"command getddata", "answer putddata 8", "command getddata",
                                "answer putddata 8"}},
                      LineCase{"AnAnswerIsNoCommandToItself", {"putddata"}, "", {}}),
    [](const auto& param_info) { return std::string(param_info.param.name); });

TEST_F(DeviceOverPtyTest, ReportsWhatIsDoneToItsMemoryAndIdentity) {
    TempFolder folder;
    loop.Call([&] {
        recorder.events.clear();
        CMeasurement m;
        m.m_nStatus = MESSWERT;
        const DeviceSession::Added added = device.AddMeasurement(m, ChangeOrigin::kControl);
        EXPECT_EQ(added.number, 1);
        EXPECT_EQ(added.slot, 0);
        device.AddMeasurement(m, ChangeOrigin::kOperator, false);
        device.SetIdentity("42", 7, ChangeOrigin::kControl);
        device.SetIdentity("42", 7, ChangeOrigin::kControl);  // no change: nothing told
        EXPECT_TRUE(device.SaveImage(folder.path + "/m.dat").ok());
        device.ClearMemory(ChangeOrigin::kControl);
        const Outcome missing = device.LoadImage(folder.path + "/none.dat", ChangeOrigin::kControl);
        EXPECT_FALSE(missing.ok());
        EXPECT_EQ(missing.sysErrno, ENOENT);
        EXPECT_EQ(device.Memory().FindNewest(), -1);  // a failed load changes nothing
        // The image was saved before the clear, so loading it brings back the two measurements and
        // the count that goes with them, and it reports the memory and the identity as separate
        // events.
        EXPECT_TRUE(device.LoadImage(folder.path + "/m.dat", ChangeOrigin::kControl).ok());
        EXPECT_EQ(device.Memory().m_nLastNumber, 2);
        EXPECT_EQ(recorder.events, (std::vector<std::string>{
                                       "added 1 in 0 by control", "memory add", "announce menotify",
                                       "added 2 in 1 by other", "memory add", "identity",
                                       "memory clear", "memory load", "identity"}));
    });
    EXPECT_EQ(pc.ReadString(8), "menotify");
    ExpectQuiet();  // the operator's add asked for no announcement
}

// No loop is needed: without an open port no bytes arrive, so the callback is empty and everything
// runs on the test's thread. Creating the channel succeeds even for a path that does not exist;
// only opening it fails.
TEST(DeviceSession, ReportsAPortThatCannotBeOpenedWithItsReason) {
    DeviceSession device(OnePort("/nonexistent/tty"), [] {});
    Recorder recorder;
    device.AddObserver(&recorder);
    ASSERT_TRUE(device.CreateChannel());
    const Outcome opened = device.OpenPort("COM1");
    EXPECT_FALSE(opened.ok());
    EXPECT_EQ(opened.sysErrno, ENOENT);
    EXPECT_NE(opened.text.find("/nonexistent/tty"), std::string::npos) << opened.text;
    EXPECT_EQ(device.LinkState(), LINK_ERROR);
    EXPECT_EQ(device.StatusText(), "COM Error.");
    EXPECT_EQ(recorder.statuses, std::vector<std::string>{"COM Error."});
}

TEST(DeviceSession, TimesAndStampsWithWhatTheFrontEndGives) {
    DeviceSession device(ComPortTable(), [] {});
    // Without a scheduler the task is dropped, not run at once and not kept for the scheduler set
    // later: scheduled holds one entry after the next After.
    device.After(std::chrono::milliseconds(5), [] { FAIL() << "no scheduler: nothing runs"; });
    std::vector<std::pair<std::chrono::milliseconds, std::function<void()>>> scheduled;
    device.SetScheduler([&](std::chrono::milliseconds delay, std::function<void()> task) {
        scheduled.emplace_back(delay, std::move(task));
    });
    bool ran = false;
    device.After(std::chrono::milliseconds(300), [&] { ran = true; });
    ASSERT_EQ(scheduled.size(), 1u);
    EXPECT_EQ(scheduled[0].first, std::chrono::milliseconds(300));
    scheduled[0].second();
    EXPECT_TRUE(ran);

    const std::int64_t before = CurrentTime();
    // The time may move on between the two calls, so the default clock is only required not to be
    // behind.
    EXPECT_GE(device.Now(), before);
    device.SetClock([] { return std::int64_t{1719835200}; });
    EXPECT_EQ(device.Now(), 1719835200);
}

// The cable faults acting now: listed until they end, whichever way they
// end; the newer pace or noise replaces the older one.
struct RecordingCable final : ICableFaults {
    bool Cut(std::uint32_t /*ms*/, bool /*afterDelivered*/, std::string* /*error*/) override {
        ++cuts;
        return true;
    }
    void Restore() override { ++restores; }
    void SetSlowLine(std::uint32_t baud) override { bauds.push_back(baud); }
    void SetNoise(double ber, std::uint64_t /*seed*/) override { bers.push_back(ber); }
    void ClearLine() override { ++clears; }
    double SecondsPerByte() const override { return 0; }

    int cuts = 0;
    int restores = 0;
    int clears = 0;
    std::vector<std::uint32_t> bauds;
    std::vector<double> bers;
};

TEST_F(DeviceOverPtyTest, CableFaultsInForceUntilTheyEnd) {
    RecordingCable cable;
    std::vector<std::pair<std::chrono::milliseconds, std::function<void()>>> scheduled;
    // Calls the device directly, so it may be used only inside loop.Call; the same goes for kinds.
    const auto arm = [this](const std::string& option) {
        std::string error;
        std::optional<FaultRequest> request = ParseFaultOption(option, &error);
        EXPECT_TRUE(request) << error;
        int id = 0;
        EXPECT_TRUE(device.ArmFault(std::move(*request), &id).ok()) << option;
        return id;
    };
    const auto kinds = [this] {
        std::vector<std::string> list;
        for (const auto& f : device.CableFaultsInForce()) {
            list.push_back(std::to_string(f.id) + " " + DescribeFault(f.request));
        }
        return list;
    };
    loop.Call([&] {
        device.SetCables([&cable](const std::string&) { return &cable; });
        device.SetScheduler(
            [&scheduled](std::chrono::milliseconds delay, std::function<void()> task) {
                scheduled.emplace_back(delay, std::move(task));
            });
        const int slow = arm("slow_line,baud=300");
        const int noise = arm("noise,ber=0.001");
        const int cut = arm("cable_cut");
        EXPECT_EQ(kinds().size(), 3u);
        ASSERT_TRUE(device.LastFiredFault());
        EXPECT_EQ(device.LastFiredFault()->id, cut);
        EXPECT_TRUE(device.ArmedFaults().empty());  // they act at once, nothing stays armed
        EXPECT_FALSE(device.ClearFault(slow));      // not armed: ended otherwise

        const int faster = arm("slow_line,baud=9600");  // replaces the slower pace
        // The new pace goes to the end of the list, not to the place of the one it replaced.
        EXPECT_EQ(kinds(),
                  (std::vector<std::string>{std::to_string(noise) + " noise ber=0.001",
                                            std::to_string(cut) + " cable_cut",
                                            std::to_string(faster) + " slow_line baud=9600"}));

        EXPECT_TRUE(device.EndCableFault(noise));
        // A fault is ended by setting its neutral value: an error rate of 0 here, a baud of 0 for
        // the pace below.
        EXPECT_EQ(cable.bers.back(), 0.0);
        EXPECT_FALSE(device.EndCableFault(noise));
        EXPECT_TRUE(device.RestoreCable().ok());  // ends the cut
        EXPECT_EQ(cable.restores, 1);
        EXPECT_EQ(kinds().size(), 1u);
        EXPECT_TRUE(device.EndCableFault(faster));
        EXPECT_EQ(cable.bauds.back(), 0u);
        EXPECT_TRUE(kinds().empty());

        const int timed = arm("cable_cut,ms=250");
        arm("noise,ber=0.01");
        // Only the cut with a duration asks for a timer; the one without ms stayed until
        // RestoreCable.
        ASSERT_EQ(scheduled.size(), 1u);
        EXPECT_EQ(scheduled[0].first, 250ms);
        EXPECT_EQ(kinds().size(), 2u);
        scheduled[0].second();  // the cable laid itself again
        EXPECT_EQ(kinds().size(), 1u);
        EXPECT_EQ(device.CableFaultsInForce().front().request.kind, FaultKind::kNoise);
        EXPECT_NE(device.CableFaultsInForce().front().id, timed);

        device.ClearFaults();
        // Ending single faults above went through SetNoise, SetSlowLine and Restore; only clearing
        // them all calls ClearLine.
        EXPECT_EQ(cable.clears, 1);
        EXPECT_TRUE(kinds().empty());
        // Both lambdas refer to locals of this test, while the device lives on until the fixture
        // is destroyed, so they are taken out first.
        device.SetCables(nullptr);
        device.SetScheduler(nullptr);
    });
}

}  // namespace
