// The program's options, read as the program reads them.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "berlin_time.h"
#include "command_line.h"
#include "control_setup.h"

namespace {

// Checks how a list of argument strings becomes a CommandLine, which carries an action, the
// options and a text for the user. Parse puts the program's name in front, so the tables hold only
// what follows it, and it passes on whether a window is available. Table rows pair arguments with
// either the expected options or a fragment of the reason for refusal, and single tests cover
// rules that do not fit a table. Some tests go a step further and hand the result to
// EndWithoutRunning, StartDeviceClock or ControlFileAccessOf, to see what the parsed options lead
// to. Parsing also consults the machine: user names and the --files folder must exist there.
CommandLine Parse(std::vector<std::string> args, bool withWindow = true) {
    args.insert(args.begin(), "hmg-simulator");
    return ParseCommandLine(args, withWindow);
}

struct Case {
    // Ends up as the suffix of the test's name through the lambda at the end of the table, so it
    // must be unique within the table and free of spaces and punctuation, or GoogleTest rejects
    // it.
    const char* name;
    std::vector<std::string> args;  // after the program's name
    // When this is set the test returns before it looks at the fields below, so a refused row only
    // fills them in.
    const char* failure;            // part of the reason, or nullptr when accepted
    int virtualPorts;               // accepted: how many --virtual
    LineSpeed speed;
    bool trace;
    // Empty together with trace == true stands for a bare --trace, which names no file.
    const char* traceFile;
};

class CommandLineTest : public ::testing::TestWithParam<Case> {};

TEST_P(CommandLineTest, ReadsTheCableAndTraceOptions) {
    const Case& c = GetParam();
    const CommandLine line = Parse(c.args);
    if (c.failure != nullptr) {
        // The action comes first and ends the case on a mismatch, because the text is a reason for
        // refusal only when the action is Fail.
        ASSERT_EQ(line.action, CommandLine::Action::Fail);
        // A substring is enough, so the wording around the fragment may change without touching
        // the table.
        EXPECT_NE(line.text.find(c.failure), std::string::npos) << line.text;
        return;
    }
    ASSERT_EQ(line.action, CommandLine::Action::Run) << line.text;
    // size() is unsigned and the table's count is an int; the cast keeps the comparison between
    // equal types.
    EXPECT_EQ(static_cast<int>(line.options.virtualPorts.size()), c.virtualPorts);
    EXPECT_EQ(line.options.lineSpeed, c.speed);
    EXPECT_EQ(line.options.trace, c.trace);
    EXPECT_EQ(line.options.traceFile, c.traceFile);
}

const auto kWire = LineSpeed::kWire;
const auto kFast = LineSpeed::kFast;

// Several rows pin down how a value is split or recognised. "--virtual=com3=/tmp/x/COM3" divides
// at the first equals sign into option and value, then at the next into port and path. The word
// after --trace is its file unless it is another option, so "--trace --headless" leaves the file
// empty. COM names ignore case, so COM1 and com1=/tmp/y collide, and --port and --virtual share
// one set of numbers. The --pc-owner rows need a user called nobody on the machine and no user or
// group with the made-up names.
INSTANTIATE_TEST_SUITE_P(
    Options, CommandLineTest,
    ::testing::Values(
        Case{"Nothing", {}, nullptr, 0, kWire, false, ""},
        Case{"TwoCables",
             {"--virtual", "COM1", "--virtual=com3=/tmp/x/COM3", "--line-speed", "fast"},
             nullptr,
             2,
             kFast,
             false,
             ""},
        Case{"CableBesidePort",
             {"--port", "COM2=/dev/pts/9", "--virtual", "COM1"},
             nullptr,
             1,
             kWire,
             false,
             ""},
        Case{"TraceToStandardError", {"--trace"}, nullptr, 0, kWire, true, ""},
        Case{"TraceBeforeAnotherOption", {"--trace", "--headless"}, nullptr, 0, kWire, true, ""},
        Case{"TraceToFile",
             {"--trace=/tmp/t.txt", "--line-speed=wire"},
             nullptr,
             0,
             kWire,
             true,
             "/tmp/t.txt"},
        // The help shows "--trace [FILE]": both spellings work.
        Case{"TraceToFileAfterSpace", {"--trace", "t.txt"}, nullptr, 0, kWire, true, "t.txt"},
        Case{"TraceHexAfterTheFile",
             {"--trace", "t.txt", "--trace-hex"},
             nullptr,
             0,
             kWire,
             true,
             "t.txt"},
        Case{"SameCableTwice",
             {"--virtual", "COM1", "--virtual", "com1=/tmp/y"},
             "COM1 is named more than once",
             0,
             kWire,
             false,
             ""},
        Case{"CableOnANamedPort",
             {"--port", "COM2=/dev/pts/9", "--virtual", "COM2"},
             "COM2 is named more than once",
             0,
             kWire,
             false,
             ""},
        Case{"NoSuchComPort",
             {"--virtual", "COM9"},
             "--virtual COM9: expected COM1 to COM8",
             0,
             kWire,
             false,
             ""},
        Case{"UnknownSpeed", {"--line-speed", "slow"}, "--line-speed slow", 0, kWire, false, ""},
        Case{"EmptyLoad", {"--load="}, "--load", 0, kWire, false, ""},
        Case{"PcOwnerForACable",
             {"--virtual", "COM1", "--pc-owner", "nobody"},
             nullptr,
             1,
             kWire,
             false,
             ""},
        Case{"PcOwnerWithoutACable",
             {"--port", "COM2=/dev/pts/9", "--pc-owner", "nobody"},
             "--pc-owner: only with --virtual",
             0,
             kWire,
             false,
             ""},
        Case{"PcOwnerUnknownUser",
             {"--virtual", "COM1", "--pc-owner", "no-such-user-hmg"},
             "--pc-owner no-such-user-hmg: unknown user no-such-user-hmg",
             0,
             kWire,
             false,
             ""},
        Case{"PcOwnerUnknownGroup",
             {"--virtual", "COM1", "--pc-owner", "nobody:no-such-group-hmg"},
             "--pc-owner nobody:no-such-group-hmg: unknown group no-such-group-hmg",
             0,
             kWire,
             false,
             ""},
        Case{"PcOwnerEmptyGroup",
             {"--virtual", "COM1", "--pc-owner", "nobody:"},
             "unknown group",
             0,
             kWire,
             false,
             ""}),
    [](const auto& param_info) { return std::string(param_info.param.name); });

// An option that only tunes another one is refused without it, rather than ignored.
struct DependentCase {
    const char* name;
    std::vector<std::string> args;
    // Rows with nullptr are the counterpart of a refusal: the same option together with the one it
    // depends on.
    const char* failure;  // part of the reason, or nullptr when accepted
};

class DependentOptionTest : public ::testing::TestWithParam<DependentCase> {};

TEST_P(DependentOptionTest, IsRefusedWithoutTheOptionItTunes) {
    const DependentCase& c = GetParam();
    const CommandLine line = Parse(c.args);
    if (c.failure == nullptr) {
        EXPECT_EQ(line.action, CommandLine::Action::Run) << line.text;
        return;
    }
    ASSERT_EQ(line.action, CommandLine::Action::Fail);
    EXPECT_NE(line.text.find(c.failure), std::string::npos) << line.text;
    // A refused line must also end the program with status 2, so that a calling script can tell it
    // from success. EndWithoutRunning is for lines that do not run, hence only on this branch.
    EXPECT_EQ(EndWithoutRunning(line), 2);
}

// The dependency is judged on the whole line and not in the order of typing: "--files . --control
// stdio" is accepted although --files comes first. The scenario row names s.jsonl without creating
// it, so it relies on the parser taking the name without opening the file.
INSTANTIATE_TEST_SUITE_P(
    Options, DependentOptionTest,
    ::testing::Values(
        DependentCase{"SpeedWithoutScenario",
                      {"--headless", "--speed", "60"},
                      "--speed: only with --scenario"},
        DependentCase{
            "SpeedWithScenario", {"--headless", "--scenario", "s.jsonl", "--speed", "60"}, nullptr},
        DependentCase{"ReplayModeWithoutReplay",
                      {"--headless", "--replay-mode", "lenient"},
                      "--replay-mode: only with --replay"},
        DependentCase{"TraceHexWithoutTrace", {"--trace-hex"}, "--trace-hex: only with --trace"},
        DependentCase{"TraceHexWithTrace", {"--trace", "--trace-hex"}, nullptr},
        DependentCase{"FilesWithoutControl", {"--files", "."}, "--files: only with --control"},
        DependentCase{"FilesWithControl", {"--files", ".", "--control", "stdio"}, nullptr}),
    [](const auto& param_info) { return std::string(param_info.param.name); });

TEST(CommandLineVirtualPort, KeepsTheGivenPath) {
    const CommandLine line = Parse({"--virtual", "COM4=/tmp/pc"});
    // Stops here when the count is wrong, since indexing an empty vector below would be undefined
    // behaviour.
    ASSERT_EQ(line.options.virtualPorts.size(), 1u);
    EXPECT_EQ(line.options.virtualPorts[0].number, 4);
    EXPECT_EQ(line.options.virtualPorts[0].linkPath, "/tmp/pc");
}

struct PortCase {
    const char* name;
    std::vector<std::string> args;
    bool accepted;
    // Keyed by COM number, so the order of typing does not matter: com5 before COM1 still compares
    // equal to {1, 5}.
    std::map<int, std::string> table;  // when accepted
};

class PortTableTest : public ::testing::TestWithParam<PortCase> {};

// Refusals are checked only for having some reason; the wording is left open here, unlike in the
// tables with a failure fragment.
TEST_P(PortTableTest, NamesTheComPorts) {
    const PortCase& c = GetParam();
    const CommandLine line = Parse(c.args);
    if (!c.accepted) {
        EXPECT_EQ(line.action, CommandLine::Action::Fail);
        EXPECT_FALSE(line.text.empty());
        return;
    }
    ASSERT_EQ(line.action, CommandLine::Action::Run) << line.text;
    EXPECT_EQ(line.options.ports.Ports(), c.table);
}

// Without --port the table holds COM1 to COM8 on /dev/ttyS0 to /dev/ttyS7, the device number being
// one less than the COM number. Naming a port replaces these defaults instead of adding to them:
// "--port COM2=/x" leaves a table with COM2 alone. COM0 and COM9 test the two ends of the range. A
// port needs both a number and a path that is not empty, and an argument that belongs to no option
// is refused.
INSTANTIATE_TEST_SUITE_P(
    Ports, PortTableTest,
    ::testing::Values(PortCase{"OnePort", {"--port", "COM2=/x"}, true, {{2, "/x"}}},
                      PortCase{"TwoPortsAnyCase",
                               {"--port", "com5=/dev/serial/by-id/usb-1", "--port=COM1=/y"},
                               true,
                               {{1, "/y"}, {5, "/dev/serial/by-id/usb-1"}}},
                      PortCase{"Defaults",
                               {},
                               true,
                               {{1, "/dev/ttyS0"},
                                {2, "/dev/ttyS1"},
                                {3, "/dev/ttyS2"},
                                {4, "/dev/ttyS3"},
                                {5, "/dev/ttyS4"},
                                {6, "/dev/ttyS5"},
                                {7, "/dev/ttyS6"},
                                {8, "/dev/ttyS7"}}},
                      PortCase{"PortAbove8", {"--port", "COM9=/x"}, false, {}},
                      PortCase{"Port0", {"--port", "COM0=/x"}, false, {}},
                      PortCase{"NoNumber", {"--port", "COMx=/x"}, false, {}},
                      PortCase{"NoPath", {"--port", "COM2"}, false, {}},
                      PortCase{"EmptyPath", {"--port", "COM2="}, false, {}},
                      PortCase{"ValueMissing", {"--port"}, false, {}},
                      PortCase{"UnknownOption", {"--bogus"}, false, {}},
                      PortCase{"StrayArgument", {"COM2"}, false, {}}),
    [](const auto& param_info) { return std::string(param_info.param.name); });

TEST(CommandLineHelp, NamesTheOptionsAndHidesTheScreenshot) {
    const CommandLine line = Parse({"--help"});
    ASSERT_EQ(line.action, CommandLine::Action::ShowHelp);
    // The options are looked up with their value syntax, so a change to the accepted values that
    // reaches the help has to be repeated here.
    for (const char* text : {"--port COMn=PATH", "pseudo-terminal", "--trace [FILE]", "--headless",
                             "--load", "--hmg-id", "--sw-version", "--control stdio|unix:PATH",
                             "--pc-owner USER[:GROUP]", "--line-check warn|device|off"}) {
        EXPECT_NE(line.text.find(text), std::string::npos) << text << "\n" << line.text;
    }
    // The help must stay silent about the screenshot, so this fails as soon as the word appears
    // anywhere in the text.
    EXPECT_EQ(line.text.find("screenshot"), std::string::npos);
}

TEST(CommandLineLineCheck, TakesWarnDeviceOrOffAndRefusesTheRest) {
    struct CheckCase {
        std::vector<std::string> args;
        std::optional<LineCheck> check;  // nullopt: refused
    };
    // The first row gives no option at all and shows the default, kWarn. The last two kinds of
    // refusal differ: "" is a value that is present but empty, while the final row has no value
    // after the option.
    const CheckCase cases[] = {
        {{}, LineCheck::kWarn},
        {{"--line-check", "warn"}, LineCheck::kWarn},
        {{"--line-check", "device", "--virtual", "COM1"}, LineCheck::kDevice},
        {{"--line-check=off"}, LineCheck::kOff},
        {{"--line-check", "Device"}, std::nullopt},  // the words are lower case
        {{"--line-check", ""}, std::nullopt},
        {{"--line-check", "strict"}, std::nullopt},
        {{"--line-check"}, std::nullopt},
    };
    for (const CheckCase& c : cases) {
        // Joins the arguments for the trace, because the rows have no name and a failure could not
        // otherwise be matched to its row.
        std::string shown;
        for (const std::string& arg : c.args) {
            shown += arg + " ";
        }
        SCOPED_TRACE(shown);
        const CommandLine line = Parse(c.args);
        if (!c.check) {
            ASSERT_EQ(line.action, CommandLine::Action::Fail);
            // Only the option's name is required in the reason, as the same check serves wrong
            // words, an empty value and a missing one.
            EXPECT_NE(line.text.find("--line-check"), std::string::npos) << line.text;
            continue;
        }
        ASSERT_EQ(line.action, CommandLine::Action::Run) << line.text;
        EXPECT_EQ(line.options.lineCheck, *c.check);
    }
}

// Without a group the user's own primary group applies, so root gives 0 and 0. A group after the
// colon replaces it, and one written in digits is taken as the number itself: "root:65534" gives
// gid 65534.
TEST(CommandLinePcOwner, TakesTheUsersGroupOrTheNamedOne) {
    const CommandLine own = Parse({"--virtual", "COM1", "--pc-owner", "root"});
    ASSERT_EQ(own.action, CommandLine::Action::Run) << own.text;
    // pcOwner is empty unless the option was given; it must be tested before the arrow below reads
    // through it.
    ASSERT_TRUE(own.options.pcOwner);
    EXPECT_EQ(own.options.pcOwner->uid, 0u);
    EXPECT_EQ(own.options.pcOwner->gid, 0u);
    const CommandLine named = Parse({"--virtual", "COM1", "--pc-owner", "root:65534"});
    ASSERT_EQ(named.action, CommandLine::Action::Run) << named.text;
    ASSERT_TRUE(named.options.pcOwner);
    EXPECT_EQ(named.options.pcOwner->gid, 65534u);
    // A cable alone sets no owner, which keeps "not asked for" distinct from "owned by root",
    // whose ids are both 0.
    EXPECT_FALSE(Parse({"--virtual", "COM1"}).options.pcOwner);
}

TEST(CommandLineVersion, IsTheProjectVersion) {
    const CommandLine line = Parse({"--version"});
    ASSERT_EQ(line.action, CommandLine::Action::ShowVersion);
    // The literals are joined by the preprocessor and compiler, so HMG_VERSION has to be defined
    // as a quoted string for this to compile.
    EXPECT_EQ(line.text, "hmg-simulator " HMG_VERSION "\n");
}

// Values pass through unchanged: the space in the file name, the UTF-8 bytes of the umlaut, and
// the version, which stays text, so a value such as 1.10 would not lose its zero.
TEST(CommandLineStartOptions, KeepTheLoadAndTheIdentityAsTyped) {
    const CommandLine line =
        Parse({"--headless", "--load", "a b.dat", "--hmg-id", "Gerät 7", "--sw-version=1.15"});
    ASSERT_EQ(line.action, CommandLine::Action::Run) << line.text;
    EXPECT_TRUE(line.options.headless);
    // value_or turns an option that was not set into an empty string, so a miss shows up as a
    // failed comparison and not as an exception.
    EXPECT_EQ(line.options.loadPath.value_or(""), "a b.dat");
    EXPECT_EQ(line.options.hmgId.value_or(""), "Gerät 7");
    EXPECT_EQ(line.options.swVersion.value_or(""), "1.15");
}

// --clock is local time; a time the change of daylight saving time skips or
// repeats is refused saying so, not with the format.
TEST(CommandLineClock, StartsTheDeviceClockFrozenOrRunning) {
    // Has to come before any parsing here, because the expected number of seconds and the skipped
    // and repeated hours hold only in this time zone.
    UseBerlinTime();
    struct ClockCase {
        const char* value;
        const char* failure;  // nullptr: accepted
        bool frozen;
    };
    for (const ClockCase& c : {
             ClockCase{"2026-06-24T12:00:00", nullptr, false},
             ClockCase{"2026-06-24T12:00:00,frozen", nullptr, true},
             ClockCase{"2026-03-29T02:30:00",
                       "--clock 2026-03-29T02:30:00: 2026-03-29T02:30:00 does not exist in local "
                       "time (clocks go forward)",
                       false},
             ClockCase{"2026-10-25T02:30:00,frozen",
                       "--clock 2026-10-25T02:30:00,frozen: 2026-10-25T02:30:00 is ambiguous in "
                       "local time (clocks go back)",
                       false},
             ClockCase{"2026-06-24T12:00:00,still",
                       "--clock 2026-06-24T12:00:00,still: expected local time as "
                       "YYYY-MM-DDTHH:MM:SS from 1970 to 3000",
                       false},
             ClockCase{"tomorrow", "--clock tomorrow: expected local time", false},
         }) {
        const CommandLine line = Parse({"--headless", "--clock", c.value});
        if (c.failure != nullptr) {
            ASSERT_EQ(line.action, CommandLine::Action::Fail) << c.value;
            // rfind with position 0 can match only at the start, so this is a prefix test. The
            // reason must begin with the option and the value as typed, and may go on after the
            // part in the table.
            EXPECT_EQ(line.text.rfind(c.failure, 0), 0U) << line.text;
            continue;
        }
        ASSERT_EQ(line.action, CommandLine::Action::Run) << line.text;
        // Noon on 24 June 2026 is summer time, two hours ahead of UTC, so the value is 10:00 UTC:
        // 20628 days * 86400 + 36000 = 1782295200 seconds since 1970. The ",frozen" suffix must
        // not alter it.
        EXPECT_EQ(line.options.clock.value_or(0), 1782295200) << c.value;
        EXPECT_EQ(line.options.clockFrozen, c.frozen) << c.value;
        // Carries the options over to a clock, so the case covers the way from the text to the
        // device's time: the clock starts at the given second, and the suffix decides whether it
        // runs.
        DeviceClock clock;
        StartDeviceClock(clock, line.options);
        EXPECT_EQ(clock.Now(), 1782295200);
        EXPECT_EQ(clock.Running(), !c.frozen);
    }
}

TEST(CommandLineControl, TakesStdioOrASocketAndRefusesAnythingElse) {
    // With no --control the kind is kNone, so later code can tell "no channel" from stdio.
    EXPECT_EQ(Parse({}).options.control.kind, ControlOption::Kind::kNone);
    const CommandLine stdio = Parse({"--headless", "--control", "stdio"});
    ASSERT_EQ(stdio.action, CommandLine::Action::Run) << stdio.text;
    EXPECT_EQ(stdio.options.control.kind, ControlOption::Kind::kStdio);
    const CommandLine socket = Parse({"--control=unix:/tmp/t/hmg.sock"});
    ASSERT_EQ(socket.action, CommandLine::Action::Run) << socket.text;
    EXPECT_EQ(socket.options.control.kind, ControlOption::Kind::kUnix);
    EXPECT_EQ(socket.options.control.path, "/tmp/t/hmg.sock");
    const CommandLine tcp = Parse({"--headless", "--control", "tcp:127.0.0.1:7000"});
    ASSERT_EQ(tcp.action, CommandLine::Action::Run) << tcp.text;
    EXPECT_EQ(tcp.options.control.kind, ControlOption::Kind::kTcp);
    EXPECT_EQ(tcp.options.control.port, 7000);
    // The rows lack a host, use an address beyond loopback without --allow-remote, have an empty
    // socket path, and have no value at all. Only the first row spells out its type; the element
    // type of the list is deduced from it, and the bare braces after it convert to that.
    for (const std::vector<std::string>& bad : {std::vector<std::string>{"--control", "tcp:7000"},
                                                {"--control", "tcp:0.0.0.0:7000"},
                                                {"--control", "unix:"},
                                                {"--control"}}) {
        const CommandLine line = Parse(bad);
        EXPECT_EQ(line.action, CommandLine::Action::Fail) << bad.back();
        EXPECT_NE(line.text.find("--control"), std::string::npos) << line.text;
    }
}

// A harness on standard input and output may let others in at a socket,
// headless and in the window, whichever comes first; any other pair is refused.
TEST(CommandLineControl, StdioBesideOneSocket) {
    for (const std::vector<std::string>& args :
         {std::vector<std::string>{"--headless", "--control", "stdio", "--control", "unix:/t/s"},
          {"--headless", "--control", "unix:/t/s", "--control", "stdio"},
          {"--control", "stdio", "--control", "unix:/t/s"}}) {
        const CommandLine line = Parse(args);
        ASSERT_EQ(line.action, CommandLine::Action::Run) << line.text;
        // Whichever option comes first, control describes the socket and the flag controlStdioToo
        // records the standard streams. Code that looks only at control.kind would therefore miss
        // the stdio side of such a pair.
        EXPECT_EQ(line.options.control.kind, ControlOption::Kind::kUnix);
        EXPECT_EQ(line.options.control.path, "/t/s");
        EXPECT_TRUE(line.options.controlStdioToo);
    }
    // The flag means "in addition to a socket": with stdio alone it stays false, and control.kind
    // says kStdio.
    EXPECT_FALSE(Parse({"--headless", "--control", "stdio"}).options.controlStdioToo);
    // Two sockets, stdio twice, and a third channel on top of a valid pair.
    for (const std::vector<std::string>& bad :
         {std::vector<std::string>{"--headless", "--control", "unix:/t/a", "--control",
                                   "tcp:127.0.0.1:0"},
          {"--headless", "--control", "stdio", "--control", "stdio"},
          {"--headless", "--control", "stdio", "--control", "unix:/t/a", "--control",
           "tcp:127.0.0.1:0"}}) {
        const CommandLine line = Parse(bad);
        EXPECT_EQ(line.action, CommandLine::Action::Fail) << bad.size();
        EXPECT_NE(line.text.find("--control"), std::string::npos) << line.text;
    }
}

TEST(CommandLineListen, NetworkLinesBesideCablesAndRemoteOnlyWhenAllowed) {
    // Each --listen value has the shape COMn=kind:host:port. An IPv6 host is written in brackets,
    // so that its colons are not mistaken for the one before the port, and is stored without them:
    // "[::1]:7001" becomes host "::1" and port 7001.
    const CommandLine both =
        Parse({"--listen", "COM2=rfc2217:127.0.0.1:0", "--virtual", "COM1", "--listen",
               "COM3=tcp:[::1]:7001", "--fault", "slow_line,baud=9600"});
    ASSERT_EQ(both.action, CommandLine::Action::Run) << both.text;
    ASSERT_EQ(both.options.listenPorts.size(), 2u);
    // The entries keep the order of typing, and the cable between the two options goes to
    // virtualPorts, not into this list.
    EXPECT_EQ(both.options.listenPorts[0].number, 2);
    EXPECT_EQ(both.options.listenPorts[0].kind, ListenOption::Kind::kRfc2217);
    EXPECT_EQ(both.options.listenPorts[1].host, "::1");
    EXPECT_EQ(both.options.listenPorts[1].port, 7001);
    EXPECT_FALSE(both.options.allowRemote);

    // A cable fault needs a line to act on: a network line is one.
    EXPECT_EQ(Parse({"--listen", "COM1=tcp:127.0.0.1:0", "--fault", "cable_cut"}).action,
              CommandLine::Action::Run);

    // One --allow-remote covers both the network line and the control channel.
    const CommandLine remote = Parse({"--allow-remote", "--listen", "COM1=tcp:0.0.0.0:0",
                                      "--headless", "--control", "tcp:0.0.0.0:7000"});
    ASSERT_EQ(remote.action, CommandLine::Action::Run) << remote.text;
    EXPECT_TRUE(remote.options.allowRemote);
    EXPECT_EQ(remote.options.listenPorts[0].host, "0.0.0.0");
    EXPECT_EQ(remote.options.control.host, "0.0.0.0");
    EXPECT_EQ(remote.options.control.port, 7000);

    struct Refusal {
        std::vector<std::string> args;
        const char* reason;
    };
    // The first two rows use addresses beyond loopback without --allow-remote. The next two show
    // that a COM number may have just one owner, be it a cable or a network line of either kind.
    // The last shows that --allow-remote widens which addresses are accepted but still demands a
    // numeric one, so a host name is refused.
    const Refusal refusals[] = {
        {{"--listen", "COM1=tcp:0.0.0.0:0"}, "--listen COM1=tcp:0.0.0.0:0: listens on a loopback"},
        {{"--control", "tcp:10.0.0.1:7000"}, "--allow-remote"},
        {{"--listen", "COM1=tcp:127.0.0.1:0", "--virtual", "COM1"}, "named more than once"},
        {{"--listen", "COM1=tcp:127.0.0.1:0", "--listen", "COM1=rfc2217:127.0.0.1:0"},
         "named more than once"},
        {{"--allow-remote", "--control", "tcp:my-host:7000"}, "expected an IP address"},
    };
    for (const Refusal& r : refusals) {
        const CommandLine line = Parse(r.args);
        EXPECT_EQ(line.action, CommandLine::Action::Fail) << r.args.back();
        EXPECT_NE(line.text.find(r.reason), std::string::npos) << line.text;
    }
}

// Which files the control channel's file commands may name, as the command line decides.
struct FilesCase {
    const char* name;
    std::vector<std::string> args;  // "{dir}" is a folder that exists
    ControlFileAccess::Mode mode;
};

class CommandLineFiles : public ::testing::TestWithParam<FilesCase> {};

TEST_P(CommandLineFiles, ConfineRefuseOrLeaveAsItWas) {
    // The parsed folder is compared as a string below. TempDir may end in a slash or lead through
    // a symbolic link, so the path is brought to its canonical form first.
    const std::string dir = std::filesystem::canonical(::testing::TempDir()).string();
    std::vector<std::string> args = GetParam().args;
    for (std::string& arg : args) {
        // The table cannot know the temporary folder, so it holds a placeholder, replaced only
        // where it is the whole argument.
        if (arg == "{dir}") {
            arg = dir;
        }
    }
    const CommandLine line = Parse(args);
    ASSERT_EQ(line.action, CommandLine::Action::Run) << line.text;
    const ControlFileAccess access = ControlFileAccessOf(line.options);
    EXPECT_EQ(access.mode, GetParam().mode);
    // The folder is filled in only for kConfined; in the other two modes it has to be empty.
    EXPECT_EQ(access.folder, access.mode == ControlFileAccess::Mode::kConfined ? dir : "");
}

INSTANTIATE_TEST_SUITE_P(
    Channels, CommandLineFiles,
    ::testing::Values(
        FilesCase{"StdioAsItWas", {"--control", "stdio"}, ControlFileAccess::Mode::kAny},
        FilesCase{"UnixAsItWas", {"--control", "unix:/tmp/x.sock"}, ControlFileAccess::Mode::kAny},
        FilesCase{
            "LoopbackAsItWas", {"--control", "tcp:127.0.0.1:0"}, ControlFileAccess::Mode::kAny},
        FilesCase{"LoopbackWithAllowRemoteAsItWas",
                  {"--allow-remote", "--control", "tcp:127.0.0.1:0"},
                  ControlFileAccess::Mode::kAny},
        FilesCase{"Ipv6LoopbackAsItWas",
                  {"--allow-remote", "--control", "tcp:[::1]:0"},
                  ControlFileAccess::Mode::kAny},
        FilesCase{"AnyAddressRefused",
                  {"--allow-remote", "--control", "tcp:0.0.0.0:4000"},
                  ControlFileAccess::Mode::kRefused},
        FilesCase{"AnyIpv6AddressRefused",
                  {"--allow-remote", "--control", "tcp:[::]:4000"},
                  ControlFileAccess::Mode::kRefused},
        FilesCase{"NetworkAddressRefused",
                  {"--allow-remote", "--control", "tcp:10.0.0.1:4000"},
                  ControlFileAccess::Mode::kRefused},
        FilesCase{"AnyAddressWithFilesConfined",
                  {"--allow-remote", "--control", "tcp:0.0.0.0:4000", "--files", "{dir}"},
                  ControlFileAccess::Mode::kConfined},
        FilesCase{"LocalWithFilesConfined",
                  {"--control", "stdio", "--files", "{dir}"},
                  ControlFileAccess::Mode::kConfined}),
    [](const auto& param_info) { return std::string(param_info.param.name); });

TEST(CommandLineFilesFolder, MustBeAnExistingFolder) {
    const std::filesystem::path dir = std::filesystem::canonical(::testing::TempDir());
    const std::filesystem::path file = dir / "command-line-files-test.dat";
    // The unnamed stream is destroyed at the end of this statement, which writes and closes the
    // file before the parser looks at it.
    std::ofstream(file) << "x";
    const struct {
        std::string dir;
        const char* reason;
    } refusals[] = {
        {(dir / "no-such-folder").string(), "No such file"},
        {file.string(), "not a folder"},
        {"", "expected a folder"},
    };
    for (const auto& r : refusals) {
        const CommandLine line = Parse({"--control", "stdio", "--files", r.dir});
        ASSERT_EQ(line.action, CommandLine::Action::Fail) << r.dir;
        // The reason is put together from the option, the folder as typed and the cause. For the
        // empty folder this gives "--files : expected a folder", with a space before the colon.
        EXPECT_NE(line.text.find("--files " + r.dir + ": " + r.reason), std::string::npos)
            << line.text;
    }
    std::filesystem::remove(file);
}

// Passing false for the window sets headless even though the arguments are empty, so callers need
// not add --headless.
TEST(CommandLineWithoutWindow, IsAlwaysHeadless) {
    const CommandLine line = Parse({}, false);
    ASSERT_EQ(line.action, CommandLine::Action::Run);
    EXPECT_TRUE(line.options.headless);
}

}  // namespace

namespace {

// A real device's session brought back and the bridge to one: what they
// take, and what they refuse before anything starts.
TEST(CommandLineRealDevice, TakesADumpARecordToCompareAndABridge) {
    const CommandLine dump = Parse({"--load-dump", "d.bin"});
    ASSERT_EQ(dump.action, CommandLine::Action::Run) << dump.text;
    EXPECT_EQ(dump.options.loadDumpPath.value_or(""), "d.bin");

    const CommandLine compare = Parse({"--compare", "r.jsonl", "--load-dump", "d.bin"});
    ASSERT_EQ(compare.action, CommandLine::Action::Run) << compare.text;
    EXPECT_EQ(compare.options.comparePath, "r.jsonl");
    // --compare switches headless on by itself, since the arguments do not ask for it. It is given
    // before --load-dump here, so the order of the two is free.
    EXPECT_TRUE(compare.options.headless);

    // The bridge refers to a port named elsewhere on the line and matches it by number, not
    // spelling: com2 finds the cable on COM2.
    const CommandLine bridge = Parse({"--virtual", "COM2=/tmp/t/PC", "--bridge", "com2=/dev/x"});
    ASSERT_EQ(bridge.action, CommandLine::Action::Run) << bridge.text;
    ASSERT_TRUE(bridge.options.bridge);
    EXPECT_EQ(bridge.options.bridge->number, 2);
    EXPECT_EQ(bridge.options.bridge->port, "/dev/x");
    EXPECT_FALSE(bridge.options.headless);  // the window bridges too

    struct Refused {
        std::vector<std::string> args;
        const char* reason;
    };
    // The rows cover two sources for the same load, empty file names, a bridge to a COM port that
    // nothing on the line names, a number out of range, and a bridge combined with a replay.
    for (const Refused& refused : std::vector<Refused>{
             {{"--load", "a.dat", "--load-dump", "d.bin"}, "excludes"},
             {{"--load-dump", ""}, "--load-dump: expected a file name"},
             {{"--compare", ""}, "--compare: expected a file name"},
             {{"--bridge", "COM1=/dev/x"}, "COM1 is not named with --port, --virtual or --listen"},
             {{"--virtual", "COM1=/tmp/t/PC", "--bridge", "COM9=/dev/x"}, "--bridge COM9=/dev/x"},
             {{"--virtual", "COM1=/tmp/t/PC", "--bridge", "COM1=/dev/x", "--replay", "r.jsonl"},
              "not with --replay"}}) {
        const CommandLine line = Parse(refused.args);
        EXPECT_EQ(line.action, CommandLine::Action::Fail) << refused.args.back();
        EXPECT_NE(line.text.find(refused.reason), std::string::npos) << line.text;
    }
}

}  // namespace
