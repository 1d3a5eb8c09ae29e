// Scenario files and recorded sessions as they are read, before anything runs.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <string>
#include <vector>

#include "scenario_file.h"
#include "session_replay.h"

namespace {

// Hands scenario texts and recorded sessions to their parsers and checks either the whole error
// message or the fields read from each accepted line. Faults stand in tables: a parameterised test
// takes one row, parses its text and compares the message exactly, so a change of wording or of
// line counting shows up here. The parse functions get text already in memory and a file name that
// is used in the message, while the load functions get a real path. A result that tests false
// means refusal, and the reason comes back through the error pointer.
struct FileFault {
    // Becomes the last part of the test's name, so it must be unique in its table and hold only
    // letters, digits or underscores.
    const char* name;
    // A whole file's content rather than one line, so that comments, blank lines and sound
    // requests can stand before the faulty one.
    const char* text;
    const char* error;  // the whole message, file and line first
};

const FileFault kFaults[] = {
    {"BadJson", "# header\n{\"at\":0,\"cmd\":\"clear\"}\n{\"at\":1,\"cmd\":\n",
     "s.jsonl:3: not JSON"},
    {"NotAnObject", "[1,2]\n", "s.jsonl:1: not a JSON object"},
    {"NoTrigger", "\n\n{\"cmd\":\"clear\"}\n",
     "s.jsonl:3: needs a trigger: \"at\" (seconds) or \"after\" (\"event[:name]\")"},
    {"NegativeAt", "{\"at\":-1,\"cmd\":\"clear\"}\n", "s.jsonl:1: at: expected seconds from 0"},
    {"UnknownEvent", "{\"after\":\"answered\",\"cmd\":\"clear\"}\n",
     "s.jsonl:1: after: answered: no such event"},
    {"EmptyEventName", "{\"after\":\"command:\",\"cmd\":\"clear\"}\n",
     "s.jsonl:1: after: empty name after ':'"},
    {"UnknownCommand", "{\"at\":0,\"cmd\":\"clear\"}\r\n# two\n{\"at\":1,\"cmd\":\"explode\"}\n",
     "s.jsonl:3: explode: no such command"},
    {"BadArgument", "{\"at\":0,\"cmd\":\"add_measurement\",\"args\":{\"lactate\":\"high\"}}\n",
     "s.jsonl:1: lactate: expected a number from 0 to 6553.5"},
    {"MisspeltArgument", "{\"at\":0,\"cmd\":\"add_measurement\",\"args\":{\"lactat\":2}}\n",
     "s.jsonl:1: lactat: unknown argument"},
    {"UnknownMember", "{\"at\":0,\"cmd\":\"clear\",\"when\":3}\n",
     "s.jsonl:1: when: unknown member of a request"},
    {"IdGiven", "{\"at\":0,\"id\":7,\"cmd\":\"clear\"}\n",
     "s.jsonl:1: id: not used in a scenario (replies are matched by line)"},
    {"SaveImageWithoutPath", "{\"at\":0,\"cmd\":\"save_image\",\"args\":{\"path\":3}}\n",
     "s.jsonl:1: path: expected a text"},
};

class ScenarioFileFaultTest : public ::testing::TestWithParam<FileFault> {};

TEST_P(ScenarioFileFaultTest, IsReportedWithItsLine) {
    std::string error;
    // One bad line refuses the whole text, even when the requests before it are sound.
    EXPECT_FALSE(ParseScenario(GetParam().text, "s.jsonl", &error));
    EXPECT_EQ(error, GetParam().error);
}

INSTANTIATE_TEST_SUITE_P(Faults, ScenarioFileFaultTest, ::testing::ValuesIn(kFaults),
                         [](const ::testing::TestParamInfo<FileFault>& param) {
                             return std::string(param.param.name);
                         });

TEST(ScenarioFileTest, CommentsAndBlankLinesAreSkippedAndTriggersRead) {
    std::string error;
    const auto file = ParseScenario(
        "# a comment\n"
        "   # an indented one\n"
        "\n"
        "{\"at\":2.5,\"cmd\":\"announce\",\"args\":{\"what\":\"menotify\"}}\n"
        "{\"after\":\"command:getmdata\",\"cmd\":\"clear\"}\n"
        "{\"after\":\"pc_end\",\"at\":3,\"cmd\":\"quit\"}\n",
        "s.jsonl", &error);
    // An assertion that ends the test, because the lines below dereference the result; the size
    // check after it guards the indexing in the same way.
    ASSERT_TRUE(file) << error;
    ASSERT_EQ(file->lines.size(), 3u);
    // Two comments and a blank line come first, so the first request keeps its place in the file,
    // 4, although its index is 0.
    EXPECT_EQ(file->lines[0].lineNumber, 4);
    EXPECT_DOUBLE_EQ(file->lines[0].at, 2.5);
    // A line with only a time has no event at all, rather than an empty one.
    EXPECT_FALSE(file->lines[0].event);
    // The trigger "command:getmdata" is split at the colon into event and name.
    EXPECT_EQ(file->lines[1].event, "command");
    EXPECT_EQ(file->lines[1].name, "getmdata");
    EXPECT_EQ(file->lines[2].event, "pc_end");
    // Without a colon the name is absent; a colon with nothing after it is an error, as
    // EmptyEventName shows.
    EXPECT_FALSE(file->lines[2].name);
    EXPECT_DOUBLE_EQ(file->lines[2].at, 3);
    // The request is rebuilt without its trigger members, and its id is the line number, here 6.
    // That is why a scenario may not give an id of its own.
    EXPECT_EQ(file->lines[2].request, R"({"id":6,"cmd":"quit"})");
}

TEST(ScenarioFileTest, TheStepTestExampleParses) {
    std::string error;
    const auto file = LoadScenario(HMG_EXAMPLES "/step_test.jsonl", &error);
    ASSERT_TRUE(file) << error;
    // Counts requests, not lines of the file: comments and blank lines add nothing.
    EXPECT_EQ(file->lines.size(), 10u);
}

TEST(ScenarioFileTest, TheFaultDrillExampleParses) {
    std::string error;
    const auto file = LoadScenario(HMG_EXAMPLES "/fault_drill.jsonl", &error);
    // Only this one message leads to a skip. Any other refusal falls through to the assertion
    // below and fails the test.
    if (!file && error.find("fault: no such command") != std::string::npos) {
        GTEST_SKIP() << "the fault commands are not in this build yet: " << error;
    }
    ASSERT_TRUE(file) << error;
}

TEST(ScenarioFileTest, AMissingFileIsNamed) {
    std::string error;
    EXPECT_FALSE(LoadScenario("/nonexistent/s.jsonl", &error));
    // No line number here, since the fault is of the file and not of a line in it.
    EXPECT_EQ(error, "/nonexistent/s.jsonl: cannot be read");
}

struct ReplayFault {
    const char* name;
    const char* text;
    const char* error;
};

// The upper limit of t is ten years of 365 days: 10 * 365 * 86400 = 315360000 seconds. Order is
// checked against the entry before, so a t of 1 after a t of 2 is reported on the second line.
const ReplayFault kReplayFaults[] = {
    {"NotJson", "{\"t\":0,\"dir\":\"pc\",\"hex\":\"6765\"}\nnope\n", "r.jsonl:2: not JSON"},
    {"BadDirection", "{\"t\":0,\"dir\":\"up\",\"hex\":\"67\"}\n",
     "r.jsonl:1: dir: expected \"pc\" or \"device\""},
    {"OddHex", "{\"t\":0,\"dir\":\"pc\",\"hex\":\"676\"}\n",
     "r.jsonl:1: hex: expected bytes as pairs of hex digits"},
    // Later than ten years: the gap to it would overflow into a negative delay.
    {"TimeTooLate", "{\"t\":1e17,\"dir\":\"device\",\"hex\":\"67\"}\n",
     "r.jsonl:1: t: expected seconds from 0 to 315360000"},
    {"TimeNegative", "{\"t\":-0.5,\"dir\":\"device\",\"hex\":\"67\"}\n",
     "r.jsonl:1: t: expected seconds from 0 to 315360000"},
    {"TimeGoesBack",
     "{\"t\":2,\"dir\":\"pc\",\"hex\":\"67\"}\n{\"t\":1,\"dir\":\"device\",\"hex\":\"67\"}\n",
     "r.jsonl:2: t: earlier than the entry before"},
};

class ReplayFileFaultTest : public ::testing::TestWithParam<ReplayFault> {};

TEST_P(ReplayFileFaultTest, IsReportedWithItsLine) {
    std::string error;
    EXPECT_FALSE(ParseReplay(GetParam().text, "r.jsonl", &error));
    EXPECT_EQ(error, GetParam().error);
}

INSTANTIATE_TEST_SUITE_P(Faults, ReplayFileFaultTest, ::testing::ValuesIn(kReplayFaults),
                         [](const ::testing::TestParamInfo<ReplayFault>& param) {
                             return std::string(param.param.name);
                         });

// A record's marks tell of the line and carry no bytes: a replay passes
// over them, and over the device's lost bytes; marked faults change nothing.
TEST(ReplayFileTest, MarksAndLostBytesAreNotReplayed) {
    // Five lines of JSON, the mark being split over two literals. The entries with bytes 67, 70
    // and 72 remain; the mark and the lost 71 drop out.
    const std::string text =
        "{\"t\":0.1,\"dir\":\"pc\",\"hex\":\"67\"}\n"
        "{\"t\":0.2,\"dir\":\"device\",\"hex\":\"70\",\"fault\":1,\"faults\":[1,2]}\n"
        "{\"t\":0.2,\"dir\":\"device\",\"mark\":\"noise\",\"bits\":1,\"bytes\":1,"
        "\"offsets\":[0]}\n"
        "{\"t\":0.3,\"dir\":\"device\",\"hex\":\"71\",\"lost\":true}\n"
        "{\"t\":0.4,\"dir\":\"device\",\"hex\":\"72\"}\n";
    std::string error;
    const auto entries = ParseReplay(text, "r.jsonl", &error);
    ASSERT_TRUE(entries) << error;
    ASSERT_EQ(entries->size(), 3U);
    // The fault members beside the bytes are passed over, and the byte is kept as recorded.
    EXPECT_EQ((*entries)[1].bytes, std::vector<std::uint8_t>{0x70});
    EXPECT_EQ((*entries)[2].bytes, std::vector<std::uint8_t>{0x72});
}

// Faults of a line as JSON, found alike in scenarios and records: the same
// text after "FILE:LINE: ".
struct LineFault {
    // Strings rather than character pointers, because some lines contain a NUL, at which a
    // pointer's text would end.
    std::string name;
    std::string line;
    std::string fault;
};

std::vector<LineFault> LineFaults() {
    using namespace std::string_literals;
    // Balanced brackets, so depth is the only thing wrong. At 200001 bytes it also stays well
    // below 1 MiB, and the length limit cannot answer first.
    const std::string deep = std::string(100000, '[') + "1" + std::string(100000, ']');
    // The s suffix keeps the NUL bytes, which a plain literal turned into a string would be cut
    // at. The long line is 2^20 letters plus 8 bytes of JSON around them, just over the limit. The
    // row of opening brackets alone is never closed, yet the depth is reported, not the missing
    // end.
    return {
        {"NotJson", "nope", "not JSON"},
        {"NotAnObject", "[1,2]", "not a JSON object"},
        // The parser would take the NUL for the end of the text and the line as fine.
        {"NulByte", "{\"at\":0,\"cmd\":\"clear\"}\0{"s, "not JSON"},
        {"NulByteAtTheEnd", "{\"t\":0,\"dir\":\"pc\",\"hex\":\"67\"}\0"s, "not JSON"},
        {"NestedDeep", "{\"at\":0,\"cmd\":\"state\",\"args\":{\"x\":" + deep + "}}",
         "nested deeper than 256 levels"},
        {"NestedDeepAsTheWholeLine", std::string(100000, '['), "nested deeper than 256 levels"},
        {"LongerThan1MiB", "{\"x\":\"" + std::string(std::size_t{1} << 20, 'x') + "\"}",
         "line longer than 1 MiB"},
    };
}

class JsonLineFaultTest : public ::testing::TestWithParam<LineFault> {};

TEST_P(JsonLineFaultTest, IsTheSameInScenariosAndRecords) {
    const std::string text = "# the first line\r\n" + GetParam().line + "\r\n";
    std::string error;
    EXPECT_FALSE(ParseScenario(text, "s.jsonl", &error));
    EXPECT_EQ(error, "s.jsonl:2: " + GetParam().fault);
    error.clear();
    // The same line goes to both parsers though its members suit at most one of them, so these
    // faults must be found before any member is checked.
    EXPECT_FALSE(ParseReplay(text, "r.jsonl", &error));
    EXPECT_EQ(error, "r.jsonl:2: " + GetParam().fault);
}

INSTANTIATE_TEST_SUITE_P(Lines, JsonLineFaultTest, ::testing::ValuesIn(LineFaults()),
                         [](const ::testing::TestParamInfo<LineFault>& param) {
                             return param.param.name;
                         });

// Only a regular file is read: a folder is no empty file, and a FIFO without a
// writer would hold the start for ever.
TEST(JsonLineFileTest, WhatIsNoRegularFileCannotBeRead) {
    // A writable array, since mkdtemp replaces the X's in place; the name is copied only after
    // that.
    char pattern[] = "/tmp/hmg-lines-XXXXXX";
    ASSERT_NE(::mkdtemp(pattern), nullptr);
    const std::string folder = pattern;
    const std::string fifo = folder + "/pipe.jsonl";
    ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
    // A folder, a FIFO, a character device and a path that does not exist all give the same
    // message.
    for (const std::string& path : {folder, fifo, std::string("/dev/null"), folder + "/none"}) {
        SCOPED_TRACE(path);
        std::string error;
        EXPECT_FALSE(LoadScenario(path, &error));
        EXPECT_EQ(error, path + ": cannot be read");
        // Both loaders report the same text for a path, so without clearing, the first message
        // could let the second check pass.
        error.clear();
        EXPECT_FALSE(LoadReplay(path, &error));
        EXPECT_EQ(error, path + ": cannot be read");
    }
    ::unlink(fifo.c_str());
    ::rmdir(folder.c_str());
}

}  // namespace
