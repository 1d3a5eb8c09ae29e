// The device clock against a steady source the test moves by hand, and local
// times read as the control channel and --clock read them.
#include "device_clock.h"

#include <gtest/gtest.h>

#include <string>

#include "berlin_time.h"
#include "local_time.h"

namespace {

class DeviceClockTest : public ::testing::Test {
protected:
    void SetUp() override { UseBerlinTime(); }
    double steady = 1000.0;
    // The lambda reads the field at each call, so a test moves time by changing steady. The field
    // is declared first and is set before the clock can ask for it.
    DeviceClock clock{[this] { return steady; }};
};

constexpr std::int64_t kNoon = 1782295200;  // 2026-06-24T12:00:00 in Berlin (summer time)

TEST_F(DeviceClockTest, UnsetShowsTheSystemTime) {
    EXPECT_FALSE(clock.IsSet());
    EXPECT_TRUE(clock.Running());
    // The system time is read before and after, so the check holds even when a second ends between
    // the calls.
    const std::int64_t before = CurrentTime();
    const std::int64_t now = clock.Now();
    EXPECT_GE(now, before);
    EXPECT_LE(now, CurrentTime());
}

// Now gives whole seconds, but the clock keeps the fraction: 2.5 steady seconds show as 2, the 100
// seconds while stopped add nothing, and the 0.5 after the restart brings the sum to 3.0.
TEST_F(DeviceClockTest, SetClockRunsStopsAndMovesByHand) {
    clock.Set(kNoon);
    EXPECT_TRUE(clock.IsSet());
    steady += 2.5;
    EXPECT_EQ(clock.Now(), kNoon + 2);
    clock.SetRunning(false);
    steady += 100;
    EXPECT_EQ(clock.Now(), kNoon + 2) << "a stopped clock keeps its time";
    clock.Advance(-3600);
    EXPECT_EQ(clock.Now(), kNoon + 2 - 3600);
    clock.SetRunning(true);
    steady += 0.5;
    EXPECT_EQ(clock.Now(), kNoon + 3 - 3600) << "the half second before the stop counts on";
}

// At pace 10, 1.5 steady seconds count as 15. Pinned at 1002.0 the clock shows 2.0 * 10 = 20
// although the source has gone on to 1004.5; once unpinned it shows 4.5 * 10 = 45.
TEST_F(DeviceClockTest, PaceAndPinnedMomentsOfAScenario) {
    clock.Set(kNoon);
    clock.SetPace(10);
    steady += 1.5;
    EXPECT_EQ(clock.Now(), kNoon + 15);
    // A line due at second 20 that fires late still sees second 20.
    clock.PinSteady(1000.0 + 2.0);
    steady += 3;
    EXPECT_EQ(clock.Now(), kNoon + 20);
    clock.PinSteady(std::nullopt);
    EXPECT_EQ(clock.Now(), kNoon + 45);
    // A pinned moment before the last setting never runs the time back.
    clock.Set(kNoon);
    // The clock was set at steady 1004.5, so this pin lies 4.5 seconds earlier. Plain arithmetic
    // would give 45 seconds before noon; the clock must stay at noon instead.
    clock.PinSteady(1000.0);
    EXPECT_EQ(clock.Now(), kNoon);
}

// Either call on an unset clock has to take the system time as its start and hold it from then on.
// The steady source does not follow the system time, so a clock that still did would not pass as
// frozen for the right reason; only the steady step is checked.
TEST_F(DeviceClockTest, StoppingOrAdvancingTheSystemTimeSetsTheClock) {
    const std::int64_t before = CurrentTime();
    clock.Advance(86400);
    EXPECT_TRUE(clock.IsSet());
    EXPECT_GE(clock.Now(), before + 86400);
    DeviceClock frozen{[this] { return steady; }};
    frozen.SetRunning(false);
    const std::int64_t at = frozen.Now();
    steady += 5;
    EXPECT_EQ(frozen.Now(), at);
}

struct TextCase {
    const char* name;
    const char* text;
    std::int64_t t;   // when it is read
    // Null marks a text that must be accepted; otherwise t is not looked at and stays 0 in the
    // table.
    const char* why;  // when it is refused
};

class LocalTimeText : public ::testing::TestWithParam<TextCase> {
protected:
    void SetUp() override { UseBerlinTime(); }
};

TEST_P(LocalTimeText, ReadOrRefusedSayingWhy) {
    const TextCase& c = GetParam();
    std::string why;
    const std::optional<std::int64_t> t = ParseLocalTimeText(c.text, &why);
    if (c.why == nullptr) {
        ASSERT_TRUE(t) << why;
        EXPECT_EQ(*t, c.t);
        // Formatting the result must give the same text back, so a time read in the wrong offset
        // cannot pass by matching only one way.
        EXPECT_EQ(FormatLocalTimeText(*t), c.text);
    } else {
        EXPECT_FALSE(t);
        EXPECT_EQ(why, c.why);
    }
}

// One reason serves both a wrong layout and a date or hour that does not exist, such as April 31
// or 24:00.
const char kFormat[] = "expected local time as YYYY-MM-DDTHH:MM:SS from 1970 to 3000";

// The rows around the spring gap are one second apart, 1774745999 and 1774746000, though the wall
// clock jumps from 01:59:59 to 03:00:00. In autumn 02:30 comes twice and is refused rather than
// guessed, while 03:00 comes once and is read.
INSTANTIATE_TEST_SUITE_P(
    Berlin, LocalTimeText,
    ::testing::Values(TextCase{"SummerNoon", "2026-06-24T12:00:00", kNoon, nullptr},
                      TextCase{"BeforeTheSpringGap", "2026-03-29T01:59:59", 1774745999, nullptr},
                      TextCase{"AfterTheSpringGap", "2026-03-29T03:00:00", 1774746000, nullptr},
                      TextCase{
                          "InTheSpringGap", "2026-03-29T02:30:00", 0,
                          "2026-03-29T02:30:00 does not exist in local time (clocks go forward)"},
                      TextCase{"InTheAutumnRepeat", "2026-10-25T02:30:00", 0,
                               "2026-10-25T02:30:00 is ambiguous in local time (clocks go back)"},
                      TextCase{"AfterTheAutumnRepeat", "2026-10-25T03:00:00", 1792893600, nullptr},
                      TextCase{"LeapDayOfACommonYear", "2026-02-29T12:00:00", 0, kFormat},
                      TextCase{"ThirtyFirstOfApril", "2026-04-31T12:00:00", 0, kFormat},
                      TextCase{"Hour24", "2026-06-24T24:00:00", 0, kFormat},
                      TextCase{"SpaceForT", "2026-06-24 12:00:00", 0, kFormat},
                      TextCase{"BeforeThe1970s", "1969-12-31T23:59:59", 0, kFormat}),
    [](const ::testing::TestParamInfo<TextCase>& row) { return std::string(row.param.name); });

}  // namespace
