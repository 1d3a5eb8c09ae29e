// The numbers the form reads: strict where the device's own reading is lax.
#include <gtest/gtest.h>

#include <cstdint>
#include <optional>
#include <ostream>
#include <string>
#include <string_view>

#include "form_values.h"

namespace {

// One reading of a field's text: the value it gives, or nothing.
using Read = std::optional<int> (*)(std::string_view);

// Gives the three readers one common signature so that they fit in one table. The reader is a
// template argument, which makes each instance an ordinary function that a Read pointer can hold.
template <typename T, std::optional<T> (*Field)(std::string_view)>
std::optional<int> AsInt(std::string_view text) {
    const std::optional<T> value = Field(text);
    // A refusal must stay distinct from zero: "0" is a valid reading and gives 0, while "" gives
    // nothing. The widening to int loses nothing for the three types used here.
    return value ? std::optional<int>(*value) : std::nullopt;
}

// Lactate is read in tenths, so "2.5" gives 25.
constexpr Read kLactate = AsInt<std::uint16_t, formvalue::LactateTenths>;
constexpr Read kTemperature = AsInt<std::uint8_t, formvalue::Temperature>;
// The version is read in hundredths, so "1.06" gives 106 and "2" gives 200.
constexpr Read kSwVersion = AsInt<std::int32_t, formvalue::SwVersion>;

struct Case {
    const char* name;
    Read read;
    const char* text;
    std::optional<int> expected;
};

// Failures name the case rather than dump its bytes.
void PrintTo(const Case& c, std::ostream* os) {
    *os << c.name;
}

class FormValues : public ::testing::TestWithParam<Case> {};

TEST_P(FormValues, ReadOrRefuse) {
    EXPECT_EQ(GetParam().read(GetParam().text), GetParam().expected);
}

// The edges follow from the stored types. "6553.59" is cut, not rounded, to 65535 tenths, which
// still fits 16 bits; "6553.6" would be 65536 and is refused. An exponent is accepted, so "1e1" is
// 10 and gives 100 tenths. For the temperature the value counts and not the number of digits:
// "000022" is 22, but "256" is too large for 8 bits.
INSTANTIATE_TEST_SUITE_P(
    Form, FormValues,
    ::testing::Values(
        Case{"LactatePoint", kLactate, "2.5", 25}, Case{"LactateComma", kLactate, "2,5", 25},
        Case{"LactateBlanks", kLactate, "  2,5\t", 25}, Case{"LactateWhole", kLactate, "12", 120},
        Case{"LactateZero", kLactate, "0", 0}, Case{"LactateExponent", kLactate, "1e1", 100},
        Case{"LactateLargest", kLactate, "6553.5", 65535},
        Case{"LactateHundredthsCut", kLactate, "6553.59", 65535},
        Case{"LactateTooLarge", kLactate, "6553.6", std::nullopt},
        Case{"LactateNegative", kLactate, "-1", std::nullopt},
        Case{"LactateEmpty", kLactate, "", std::nullopt},
        Case{"LactateTwoCommas", kLactate, "2,5,1", std::nullopt},
        Case{"LactateCommaAndPoint", kLactate, "1.000,5", std::nullopt},
        Case{"LactateTrailingText", kLactate, "2.5 mmol", std::nullopt},
        Case{"LactateExponentWithoutDigits", kLactate, "1e", std::nullopt},
        Case{"LactateNotANumber", kLactate, "nan", std::nullopt},
        Case{"TemperatureUsual", kTemperature, "22", 22},
        Case{"TemperatureZero", kTemperature, "0", 0},
        Case{"TemperatureLargest", kTemperature, "255", 255},
        Case{"TemperatureLeadingZeros", kTemperature, "000022", 22},
        Case{"TemperatureTooLarge", kTemperature, "256", std::nullopt},
        Case{"TemperatureManyDigits", kTemperature, "99999999999", std::nullopt},
        Case{"TemperatureFraction", kTemperature, "22,5", std::nullopt},
        Case{"TemperatureSign", kTemperature, "-1", std::nullopt},
        Case{"TemperatureEmpty", kTemperature, " ", std::nullopt},
        Case{"VersionPoint", kSwVersion, "1.06", 106},
        Case{"VersionComma", kSwVersion, "1,06", 106}, Case{"VersionWhole", kSwVersion, "2", 200},
        Case{"VersionMoreDecimalsCut", kSwVersion, "1.069", 106},
        Case{"VersionLargest", kSwVersion, "9.99", 999},
        Case{"VersionTooLarge", kSwVersion, "10", std::nullopt},
        Case{"VersionLetters", kSwVersion, "1.0a", std::nullopt},
        Case{"VersionEmpty", kSwVersion, "", std::nullopt}),
    [](const auto& test) { return std::string(test.param.name); });

TEST(WithDecimalPoint, TurnsOnlyASingleCommaWithoutAPoint) {
    // Blanks at both ends are removed along with the comma's change to a point.
    EXPECT_EQ(formvalue::WithDecimalPoint(" 2,5 "), "2.5");
    // Text with two commas, or with a comma and a point, is ambiguous and stays as typed.
    // LactateTenths refuses both of these texts in the cases above, so "1.000,5" is never taken
    // for some other number.
    EXPECT_EQ(formvalue::WithDecimalPoint("2,5,1"), "2,5,1");
    EXPECT_EQ(formvalue::WithDecimalPoint("1.000,5"), "1.000,5");
    EXPECT_EQ(formvalue::WithDecimalPoint(""), "");
}

}  // namespace
