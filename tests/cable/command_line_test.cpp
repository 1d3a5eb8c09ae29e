// The command-line options of the virtual cable and the traffic log.
#include <gtest/gtest.h>

#include "simulator_app.h"

namespace {

// One command line and what it must parse to. When failure is set only the refusal is compared, so
// the fields after it are fillers in those rows.
struct Case {
    const char* name;
    QStringList args;     // after the program's name
    // The reason only has to contain this, so the wording around it may change without breaking
    // the test.
    const char* failure;  // part of the reason, or nullptr when accepted
    int virtualPorts;     // accepted: how many --virtual
    LineSpeed speed;
    bool trace;
    // Compared with a std::string, so a row without a file gives "" and not nullptr.
    const char* traceFile;
};

// GoogleTest finds this by argument-dependent lookup, so a failing case shows its name instead of
// the struct's raw bytes.
void PrintTo(const Case& c, std::ostream* os) {
    *os << c.name;
}

class CommandLineTest : public ::testing::TestWithParam<Case> {};

TEST_P(CommandLineTest, ReadsTheCableAndTraceOptions) {
    const Case& c = GetParam();
    // The program's name goes in front because the parser is given the whole list, as Qt hands
    // over a program's arguments.
    const CommandLine line =
        ParseCommandLine(QStringList{QStringLiteral("hmg-simulator")} + c.args);
    // A refused line ends here: its options are not looked at.
    if (c.failure != nullptr) {
        ASSERT_EQ(line.action, CommandLine::Action::Fail);
        EXPECT_TRUE(line.text.contains(QString::fromUtf8(c.failure))) << line.text.toStdString();
        return;
    }
    ASSERT_EQ(line.action, CommandLine::Action::Run) << line.text.toStdString();
    EXPECT_EQ(static_cast<int>(line.options.virtualPorts.size()), c.virtualPorts);
    EXPECT_EQ(line.options.lineSpeed, c.speed);
    EXPECT_EQ(line.options.trace, c.trace);
    EXPECT_EQ(line.options.traceFile.toStdString(), c.traceFile);
}

const auto kWire = LineSpeed::kWire;
const auto kFast = LineSpeed::kFast;

// TwoCables mixes "--virtual X" with "--virtual=X" and a lower-case com3. "--trace" takes a file
// only after an equals sign, so in "--trace t.txt" the second word is a stray argument. A COM
// number may be named once across --virtual and --port together, whatever its case.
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
        Case{"TraceToFile",
             {"--trace=/tmp/t.txt", "--line-speed=wire"},
             nullptr,
             0,
             kWire,
             true,
             "/tmp/t.txt"},
        Case{"TraceTakesNoSeparateValue",
             {"--trace", "t.txt"},
             "Unexpected argument 't.txt'",
             0,
             kWire,
             false,
             ""},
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
        Case{"UnknownSpeed", {"--line-speed", "slow"}, "--line-speed slow", 0, kWire, false, ""}),
    [](const auto& param_info) { return std::string(param_info.param.name); });

// The text is split at the equals sign: COM4 gives the number 4, and the rest comes through as the
// link's path.
TEST(CommandLineVirtualPort, KeepsTheGivenPath) {
    const CommandLine line =
        ParseCommandLine({QStringLiteral("hmg-simulator"), QStringLiteral("--virtual"),
                          QStringLiteral("COM4=/tmp/pc")});
    // Stops the test here, as the lines below index the first element.
    ASSERT_EQ(line.options.virtualPorts.size(), 1u);
    EXPECT_EQ(line.options.virtualPorts[0].number, 4);
    EXPECT_EQ(line.options.virtualPorts[0].linkPath, "/tmp/pc");
}

}  // namespace
