#include "number_text.h"

#include <charconv>
#include <cmath>
#include <cstddef>
#include <limits>
#include <string>

namespace {

// Exponents are saturated here while they are read; any number with a larger
// exponent is far outside every range used, and the arithmetic stays in int64.
constexpr std::int64_t kExponentLimit = 1'000'000'000'000;

bool IsCSpace(char c) {
    return c == ' ' || c == '\t' || c == '\n' || c == '\v' || c == '\f' || c == '\r';
}

bool IsDigit(char c) {
    return c >= '0' && c <= '9';
}

// Leading white space and an optional sign, as the C library reads them;
// advances i past both and tells whether the sign was a minus.
bool SkipSpaceAndSign(std::string_view text, std::size_t& i) {
    while (i < text.size() && IsCSpace(text[i])) {
        ++i;
    }
    if (i < text.size() && (text[i] == '+' || text[i] == '-')) {
        return text[i++] == '-';
    }
    return false;
}

// The decimal number at the start of a text, split into its parts.
struct DecimalPrefix {
    bool found = false;
    bool negative = false;
    std::string digits;         // integer and fraction digits together, leading zeros removed
    std::int64_t exponent = 0;  // value = digits * 10^exponent
};

DecimalPrefix ScanDecimal(std::string_view text) {
    DecimalPrefix result;
    std::size_t i = 0;
    const bool negative = SkipSpaceAndSign(text, i);
    std::string digits;
    std::size_t mantissaDigits = 0;
    std::int64_t fractionLength = 0;
    while (i < text.size() && IsDigit(text[i])) {
        digits.push_back(text[i]);
        ++mantissaDigits;
        ++i;
    }
    if (i < text.size() && text[i] == '.') {
        ++i;
        while (i < text.size() && IsDigit(text[i])) {
            digits.push_back(text[i]);
            ++mantissaDigits;
            ++fractionLength;
            ++i;
        }
    }
    if (mantissaDigits == 0) {
        return result;  // no number: a lone sign or point is not one
    }
    std::int64_t exponent = 0;
    if (i < text.size() && (text[i] == 'e' || text[i] == 'E')) {
        std::size_t j = i + 1;
        bool expNegative = false;
        if (j < text.size() && (text[j] == '+' || text[j] == '-')) {
            expNegative = text[j] == '-';
            ++j;
        }
        if (j < text.size() && IsDigit(text[j])) {
            while (j < text.size() && IsDigit(text[j])) {
                if (exponent < kExponentLimit) {
                    exponent = exponent * 10 + (text[j] - '0');
                }
                ++j;
            }
            if (exponent > kExponentLimit) {
                exponent = kExponentLimit;
            }
            if (expNegative) {
                exponent = -exponent;
            }
        }
    }
    const std::size_t firstNonZero = digits.find_first_not_of('0');
    result.found = true;
    result.negative = negative;
    if (firstNonZero == std::string::npos) {
        return result;  // the value is zero
    }
    result.digits = digits.substr(firstNonZero);
    result.exponent = exponent - fractionLength;
    return result;
}

// Reduces a digit string modulo 2^32.
std::uint32_t DigitsModulo32(std::string_view digits) {
    std::uint32_t value = 0;
    for (char c : digits) {
        value = value * 10U + static_cast<std::uint32_t>(c - '0');
    }
    return value;
}

std::string ZeroPadded(std::uint64_t value, std::size_t width) {
    std::string text = std::to_string(value);
    if (text.size() < width) {
        text.insert(0, width - text.size(), '0');
    }
    return text;
}

}  // namespace

namespace numtext {

double ReadDecimal(std::string_view text) {
    DecimalPrefix number = ScanDecimal(text);
    const double sign = number.negative ? -1.0 : 1.0;
    if (number.digits.empty()) {
        return sign * 0.0;
    }
    // Trailing zeros only lengthen the text for the conversion.
    const std::size_t lastNonZero = number.digits.find_last_not_of('0');
    number.exponent += static_cast<std::int64_t>(number.digits.size() - 1 - lastNonZero);
    number.digits.resize(lastNonZero + 1);

    const std::int64_t magnitude =
        static_cast<std::int64_t>(number.digits.size()) - 1 + number.exponent;
    if (magnitude > 400) {
        return sign * std::numeric_limits<double>::infinity();
    }
    if (magnitude < -400) {
        return sign * 0.0;
    }
    const std::string canonical = number.digits + 'e' + std::to_string(number.exponent);
    double value = 0.0;
    const auto [end, error] =
        std::from_chars(canonical.data(), canonical.data() + canonical.size(), value);
    (void)end;
    if (error == std::errc::result_out_of_range) {
        value = magnitude > 0 ? std::numeric_limits<double>::infinity() : 0.0;
    }
    return sign * value;
}

std::int64_t ReadInteger(std::string_view text) {
    std::size_t i = 0;
    const bool negative = SkipSpaceAndSign(text, i);
    std::uint64_t value = 0;
    while (i < text.size() && IsDigit(text[i])) {
        value = value * 10U + static_cast<std::uint64_t>(text[i] - '0');
        ++i;
    }
    if (negative) {
        value = 0U - value;
    }
    return static_cast<std::int64_t>(value);
}

std::uint16_t LactateTenthsFromText(std::string_view text) {
    const double tenths = std::trunc(ReadDecimal(text) * 10.0);
    if (!std::isfinite(tenths)) {
        return 0;
    }
    // fmod is exact, so this is the integer modulo 65536 for any magnitude.
    const auto reduced = static_cast<std::int64_t>(std::fmod(tenths, 65536.0));
    return static_cast<std::uint16_t>(reduced & 0xFFFF);
}

std::uint8_t TemperatureFromText(std::string_view text) {
    return static_cast<std::uint8_t>(ReadInteger(text) & 0xFF);
}

std::string FormatStageLength(std::uint16_t seconds) {
    return ZeroPadded(seconds, 3) + " s";
}

std::string FormatTemperatureCp1252(std::uint8_t degrees) {
    return ZeroPadded(degrees, 2) +
           " \xB0"
           "C";
}

std::string FormatLactate(std::uint16_t tenths) {
    return std::to_string(tenths / 10U) + '.' + std::to_string(tenths % 10U) + " mmol/l";
}

std::string FormatVersion(std::int32_t hundredths) {
    const std::int64_t value = hundredths;
    const std::uint64_t magnitude = static_cast<std::uint64_t>(value < 0 ? -value : value);
    return (value < 0 ? "-" : "") + std::to_string(magnitude / 100U) + '.' +
           ZeroPadded(magnitude % 100U, 2);
}

}  // namespace numtext

std::int32_t ParseVersionText(std::string_view text) {
    const DecimalPrefix number = ScanDecimal(text);
    if (number.digits.empty()) {
        return 0;
    }
    const std::int64_t shift = number.exponent + 2;  // times 100
    std::uint32_t value = 0;
    if (shift >= 0) {
        // 10^k is a multiple of 2^32 from k = 32 on.
        if (shift < 32) {
            value = DigitsModulo32(number.digits);
            for (std::int64_t k = 0; k < shift; ++k) {
                value *= 10U;
            }
        }
    } else {
        // Truncation toward zero drops the digits after the point.
        const auto dropped = static_cast<std::uint64_t>(-shift);
        if (dropped < number.digits.size()) {
            value = DigitsModulo32(
                std::string_view(number.digits).substr(0, number.digits.size() - dropped));
        }
    }
    if (number.negative) {
        value = 0U - value;
    }
    return static_cast<std::int32_t>(value);
}
