// Scenario files and recorded sessions as they are read, before anything runs.
#include <gtest/gtest.h>

#include <string>

#include "scenario_file.h"
#include "session_replay.h"

namespace {

struct FileFault {
    const char* name;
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
    ASSERT_TRUE(file) << error;
    ASSERT_EQ(file->lines.size(), 3u);
    EXPECT_EQ(file->lines[0].lineNumber, 4);
    EXPECT_DOUBLE_EQ(file->lines[0].at, 2.5);
    EXPECT_FALSE(file->lines[0].event);
    EXPECT_EQ(file->lines[1].event, "command");
    EXPECT_EQ(file->lines[1].name, "getmdata");
    EXPECT_EQ(file->lines[2].event, "pc_end");
    EXPECT_FALSE(file->lines[2].name);
    EXPECT_DOUBLE_EQ(file->lines[2].at, 3);
    EXPECT_EQ(file->lines[2].request, R"({"id":6,"cmd":"quit"})");
}

TEST(ScenarioFileTest, TheStepTestExampleParses) {
    std::string error;
    const auto file = LoadScenario(HMG_EXAMPLES "/step_test.jsonl", &error);
    ASSERT_TRUE(file) << error;
    EXPECT_EQ(file->lines.size(), 10u);
}

TEST(ScenarioFileTest, TheFaultDrillExampleParses) {
    std::string error;
    const auto file = LoadScenario(HMG_EXAMPLES "/fault_drill.jsonl", &error);
    if (!file && error.find("fault: no such command") != std::string::npos) {
        GTEST_SKIP() << "the fault commands are not in this build yet: " << error;
    }
    ASSERT_TRUE(file) << error;
}

TEST(ScenarioFileTest, AMissingFileIsNamed) {
    std::string error;
    EXPECT_FALSE(LoadScenario("/nonexistent/s.jsonl", &error));
    EXPECT_EQ(error, "/nonexistent/s.jsonl: cannot be read");
}

struct ReplayFault {
    const char* name;
    const char* text;
    const char* error;
};

const ReplayFault kReplayFaults[] = {
    {"NotJson", "{\"t\":0,\"dir\":\"pc\",\"hex\":\"6765\"}\nnope\n",
     "r.jsonl:2: not a JSON object"},
    {"BadDirection", "{\"t\":0,\"dir\":\"up\",\"hex\":\"67\"}\n",
     "r.jsonl:1: dir: expected \"pc\" or \"device\""},
    {"OddHex", "{\"t\":0,\"dir\":\"pc\",\"hex\":\"676\"}\n",
     "r.jsonl:1: hex: expected bytes as pairs of hex digits"},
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

}  // namespace
