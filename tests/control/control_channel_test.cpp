// The control channel against a real device session without a port: request
// lines in, reply and event lines out, with a host whose clock and timer the
// test moves by hand.
#include <gtest/gtest.h>

#include <atomic>
#include <cstdlib>
#include <ctime>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "cable_test_support.h"
#include "control_channel.h"
#include "local_time.h"
#include "pty_peer.h"

namespace {

using namespace std::chrono_literals;

// Stands in for the loop that owns the channel in the running program. It does nothing by itself:
// output lines pile up in a vector, the clock stands where a test puts it, and a requested timer
// is just remembered. A test therefore decides when the channel gets its next turn, and can look
// at the state between two turns.
class FakeHost final : public IControlHost {
public:
    void WriteLine(const std::string& line) override { lines.push_back(line); }
    // Keeps the delay, not a deadline, so there is one pending timer at most and a second call
    // replaces the first. OnTimer is not called from here; that happens when a test runs the
    // timer, so the channel is not entered again from inside its own call.
    void StartTimer(std::chrono::milliseconds delay) override { timer = delay; }
    // An empty optional means that the channel wants no further turn. The tests that work through
    // a queue use it as their end condition.
    void CancelTimer() override { timer.reset(); }
    double SecondsSinceStart() const override { return now; }
    void RequestQuit() override { quit = true; }
    void PauseInput(bool value) override { paused = value; }

    std::vector<std::string> lines;
    std::optional<std::chrono::milliseconds> timer;
    // In seconds. The channel puts it into the t of its events, so a test that leaves it at 0 can
    // compare whole event lines ending in "t":0.0.
    double now = 0;
    bool quit = false;
    bool paused = false;
};

// Fixture with a ready device, a connected client and no open port. Requests go in through Send or
// Reply and run at once in the test's thread. What has to wait is carried on by RunTimer.
class ControlChannelTest : public ::testing::Test {
protected:
    // The zone has to be fixed because several cases depend on its clock changes: on 2026-03-29
    // local time jumps from 02:00 to 03:00, and on 2026-10-25 the hour from 02:00 comes twice. In
    // another zone those times would be ordinary ones and the expected refusals would not come.
    // tzset makes the C library take up the changed variable, which holds for the whole process.
    static void SetUpTestSuite() {
        ::setenv("TZ", "Europe/Berlin", 1);
        ::tzset();
    }

    // Readies the device before the client connects, the reverse of the order that the
    // ControlChannelStart tests use to see requests held. The final clear drops the greeting. It
    // does not touch the numbering of events: the first event a test causes has seq 1, and many
    // expected lines rely on that.
    void SetUp() override {
        // A channel without an open port: announcements are due but go nowhere.
        ASSERT_TRUE(session.CreateChannel());
        channel.DeviceReady();
        channel.ClientConnected();
        host.lines.clear();
    }

    // The lines the request produced (its reply and any events).
    std::vector<std::string> Send(const std::string& line) {
        // Clearing first limits the result to this request. The lines stay in the host after the
        // return, so a test may go on looking at host.lines, which is how the wait tests see that
        // a request has produced nothing yet.
        host.lines.clear();
        channel.OnLine(line);
        return host.lines;
    }
    // Tells replies from events by their first member: a reply line starts with "id", an event
    // line with "event". The order of members in the output thus matters here. If a request sets
    // off several replies, the first one is returned.
    std::string Reply(const std::string& line) {
        for (const std::string& out : Send(line)) {
            if (out.rfind("{\"id\"", 0) == 0) {
                return out;
            }
        }
        // Not JSON on purpose: a text comparison then fails with a readable value, and ReplyJson
        // cannot mistake the missing reply for an empty one.
        return "(no reply)";
    }
    ControlJson ReplyJson(const std::string& line) { return ControlJson::parse(Reply(line)); }
    // Runs the host's timer once it is due, as the loop would.
    void RunTimer() {
        // A fatal assertion in a helper leaves the helper alone, so after a failure here the
        // calling test still runs on, without the turn it asked for.
        ASSERT_TRUE(host.timer.has_value());
        // Must come before OnTimer. The channel may ask for its next turn while it handles this
        // one, and a reset afterwards would wipe out that new request.
        host.timer.reset();
        channel.OnTimer();
    }

    // The order of these members matters: the channel is built from the session and the host, so
    // it has to come after both, and it is destroyed before them. The session gets a wake callback
    // that does nothing, since without a port no received bytes need handling.
    DeviceSession session{ComPortTable(), [] {}};
    FakeHost host;
    ControlChannel channel{session, host};
};

// A long line of requests is worked through in batches, with the loop's turn
// between them: handled in one go, a flood kept every reply (and the device)
// waiting until the last request was done, long enough for a client to give up.
TEST_F(ControlChannelTest, LongQueueIsWorkedThroughInBatchesInOrder) {
    // Busy with a paced step test, so that what follows stands in line.
    Send(R"({"id":"t","cmd":"step_test","args":{"mainload":[1,2],"interval":1}})");
    // The first of the two stages is added at once and the second is due after the interval of 1
    // s. Until then the step test holds the line, so the requests below are queued instead of
    // answered.
    ASSERT_EQ(host.timer, std::optional(1000ms));
    // Three full batches. If one of them is handled in the turn that ends the step test, two more
    // turns are left, which is the least number the last check accepts.
    const int kQueued = static_cast<int>(3 * ControlChannel::kDrainBatch);
    for (int i = 0; i < kQueued; ++i) {
        // An unknown command still gets a reply with its id but changes nothing on the device, so
        // the numbers that come back show the order of handling and nothing else.
        channel.OnLine(R"({"id":)" + std::to_string(i) + R"(,"cmd":"no_such_command"})");
    }
    host.lines.clear();
    RunTimer();  // the last stage: the step test ends and the line starts to move
    std::vector<int> ids;
    int turns = 0;
    // Each round collects what the last turn wrote, then gives the channel another turn if it
    // asked for one. The lines are read before the timer is looked at, because the final batch
    // leaves replies but no timer.
    for (;;) {
        for (const std::string& line : host.lines) {
            const ControlJson message = ControlJson::parse(line);
            // The step test's own reply has the text "t" as its id and events have no id, so the
            // check for a number keeps just the queued requests.
            if (message.contains("id") && message["id"].is_number()) {
                ids.push_back(message["id"].get<int>());
            }
        }
        host.lines.clear();
        if (!host.timer) {
            break;
        }
        // A delay of 0 ms asks for the next turn as soon as the loop has seen to its other work. A
        // longer one would slow the queue down for no gain.
        ASSERT_EQ(*host.timer, 0ms);
        // Bounds the loop. A channel that kept asking for turns without getting through its queue
        // would otherwise hang the test.
        ASSERT_LT(++turns, kQueued);
        RunTimer();
    }
    ASSERT_EQ(ids.size(), static_cast<std::size_t>(kQueued));
    for (int i = 0; i < kQueued; ++i) {
        EXPECT_EQ(ids[static_cast<std::size_t>(i)], i);
    }
    EXPECT_GE(turns, 2) << "all handled without the loop's turn";
}

// One refused request and the exact line expected back. The reply carries the request's id where
// the line could be read as an object, and null where it could not. The name becomes part of the
// test's name, so it is made of letters and digits.
struct BadCase {
    const char* name;
    const char* request;
    const char* reply;
};

// Takes the parameter through WithParamInterface because the fixture already derives from
// ::testing::Test. TestWithParam would bring in that base a second time.
class ControlChannelBadInput : public ControlChannelTest,
                               public ::testing::WithParamInterface<BadCase> {};

// Every bad request gets its error and leaves the device exactly as it was.
TEST_P(ControlChannelBadInput, RefusedWithoutChange) {
    // This measurement does two jobs. It gives the memory some content, so that a request that
    // wrongly cleared or changed it would show in the state. It also produces the events with seq
    // 1 to 3, and the WaitPastTheLastSeq case expects the text "the last has seq 3".
    ASSERT_EQ(Reply(R"({"id":0,"cmd":"add_measurement","args":{"lactate":1.5}})"),
              R"({"id":0,"ok":{"number":1,"slot":0}})");
    session.Clock().SetRunning(false);  // state shows the clock; its ticking is no change
    // The same id "s" is used before and after, so the two replies can be compared as whole lines,
    // including parts of the state that no case names.
    const std::string before = Reply(R"({"id":"s","cmd":"state"})");
    host.lines.clear();
    const std::vector<std::string> lines = Send(GetParam().request);
    ASSERT_EQ(lines.size(), 1U) << "only the reply, no event";
    EXPECT_EQ(lines[0], GetParam().reply);
    EXPECT_EQ(Reply(R"({"id":"s","cmd":"state"})"), before);
    EXPECT_FALSE(host.quit);
}

// clang-format off
const BadCase kBadCases[] = {
    {"NotJson", "add_measurement lactate=2", R"({"id":null,"error":{"code":"bad-request","text":"not JSON"}})"},
    {"TruncatedJson", R"x({"id":1,"cmd":"state")x", R"x({"id":null,"error":{"code":"bad-request","text":"not JSON"}})x"},
    {"NotUtf8", "{\"id\":1,\"cmd\":\"st\xff\"}", R"({"id":null,"error":{"code":"bad-request","text":"not JSON"}})"},
    {"Array", R"x([{"id":1,"cmd":"state"}])x", R"x({"id":null,"error":{"code":"bad-request","text":"not a JSON object"}})x"},
    {"Number", "42", R"({"id":null,"error":{"code":"bad-request","text":"not a JSON object"}})"},
    {"NoCmd", R"x({"id":1})x", R"x({"id":1,"error":{"code":"bad-request","text":"cmd: expected the command's name as text"}})x"},
    {"CmdNotText", R"x({"id":1,"cmd":7})x", R"x({"id":1,"error":{"code":"bad-request","text":"cmd: expected the command's name as text"}})x"},
    {"ArgsNotObject", R"x({"id":1,"cmd":"state","args":[1]})x", R"x({"id":1,"error":{"code":"bad-request","text":"args: expected an object"}})x"},
    {"UnknownMember", R"x({"id":1,"cmd":"state","arg":{}})x", R"x({"id":1,"error":{"code":"bad-request","text":"arg: unknown member of a request"}})x"},
    {"UnknownCommand", R"x({"id":[1,"x"],"cmd":"reboot"})x", R"x({"id":[1,"x"],"error":{"code":"unknown-command","text":"reboot: no such command"}})x"},
    {"StateWithArgs", R"x({"id":1,"cmd":"state","args":{"all":true}})x", R"x({"id":1,"error":{"code":"bad-argument","text":"all: unknown argument"}})x"},
    {"LactateMissing", R"x({"id":2,"cmd":"add_measurement","args":{"temperature":20}})x", R"x({"id":2,"error":{"code":"bad-argument","text":"lactate: missing"}})x"},
    {"LactateText", R"x({"id":2,"cmd":"add_measurement","args":{"lactate":"2.0"}})x", R"x({"id":2,"error":{"code":"bad-argument","text":"lactate: expected a number from 0 to 6553.5"}})x"},
    {"LactateNegative", R"x({"id":2,"cmd":"add_measurement","args":{"lactate":-0.1}})x", R"x({"id":2,"error":{"code":"bad-argument","text":"lactate: expected a number from 0 to 6553.5"}})x"},
    {"LactateTooHigh", R"x({"id":2,"cmd":"add_measurement","args":{"lactate":6553.6}})x", R"x({"id":2,"error":{"code":"bad-argument","text":"lactate: expected a number from 0 to 6553.5"}})x"},
    {"LactateHuge", R"x({"id":2,"cmd":"add_measurement","args":{"lactate":1e300}})x", R"x({"id":2,"error":{"code":"bad-argument","text":"lactate: expected a number from 0 to 6553.5"}})x"},
    {"MisspeltArgument", R"x({"id":2,"cmd":"add_measurement","args":{"lactat":2}})x", R"x({"id":2,"error":{"code":"bad-argument","text":"lactat: unknown argument"}})x"},
    {"TemperatureTooHigh", R"x({"id":3,"cmd":"add_measurement","args":{"lactate":2,"temperature":256}})x", R"x({"id":3,"error":{"code":"bad-argument","text":"temperature: expected a number from 0 to 255"}})x"},
    {"TemperatureNegative", R"x({"id":3,"cmd":"add_measurement","args":{"lactate":2,"temperature":-1}})x", R"x({"id":3,"error":{"code":"bad-argument","text":"temperature: expected a number from 0 to 255"}})x"},
    {"StatusUnknown", R"x({"id":4,"cmd":"add_measurement","args":{"lactate":2,"status":"messwert"}})x", R"x({"id":4,"error":{"code":"bad-argument","text":"status: expected MESSWERT, MESSWERT+STOP, DIAG_HARDWARE, DIAG_CONNECTORTEST, DIAG_SENSORTEST, ERR_HIGH_VAL or ERR_LOW_VAL"}})x"},
    {"StatusEmpty", R"x({"id":4,"cmd":"add_measurement","args":{"lactate":2,"status":"LEER"}})x", R"x({"id":4,"error":{"code":"bad-argument","text":"status: expected MESSWERT, MESSWERT+STOP, DIAG_HARDWARE, DIAG_CONNECTORTEST, DIAG_SENSORTEST, ERR_HIGH_VAL or ERR_LOW_VAL"}})x"},
    {"TypeUnknown", R"x({"id":5,"cmd":"add_measurement","args":{"lactate":2,"type":2}})x", R"x({"id":5,"error":{"code":"bad-argument","text":"type: expected single, preload, mainload or postload"}})x"},
    {"LastNotBool", R"x({"id":5,"cmd":"add_measurement","args":{"lactate":2,"last":1}})x", R"x({"id":5,"error":{"code":"bad-argument","text":"last: expected true or false"}})x"},
    {"StageLengthTooLong", R"x({"id":6,"cmd":"add_measurement","args":{"lactate":2,"stage_length":601}})x", R"x({"id":6,"error":{"code":"bad-argument","text":"stage_length: expected a whole number from 0 to 600"}})x"},
    {"StageLengthFraction", R"x({"id":6,"cmd":"add_measurement","args":{"lactate":2,"stage_length":90.5}})x", R"x({"id":6,"error":{"code":"bad-argument","text":"stage_length: expected a whole number from 0 to 600"}})x"},
    {"TimeNoDate", R"x({"id":7,"cmd":"add_measurement","args":{"lactate":2,"time":"10:00:00"}})x", R"x({"id":7,"error":{"code":"bad-argument","text":"time: expected local time as YYYY-MM-DDTHH:MM:SS from 1970 to 3000"}})x"},
    {"TimeNoSuchDay", R"x({"id":7,"cmd":"add_measurement","args":{"lactate":2,"time":"2026-02-29T10:00:00"}})x", R"x({"id":7,"error":{"code":"bad-argument","text":"time: expected local time as YYYY-MM-DDTHH:MM:SS from 1970 to 3000"}})x"},
    {"TimeSkippedByClockChange", R"x({"id":7,"cmd":"add_measurement","args":{"lactate":2,"time":"2026-03-29T02:30:00"}})x", R"x({"id":7,"error":{"code":"bad-argument","text":"time: expected local time as YYYY-MM-DDTHH:MM:SS from 1970 to 3000"}})x"},
    {"TimeWithZone", R"x({"id":7,"cmd":"add_measurement","args":{"lactate":2,"time":"2026-06-01T10:00:00Z"}})x", R"x({"id":7,"error":{"code":"bad-argument","text":"time: expected local time as YYYY-MM-DDTHH:MM:SS from 1970 to 3000"}})x"},
    {"NotifyNotBool", R"x({"id":8,"cmd":"add_measurement","args":{"lactate":2,"notify":"no"}})x", R"x({"id":8,"error":{"code":"bad-argument","text":"notify: expected true or false"}})x"},
    {"StepTestEmpty", R"({"id":9,"cmd":"step_test","args":{"stage_length":60}})", R"x({"id":9,"error":{"code":"bad-argument","text":"preload: a step test needs at least one stage (preload, mainload or postload)"}})x"},
    {"StepTestStageNotList", R"x({"id":9,"cmd":"step_test","args":{"mainload":2.5}})x", R"x({"id":9,"error":{"code":"bad-argument","text":"mainload: expected a list of at most 250 lactate values"}})x"},
    {"StepTestBadLactate", R"x({"id":9,"cmd":"step_test","args":{"preload":[1.0],"mainload":[2.0,-3]}})x", R"x({"id":9,"error":{"code":"bad-argument","text":"mainload: expected a number from 0 to 6553.5"}})x"},
    {"StepTestNegativeInterval", R"x({"id":9,"cmd":"step_test","args":{"mainload":[2.0],"interval":-1}})x", R"x({"id":9,"error":{"code":"bad-argument","text":"interval: expected seconds from 0 to 3600"}})x"},
    {"LoadPathMissing", R"x({"id":10,"cmd":"load_image"})x", R"x({"id":10,"error":{"code":"bad-argument","text":"path: missing"}})x"},
    {"SavePathNotText", R"x({"id":10,"cmd":"save_image","args":{"path":5}})x", R"x({"id":10,"error":{"code":"bad-argument","text":"path: expected a text"}})x"},
    {"IdentityNothing", R"x({"id":11,"cmd":"set_identity","args":{}})x", R"x({"id":11,"error":{"code":"bad-argument","text":"hmg_id: missing (give hmg_id, sw_version or both)"}})x"},
    {"IdentityTooLong", R"x({"id":11,"cmd":"set_identity","args":{"hmg_id":"01234567890"}})x", R"x({"id":11,"error":{"code":"bad-argument","text":"hmg_id: expected a text of at most 10 characters of code page 1252"}})x"},
    {"IdentityNotCp1252", R"x({"id":11,"cmd":"set_identity","args":{"hmg_id":"HMG\u4e00"}})x", R"x({"id":11,"error":{"code":"bad-argument","text":"hmg_id: expected a text of at most 10 characters of code page 1252"}})x"},
    {"VersionTooHigh", R"x({"id":11,"cmd":"set_identity","args":{"sw_version":"10.00"}})x", R"x({"id":11,"error":{"code":"bad-argument","text":"sw_version: expected a version from 0.00 to 9.99"}})x"},
    {"VersionNotANumber", R"x({"id":11,"cmd":"set_identity","args":{"sw_version":"v1.06"}})x", R"x({"id":11,"error":{"code":"bad-argument","text":"sw_version: expected a version from 0.00 to 9.99"}})x"},
    {"VersionNegative", R"x({"id":11,"cmd":"set_identity","args":{"sw_version":-1.06}})x", R"x({"id":11,"error":{"code":"bad-argument","text":"sw_version: expected a version from 0.00 to 9.99"}})x"},
    {"AnnounceUnknown", R"x({"id":12,"cmd":"announce","args":{"what":"getmdata"}})x", R"x({"id":12,"error":{"code":"bad-argument","text":"what: expected menotify or swhmgoff"}})x"},
    {"WaitNoEvent", R"x({"id":13,"cmd":"wait"})x", R"x({"id":13,"error":{"code":"bad-argument","text":"event: missing"}})x"},
    {"WaitUnknownEvent", R"x({"id":13,"cmd":"wait","args":{"event":"answered"}})x", R"x({"id":13,"error":{"code":"bad-argument","text":"event: expected command, answer, announce, measurement_added, memory_changed, port, pc_end, cable, fault, replay_mismatch, line_settings, noise, client, reset, line_full or unanswered"}})x"},
    {"WaitNegativeSeq", R"x({"id":13,"cmd":"wait","args":{"event":"command","after_seq":-1}})x", R"x({"id":13,"error":{"code":"bad-argument","text":"after_seq: expected a whole number from 0"}})x"},
    {"WaitPastTheLastSeq", R"x({"id":13,"cmd":"wait","args":{"event":"command","after_seq":18446744073709551615}})x", R"x({"id":13,"error":{"code":"bad-argument","text":"after_seq: no event has this seq yet (the last has seq 3)"}})x"},
    {"WaitTimeoutText", R"x({"id":13,"cmd":"wait","args":{"event":"command","timeout_ms":"1000"}})x", R"x({"id":13,"error":{"code":"bad-argument","text":"timeout_ms: expected milliseconds from 0 to 86400000"}})x"},
    {"FaultUnknownKind", R"x({"id":15,"cmd":"fault","args":{"kind":"lightning"}})x", R"x({"id":15,"error":{"code":"bad-argument","text":"kind: no such fault \"lightning\" (delay, silence, crc, corrupt, drop, duplicate, truncate, split, junk, wrong_answer, cable_cut, slow_line, noise)"}})x"},
    {"FaultCrcOnIdentity", R"x({"id":15,"cmd":"fault","args":{"kind":"crc","on":"puthmgid"}})x", R"x({"id":15,"error":{"code":"bad-argument","text":"on: crc acts only on putmdata, the one message with a checksum"}})x"},
    {"FaultOffsetPastTheMessage", R"x({"id":15,"cmd":"fault","args":{"kind":"corrupt","on":"putddata","at":8}})x", R"x({"id":15,"error":{"code":"bad-argument","text":"at: 8 is at or past the end of putddata (8 bytes)"}})x"},
    {"FaultWithoutKind", R"x({"id":15,"cmd":"fault","args":{"ms":5}})x", R"x({"id":15,"error":{"code":"bad-argument","text":"kind: missing"}})x"},
    {"FaultBadParameter", R"x({"id":15,"cmd":"fault","args":{"kind":"delay","ms":true}})x", R"x({"id":15,"error":{"code":"bad-argument","text":"ms: expected a number or a text"}})x"},
    {"CableCutWithoutCable", R"x({"id":15,"cmd":"fault","args":{"kind":"cable_cut"}})x", R"x({"id":15,"error":{"code":"bad-argument","text":"kind: cable_cut acts on a virtual cable; the open port is none"}})x"},
    {"ClearUnknownFault", R"x({"id":15,"cmd":"clear_faults","args":{"id":99}})x", R"x({"id":15,"error":{"code":"bad-argument","text":"id: no such fault armed"}})x"},
    {"ClearFaultIdPastInt", R"x({"id":15,"cmd":"clear_faults","args":{"id":18446744073709551615}})x", R"x({"id":15,"error":{"code":"bad-argument","text":"id: no such fault armed"}})x"},
    {"RestoreWithoutCable", R"x({"id":15,"cmd":"cable_restore"})x", R"x({"id":15,"error":{"code":"bad-argument","text":"cable_restore: the open port is no virtual cable"}})x"},
    {"QuitNotBool", R"x({"id":14,"cmd":"quit","args":{"switch_off":"yes"}})x", R"x({"id":14,"error":{"code":"bad-argument","text":"switch_off: expected true or false"}})x"},
};
// clang-format on

INSTANTIATE_TEST_SUITE_P(Table, ControlChannelBadInput, ::testing::ValuesIn(kBadCases),
                         [](const ::testing::TestParamInfo<BadCase>& param) {
                             return std::string(param.param.name);
                         });

// The error text has to begin with the path and go on with some reason after the colon. What the
// reason says is left open; the length check only makes sure that there is one.
TEST_F(ControlChannelTest, LoadFailureNamesThePathSaysWhyAndKeepsTheMemory) {
    Reply(R"({"id":0,"cmd":"add_measurement","args":{"lactate":1.5}})");
    session.Clock().SetRunning(false);  // state shows the clock; its ticking is no change
    const std::string before = Reply(R"({"id":"s","cmd":"state"})");
    const ControlJson reply =
        ReplyJson(R"({"id":1,"cmd":"load_image","args":{"path":"/nonexistent/image.dat"}})");
    EXPECT_EQ(reply["error"]["code"], "failed");
    const std::string text = reply["error"]["text"].get<std::string>();
    EXPECT_EQ(text.rfind("/nonexistent/image.dat: ", 0), 0U) << text;
    EXPECT_GT(text.size(), std::string("/nonexistent/image.dat: ").size()) << text;
    EXPECT_EQ(Reply(R"({"id":"s","cmd":"state"})"), before);
}

// Confined to a folder, the file commands work inside it and refuse the way
// out with their own code, the memory untouched.
TEST_F(ControlChannelTest, FileCommandsStayInTheFilesFolder) {
    TempDir temp;
    // The resolved absolute path, free of symbolic links, is used for the setting, for looking at
    // the files and for the text expected in the refusal, so all three speak of the same folder.
    const std::filesystem::path folder = std::filesystem::canonical(temp.Path());
    channel.SetFileAccess({ControlFileAccess::Mode::kConfined, folder.string()});
    Reply(R"({"id":0,"cmd":"add_measurement","args":{"lactate":1.5}})");
    // The relative path is taken from the confined folder, not from the directory the test runs
    // in; the check that saved.dat lies inside the folder shows it.
    EXPECT_EQ(Reply(R"({"id":1,"cmd":"save_image","args":{"path":"saved.dat"}})"),
              R"({"id":1,"ok":{}})");
    EXPECT_TRUE(std::filesystem::is_regular_file(folder / "saved.dat"));
    EXPECT_EQ(Reply(R"({"id":2,"cmd":"load_image","args":{"path":"saved.dat"}})"),
              R"({"id":2,"ok":{}})");

    session.Clock().SetRunning(false);
    const std::string before = Reply(R"({"id":"s","cmd":"state"})");
    // Two ways out of the folder: climbing up from it and naming an absolute path. Each is tried
    // for reading and for writing, since the two commands could differ in how they treat a path.
    for (const char* path : {"../saved.dat", "/etc/passwd"}) {
        for (const char* cmd : {"load_image", "save_image"}) {
            const ControlJson reply =
                ReplyJson(ControlJson{{"id", 3}, {"cmd", cmd}, {"args", {{"path", path}}}}.dump());
            EXPECT_EQ(reply["error"]["code"], "refused") << cmd << " " << path;
            // The refusal names the option and the folder in force, so a client can see from the
            // text which setting stands in its way.
            EXPECT_NE(reply["error"]["text"].get<std::string>().find("--files " + folder.string()),
                      std::string::npos)
                << reply;
        }
    }
    // The refusal alone would not prove that save_image left the disk untouched. This is the place
    // where "../saved.dat" would have landed.
    EXPECT_FALSE(std::filesystem::exists(folder.parent_path() / "saved.dat"));
    EXPECT_EQ(Reply(R"({"id":"s","cmd":"state"})"), before);
}

TEST_F(ControlChannelTest, FileCommandsRefusedWhenTheChannelHasNoFiles) {
    channel.SetFileAccess({ControlFileAccess::Mode::kRefused, {}});
    for (const char* cmd : {"load_image", "save_image"}) {
        const ControlJson reply =
            ReplyJson(ControlJson{{"id", 1}, {"cmd", cmd}, {"args", {{"path", "x.dat"}}}}.dump());
        // The code is the same as for a path outside a confined folder. The text is what tells the
        // two cases apart, so it is checked as well.
        EXPECT_EQ(reply["error"]["code"], "refused");
        EXPECT_NE(reply["error"]["text"].get<std::string>().find("listens beyond this machine"),
                  std::string::npos)
            << reply;
    }
    // An argument fault is still told as one.
    EXPECT_EQ(ReplyJson(R"({"id":2,"cmd":"save_image","args":{"file":"x.dat"}})")["error"]["code"],
              "bad-argument");
}

// Follows one measurement with all its values given, from the request to the state. The events
// come first and in a fixed order, with the reply last, so a client that has read the reply has
// already seen what its request caused.
TEST_F(ControlChannelTest, AddedMeasurementReadsBackAsTheWindowWouldStoreIt) {
    const std::vector<std::string> lines =
        Send(R"({"id":1,"cmd":"add_measurement","args":{"lactate":2.35,"temperature":36.9,)"
             R"("status":"MESSWERT+STOP","type":"single","stage_length":240,)"
             R"("time":"2026-07-01T09:30:15"}})");
    ASSERT_EQ(lines.size(), 4U);
    EXPECT_EQ(
        lines[0],
        R"({"event":"measurement_added","number":1,"slot":0,"by":"control","seq":1,"t":0.0})");
    EXPECT_EQ(lines[1], R"({"event":"memory_changed","reason":"add","seq":2,"t":0.0})");
    EXPECT_EQ(lines[2], R"({"event":"announce","name":"menotify","lost":0,"seq":3,"t":0.0})");
    EXPECT_EQ(lines[3], R"({"id":1,"ok":{"number":1,"slot":0}})");

    // A single measurement is its own first and last stage and leaves no step test open, hence the
    // phase "none". The next number is already 2.
    const ControlJson state = ReplyJson(R"({"id":2,"cmd":"state"})")["ok"];
    EXPECT_EQ(state["next_number"], 2);
    EXPECT_EQ(state["step_test_phase"], "none");
    ASSERT_EQ(state["measurements"].size(), 1U);
    // Lactate is kept in tenths and temperature in whole degrees, and both are cut, not rounded:
    // 2.35 comes back as 2.3 and 36.9 as 36. Rounding would give 2.4 and 37. The tenths also
    // explain the upper limit of 6553.5, which is 65535 of them.
    EXPECT_EQ(state["measurements"][0].dump(),
              R"({"slot":0,"number":1,"stage_length":240,"type":"single","first":true,)"
              R"("last":true,"status":"MESSWERT+STOP","lactate":2.3,"temperature":36,)"
              R"("time":"2026-07-01T09:30:15"})");
}

// With notify false the measurement is still stored and its two events still come; what falls away
// is the menotify announcement. That leaves three lines in place of the four of a notified add.
TEST_F(ControlChannelTest, WithoutNotifyNoAnnouncement) {
    const std::vector<std::string> lines =
        Send(R"({"id":1,"cmd":"add_measurement","args":{"lactate":2,"notify":false}})");
    ASSERT_EQ(lines.size(), 3U);
    EXPECT_EQ(lines[2], R"({"id":1,"ok":{"number":1,"slot":0}})");
    for (const std::string& line : lines) {
        EXPECT_EQ(line.find("menotify"), std::string::npos) << line;
    }
}

// The id has 8 characters but takes 11 bytes as UTF-8, because ä needs two and € three. The limit
// of 10 therefore has to be applied to the converted text, where each character is one byte;
// counting the bytes received would refuse this id.
TEST_F(ControlChannelTest, IdentityIsSentAsCodePage1252AndReadBackAsUtf8) {
    EXPECT_EQ(
        Reply(R"({"id":1,"cmd":"set_identity","args":{"hmg_id":"Gerät €1","sw_version":1.15}})"),
        R"({"id":1,"ok":{}})");
    // The literal is split after \x80 because a hex escape takes in all hex digits that follow:
    // "\x801" would be read as one escape with the 1 inside it. After \xE4 the t is no hex digit,
    // so no split is needed there.
    EXPECT_EQ(session.Memory().m_strHmgId,
              "Ger\xE4t \x80"
              "1");
    // The version is stored in hundredths. In binary floating point 1.15 * 100 comes out just
    // below 115, so simply cutting the product would store 114. Both a number and a text are
    // accepted, as the request with "2.5" shows, which gives 250.
    EXPECT_EQ(session.Memory().m_nSwVersion, 115);
    const ControlJson state = ReplyJson(R"({"id":2,"cmd":"state"})")["ok"];
    EXPECT_EQ(state["hmg_id"], "Gerät €1");
    EXPECT_EQ(state["sw_version"], "1.15");
    // Only the version: the id stays.
    Reply(R"({"id":3,"cmd":"set_identity","args":{"sw_version":"2.5"}})");
    EXPECT_EQ(session.Memory().m_nSwVersion, 250);
    EXPECT_EQ(session.Memory().m_strHmgId,
              "Ger\xE4t \x80"
              "1");
}

// Without an interval the whole step test runs inside the one request. Preload, mainload and
// postload form a single run: the numbers go through from 1 to 4, first is true for the first
// stage alone and last for the final one, whatever list they came from.
TEST_F(ControlChannelTest, StepTestAddsStagesAsTheFormWould) {
    // Taken on both sides of the request, since the second may change while it runs. The last
    // stage's time must lie between the two.
    const std::int64_t before = CurrentTime();
    const ControlJson reply =
        ReplyJson(R"({"id":1,"cmd":"step_test","args":{"stage_length":120,"preload":[1.1],)"
                  R"("mainload":[2.2,3.3],"postload":[4.4],"temperature":25}})");
    const std::int64_t after = CurrentTime();
    EXPECT_EQ(reply.dump(), R"({"id":1,"ok":{"numbers":[1,2,3,4]}})");

    const ControlJson list = ReplyJson(R"({"id":2,"cmd":"state"})")["ok"]["measurements"];
    ASSERT_EQ(list.size(), 4U);
    const char* types[] = {"preload", "mainload", "mainload", "postload"};
    for (std::size_t i = 0; i < 4; ++i) {
        EXPECT_EQ(list[i]["type"], types[i]) << i;
        EXPECT_EQ(list[i]["first"], i == 0) << i;
        EXPECT_EQ(list[i]["last"], i == 3) << i;
        EXPECT_EQ(list[i]["stage_length"], 120);
        EXPECT_EQ(list[i]["temperature"], 25);
    }
    EXPECT_EQ(list[2]["lactate"], 3.3);
    // Times stage_length apart, the last one now.
    const CMeasurementMemory& memory = session.Memory();
    // The fourth stage is the reference and the others are counted back from it. With 120 s per
    // stage, slot 0 must be 360 s earlier, slot 1 240 s and slot 2 120 s, so the test looks as if
    // it had just ended.
    const std::int64_t last = memory.m_aSlots[3].m_time;
    EXPECT_GE(last, before);
    EXPECT_LE(last, after);
    for (int i = 0; i < 3; ++i) {
        EXPECT_EQ(memory.m_aSlots[static_cast<std::size_t>(i)].m_time, last - (3 - i) * 120) << i;
    }
    // Phase 0 is what the state shows as "none". A step test that left its phase set would block
    // the next one with bad-state.
    EXPECT_EQ(memory.m_nStepTestPhase, 0);
}

TEST_F(ControlChannelTest, StepTestAnnouncesEachStage) {
    const std::vector<std::string> lines =
        Send(R"({"id":1,"cmd":"step_test","args":{"mainload":[2.0,3.0,4.0]}})");
    int added = 0;
    int announced = 0;
    for (const std::string& line : lines) {
        const ControlJson message = ControlJson::parse(line);
        if (message.value("event", "") == "measurement_added") {
            ++added;
        }
        // The event is checked first, so that name is looked up just in announce lines, which
        // carry it. The reply has no event at all, and value() gives an empty text for it.
        if (message.value("event", "") == "announce" && message["name"] == "menotify") {
            ++announced;
            // Comparing the counts at each announcement checks the order too. Three stages
            // followed by three announcements would give the right totals, but would fail here at
            // the first one with 1 against 3.
            EXPECT_EQ(announced, added) << "one announcement after each stage";
        }
    }
    EXPECT_EQ(added, 3);
    EXPECT_EQ(announced, 3);
}

// A mainload measurement without last leaves the step test open. A step_test request must not mix
// its stages into it, so it is refused until a measurement with last true closes the phase. The
// refusal tells the client how to do that.
TEST_F(ControlChannelTest, StepTestRefusedWhileOneIsUnderWay) {
    Reply(R"({"id":1,"cmd":"add_measurement","args":{"lactate":2,"type":"mainload"}})");
    ASSERT_EQ(session.Memory().m_nStepTestPhase, TEST_MAINLOAD);
    EXPECT_EQ(
        Reply(R"({"id":2,"cmd":"step_test","args":{"mainload":[2.0]}})"),
        R"x({"id":2,"error":{"code":"bad-state","text":"a step test is under way (phase mainload); )x"
        R"x(end it with add_measurement and last: true"}})x");
    Reply(R"({"id":3,"cmd":"add_measurement","args":{"lactate":2,"type":"postload","last":true}})");
    EXPECT_EQ(ReplyJson(R"({"id":4,"cmd":"state"})")["ok"]["step_test_phase"], "none");
}

// With an interval the stages come one timer run apart; requests sent
// meanwhile wait their turn and are answered in order.
TEST_F(ControlChannelTest, StepTestWithIntervalHoldsLaterRequests) {
    Send(
        R"({"id":1,"cmd":"step_test","args":{"preload":[1.0],"mainload":[2.0,3.0],"interval":1.5}})");
    // The interval is given in seconds and may have a fraction: 1.5 becomes 1500 ms. The first
    // stage does not wait for it, so one measurement is already stored.
    ASSERT_EQ(host.timer, 1500ms);
    EXPECT_EQ(session.Memory().m_nLastNumber, 1);
    host.lines.clear();
    channel.OnLine(R"({"id":2,"cmd":"state"})");
    // The message after << is evaluated just when the check fails. That is what allows front()
    // here, which would be invalid on the empty vector that the test expects.
    EXPECT_TRUE(host.lines.empty()) << host.lines.front();

    RunTimer();
    EXPECT_EQ(session.Memory().m_nLastNumber, 2);
    ASSERT_EQ(host.timer, 1500ms);
    // This turn does two things: it adds the third stage, which ends the step test and sends its
    // reply, and it then answers the waiting state request. No further timer run is needed between
    // the two.
    RunTimer();
    EXPECT_EQ(session.Memory().m_nLastNumber, 3);
    std::vector<std::string> replies;
    for (const std::string& line : host.lines) {
        if (line.rfind("{\"id\"", 0) == 0) {
            replies.push_back(line);
        }
    }
    ASSERT_EQ(replies.size(), 2U);
    EXPECT_EQ(replies[0], R"({"id":1,"ok":{"numbers":[1,2,3]}})");
    // Three measurements show that the state was read when its turn came. Read on arrival it would
    // have held one.
    EXPECT_EQ(ControlJson::parse(replies[1])["ok"]["measurements"].size(), 3U);
}

// The add takes seq 1 to 3, so clearing gives seq 4. Clearing is told by an event but not
// announced on the line, hence two lines and not three.
TEST_F(ControlChannelTest, ClearAndAnnounce) {
    Reply(R"({"id":1,"cmd":"add_measurement","args":{"lactate":2}})");
    const std::vector<std::string> cleared = Send(R"({"id":2,"cmd":"clear"})");
    ASSERT_EQ(cleared.size(), 2U);
    EXPECT_EQ(cleared[0], R"({"event":"memory_changed","reason":"clear","seq":4,"t":0.0})");
    EXPECT_EQ(cleared[1], R"({"id":2,"ok":{}})");
    EXPECT_EQ(ReplyJson(R"({"id":3,"cmd":"state"})")["ok"]["measurements"].size(), 0U);

    const std::vector<std::string> off =
        Send(R"({"id":4,"cmd":"announce","args":{"what":"swhmgoff"}})");
    ASSERT_EQ(off.size(), 2U);
    EXPECT_EQ(off[0], R"({"event":"announce","name":"swhmgoff","lost":0,"seq":5,"t":0.0})");
    // Announcing the switch-off just sends the message. The program goes on running; ending it
    // takes the quit command.
    EXPECT_FALSE(host.quit);
}

// The device clock under the control channel: set, stopped, moved back; the
// state shows it and a measurement added without time takes it.
TEST_F(ControlChannelTest, ClockIsSetStoppedAndMovedAndStampsMeasurements) {
    // Until a request sets the clock the state says so with set false. Later replies have set
    // true, also after the clock was only moved.
    EXPECT_EQ(ReplyJson(R"({"id":1,"cmd":"state"})")["ok"]["clock"]["set"], false);
    EXPECT_EQ(Reply(R"({"id":2,"cmd":"clock","args":{"set":"2026-03-29T01:59:00","run":false}})"),
              R"({"id":2,"ok":{"time":"2026-03-29T01:59:00","running":false,"set":true}})");
    // Across the change to summer time: one minute on is 03:00.
    EXPECT_EQ(Reply(R"({"id":3,"cmd":"clock","args":{"advance_s":60}})"),
              R"({"id":3,"ok":{"time":"2026-03-29T03:00:00","running":false,"set":true}})");
    // The shift counts elapsed seconds, not calendar days. 03:00 in summer time less 86400 s is
    // 02:00 in winter time on the day before, because the day of the change has just 23 hours.
    EXPECT_EQ(Reply(R"({"id":4,"cmd":"clock","args":{"advance_s":-86400}})"),
              R"({"id":4,"ok":{"time":"2026-03-28T02:00:00","running":false,"set":true}})");
    EXPECT_EQ(Reply(R"({"id":5,"cmd":"add_measurement","args":{"lactate":1.5}})"),
              R"({"id":5,"ok":{"number":1,"slot":0}})");
    const ControlJson state = ReplyJson(R"({"id":6,"cmd":"state"})")["ok"];
    EXPECT_EQ(state["clock"].dump(),
              R"({"time":"2026-03-28T02:00:00","running":false,"set":true})");
    EXPECT_EQ(state["measurements"][0]["time"], "2026-03-28T02:00:00");
    // Compares running and leaves the time out, since a clock that runs again may already have
    // moved on.
    EXPECT_EQ(ReplyJson(R"({"id":7,"cmd":"clock","args":{"run":true}})")["ok"]["running"], true);
}

TEST_F(ControlChannelTest, ClockRefusesTimesThatDoNotExistOrRepeat) {
    // A known, stopped time as the starting point. With the clock standing still, the replies
    // before and after each refusal can be compared as text.
    ASSERT_EQ(
        ReplyJson(
            R"({"id":0,"cmd":"clock","args":{"set":"2026-06-24T12:00:00","run":false}})")["ok"]
                                                                                         ["time"],
        "2026-06-24T12:00:00");
    // args is the argument object as written into the request, and text is the beginning of the
    // expected error. The comparison stops at the end of text, so the message may go on after it.
    struct Case {
        const char* args;
        const char* text;
    };
    for (const Case& c : {
             Case{R"({"set":"2026-03-29T02:30:00"})",
                  "set: 2026-03-29T02:30:00 does not exist in local time (clocks go forward)"},
             Case{R"({"set":"2026-10-25T02:30:00","run":true})",
                  "set: 2026-10-25T02:30:00 is ambiguous in local time (clocks go back)"},
             Case{R"({"set":"2026-02-29T12:00:00"})",
                  "set: expected local time as YYYY-MM-DDTHH:MM:SS from 1970 to 3000"},
             Case{R"({"set":1782295200})",
                  "set: expected local time as YYYY-MM-DDTHH:MM:SS from 1970 to 3000"},
             Case{R"({"run":"yes"})", "run: expected true or false"},
             Case{R"({"advance_s":1.5})", "advance_s: expected whole seconds"},
             Case{R"({"set":"1970-01-01T02:00:00","advance_s":-86400})",
                  "advance_s: the device time would leave 1970 to 3000"},
             Case{R"({"speed":2})", "speed: unknown argument"},
         }) {
        // The clock command without arguments reads the clock and changes nothing. Comparing it
        // before and after also covers requests with two arguments of which one is good: the
        // ambiguous time must not start the clock through its run true, and the set to 1970 must
        // not stay when the advance after it is refused.
        const std::string before = Reply(R"({"id":"s","cmd":"clock"})");
        const ControlJson reply =
            ReplyJson(std::string(R"({"id":1,"cmd":"clock","args":)") + c.args + "}");
        // Fatal, so that code and text are not looked up in a reply that reports success.
        ASSERT_TRUE(reply.contains("error")) << c.args;
        EXPECT_EQ(reply["error"]["code"], "bad-argument") << c.args;
        EXPECT_EQ(reply["error"]["text"].get<std::string>().rfind(c.text, 0), 0U) << reply.dump();
        EXPECT_EQ(Reply(R"({"id":"s","cmd":"clock"})"), before) << "nothing changed";
    }
}

// An armed fault replies its id, fires as an event on the message it names,
// and is spent; clear_faults takes away what is still armed.
TEST_F(ControlChannelTest, FaultFiresAsAnEventOnItsMessage) {
    // Arming gives no event of its own, so the fault event below still has seq 1. Fault ids count
    // from 1 and are separate from the request ids, although both happen to be 1 here.
    EXPECT_EQ(
        Reply(R"({"id":1,"cmd":"fault","args":{"kind":"truncate","on":"swhmgoff","after":3}})"),
        R"({"id":1,"ok":{"id":1}})");
    // Aimed at another message, so it must stay quiet during the switch-off announcements. Its
    // count of 5 would let it act several times, which is why the later clear_faults matters.
    EXPECT_EQ(
        Reply(R"({"id":2,"cmd":"fault","args":{"kind":"silence","on":"menotify","count":5}})"),
        R"({"id":2,"ok":{"id":2}})");
    const std::vector<std::string> off =
        Send(R"({"id":3,"cmd":"announce","args":{"what":"swhmgoff"}})");
    // The fault event comes before the announcement it acted on, then the reply. The message
    // swhmgoff has 8 bytes; cut after 3 it loses the 5 from offset 3 on, which the event gives as
    // from and bytes.
    ASSERT_EQ(off.size(), 3U);
    EXPECT_EQ(
        off[0],
        R"({"event":"fault","id":1,"kind":"truncate","on":"swhmgoff","from":3,"bytes":5,"seq":1,"t":0.0})");
    EXPECT_EQ(off[1], R"({"event":"announce","name":"swhmgoff","lost":0,"seq":2,"t":0.0})");
    // Just the announcement and the reply: without a count the truncate fault acts once and is
    // used up.
    EXPECT_EQ(Send(R"({"id":4,"cmd":"announce","args":{"what":"swhmgoff"}})").size(), 2U);
    EXPECT_EQ(Reply(R"({"id":5,"cmd":"clear_faults"})"), R"({"id":5,"ok":{}})");
    // Without an id clear_faults takes all that is armed. Two lines show that the silence fault no
    // longer acts, since it would have added a fault event.
    EXPECT_EQ(Send(R"({"id":6,"cmd":"announce","args":{"what":"menotify"}})").size(), 2U);
}

TEST_F(ControlChannelTest, WaitReturnsALaterEventAndHoldsTheRequestsBehindIt) {
    Reply(R"({"id":1,"cmd":"add_measurement","args":{"lactate":2}})");  // seq 1-3
    // A wait without after_seq looks at events from now on. It has no time-out either, so it stays
    // open until the operator's measurement below.
    Send(R"({"id":2,"cmd":"wait","args":{"event":"measurement_added"}})");
    EXPECT_TRUE(host.lines.empty()) << "the earlier event does not count";
    channel.OnLine(R"({"id":3,"cmd":"state"})");
    EXPECT_TRUE(host.lines.empty());

    host.now = 2.5;
    CMeasurement m;
    m.m_nStatus = MESSWERT;
    // The change comes from the device side, not from a request, so the channel hears of it while
    // the session is still inside this call. The event is written first and the wait's reply right
    // after it, with the whole event repeated under ok.
    session.AddMeasurement(m, ChangeOrigin::kOperator, false);
    ASSERT_GE(host.lines.size(), 2U);
    EXPECT_EQ(
        host.lines[0],
        R"({"event":"measurement_added","number":2,"slot":1,"by":"operator","seq":4,"t":2.5})");
    EXPECT_EQ(host.lines[1],
              R"({"id":2,"ok":{"event":"measurement_added","number":2,"slot":1,"by":"operator",)"
              R"("seq":4,"t":2.5}})");
    // The state request goes on from the loop, not from inside the device's callback.
    RunTimer();
    EXPECT_EQ(ControlJson::parse(host.lines.back())["id"], 3);
}

TEST_F(ControlChannelTest, WaitLooksBackFromAfterSeq) {
    Reply(R"({"id":1,"cmd":"add_measurement","args":{"lactate":2}})");  // seq 1-3
    Reply(R"({"id":2,"cmd":"add_measurement","args":{"lactate":3}})");  // seq 4-6
    // after_seq excludes the number it names: the event with seq 1 is a measurement_added too, but
    // the one returned has seq 4. Since that event has already happened, the reply comes at once.
    EXPECT_EQ(Reply(R"({"id":3,"cmd":"wait","args":{"event":"measurement_added","after_seq":1}})"),
              R"({"id":3,"ok":{"event":"measurement_added","number":2,"slot":1,"by":"control",)"
              R"("seq":4,"t":0.0}})");
    // After 0 means from the first event on. Both announcements, seq 3 and seq 6, match, and the
    // earlier one is given. A client can step through the events by passing the last seq it got.
    EXPECT_EQ(
        Reply(
            R"({"id":4,"cmd":"wait","args":{"event":"announce","name":"menotify","after_seq":0}})"),
        R"({"id":4,"ok":{"event":"announce","name":"menotify","lost":0,"seq":3,"t":0.0}})");
}

TEST_F(ControlChannelTest, WaitTimesOutAndTheChannelGoesOn) {
    Send(R"({"id":1,"cmd":"wait","args":{"event":"command","name":"getmdata","timeout_ms":250}})");
    // The time-out uses the same host timer as the stages of a step test. Requests are worked
    // through one after another, so the two do not need it at the same time.
    ASSERT_EQ(host.timer, 250ms);
    channel.OnLine(R"({"id":2,"cmd":"state"})");
    EXPECT_TRUE(host.lines.empty());
    // The time-out ends the wait with an error and frees the line, and the state request behind it
    // is answered in the same turn.
    RunTimer();
    ASSERT_EQ(host.lines.size(), 2U);
    EXPECT_EQ(host.lines[0],
              R"({"id":1,"error":{"code":"timeout","text":"no matching event came in time"}})");
    EXPECT_EQ(ControlJson::parse(host.lines[1])["id"], 2);
}

// A wait can be narrowed by name. The menotify announcement is written as an event but leaves the
// wait open; swhmgoff then gives its event and the reply, which makes three lines.
TEST_F(ControlChannelTest, WaitForOtherNameDoesNotMatch) {
    Send(R"({"id":1,"cmd":"wait","args":{"event":"announce","name":"swhmgoff","timeout_ms":100}})");
    session.SendMeasurementNotify();
    ASSERT_EQ(host.lines.size(), 1U);  // the event only
    session.SendSwitchOff();
    ASSERT_EQ(host.lines.size(), 3U);
    EXPECT_EQ(ControlJson::parse(host.lines[2])["ok"]["name"], "swhmgoff");
    // RunTimer insists on a pending timer, so the channel still has a turn coming after the match.
    // That turn must not bring the time-out of the wait that has already been answered.
    RunTimer();
    EXPECT_EQ(host.lines.size(), 3U) << "no time-out after the match: " << host.lines.back();
}

TEST_F(ControlChannelTest, WaitRefusesEventsNoLongerKept) {
    // Ten events more than the history holds push out the oldest ten. What is left begins with seq
    // 11, the number in the error text. A wait after seq 3 would have to look at 4 to 10 as well,
    // so answering it could hide a match.
    for (std::size_t i = 0; i < ControlChannel::kEventHistory + 10; ++i) {
        session.SendMeasurementNotify();
    }
    const ControlJson reply =
        ReplyJson(R"({"id":1,"cmd":"wait","args":{"event":"announce","after_seq":3}})");
    EXPECT_EQ(reply["error"]["code"], "bad-argument");
    EXPECT_EQ(reply["error"]["text"], "after_seq: events before seq 11 are no longer kept");
}

// A wait without after_seq counts from when it was read; when it stood in line
// behind another request while more events came than are kept, the reply says
// so, not that an after_seq the client never sent is too old.
TEST_F(ControlChannelTest, WaitThatStoodInLineTooLongSaysWhatHappened) {
    // Holds the line for the second wait. The announcements below do not match its event, so it
    // ends through its time-out and not before.
    Send(R"({"id":1,"cmd":"wait","args":{"event":"command","timeout_ms":1000}})");
    channel.OnLine(R"({"id":2,"cmd":"wait","args":{"event":"announce"}})");
    for (std::size_t i = 0; i < ControlChannel::kEventHistory + 10; ++i) {
        session.SendMeasurementNotify();
    }
    // Drops the many announce events, leaving the two replies of the next turn: the time-out of
    // the first wait and the refusal of the second.
    host.lines.clear();
    RunTimer();
    ASSERT_EQ(host.lines.size(), 2U);
    EXPECT_EQ(ControlJson::parse(host.lines[0])["error"]["code"], "timeout");
    EXPECT_EQ(host.lines[1],
              R"({"id":2,"error":{"code":"bad-state","text":"more than 1024 events came while )"
              R"(this wait stood in line, and the first of them are no longer kept; wait with )"
              R"(after_seq from the last event read"}})");
}

// Checks the order of leaving: the switch-off goes out, then the reply is written, and quitting is
// requested. The host here just notes that request, so the test can still send another line, which
// must get no reply and must not reach the memory.
TEST_F(ControlChannelTest, QuitWithSwitchOffAnnouncesFirstAndIgnoresTheRest) {
    const std::vector<std::string> lines =
        Send(R"({"id":1,"cmd":"quit","args":{"switch_off":true}})");
    ASSERT_EQ(lines.size(), 2U);
    EXPECT_EQ(lines[0], R"({"event":"announce","name":"swhmgoff","lost":0,"seq":1,"t":0.0})");
    EXPECT_EQ(lines[1], R"({"id":1,"ok":{}})");
    EXPECT_TRUE(host.quit);
    EXPECT_TRUE(Send(R"({"id":2,"cmd":"add_measurement","args":{"lactate":2}})").empty());
    EXPECT_EQ(session.Memory().m_nLastNumber, 0);
}

TEST_F(ControlChannelTest, LongLineIsRefusedAndTheChannelStaysUsable) {
    // The caller that splits the input into lines reports the overlong one through this call,
    // without its content. No id can be known then, so the reply carries null.
    channel.OnLineTooLong();
    ASSERT_EQ(host.lines.size(), 1U);
    EXPECT_EQ(
        host.lines[0],
        R"({"id":null,"error":{"code":"bad-request","text":"line longer than 1 MiB; discarded"}})");
    EXPECT_EQ(Reply(R"({"id":1,"cmd":"clear"})"), R"({"id":1,"ok":{}})");
}

// Arrays inside each other, levels deep.
std::string Nested(std::size_t levels) {
    // For example, Nested(3) gives [[[1]]], and Nested(0) just 1.
    return std::string(levels, '[') + "1" + std::string(levels, ']');
}

// The id is null even where the line has one, since the refusal comes before the request has been
// read to its end.
const char* const kTooDeep =
    R"({"id":null,"error":{"code":"bad-request","text":"nested deeper than 256 levels"}})";

// Nesting is refused while the line is read, before any value is built: an id
// copied into its reply recursed once per level and overflowed the stack.
TEST_F(ControlChannelTest, NestingDeeperThanTheBoundIsABadRequest) {
    // Covers deep values in the id and in the arguments, and brackets that are never closed, which
    // must be refused for their depth before the missing ends are noticed. The last line is just
    // over the bound: the object plus 256 arrays makes 257 levels.
    const std::string lines[] = {
        R"({"id":)" + Nested(100000) + R"(,"cmd":"state"})",
        R"({"id":1,"cmd":"state","args":{"x":)" + Nested(400000) + "}}",
        std::string(500000, '['),
        // The object around the id is the first level.
        R"({"id":)" + Nested(256) + R"(,"cmd":"clear"})",
    };
    for (const std::string& line : lines) {
        // Names the failing line by its first 40 characters. In full, some of these lines are
        // hundreds of thousands of characters long.
        SCOPED_TRACE(line.substr(0, 40));
        EXPECT_EQ(Reply(line), kTooDeep);
    }
    // At the bound the request is served, its id given back whole.
    const std::string id = Nested(255);
    EXPECT_EQ(Reply(R"({"id":)" + id + R"(,"cmd":"clear"})"), R"({"id":)" + id + R"(,"ok":{}})");
}

// A NUL byte would end the text for the parser, which then took the request
// before it and ignored the rest.
TEST_F(ControlChannelTest, ALineWithANulByteIsNotJson) {
    // Gives the clear requests below something to destroy. Were one of them carried out, the count
    // of measurements at the end would be 0.
    Reply(R"({"id":1,"cmd":"add_measurement","args":{"lactate":2}})");
    using namespace std::string_literals;
    // The s suffix keeps the length of each literal, so the NUL bytes stay inside the string; made
    // from a plain character pointer it would end at the first one. The NUL is placed before more
    // text, at the very end and within the command's name.
    for (const std::string& line :
         {"{\"id\":2,\"cmd\":\"clear\"}\0garbage"s, "{\"id\":2,\"cmd\":\"clear\"}\0"s,
          "{\"id\":2,\"cmd\":\"cl\0ear\"}"s}) {
        EXPECT_EQ(Reply(line), R"({"id":null,"error":{"code":"bad-request","text":"not JSON"}})");
    }
    EXPECT_EQ(session.Memory().m_nLastNumber, 1);
    EXPECT_EQ(ReplyJson(R"({"id":3,"cmd":"state"})")["ok"]["measurements"].size(), 1U);
}

// Only the id given: a larger number is no other fault's id cut down to an int.
TEST_F(ControlChannelTest, ClearFaultsTakesOnlyTheFaultOfThatId) {
    ASSERT_EQ(Reply(R"({"id":1,"cmd":"fault","args":{"kind":"silence","on":"menotify"}})"),
              R"({"id":1,"ok":{"id":1}})");
    // Cut down to 32 bits, 4294967297 (2^32 + 1) becomes 1 and would hit the armed fault. The
    // other two, 2^31 + 1 and 2^31, lie just past the largest int and would turn negative.
    for (const char* id : {"2147483649", "4294967297", "2147483648"}) {
        EXPECT_EQ(Reply(std::string(R"({"id":2,"cmd":"clear_faults","args":{"id":)") + id + "}}"),
                  R"({"id":2,"error":{"code":"bad-argument","text":"id: no such fault armed"}})")
            << id;
    }
    // Succeeds because fault 1 is still armed, which shows that none of the refused requests took
    // it away.
    EXPECT_EQ(Reply(R"({"id":3,"cmd":"clear_faults","args":{"id":1}})"), R"({"id":3,"ok":{}})");
}

// Builds its own objects, since the fixture makes the device ready before a test begins. Here the
// client connects and sends first, and nothing may be written until the device is ready, not even
// the greeting.
TEST(ControlChannelStart, GreetingFirstAndRequestsHeldUntilTheDeviceIsReady) {
    DeviceSession session{ComPortTable(), [] {}};
    FakeHost host;
    ControlChannel channel{session, host};
    ControlLineInfo info;
    info.lineSpeed = "fast";
    // Has to be set before the greeting is written, because line_speed in the greeting comes from
    // it.
    channel.SetLineInfo(info);
    channel.ClientConnected();
    channel.OnLine(R"({"id":1,"cmd":"clear"})");
    EXPECT_TRUE(host.lines.empty());
    channel.DeviceReady();
    ASSERT_EQ(host.lines.size(), 3U);
    const ControlJson hello = ControlJson::parse(host.lines[0])["hello"];
    EXPECT_EQ(hello["program"], "hmg-simulator");
    EXPECT_EQ(hello["protocol"], 1);
    EXPECT_TRUE(hello["port"].is_null());
    EXPECT_EQ(hello["ports"]["COM1"]["device"], "/dev/ttyS0");
    EXPECT_FALSE(hello["ports"]["COM1"].contains("pc_end"));
    EXPECT_EQ(hello["line_speed"], "fast");
    EXPECT_EQ(host.lines[2], R"({"id":1,"ok":{}})");

    // This run of the program, the same in the greeting and in state.
    const std::string instance = hello["instance"].get<std::string>();
    // The instance is 32 lowercase hex digits. The start time has 20 characters, in the form
    // 2026-07-01T09:30:15Z: the T stands at index 10 and the Z at the end marks UTC, unlike the
    // local times used for measurements.
    EXPECT_EQ(instance.size(), 32U);
    EXPECT_EQ(instance.find_first_not_of("0123456789abcdef"), std::string::npos) << instance;
    const std::string started = hello["started"].get<std::string>();
    ASSERT_EQ(started.size(), 20U) << started;
    EXPECT_EQ(started[10], 'T');
    EXPECT_EQ(started.back(), 'Z');
    channel.OnLine(R"({"id":2,"cmd":"state"})");
    const ControlJson state = ControlJson::parse(host.lines.back())["ok"];
    EXPECT_EQ(state["instance"], instance);
    EXPECT_EQ(state["started"], started);
}

// Requests piling up behind a pending one stop the reading, and it resumes
// once they are served.
TEST(ControlChannelStart, QueuedRequestsPauseTheInput) {
    DeviceSession session{ComPortTable(), [] {}};
    FakeHost host;
    ControlChannel channel{session, host};
    channel.ClientConnected();
    // Spaces after the object are allowed in JSON, so this is still a plain clear request, but one
    // of 1022 bytes. The limit is on queued bytes, and with longer lines it is reached after fewer
    // of them.
    const std::string request = R"({"id":1,"cmd":"clear"})" + std::string(1000, ' ');
    std::size_t sent = 0;
    // The device is not ready, so each line stays queued. The bound of a million lines ends the
    // loop should the channel never ask for a pause; the assertion after it then fails.
    while (!host.paused && sent < 1000000) {
        channel.OnLine(request);
        ++sent;
    }
    ASSERT_TRUE(host.paused);
    // The pause must not come too early either. The 1 added to each request is its line end, which
    // counts as queued too.
    EXPECT_GE(sent * (request.size() + 1), ControlChannel::kMaxQueuedBytes);
    channel.DeviceReady();
    // Worked through batch by batch, as the loop runs the timer.
    for (std::size_t turns = 0; host.timer && turns < sent; ++turns) {
        host.timer.reset();
        channel.OnTimer();
    }
    EXPECT_FALSE(host.timer.has_value());
    EXPECT_FALSE(host.paused);
    std::size_t replies = 0;
    for (const std::string& line : host.lines) {
        replies += line.rfind(R"({"id":1,"ok")", 0) == 0 ? 1 : 0;
    }
    // One reply for each line sent, including the one that brought on the pause: pausing stops
    // further reading but drops nothing already taken.
    EXPECT_EQ(replies, sent);
}

// A cable's pace as the control channel sees it.
class PacedCable final : public ICableFaults {
public:
    explicit PacedCable(double secondsPerByte) : m_secondsPerByte(secondsPerByte) {}
    bool Cut(std::uint32_t, bool, std::string*) override { return true; }
    void Restore() override {}
    void SetSlowLine(std::uint32_t) override {}
    void SetNoise(double, std::uint64_t) override {}
    void ClearLine() override {}
    double SecondsPerByte() const override { return m_secondsPerByte; }

private:
    double m_secondsPerByte;
};

// With cable false no cable is given to the session, and secondsPerByte must then have no effect.
// The NoCable case sets it to a real pace to show just that.
struct PaceCase {
    const char* name;
    bool cable;
    double secondsPerByte;  // of the cable
};

class ControlChannelPace : public ::testing::TestWithParam<PaceCase> {};

// On a paced virtual cable an answer's last byte leaves one byte time per
// byte (a slow line's as well) after the bytes still on the way; on any
// other port at the send time, which is also the event's t.
TEST_P(ControlChannelPace, AnswerDoneTimeFollowsTheLine) {
    const PaceCase& c = GetParam();
    // The test plays the PC at one end of a pseudo-terminal, and the device opens the other end as
    // COM1. Raw mode keeps the terminal layer from echoing or translating the bytes.
    PtyPeer pc;
    pc.MakeRaw();
    ComPortTable ports;
    ports.AssignFromOption("COM1=" + pc.SlavePath());
    std::atomic<bool> woken{false};
    // The callback just sets a flag, and the work is done in the loop below by ProcessReceived.
    // The flag is atomic so that it may be set from another thread than the test's.
    DeviceSession session{ports, [&woken] { woken = true; }};
    PacedCable cable(c.secondsPerByte);
    if (c.cable) {
        // The session looks up a cable by port name; a null pointer means that the port has none.
        session.SetCables([&cable](const std::string& name) -> ICableFaults* {
            return name == "COM1" ? &cable : nullptr;
        });
    }
    FakeHost host;
    ControlChannel channel{session, host};
    ASSERT_TRUE(session.CreateChannel());
    ASSERT_TRUE(session.OpenPort("COM1").ok());
    channel.DeviceReady();
    channel.ClientConnected();
    // Set by hand and not moved again, so both answers are told at t = 10 however long the test
    // really takes.
    host.now = 10.0;
    // Both requests in one write, so the second answer is made while the bytes of the first still
    // count as on the way.
    ASSERT_TRUE(pc.Write(std::string("getmdatagethmgid")));
    std::vector<ControlJson> answers;
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    while (answers.size() < 2 && std::chrono::steady_clock::now() < deadline) {
        // Takes the flag back before processing. Cleared afterwards, it could swallow a wake that
        // came in meanwhile, and the bytes behind it would wait until the deadline.
        if (woken.exchange(false)) {
            host.lines.clear();
            session.ProcessReceived();
            for (const std::string& line : host.lines) {
                const ControlJson message = ControlJson::parse(line);
                if (message.value("event", "") == "answer") {
                    answers.push_back(message);
                }
            }
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    ASSERT_EQ(answers.size(), 2U);
    EXPECT_EQ(answers[0]["name"], "putmdata");
    EXPECT_EQ(answers[1]["name"], "puthmgid");
    const double perByte = c.cable ? c.secondsPerByte : 0;
    // The first answer has 3512 bytes and the second 21. On the wire, at 10 / 19200 s per byte,
    // the first is done at about 11.829 and the second at about 11.840. At 1200 baud the first
    // takes about 29.27 s and is done at about 39.27. Without a pace both are done at 10.0.
    const double first = 10.0 + 3512 * perByte;
    EXPECT_NEAR(answers[0]["done_t"].get<double>(), first, 0.001);
    EXPECT_NEAR(answers[1]["done_t"].get<double>(), first + 21 * perByte, 0.001);
    for (const ControlJson& answer : answers) {
        EXPECT_EQ(answer["t"], 10.0);
    }
}

INSTANTIATE_TEST_SUITE_P(Lines, ControlChannelPace,
                         ::testing::Values(PaceCase{"Wire", true, 10.0 / 19200.0},
                                           PaceCase{"SlowLine1200", true, 10.0 / 1200.0},
                                           PaceCase{"FastCable", true, 0},
                                           PaceCase{"NoCable", false, 10.0 / 19200.0}),
                         [](const ::testing::TestParamInfo<PaceCase>& param) {
                             return std::string(param.param.name);
                         });

// --- The PC's line settings, as any line hands them to the device ---

LineSettings PcLine(std::uint32_t baud, std::uint8_t dataBits = 8,
                    LineSettings::Parity parity = LineSettings::Parity::kNone) {
    // The stop bits keep their default, which the events show as the 1 in "9600 8N1".
    LineSettings s;
    s.baud = baud;
    s.dataBits = dataBits;
    s.parity = parity;
    return s;
}

struct LineCheckCase {
    const char* name;
    LineCheck check;
    const char* shown;  // in state
};

class ControlChannelLineSettings : public ControlChannelTest,
                                   public ::testing::WithParamInterface<LineCheckCase> {};

// Each change is one event (none for the settings repeated, none while the
// check is off), per port; wait finds one by its port; state shows every
// port's last settings and the check.
TEST_P(ControlChannelLineSettings, OneEventPerChangeAndPort) {
    const LineCheckCase& c = GetParam();
    // Set before the first settings are noted, since the check decides whether a change becomes an
    // event.
    session.SetLineCheck(c.check);
    std::vector<ControlJson> events;
    // Feeds one report of settings to the session and gathers the events it caused. Clearing first
    // keeps an event from being counted again at the next report.
    const auto note = [&](const std::string& port, const LineSettings& pc) {
        host.lines.clear();
        session.NotePcLineSettings(port, pc);
        for (const std::string& line : host.lines) {
            events.push_back(ControlJson::parse(line));
        }
    };
    // Five reports, three events: the device's own settings and the repeated 9600 give none. COM2
    // is compared with its own past and not with COM1, so its first report counts although COM1
    // already had 9600. The return to 19200 is a change as well, this time with match true.
    note("COM1", kDeviceLineSettings);  // as at the start: nothing changed
    note("COM1", PcLine(9600));
    note("COM1", PcLine(9600));
    note("COM2", PcLine(9600, 7, LineSettings::Parity::kEven));
    note("COM1", kDeviceLineSettings);

    if (c.check == LineCheck::kOff) {
        EXPECT_TRUE(events.empty()) << events.size() << " events";
    } else {
        ASSERT_EQ(events.size(), 3U);
        const char* const expected[] = {
            R"({"event":"line_settings","port":"COM1","pc":"9600 8N1","device":"19200 8N1","match":false)",
            R"({"event":"line_settings","port":"COM2","pc":"9600 7E1","device":"19200 8N1","match":false)",
            R"({"event":"line_settings","port":"COM1","pc":"19200 8N1","device":"19200 8N1","match":true)"};
        // Compared as beginnings, because seq and t follow at the end of each event.
        for (std::size_t i = 0; i < events.size(); ++i) {
            EXPECT_EQ(events[i].dump().rfind(expected[i], 0), 0U) << events[i].dump();
        }
        // For these events the wait's name is matched against the port. Looking back from 0, it
        // must pass over the earlier COM1 event and find the one for COM2.
        const ControlJson found = ReplyJson(
            R"({"id":1,"cmd":"wait","args":{"event":"line_settings","name":"COM2","after_seq":0}})");
        EXPECT_EQ(found["ok"]["seq"], events[1]["seq"]) << found.dump();
    }
    const ControlJson state = ReplyJson(R"({"id":2,"cmd":"state"})")["ok"];
    EXPECT_EQ(state["line_check"], c.shown);
    // The same for all three checks: with the check off the settings are still remembered and
    // shown, just not told as events.
    EXPECT_EQ(state["line_settings"].dump(),
              R"({"COM1":{"pc":"19200 8N1","device":"19200 8N1","match":true},)"
              R"("COM2":{"pc":"9600 7E1","device":"19200 8N1","match":false}})");
}

INSTANTIATE_TEST_SUITE_P(Checks, ControlChannelLineSettings,
                         ::testing::Values(LineCheckCase{"Warn", LineCheck::kWarn, "warn"},
                                           LineCheckCase{"Device", LineCheck::kDevice, "device"},
                                           LineCheckCase{"Off", LineCheck::kOff, "off"}),
                         [](const ::testing::TestParamInfo<LineCheckCase>& param) {
                             return std::string(param.param.name);
                         });

// One command sent by the PC with the faults armed beforehand. acted lists the ids of those that
// took part, which count from 1 in the order of faults. A fault aimed at another message is armed
// but missing from the list.
struct SentCase {
    const char* name;
    std::vector<const char*> faults;  // as on the command line
    const char* command;
    double secondsPerByte;  // of the cable; 0: a port without one
    const char* sent;       // hex
    std::vector<int> acted;
    double done;  // done_t, the answer told at t = 10
};

class ControlChannelSent : public ::testing::TestWithParam<SentCase> {};

// The answer event tells the bytes that went onto the line after the faults,
// the faults that acted, and when its last byte leaves: pauses of delay and
// split counted, and each piece at the line's pace from its hand-over.
TEST_P(ControlChannelSent, AnswerTellsWhatTheLineCarriedAndWhenItIsDone) {
    const SentCase& c = GetParam();
    PtyPeer pc;
    pc.MakeRaw();
    ComPortTable ports;
    ports.AssignFromOption("COM1=" + pc.SlavePath());
    std::atomic<bool> woken{false};
    DeviceSession session{ports, [&woken] { woken = true; }};
    // The pauses are kept but never run out: done_t is told before they do.
    session.SetScheduler([](std::chrono::milliseconds, std::function<void()>) {});
    PacedCable cable(c.secondsPerByte);
    // Unlike PaceCase, a pace of 0 here means that no cable is registered at all.
    if (c.secondsPerByte > 0) {
        session.SetCables([&cable](const std::string& name) -> ICableFaults* {
            return name == "COM1" ? &cable : nullptr;
        });
    }
    FakeHost host;
    ControlChannel channel{session, host};
    ASSERT_TRUE(session.CreateChannel());
    ASSERT_TRUE(session.OpenPort("COM1").ok());
    channel.DeviceReady();
    channel.ClientConnected();
    // Goes through the same parser as the command line, so the cases are written as options. A
    // faulty option ends the test with the parser's own message.
    for (const char* option : c.faults) {
        std::string error;
        std::optional<FaultRequest> request = ParseFaultOption(option, &error);
        ASSERT_TRUE(request) << error;
        int id = 0;
        ASSERT_TRUE(session.ArmFault(*request, &id).ok());
    }
    host.now = 10.0;
    ASSERT_TRUE(pc.Write(std::string(c.command)));
    std::optional<ControlJson> answer;
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    while (!answer && std::chrono::steady_clock::now() < deadline) {
        // The flag is cleared before the bytes are processed, for the same reason as in the pace
        // test. One answer is enough here, so the loop ends with it.
        if (woken.exchange(false)) {
            host.lines.clear();
            session.ProcessReceived();
            for (const std::string& line : host.lines) {
                const ControlJson message = ControlJson::parse(line);
                if (message.value("event", "") == "answer") {
                    answer = message;
                }
            }
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    ASSERT_TRUE(answer);
    EXPECT_EQ((*answer)["sent"], c.sent);
    // With no fault acting this compares with an empty list, so the event has to carry the member
    // in that case too.
    EXPECT_EQ((*answer)["faults"], ControlJson(c.acted));
    EXPECT_EQ((*answer)["t"], 10.0);
    // The tolerance lies just under one byte time on the wire, about 0.00052 s, so counting one
    // byte too many or too few would fail.
    EXPECT_NEAR((*answer)["done_t"].get<double>(), c.done, 0.0005);
}

// A byte takes 10 bits on an 8N1 line: a start bit, 8 data bits and a stop bit. At 19200 baud that
// is about 0.52 ms.
constexpr double kWire = 10.0 / 19200.0;
// Two hex digits for each byte: these 16 digits are the 8 bytes that the expected times count as 8
// * kWire.
const char kPutDDataHex[] = "7075746464617461";

INSTANTIATE_TEST_SUITE_P(
    Faults, ControlChannelSent,
    ::testing::Values(
        SentCase{"Sound", {}, "getddata", 0, kPutDDataHex, {}, 10.0},
        SentCase{"SoundOnWire", {}, "getddata", kWire, kPutDDataHex, {}, 10.0 + 8 * kWire},
        SentCase{"Delay", {"delay,ms=250"}, "getddata", 0, kPutDDataHex, {1}, 10.25},
        SentCase{"DelayOnWire",
                 {"delay,ms=250"},
                 "getddata",
                 kWire,
                 kPutDDataHex,
                 {1},
                 10.25 + 8 * kWire},
        SentCase{"Split", {"split,at=4,gap_ms=300"}, "getddata", 0, kPutDDataHex, {1}, 10.3},
        // The first half leaves at once; the gap is silence on the line once
        // it has left (to the millisecond), then the second half.
        SentCase{"SplitOnWire",
                 {"split,at=4,gap_ms=300"},
                 "getddata",
                 kWire,
                 kPutDDataHex,
                 {1},
                 10.3 + 8 * kWire},
        SentCase{"DelayAndSplit",
                 {"delay,ms=200", "split,at=4,gap_ms=300"},
                 "getddata",
                 0,
                 kPutDDataHex,
                 {1, 2},
                 10.5},
        SentCase{"Junk", {"junk,hex=2A2A"}, "getddata", 0, "2a2a7075746464617461", {1}, 10.0},
        SentCase{"Silence", {"silence,on=putddata"}, "getddata", 0, "", {1}, 10.0},
        SentCase{"FaultOnAnotherMessage",
                 {"silence,on=puthmgid"},
                 "getddata",
                 0,
                 kPutDDataHex,
                 {},
                 10.0}),
    [](const ::testing::TestParamInfo<SentCase>& param) { return std::string(param.param.name); });

}  // namespace

// flush_trace replies once the trace is written: the writing comes first.
TEST(ControlChannelStart, FlushTraceWritesTheTraceBeforeItsReply) {
    DeviceSession session{ComPortTable(), [] {}};
    FakeHost host;
    ControlChannel channel{session, host};
    std::vector<std::size_t> linesAtFlush;
    ControlLineInfo info;
    // Notes how many lines the host had when the trace was written. If that equals the count from
    // before the request, the reply was not yet out.
    info.flushTrace = [&] { linesAtFlush.push_back(host.lines.size()); };
    channel.SetLineInfo(info);
    channel.ClientConnected();
    channel.DeviceReady();
    const std::size_t before = host.lines.size();
    channel.OnLine(R"({"id":1,"cmd":"flush_trace"})");
    ASSERT_EQ(linesAtFlush, std::vector<std::size_t>{before});
    ASSERT_EQ(host.lines.size(), before + 1);
    EXPECT_EQ(host.lines.back(), R"({"id":1,"ok":{}})");
    channel.OnLine(R"({"id":2,"cmd":"flush_trace","args":{"all":true}})");
    // A request with a bad argument is refused before anything is done, so the trace is not
    // written a second time.
    EXPECT_EQ(linesAtFlush.size(), 1U);
    EXPECT_EQ(ControlJson::parse(host.lines.back())["error"]["code"], "bad-argument");
    // The PC's settings read afresh come before the reply, once, as any change.
    LineSettings slow;
    slow.baud = 9600;
    // Captures slow by reference, so the later change to 19200 is seen without setting the line
    // info again. The new callback itself does need the second SetLineInfo below.
    info.pcLineSettingsNow = [&] {
        return std::vector<std::pair<std::string, LineSettings>>{{"COM1", slow}};
    };
    channel.SetLineInfo(info);
    // Returns a copy of what one flush_trace wrote, events and reply, so that the next call can
    // clear the host.
    const auto flush = [&](int id) {
        host.lines.clear();
        channel.OnLine(R"({"id":)" + std::to_string(id) + R"(,"cmd":"flush_trace"})");
        return host.lines;
    };
    std::vector<std::string> lines = flush(4);
    ASSERT_EQ(lines.size(), 2U);
    EXPECT_EQ(ControlJson::parse(lines[0])["event"], "line_settings");
    EXPECT_EQ(ControlJson::parse(lines[0])["pc"], "9600 8N1");
    EXPECT_EQ(lines[1], R"({"id":4,"ok":{}})");
    EXPECT_EQ(flush(5), std::vector<std::string>{R"({"id":5,"ok":{}})"});  // no change
    // Back to the device's speed. That is a change from 9600 and gives one event, now with match
    // true, as the other settings were the device's all along.
    slow.baud = 19200;
    lines = flush(6);
    ASSERT_EQ(lines.size(), 2U);
    EXPECT_EQ(ControlJson::parse(lines[0])["match"], true);
    // Without a trace there is nothing to write, and the reply says so no differently.
    ControlChannel bare{session, host};
    bare.ClientConnected();
    bare.DeviceReady();
    bare.OnLine(R"({"id":3,"cmd":"flush_trace"})");
    EXPECT_EQ(host.lines.back(), R"({"id":3,"ok":{}})");
}
