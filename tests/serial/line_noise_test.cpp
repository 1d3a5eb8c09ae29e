// Noise on a line: the flips of a burst told once it is over, with offsets
// counted per direction since the noise was set, and the report bounded
// however long the burst.
#include "line_noise.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <vector>

namespace {

using Clock = LineNoise::Clock;
using namespace std::chrono_literals;

const Clock::time_point kStart{std::chrono::seconds(1000)};

std::vector<std::uint8_t> Zeros(std::size_t n) {
    return std::vector<std::uint8_t>(n, 0);
}

// A burst far longer than the list: one report, the true counts, the first
// offsets only.
TEST(LineNoiseTest, AHugeBurstGivesOneBoundedReport) {
    LineNoise noise;
    noise.Set(1.0, 3);
    std::vector<std::uint8_t> bytes = Zeros(5000);
    for (std::size_t at = 0; at < bytes.size(); at += 1000) {
        EXPECT_EQ(noise.Apply(LineNoise::kToPc, bytes.data() + at, 1000, kStart), 8000U);
    }
    EXPECT_EQ(bytes, std::vector<std::uint8_t>(5000, 0xFF));
    EXPECT_TRUE(noise.TakeReports(kStart + 10ms).empty()) << "not over yet";
    EXPECT_EQ(noise.NextDue(), kStart + LineNoise::kQuietGap);

    const std::vector<NoiseReport> reports = noise.TakeReports(kStart + LineNoise::kQuietGap);
    ASSERT_EQ(reports.size(), 1U);
    EXPECT_FALSE(reports[0].fromPc);
    EXPECT_EQ(reports[0].bits, 40000U);
    EXPECT_EQ(reports[0].bytes, 5000U);
    ASSERT_EQ(reports[0].offsets.size(), LineNoise::kMaxOffsets);
    EXPECT_EQ(reports[0].offsets.front(), 0U);
    EXPECT_EQ(reports[0].offsets.back(), LineNoise::kMaxOffsets - 1);
    EXPECT_LT(reports[0].Text().size(), 200U) << "a trace note is one short line";
    EXPECT_FALSE(noise.NextDue());
}

// A quiet gap ends a burst; the offsets of the next go on counting, and each
// direction counts its own bytes from the setting of the noise.
TEST(LineNoiseTest, OffsetsCountEachDirectionSinceTheNoiseWasSet) {
    LineNoise noise;
    noise.Set(1.0, 3);
    std::vector<std::uint8_t> bytes = Zeros(4);
    noise.Apply(LineNoise::kToPc, bytes.data(), 2, kStart);
    noise.Apply(LineNoise::kToDevice, bytes.data(), 3, kStart);
    noise.Apply(LineNoise::kToPc, bytes.data(), 2, kStart + 60ms);
    std::vector<NoiseReport> reports = noise.TakeReports(kStart + 200ms);
    ASSERT_EQ(reports.size(), 3U);
    EXPECT_FALSE(reports[0].fromPc);
    EXPECT_EQ(reports[0].offsets, (std::vector<std::uint64_t>{0, 1}));
    EXPECT_FALSE(reports[1].fromPc);
    EXPECT_EQ(reports[1].offsets, (std::vector<std::uint64_t>{2, 3}));
    EXPECT_TRUE(reports[2].fromPc);
    EXPECT_EQ(reports[2].offsets, (std::vector<std::uint64_t>{0, 1, 2}));

    // Set again: an open burst is told, and the count starts afresh.
    noise.Apply(LineNoise::kToPc, bytes.data(), 1, kStart + 300ms);
    noise.Set(1.0, 3);
    noise.Apply(LineNoise::kToPc, bytes.data(), 1, kStart + 301ms);
    reports = noise.TakeReports(kStart + 301ms, true);
    ASSERT_EQ(reports.size(), 2U);
    EXPECT_EQ(reports[0].offsets, (std::vector<std::uint64_t>{4}));
    EXPECT_EQ(reports[1].offsets, (std::vector<std::uint64_t>{0}));
}

// The flips one way do not depend on what went the other way, and the same
// seed flips the same bits; bytes that nothing flipped are not reported.
TEST(LineNoiseTest, EachDirectionDrawsApartFromTheSeed) {
    auto flipsToPc = [](bool otherWayFirst) {
        LineNoise noise;
        noise.Set(0.05, 11);
        if (otherWayFirst) {
            std::vector<std::uint8_t> other = Zeros(300);
            noise.Apply(LineNoise::kToDevice, other.data(), other.size(), kStart);
        }
        std::vector<std::uint8_t> bytes = Zeros(300);
        noise.Apply(LineNoise::kToPc, bytes.data(), bytes.size(), kStart);
        return bytes;
    };
    const std::vector<std::uint8_t> alone = flipsToPc(false);
    EXPECT_NE(alone, Zeros(300));
    EXPECT_EQ(flipsToPc(true), alone);

    LineNoise noise;
    noise.Set(0.05, 11);
    std::vector<std::uint8_t> bytes = Zeros(300);
    const std::uint64_t bits = noise.Apply(LineNoise::kToPc, bytes.data(), bytes.size(), kStart);
    const std::vector<NoiseReport> reports = noise.TakeReports(kStart, true);
    ASSERT_EQ(reports.size(), 1U);
    EXPECT_EQ(reports[0].bits, bits);
    std::vector<std::uint64_t> changed;
    for (std::size_t i = 0; i < bytes.size(); ++i) {
        if (bytes[i] != 0) {
            changed.push_back(i);
        }
    }
    EXPECT_EQ(reports[0].bytes, changed.size());
    changed.resize(std::min(changed.size(), LineNoise::kMaxOffsets));
    EXPECT_EQ(reports[0].offsets, changed);
}

// Off, nothing changes and nothing is told.
TEST(LineNoiseTest, OffLeavesTheBytesAlone) {
    LineNoise noise;
    std::vector<std::uint8_t> bytes = Zeros(100);
    EXPECT_EQ(noise.Apply(LineNoise::kToPc, bytes.data(), bytes.size(), kStart), 0U);
    noise.Set(1.0, 1);
    noise.Set(0, 0);
    EXPECT_EQ(noise.Apply(LineNoise::kToDevice, bytes.data(), bytes.size(), kStart), 0U);
    EXPECT_EQ(bytes, Zeros(100));
    EXPECT_TRUE(noise.TakeReports(kStart + 1s, true).empty());
}

}  // namespace
