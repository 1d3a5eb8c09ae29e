/*
 * Checks how CMeasurement turns into its 14 packed bytes and back, and which local times FromLocal
 * accepts. Pack writes the number, stage length and lactate as little-endian words, gathers
 * status, type and two flags in one kind byte, and ends with the local time as BCD from second to
 * year. Unpack reads the same layout and turns the date back into a moment, but only when the
 * status is not 0. Because the bytes hold local time without its offset from UTC, the suites share
 * one fixture that sets Berlin time.
 */
#include "measurement.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <ctime>
#include <optional>

#include "berlin_time.h"
#include "local_time.h"

namespace {

class BerlinTime : public ::testing::Test {
protected:
    void SetUp() override { UseBerlinTime(); }
};

std::int64_t Local(int y, int mo, int d, int h, int mi, int s) {
    const std::optional<std::int64_t> t = FromLocal({y, mo, d, h, mi, s});
    // EXPECT, because ASSERT returns without a value and can't be used in a function that returns
    // one; value_or then lets the test go on with 0.
    EXPECT_TRUE(t.has_value());
    return t.value_or(0);
}

void ExpectLocal(std::int64_t t, const LocalDateTime& want) {
    const std::optional<LocalDateTime> got = ToLocal(t);
    ASSERT_TRUE(got.has_value());
    EXPECT_EQ(got->year, want.year);
    EXPECT_EQ(got->month, want.month);
    EXPECT_EQ(got->day, want.day);
    EXPECT_EQ(got->hour, want.hour);
    EXPECT_EQ(got->minute, want.minute);
    EXPECT_EQ(got->second, want.second);
}

using MeasurementPack = BerlinTime;

// The kind byte holds the status in bits 0 to 3, the type in bits 4 and 5, first in bit 6 and last
// in bit 7. Status 0x1A leaves 0xA, type 5 leaves 1 and a first flag of 7 counts as 1, which gives
// 0x40 + 0x10 + 0x0A = 0x5A. The year keeps its last two digits, so 1999 and 2099 both pack as
// 0x99.
TEST_F(MeasurementPack, LayoutKindByteAndBcd) {
    struct Case {
        const char* name;
        std::uint16_t number, stageLength;
        std::uint8_t status, type, first, last;
        std::uint16_t lactate;
        std::uint8_t temperature;
        LocalDateTime when;
        PackedMeasurement want;
    };
    const Case cases[] = {
        {"defaults",
         0,
         180,
         LEER,
         TEST_SINGLE,
         0,
         0,
         0,
         23,
         {2026, 5, 17, 9, 8, 7},
         {0x00, 0x00, 0xB4, 0x00, 0x00, 0x00, 0x00, 0x17, 0x07, 0x08, 0x09, 0x17, 0x05, 0x26}},
        {"single first and last",
         1,
         180,
         MESSWERT,
         TEST_SINGLE,
         1,
         1,
         25,
         23,
         {2026, 1, 2, 3, 4, 5},
         {0x01, 0x00, 0xB4, 0x00, 0xC1, 0x19, 0x00, 0x17, 0x05, 0x04, 0x03, 0x02, 0x01, 0x26}},
        {"little-endian words",
         0x1234,
         0xABCD,
         MESSWERT_STOP,
         TEST_MAINLOAD,
         0,
         1,
         0xFEDC,
         0xF0,
         {2000, 1, 1, 0, 0, 0},
         {0x34, 0x12, 0xCD, 0xAB, 0xA2, 0xDC, 0xFE, 0xF0, 0x00, 0x00, 0x00, 0x01, 0x01, 0x00}},
        {"end of century",
         65535,
         0,
         ERR_LOW_VAL,
         TEST_POSTLOAD,
         1,
         0,
         0,
         0,
         {2099, 12, 31, 23, 59, 59},
         {0xFF, 0xFF, 0x00, 0x00, 0x77, 0x00, 0x00, 0x00, 0x59, 0x59, 0x23, 0x31, 0x12, 0x99}},
        // Fields wider than their bits are cut, flags count when not 0.
        {"cut to width",
         2,
         0,
         0x1A,
         0x05,
         7,
         0,
         0,
         0,
         {2030, 6, 15, 12, 0, 0},
         {0x02, 0x00, 0x00, 0x00, 0x5A, 0x00, 0x00, 0x00, 0x00, 0x00, 0x12, 0x15, 0x06, 0x30}},
        {"year outside the century",
         3,
         0,
         MESSWERT,
         TEST_SINGLE,
         0,
         0,
         0,
         0,
         {1999, 12, 31, 23, 59, 59},
         {0x03, 0x00, 0x00, 0x00, 0x01, 0x00, 0x00, 0x00, 0x59, 0x59, 0x23, 0x31, 0x12, 0x99}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        CMeasurement m;
        m.m_nNumber = c.number;
        m.m_nStageLength = c.stageLength;
        m.m_nStatus = c.status;
        m.m_nTestType = c.type;
        m.m_bFirstMeasurement = c.first;
        m.m_bLastMeasurement = c.last;
        m.m_nLactate = c.lactate;
        m.m_nTemperature = c.temperature;
        const auto& w = c.when;
        m.m_time = Local(w.year, w.month, w.day, w.hour, w.minute, w.second);
        const std::int64_t time = m.m_time;
        m.Pack();
        EXPECT_EQ(m.m_packed, c.want);
        EXPECT_EQ(m.m_time, time);
        // The cutting happens in the bytes alone: status 0x1A is still whole in its field.
        EXPECT_EQ(m.m_nStatus, c.status);
    }
}

TEST_F(MeasurementPack, NewRecordPacksDefaultsAndItsConstructionTime) {
    const std::int64_t before = CurrentTime();
    CMeasurement m;
    const std::int64_t after = CurrentTime();
    EXPECT_EQ(m.m_packed, PackedMeasurement{});
    EXPECT_GE(m.m_time, before);
    EXPECT_LE(m.m_time, after);

    m.Pack();
    // The first eight bytes do not depend on the time: 0xB4 is the stage length 180 and 0x17 the
    // temperature 23. The other six are compared with the clock below.
    const PackedMeasurement head{0x00, 0x00, 0xB4, 0x00, 0x00, 0x00, 0x00, 0x17};
    for (std::size_t i = 0; i < 8; ++i) {
        EXPECT_EQ(m.m_packed[i], head[i]) << "byte " << i;
    }
    const std::optional<LocalDateTime> now = ToLocal(m.m_time);
    ASSERT_TRUE(now.has_value());
    // One decimal digit per half byte: 59 becomes 5 * 16 + 9 = 0x59. This holds for 0 to 99, hence
    // the year modulo 100.
    auto bcd = [](int v) { return static_cast<std::uint8_t>((v / 10) * 16 + v % 10); };
    EXPECT_EQ(m.m_packed[8], bcd(now->second));
    EXPECT_EQ(m.m_packed[9], bcd(now->minute));
    EXPECT_EQ(m.m_packed[10], bcd(now->hour));
    EXPECT_EQ(m.m_packed[11], bcd(now->day));
    EXPECT_EQ(m.m_packed[12], bcd(now->month));
    EXPECT_EQ(m.m_packed[13], bcd(now->year % 100));
}

using MeasurementUnpack = BerlinTime;

// 0xE1 is 1110 0001 in binary: last 1, first 1, type 2, status 1. The number, stage length,
// lactate and temperature are unpacked for 0x40 and 0x80 too, although their status is 0.
TEST_F(MeasurementUnpack, KindByteAndWords) {
    struct Case {
        std::uint8_t kind;
        std::uint8_t status, type, first, last;
    };
    const Case cases[] = {
        {0xE1, 1, 2, 1, 1},  {0xC1, 1, 0, 1, 1}, {0x09, 9, 0, 0, 0},
        {0x3F, 15, 3, 0, 0}, {0x40, 0, 0, 1, 0}, {0x80, 0, 0, 0, 1},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(static_cast<int>(c.kind));
        CMeasurement m;
        m.m_packed = {0x34, 0x12, 0xCD, 0xAB, c.kind, 0xDC, 0xFE,
                      0xF0, 0x00, 0x00, 0x12, 0x15,   0x06, 0x26};
        m.Unpack();
        EXPECT_EQ(m.m_nStatus, c.status);
        EXPECT_EQ(m.m_nTestType, c.type);
        EXPECT_EQ(m.m_bFirstMeasurement, c.first);
        EXPECT_EQ(m.m_bLastMeasurement, c.last);
        EXPECT_EQ(m.m_nNumber, 0x1234);
        EXPECT_EQ(m.m_nStageLength, 0xABCD);
        EXPECT_EQ(m.m_nLactate, 0xFEDC);
        EXPECT_EQ(m.m_nTemperature, 0xF0);
    }
}

// A date field outside its range falls back to its lowest value, each on its own: second 0x60
// becomes 0, day 0x32 becomes 1. Digits are not checked, so 0x1F is 10 + 15 = 25, and year 0xA0 is
// 100, out of range, hence 2000. A day that only its month lacks is carried instead: 31 February
// is 3 March in 2026 and 2 March in the leap year 2024.
TEST_F(MeasurementUnpack, DateIsClampedAndCarried) {
    struct Case {
        const char* name;
        std::uint8_t status;
        std::uint8_t sec, min, hour, day, month, year;
        LocalDateTime want;
    };
    const Case cases[] = {
        {"start of century", 1, 0x00, 0x00, 0x00, 0x01, 0x01, 0x00, {2000, 1, 1, 0, 0, 0}},
        {"end of century", 1, 0x59, 0x59, 0x23, 0x31, 0x12, 0x99, {2099, 12, 31, 23, 59, 59}},
        {"second 0x60", 1, 0x60, 0x10, 0x10, 0x10, 0x06, 0x26, {2026, 6, 10, 10, 10, 0}},
        {"minute 0x75", 1, 0x10, 0x75, 0x10, 0x10, 0x06, 0x26, {2026, 6, 10, 10, 0, 10}},
        {"hour 0x24", 1, 0x10, 0x10, 0x24, 0x10, 0x06, 0x26, {2026, 6, 10, 0, 10, 10}},
        {"day 0x00", 1, 0x10, 0x10, 0x10, 0x00, 0x06, 0x26, {2026, 6, 1, 10, 10, 10}},
        {"day 0x32", 1, 0x10, 0x10, 0x10, 0x32, 0x06, 0x26, {2026, 6, 1, 10, 10, 10}},
        {"month 0x00", 1, 0x10, 0x10, 0x10, 0x10, 0x00, 0x26, {2026, 1, 10, 10, 10, 10}},
        {"month 0x13", 1, 0x10, 0x10, 0x10, 0x10, 0x13, 0x26, {2026, 1, 10, 10, 10, 10}},
        {"year 0xA0", 1, 0x10, 0x10, 0x10, 0x10, 0x06, 0xA0, {2000, 6, 10, 10, 10, 10}},
        {"digit above 9 at face value",
         1,
         0x00,
         0x00,
         0x00,
         0x1F,
         0x03,
         0x26,
         {2026, 3, 25, 0, 0, 0}},
        {"31 April", 1, 0x00, 0x00, 0x12, 0x31, 0x04, 0x26, {2026, 5, 1, 12, 0, 0}},
        {"31 February", 1, 0x00, 0x00, 0x12, 0x31, 0x02, 0x26, {2026, 3, 3, 12, 0, 0}},
        {"31 February, leap year", 1, 0x00, 0x00, 0x12, 0x31, 0x02, 0x24, {2024, 3, 2, 12, 0, 0}},
        {"status 9", 9, 0x01, 0x02, 0x03, 0x04, 0x05, 0x06, {2006, 5, 4, 3, 2, 1}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        CMeasurement m;
        m.m_packed = {1, 0, 0, 0, c.status, 0, 0, 0, c.sec, c.min, c.hour, c.day, c.month, c.year};
        m.Unpack();
        EXPECT_EQ(m.m_nStatus, c.status);
        ExpectLocal(m.m_time, c.want);
    }
}

// With status 0 Unpack leaves the time alone but still writes the other fields. They are given
// values other than 0 first, so that the zeros checked below must come from the packed bytes.
TEST_F(MeasurementUnpack, EmptyRecordKeepsItsTime) {
    CMeasurement m;
    m.m_time = 1234567890;
    m.m_nStageLength = 99;
    m.m_nTemperature = 99;
    m.m_bLastMeasurement = 1;
    m.Unpack();  // 14 zero bytes
    EXPECT_EQ(m.m_time, 1234567890);
    EXPECT_EQ(m.m_nNumber, 0);
    EXPECT_EQ(m.m_nStageLength, 0);
    EXPECT_EQ(m.m_nTestType, 0);
    EXPECT_EQ(m.m_bFirstMeasurement, 0);
    EXPECT_EQ(m.m_bLastMeasurement, 0);
    EXPECT_EQ(m.m_nStatus, LEER);
    EXPECT_EQ(m.m_nLactate, 0);
    EXPECT_EQ(m.m_nTemperature, 0);

    // A date in the packed bytes does not count either while the status is 0.
    m.m_packed = {5, 0, 0, 0, 0xC0, 0, 0, 0, 0x10, 0x10, 0x10, 0x10, 0x06, 0x26};
    m.Unpack();
    EXPECT_EQ(m.m_time, 1234567890);
    EXPECT_EQ(m.m_nNumber, 5);
}

TEST_F(MeasurementUnpack, RoundTripAcrossDaylightSavingChanges) {
    // 02:30 summer time is 00:30 UTC; an hour later the clock shows 02:30 again.
    std::tm utc{};
    utc.tm_year = 2026 - 1900;
    // tm counts months from 0, so 9 is October, and the hour stays 0. The moment is built from UTC
    // because the local fields 02:30 can't say which of the two passes is meant.
    utc.tm_mon = 9;
    utc.tm_mday = 25;
    utc.tm_min = 30;
    const std::int64_t autumnFirst = UtcTimeOf(utc);
    const std::int64_t autumnSecond = autumnFirst + 3600;
    ExpectLocal(autumnFirst, {2026, 10, 25, 2, 30, 0});
    ExpectLocal(autumnSecond, {2026, 10, 25, 2, 30, 0});
    struct Case {
        const char* name;
        std::int64_t time;
        bool unique;  // the local fields name exactly one instant
    };
    const Case cases[] = {
        {"last second of winter time", Local(2026, 3, 29, 1, 59, 59), true},
        {"first second of summer time", Local(2026, 3, 29, 3, 0, 0), true},
        {"before the repeated hour", Local(2026, 10, 25, 1, 59, 59), true},
        {"repeated hour, first pass", autumnFirst, false},
        {"repeated hour, second pass", autumnSecond, false},
        {"after the repeated hour", Local(2026, 10, 25, 3, 0, 0), true},
    };
    // The clock goes from 01:59:59 straight to 03:00:00 that morning. In a zone without the change
    // the difference would be 3601, and the cases below would miss their point.
    ASSERT_EQ(Local(2026, 3, 29, 3, 0, 0) - Local(2026, 3, 29, 1, 59, 59), 1);
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        CMeasurement original;
        original.m_nStatus = MESSWERT;
        original.m_time = c.time;
        original.Pack();

        CMeasurement copy;
        // Cleared so that the time found later can come only from the packed bytes and not from
        // construction.
        copy.m_time = 0;
        copy.m_packed = original.m_packed;
        copy.Unpack();
        const std::optional<LocalDateTime> want = ToLocal(c.time);
        ASSERT_TRUE(want.has_value());
        ExpectLocal(copy.m_time, *want);
        if (c.unique) {
            EXPECT_EQ(copy.m_time, c.time);
        } else {
            // Both passes pack to the same bytes, 02:30:00 without an offset, so either of the two
            // moments is a right answer.
            EXPECT_TRUE(copy.m_time == autumnFirst || copy.m_time == autumnSecond);
        }
    }
}

using LocalTime = BerlinTime;

// The limits are tested from both sides: 00:59:59 on 1 January 1970 is -1 in UTC seconds and
// refused, one second later is 0 and accepted; the last second of 3000 passes, day 32 of that
// December doesn't. The extreme negative year must be refused too and not wrap round to a moment
// in range.
TEST_F(LocalTime, FromLocalRefusesTimesOutsideItsRange) {
    struct Case {
        LocalDateTime local;
        bool accepted;
    };
    const Case cases[] = {
        {{1965, 6, 1, 12, 0, 0}, false},    {{1970, 1, 1, 0, 59, 59}, false},  // still 1969 in UTC
        {{1970, 1, 1, 1, 0, 0}, true},                                         // the epoch itself
        {{3000, 12, 31, 23, 59, 59}, true}, {{3000, 12, 32, 0, 0, 0}, false},  // carried into 3001
        {{3001, 1, 1, 0, 0, 0}, false},     {{-2147483647, 1, 1, 0, 0, 0}, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.local.year);
        EXPECT_EQ(FromLocal(c.local).has_value(), c.accepted);
    }
    // 0 is a proper result and not a sign of failure, which is why a refusal is an empty optional.
    EXPECT_EQ(FromLocal({1970, 1, 1, 1, 0, 0}), std::optional<std::int64_t>(0));
}

}  // namespace
