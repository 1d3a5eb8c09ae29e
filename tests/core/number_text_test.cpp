/*
 * Feeds tables of text to the number readers and tables of numbers to the formatters, and compares
 * each result with a fixed one. Text that holds no number reads as 0, and integer results too
 * large for their type keep only their low bits. The last test joins both directions: a version is
 * formatted, read back and must come out unchanged.
 */
#include "number_text.h"

#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <limits>
#include <string>

namespace {

// Only the longest leading part that forms a number counts, so 1e and 1e+ fall back to 1 and a
// comma ends the number. Unlike strtod, the reader takes no hex, inf or nan.
TEST(NumberText, ReadDecimalStopsWhereTheNumberEnds) {
    const double inf = std::numeric_limits<double>::infinity();
    const struct {
        const char* text;
        double value;
    } cases[] = {
        {"2.0", 2.0},
        {"  -1.5e1x", -15.0},
        {"1,5", 1.0},
        {"abc", 0.0},
        {"", 0.0},
        {".", 0.0},
        {"-", 0.0},
        {"-.5", -0.5},
        {"5.", 5.0},
        {"1e", 1.0},
        {"1e+", 1.0},
        {"1.e2", 100.0},
        {"+3", 3.0},
        {"\t\n 7", 7.0},
        {"1.5E-1", 0.15},
        {"0x10", 0.0},
        {"inf", 0.0},
        {"nan", 0.0},
        {"1e400", inf},
        {"-1e400", -inf},
        {"1e-400", 0.0},
        {"000000000000000000000012.5", 12.5},
        {"1e99999999999999999999", inf},
        {"0e99999999999999", 0.0},
        {"2.5 mmol", 2.5},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.text);
        // The comparison is exact, without a tolerance, so 1.5E-1 must give the very double that
        // the literal 0.15 gives.
        EXPECT_EQ(numtext::ReadDecimal(c.text), c.value);
    }
}

// Digits wrap modulo 2^64, and a space between sign and digits leaves no number, so "- 5" is 0.
TEST(NumberText, ReadIntegerWrapsInsteadOfOverflowing) {
    const struct {
        const char* text;
        std::int64_t value;
    } cases[] = {
        {"22", 22},
        {" +7abc", 7},
        {"-12", -12},
        {"", 0},
        {"x1", 0},
        {"1.9", 1},
        {"- 5", 0},
        {"2147483648", 2147483648LL},
        {"18446744073709551617", 1},  // 2^64 + 1
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.text);
        EXPECT_EQ(numtext::ReadInteger(c.text), c.value);
    }
}

// The value times ten is cut toward zero and its low 16 bits are kept: 6553.6 gives 65536 and so
// 0, -0.5 gives -5 and so 65531. Infinities give 0.
TEST(NumberText, LactateIsTruncatedTenthsIn16Bits) {
    const struct {
        const char* text;
        std::uint16_t tenths;
    } cases[] = {
        {"2.0", 20},       {"2.35", 23},  {"2.3", 23},     {"1,5", 10},    {"abc", 0},
        {"6553.5", 65535}, {"6553.6", 0}, {"-0.5", 65531}, {"65536.1", 1}, {"0.7", 7},
        {"1e400", 0},      {"-1e400", 0}, {"0.09", 0},     {"", 0},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.text);
        EXPECT_EQ(numtext::LactateTenthsFromText(c.text), c.tenths);
    }
}

// Only the low 8 bits survive: 300 - 256 is 44, and -1 becomes 255.
TEST(NumberText, TemperatureIsKeptIn8Bits) {
    const struct {
        const char* text;
        std::uint8_t degrees;
    } cases[] = {
        {"22", 22},   {"300", 44},
        {"", 0},      {"-1", 255},
        {"255", 255}, {"256", 0},
        {"22.9", 22}, {"99999999999999999999999", 255},  // 10^23 - 1: 10^23 is a multiple of 256
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.text);
        EXPECT_EQ(numtext::TemperatureFromText(c.text), c.degrees);
    }
}

// Hundredths must not pass through a double: 0.29 * 100 is slightly under 29 there and would be
// cut to 28. Further decimals are dropped, and 42949672.96 is 2^32 hundredths, which wraps to 0.
TEST(NumberText, VersionIsExactInHundredths) {
    const struct {
        const char* text;
        std::int32_t version;
    } cases[] = {
        {"1.06", 106},
        {"1.15", 115},
        {"0.29", 29},
        {"2", 200},
        {"1.159", 115},
        {"-1.5", -150},
        {"1,06", 100},
        {"", 0},
        {"abc", 0},
        {"1.06abc", 106},
        {" +2", 200},
        {".5", 50},
        {"-0.009", 0},
        {"1e-3", 0},
        {"1.5e1", 1500},
        {"0.0115e2", 115},
        {"21474836.47", 2147483647},
        {"21474836.48", -2147483647 - 1},
        {"42949672.96", 0},
        {"1e40", 0},
        {"1e99999999999999999999", 0},
        {"1e-99999999999999999999", 0},
        {"123456789012345678901234567890", -1868547576},
        {"-123456789012345678901234567890", 1868547576},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.text);
        EXPECT_EQ(ParseVersionText(c.text), c.version);
    }
}

// The padding widths are minimums, so 65535 is not shortened, and -5 must keep its sign although
// its whole part is 0.
TEST(NumberText, FormatsPadAndPlaceThePoint) {
    const struct {
        std::string actual;
        // The degree sign is the byte B0, and its literal is split before the C because a hex
        // escape would take C as one more digit.
        const char* expected;
    } cases[] = {
        {numtext::FormatStageLength(30), "030 s"},
        {numtext::FormatStageLength(0), "000 s"},
        {numtext::FormatStageLength(65535), "65535 s"},
        {numtext::FormatTemperatureCp1252(5),
         "05 \xB0"
         "C"},
        {numtext::FormatTemperatureCp1252(255),
         "255 \xB0"
         "C"},
        {numtext::FormatLactate(20), "2.0 mmol/l"},
        {numtext::FormatLactate(5), "0.5 mmol/l"},
        {numtext::FormatLactate(0), "0.0 mmol/l"},
        {numtext::FormatLactate(65535), "6553.5 mmol/l"},
        {numtext::FormatVersion(106), "1.06"},
        {numtext::FormatVersion(5), "0.05"},
        {numtext::FormatVersion(0), "0.00"},
        {numtext::FormatVersion(-5), "-0.05"},
        {numtext::FormatVersion(-150), "-1.50"},
        {numtext::FormatVersion(2147483647), "21474836.47"},
        {numtext::FormatVersion(-2147483647 - 1), "-21474836.48"},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(c.actual, c.expected);
    }
}

// The view writes the version and its change handler reads it straight back:
// every value must survive the trip.
TEST(NumberText, VersionTextReadsBackToTheSameVersion) {
    for (std::int32_t v :
         {0, 1, 5, 29, 99, 100, 106, 115, -1, -150, 999999,
          std::numeric_limits<std::int32_t>::max(), std::numeric_limits<std::int32_t>::min()}) {
        SCOPED_TRACE(v);
        EXPECT_EQ(ParseVersionText(numtext::FormatVersion(v)), v);
    }
}

}  // namespace
