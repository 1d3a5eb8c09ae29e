// The machine-readable record: device bursts stamped when their last byte
// leaves a paced line, at the line's pace as it is at the send, and marked
// with the fault that changed them.
#include "traffic_record.h"

#include <unistd.h>

#include <atomic>
#include <cstdlib>
#include <fstream>
#include <string>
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
    std::vector<Json> Lines() {
        record_->Flush();
        std::vector<Json> lines;
        std::ifstream in(path_);
        for (std::string line; std::getline(in, line);) {
            lines.push_back(Json::parse(line));
        }
        return lines;
    }

    std::string path_;
    std::unique_ptr<TrafficRecord> record_;
};

// The pace is asked at each send: a line slowed between two answers stamps
// the second at the slow rate, and a line that is not paced stamps the send.
TEST_F(TrafficRecordTest, DeviceBurstsFollowThePaceAtTheirSend) {
    std::atomic<double> perByte{10.0 / 19200};
    record_->SetPace([&perByte] { return perByte.load(); });
    Send(192);  // 0.1 s at wire speed
    Receive("getmdata");
    perByte = 10.0 / 1200;
    Send(120);  // 1 s at 1200 baud
    Receive("gethmgid");
    perByte = 0;
    Send(100);
    const std::vector<Json> lines = Lines();
    ASSERT_EQ(lines.size(), 5u);
    const double first = lines[0]["t"].get<double>();
    EXPECT_NEAR(first, 0.1, 0.05);
    // Sent while the first was still on the line: it leaves after it.
    EXPECT_NEAR(lines[2]["t"].get<double>() - first, 1.0, 0.05);
    EXPECT_LE(lines[4]["t"].get<double>(), lines[3]["t"].get<double>() + 0.05)
        << "an unpaced send is stamped when it is sent";
}

// A mark goes with the bytes sent after it, and only with those.
TEST_F(TrafficRecordTest, AFaultMarksTheNextDeviceBurstOnly) {
    Send(10);
    Receive("getmdata");
    record_->OnFaultMark(7);
    Send(10);
    Receive("gethmgid");
    Send(10);
    const std::vector<Json> lines = Lines();
    ASSERT_EQ(lines.size(), 5u);
    EXPECT_FALSE(lines[0].contains("fault"));
    EXPECT_EQ(lines[2]["fault"], 7);
    EXPECT_FALSE(lines[4].contains("fault"));
}

}  // namespace
