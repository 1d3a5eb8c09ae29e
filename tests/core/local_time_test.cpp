// Local calendar time in Europe/Berlin, read the same way on every platform:
// the Windows build must give these exact values too.
#include "local_time.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <optional>

#include "berlin_time.h"

namespace {

class LocalTimeBerlin : public ::testing::Test {
protected:
    void SetUp() override { UseBerlinTime(); }
};

struct Moment {
    const char* what;
    LocalDateTime local;
    std::int64_t utc;
};

// Both directions agree wherever a local time names exactly one moment.
const Moment kMoments[] = {
    {"the epoch, in winter time", {1970, 1, 1, 1, 0, 0}, 0},
    {"a leap day", {2000, 2, 29, 12, 0, 0}, 951822000},
    {"last second of winter time", {2024, 3, 31, 1, 59, 59}, 1711846799},
    {"first second of summer time", {2024, 3, 31, 3, 0, 0}, 1711846800},
    {"last second before the hour repeats", {2024, 10, 27, 1, 59, 59}, 1729987199},
    {"after the repeated hour", {2024, 10, 27, 3, 0, 0}, 1729994400},
    {"summer beyond 32-bit time", {2040, 7, 1, 13, 0, 0}, 2224753200},
    {"the last second the device can hold", {2999, 12, 31, 23, 59, 59}, 32503676399},
};

TEST_F(LocalTimeBerlin, BothDirectionsAgreeOnUnambiguousMoments) {
    for (const Moment& m : kMoments) {
        SCOPED_TRACE(m.what);
        const std::optional<std::int64_t> t = FromLocal(m.local);
        ASSERT_TRUE(t.has_value());
        EXPECT_EQ(*t, m.utc);
        const std::optional<LocalDateTime> back = ToLocal(m.utc);
        ASSERT_TRUE(back.has_value());
        EXPECT_EQ(back->year, m.local.year);
        EXPECT_EQ(back->month, m.local.month);
        EXPECT_EQ(back->day, m.local.day);
        EXPECT_EQ(back->hour, m.local.hour);
        EXPECT_EQ(back->minute, m.local.minute);
        EXPECT_EQ(back->second, m.local.second);
    }
}

TEST_F(LocalTimeBerlin, TheRepeatedHourReadsTwice) {
    // 02:00 CEST and 02:00 CET, one hour apart.
    for (const std::int64_t t : {std::int64_t{1729987200}, std::int64_t{1729990800}}) {
        SCOPED_TRACE(t);
        const std::optional<LocalDateTime> local = ToLocal(t);
        ASSERT_TRUE(local.has_value());
        EXPECT_EQ(local->day, 27);
        EXPECT_EQ(local->hour, 2);
        EXPECT_EQ(local->minute, 0);
    }
}

TEST_F(LocalTimeBerlin, FieldsPastTheirRangeCarryOver) {
    const Moment cases[] = {
        {"hour 24 is the next midnight", {2024, 1, 31, 24, 0, 0}, 1706742000},
        {"30 February is 1 March", {2024, 2, 30, 0, 0, 0}, 1709247600},
    };
    for (const Moment& c : cases) {
        SCOPED_TRACE(c.what);
        EXPECT_EQ(FromLocal(c.local), std::optional<std::int64_t>(c.utc));
    }
}

TEST_F(LocalTimeBerlin, TimesOutsideTheDevicesRangeAreRefused) {
    const LocalDateTime refused[] = {
        {1970, 1, 1, 0, 59, 59},   // 1969 in UTC
        {1969, 12, 31, 23, 0, 0},  //
        {3000, 12, 32, 0, 0, 0},   // carries into 3001
        {999, 1, 1, 0, 0, 0},      //
        {10000, 1, 1, 0, 0, 0},    //
    };
    for (const LocalDateTime& local : refused) {
        SCOPED_TRACE(testing::Message() << local.year << "-" << local.month << "-" << local.day
                                        << " " << local.hour << ":" << local.minute);
        EXPECT_EQ(FromLocal(local), std::nullopt);
    }
}

}  // namespace
