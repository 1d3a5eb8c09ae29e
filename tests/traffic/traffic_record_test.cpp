// The machine-readable record: device bursts stamped when their last byte
// leaves a paced line, at the line's pace as it is at the send, and marked
// with every fault that acted on them; noise as a mark of its own; the PC's
// bytes cut after each command and each command written before its answer,
// however reads and writes interleave.
#include "traffic_record.h"

#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdlib>
#include <fstream>
#include <iterator>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

namespace {

using Json = nlohmann::json;

class TrafficRecordTest : public ::testing::Test {
protected:
    void SetUp() override {
        char pattern[] = "/tmp/record-test-XXXXXX";
        const int fd = ::mkstemp(pattern);
        ASSERT_GE(fd, 0);
        ::close(fd);
        path_ = pattern;
        std::string error;
        opened_ = std::chrono::steady_clock::now();
        record_ = TrafficRecord::Open(path_, false, &error);
        ASSERT_TRUE(record_) << error;
    }
    void TearDown() override { ::unlink(path_.c_str()); }

    void Send(std::size_t n) {
        const std::vector<std::uint8_t> bytes(n, 0x55);
        record_->OnSent(bytes.data(), bytes.size());
    }
    void Receive(const std::string& text) {
        record_->OnReceived(reinterpret_cast<const std::uint8_t*>(text.data()), text.size());
    }
    // The PC sends a command and the device takes it at once.
    void Ask(const std::string& command) {
        Receive(command);
        record_->OnCommand(command);
    }
    std::vector<Json> Lines() {
        record_->Flush();
        std::vector<Json> lines;
        std::ifstream in(path_);
        for (std::string line; std::getline(in, line);) {
            lines.push_back(Json::parse(line));
        }
        return lines;
    }

    // Seconds of the record's time that have passed at the most.
    double Elapsed() const {
        return std::chrono::duration<double>(std::chrono::steady_clock::now() - opened_).count();
    }

    std::string path_;
    std::chrono::steady_clock::time_point opened_;
    std::unique_ptr<TrafficRecord> record_;
};

// The pace is asked at each send: a line slowed between two answers stamps
// the second at the slow rate, and a line that is not paced stamps the send.
TEST_F(TrafficRecordTest, DeviceBurstsFollowThePaceAtTheirSend) {
    std::atomic<double> perByte{10.0 / 19200};
    record_->SetPace([&perByte] { return perByte.load(); });
    Send(192);  // 0.1 s at wire speed
    const double sentBy = Elapsed();
    Ask("getmdata");
    perByte = 10.0 / 1200;
    Send(120);  // 1 s at 1200 baud
    const double secondSentBy = Elapsed();
    Ask("gethmgid");
    perByte = 0;
    Send(100);
    const std::vector<Json> lines = Lines();
    ASSERT_EQ(lines.size(), 5u);
    // Stamped 0.1 s after the send, whenever the send came (a loaded machine).
    const double first = lines[0]["t"].get<double>();
    EXPECT_GE(first, 0.1 - 0.001);
    EXPECT_LE(first, sentBy + 0.1 + 0.001);
    // Sent while the first was still on the line (or, on a loaded machine,
    // after it): it leaves 1 s after the later of the two.
    const double second = lines[2]["t"].get<double>();
    EXPECT_GE(second - first, 1.0 - 0.002);
    EXPECT_LE(second, std::max(first, secondSentBy) + 1.0 + 0.002);
    EXPECT_LE(lines[4]["t"].get<double>(), lines[3]["t"].get<double>() + 0.05)
        << "an unpaced send is stamped when it is sent";
}

// A mark goes with the bytes sent after it, and only with those.
TEST_F(TrafficRecordTest, AFaultMarksTheNextDeviceBurstOnly) {
    Send(10);
    Ask("getmdata");
    record_->OnFaultMark(7);
    Send(10);
    Ask("gethmgid");
    Send(10);
    const std::vector<Json> lines = Lines();
    ASSERT_EQ(lines.size(), 5u);
    EXPECT_FALSE(lines[0].contains("fault"));
    EXPECT_EQ(lines[2]["fault"], 7);
    EXPECT_FALSE(lines[4].contains("fault"));
}

// Every fault marked goes with the bytes: the first as "fault" (what a
// reader of one mark knows), all of them, each once, as "faults".
TEST_F(TrafficRecordTest, EveryFaultMarkedIsOnTheBurst) {
    Ask("getmdata");
    record_->OnFaultMark(3);
    record_->OnFaultMark(5);
    record_->OnFaultMark(3);
    Send(10);
    const std::vector<Json> lines = Lines();
    ASSERT_EQ(lines.size(), 2u);
    EXPECT_EQ(lines[1]["fault"], 3);
    EXPECT_EQ(lines[1]["faults"], Json::array({3, 5}));
}

// Noise is a mark of its own after the device's burst it changed, with no
// bytes; the burst is not marked by it.
TEST_F(TrafficRecordTest, NoiseIsAMarkAfterTheDevicesBurst) {
    Ask("gethmgid");
    Send(21);
    NoiseReport report;
    report.bits = 3;
    report.bytes = 2;
    report.offsets = {4, 17};
    report.last = std::chrono::steady_clock::now();
    record_->OnNoise(report);
    const std::vector<Json> lines = Lines();
    ASSERT_EQ(lines.size(), 3u);
    EXPECT_EQ(lines[1]["dir"], "device");
    EXPECT_FALSE(lines[1].contains("mark"));
    Json mark = lines[2];
    EXPECT_GE(mark["t"].get<double>(), lines[1]["t"].get<double>());
    mark.erase("t");
    EXPECT_EQ(mark, Json::parse(
                        R"({"dir":"device","mark":"noise","bits":3,"bytes":2,"offsets":[4,17]})"));
}

// What happens on the line, in the order the record is told.
struct Step {
    enum Kind { kReceive, kTake, kSend, kQuiet, kWriteBegins, kWriteEnds } kind;
    std::string text;  // received bytes, or the command the device takes
    std::size_t sent = 0;
};
Step Received(std::string text) {
    return {Step::kReceive, std::move(text)};
}
Step Taken(std::string command) {
    return {Step::kTake, std::move(command)};
}
Step Sent(std::size_t n) {
    return {Step::kSend, "", n};
}
// The device's writer begins a write, and is back from it (its bytes told
// between the two by Sent, if any).
Step WriteBegins() {
    return {Step::kWriteBegins, ""};
}
Step WriteEnds() {
    return {Step::kWriteEnds, ""};
}
// The line stays quiet for longer than a burst's gap.
Step Quiet() {
    return {Step::kQuiet, ""};
}

struct SplitCase {
    const char* name;
    std::vector<Step> steps;
    std::vector<std::string> entries;  // "pc:TEXT" or "device:LENGTH"
};

void PrintTo(const SplitCase& c, std::ostream* os) {
    *os << c.name;
}

class TrafficRecordSplitTest : public TrafficRecordTest,
                               public ::testing::WithParamInterface<SplitCase> {};

TEST_P(TrafficRecordSplitTest, EachCommandIsAnEntryBeforeItsAnswer) {
    for (const Step& step : GetParam().steps) {
        switch (step.kind) {
            case Step::kReceive:
                Receive(step.text);
                break;
            case Step::kTake:
                record_->OnCommand(step.text);
                break;
            case Step::kSend:
                Send(step.sent);
                break;
            case Step::kQuiet:
                std::this_thread::sleep_for(TrafficRecord::kQuietGap * 3);
                break;
            case Step::kWriteBegins:
                record_->OnSendBegin();
                break;
            case Step::kWriteEnds:
                record_->OnSendEnd();
                break;
        }
    }
    std::vector<std::string> entries;
    double t = 0;
    for (const Json& line : Lines()) {
        const std::string hex = line["hex"].get<std::string>();
        if (line["dir"] == "pc") {
            std::string text;
            for (std::size_t i = 0; i + 1 < hex.size(); i += 2) {
                text.push_back(static_cast<char>(std::stoi(hex.substr(i, 2), nullptr, 16)));
            }
            entries.push_back("pc:" + text);
        } else {
            entries.push_back("device:" + std::to_string(hex.size() / 2));
        }
        EXPECT_GE(line["t"].get<double>(), t) << "lines in t order";
        t = line["t"].get<double>();
    }
    EXPECT_EQ(entries, GetParam().entries);
}

INSTANTIATE_TEST_SUITE_P(
    Cases, TrafficRecordSplitTest,
    ::testing::Values(
        SplitCase{"TwoCommandsInOneRead",
                  {Received("gethmgidgetmdata"), Taken("gethmgid"), Sent(21), Taken("getmdata"),
                   Sent(30)},
                  {"pc:gethmgid", "device:21", "pc:getmdata", "device:30"}},
        // The PC heard the answer and asked again before the writer was back
        // from handing the answer over.
        SplitCase{"NextCommandReadBeforeTheAnswerWasTold",
                  {Received("gethmgid"), Taken("gethmgid"), Received("getmdata"), Sent(21),
                   Taken("getmdata"), Sent(30)},
                  {"pc:gethmgid", "device:21", "pc:getmdata", "device:30"}},
        // The writer was held up between its write and telling of it: the PC
        // had the answer and asked again, and the device took that command.
        SplitCase{"NextCommandTakenBeforeTheWrittenAnswerWasTold",
                  {Received("gethmgid"), Taken("gethmgid"), WriteBegins(), Received("getmdata"),
                   Taken("getmdata"), Sent(21), WriteEnds(), WriteBegins(), Sent(30), WriteEnds()},
                  {"pc:gethmgid", "device:21", "pc:getmdata", "device:30"}},
        // A write begun after the command came cannot be what the PC answered.
        SplitCase{"AWriteBegunAfterTheCommandDoesNotHoldItBack",
                  {Received("gethmgid"), WriteBegins(), Taken("gethmgid"), Sent(21), WriteEnds()},
                  {"pc:gethmgid", "device:21"}},
        SplitCase{"ACommandOverTwoReadsWithBytesAround",
                  {Received("xxgeth"), Received("mgidyy"), Taken("gethmgid"), Sent(21)},
                  {"pc:xxgethmgid", "pc:yy", "device:21"}},
        SplitCase{"ACommandTheDeviceLetPassGoesBeforeTheOneItTook",
                  {Received("getddata"), Received("gethmgid"), Taken("gethmgid"), Sent(21)},
                  {"pc:getddata", "pc:gethmgid", "device:21"}},
        SplitCase{"ASlowCommandIsNotCutByTheGapsInIt",
                  {Received("geth"), Quiet(), Received("mgid"), Taken("gethmgid"), Sent(21)},
                  {"pc:gethmgid", "device:21"}},
        SplitCase{"OtherBytesAreCutByAGap",
                  {Received("xx"), Quiet(), Received("gethmgid"), Taken("gethmgid"), Sent(21)},
                  {"pc:xx", "pc:gethmgid", "device:21"}},
        SplitCase{"BytesWithoutACommandEndAtTheAnswer",
                  {Received("hello"), Sent(8), Received("world")},
                  {"pc:hello", "device:8", "pc:world"}}),
    [](const auto& param_info) { return std::string(param_info.param.name); });

// No device behind the line takes it: the command is written all the same.
TEST_F(TrafficRecordTest, ACommandNobodyTakesIsWrittenAfterAWhile) {
    Receive("getddata");
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
    std::string text;
    while (text.find("6765746464617461") == std::string::npos &&
           std::chrono::steady_clock::now() < deadline) {
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
        std::ifstream in(path_);
        text.assign(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
    }
    EXPECT_NE(text.find(R"("dir":"pc","hex":"6765746464617461","what":"command getddata")"),
              std::string::npos)
        << text;
}

}  // namespace
