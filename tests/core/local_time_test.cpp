// Local calendar time in Europe/Berlin, read the same way on every platform:
// the Windows build must give these exact values too.
#include "local_time.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <optional>
#include <vector>

#include "berlin_time.h"

namespace {

// The time zone belongs to the whole process and LocalTimeZones below changes it, so it is set
// anew before each test. The expected numbers hold only under Berlin's rules.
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

// Around the change to summer time the clock jumps while utc moves on by one: 01:59:59 is 00:59:59
// UTC (1711846799), and the next second, 01:00:00 UTC (1711846800), already reads 03:00:00. Times
// inside the repeated October hour can't stand in this table, as a local time there names two
// moments.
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

// Only ToLocal is tested here, because the way back has no single right answer. 1729987200 is
// 00:00 UTC plus two hours of summer time; 3600 s later it is 01:00 UTC plus one hour, so both
// read 02:00.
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

// Fields are carried into the next unit before the moment is worked out. Hour 24 on 31 January
// becomes 1 February 00:00, which is 23:00 UTC the day before; 30 February 2024 becomes 1 March
// because February has 29 days in that leap year.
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

// The range is judged on the resulting moment and not on the fields as given. 1970-01-01 00:59:59
// in Berlin is -1 in UTC seconds, and day 32 of December 3000 has a year in range until the carry
// makes it 3001.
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

// Breaks each time down with one LocalTimes in the given order and with ToLocal alone; the
// fields must be the same every time.
void ExpectSameAsToLocal(const std::vector<std::int64_t>& times) {
    // One object serves the whole sequence, so that what it keeps from one time is in use for the
    // next; a new one per time would test nothing of that.
    LocalTimes batch;
    for (const std::int64_t t : times) {
        const std::optional<LocalDateTime> want = ToLocal(t);
        const std::optional<LocalDateTime> got = batch.ToLocal(t);
        // Both must refuse the same times. Only after this check is it enough to look at want
        // before reading got.
        ASSERT_EQ(got.has_value(), want.has_value()) << "at " << t;
        if (!want) {
            continue;
        }
        ASSERT_TRUE(got->year == want->year && got->month == want->month && got->day == want->day &&
                    got->hour == want->hour && got->minute == want->minute &&
                    got->second == want->second)
            << "at " << t << ": " << got->year << "-" << got->month << "-" << got->day << " "
            << got->hour << ":" << got->minute << ":" << got->second << ", ToLocal gives "
            << want->year << "-" << want->month << "-" << want->day << " " << want->hour << ":"
            << want->minute << ":" << want->second;
    }
}

// The sign of step picks the comparison. The end itself comes up only when step divides the
// distance: from 1730050000 by -61 the last time is 1729950021, as the next would lie below
// 1729950000. step must not be 0, since t would not move.
std::vector<std::int64_t> Steps(std::int64_t from, std::int64_t to, std::int64_t step) {
    std::vector<std::int64_t> times;
    for (std::int64_t t = from; step > 0 ? t <= to : t >= to; t += step) {
        times.push_back(t);
    }
    return times;
}

struct Sequence {
    const char* what;
    std::int64_t from, to, step;
};

// Around both changes of 2024 and across days, months and years, forwards and backwards, with
// steps that put one time, several or many into each hour.
const Sequence kSequences[] = {
    {"into summer time, second by second", 1711843200, 1711850400, 1},
    {"into summer time, 97 s apart", 1711800000, 1711900000, 97},
    {"out of summer time, 97 s apart", 1729950000, 1730050000, 97},
    {"out of summer time, backwards", 1730050000, 1729950000, -61},
    {"out of summer time, half an hour apart", 1729900000, 1730100000, 1799},
    {"an hour less a second apart", 1729900000, 1730200000, 3599},
    {"a day less a second apart, a year long", 1704067200, 1735689600, 86399},
    {"the turn of the millennium", 946670000, 946700000, 333},
    {"a leap day into March", 1709160000, 1709260000, 1000},
    {"before 1970", -100000, 100000, 7777},
    {"up to the last second the device can hold", 32503670000, 32503690000, 997},
};

TEST_F(LocalTimeBerlin, ManyAtOnceGiveWhatEachGivesAlone) {
    for (const Sequence& s : kSequences) {
        SCOPED_TRACE(s.what);
        ExpectSameAsToLocal(Steps(s.from, s.to, s.step));
    }
}

TEST_F(LocalTimeBerlin, ManyAtOnceInAnyOrder) {
    // Back and forth across the change to winter time: spans start anew, also behind a time.
    std::vector<std::int64_t> times;
    // 7919 and 400 share no factor, so the remainder takes each value from 0 to 399 once, in
    // scattered order. Less 200 and times 37, that is -7400 to 7363 s around the start of the
    // repeated hour: first -7400, then 4403, 1406 and -1591.
    for (int i = 0; i < 400; ++i) {
        times.push_back(1729987200 + ((i * 7919) % 400 - 200) * 37);
    }
    ExpectSameAsToLocal(times);
}

#ifndef _WIN32
// Other zones than Berlin: the C runtime of Windows follows only the system's zone.
class LocalTimeZones : public ::testing::Test {
protected:
    // TZ stays set for the whole process, so a zone left behind here would upset the tests that
    // run later.
    void TearDown() override { UseBerlinTime(); }
};

TEST_F(LocalTimeZones, ManyAtOnceGiveWhatEachGivesAlone) {
    struct Zone {
        const char* tz;
        std::int64_t from, to;  // a year, or the stretch that matters
        const char* why;
    };
    const Zone zones[] = {
        {"Australia/Lord_Howe", 1704067200, 1735689600, "half an hour of summer time"},
        {"America/St_Johns", 1704067200, 1735689600, "changes at local 2:00, offset -3:30"},
        {"Asia/Kathmandu", 1704067200, 1735689600, "offset +5:45, no changes"},
        {"Europe/Dublin", 1704067200, 1735689600, "summer time as the standard"},
        {"Africa/Casablanca", 1704067200, 1735689600, "a month out of summer time"},
        {"Pacific/Apia", 1324900000, 1325500000, "a day left out (2011-12-30)"},
        {"America/Sao_Paulo", 946684800, 978307200, "changes a week apart in 2000"},
        {"XST-1XDT,M3.5.0/2,M10.5.0/3", 1704067200, 1735689600, "rules from TZ itself"},
        {"right/Europe/Berlin", 1483225000, 1483230000, "a leap second (2016-12-31)"},
    };
    for (const Zone& zone : zones) {
        SCOPED_TRACE(::testing::Message() << zone.tz << ": " << zone.why);
        // The final 1 makes setenv replace the value left by the zone before; tzset then has the C
        // library read it.
        setenv("TZ", zone.tz, 1);
        tzset();
        for (const std::int64_t step : {std::int64_t{1}, std::int64_t{599}, std::int64_t{3607}}) {
            // Second by second only over the start of the stretch.
            const std::int64_t to = step == 1 ? zone.from + 20000 : zone.to;
            ExpectSameAsToLocal(Steps(zone.from, to, step));
        }
    }
}
#endif

}  // namespace
