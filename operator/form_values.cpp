/*
 * Reads typed numbers in two steps: WithDecimalPoint normalises the text, then a strict check of
 * form and range decides whether numtext may convert it. The numtext readers thus see only text
 * that has passed, and a refusal is an empty optional. SwVersion leaves its check to
 * SwVersionFromText.
 */
#include "form_values.h"

#include <cmath>

#include "device_identity.h"
#include "number_text.h"

namespace formvalue {

namespace {

bool IsDigit(char c) {
    return c >= '0' && c <= '9';
}

// A whole decimal number and nothing else: sign, digits with at most one
// point, at least one digit, an optional exponent with digits.
bool IsPlainNumber(std::string_view text) {
    std::size_t i = 0;
    if (i < text.size() && (text[i] == '+' || text[i] == '-')) {
        ++i;
    }
    bool digits = false;
    bool point = false;
    // ".5" and "2." pass, as one digit on either side is enough. "1.2.3" stops at the second point
    // and fails the final test that the whole text was used.
    for (; i < text.size(); ++i) {
        if (IsDigit(text[i])) {
            digits = true;
        } else if (text[i] == '.' && !point) {
            point = true;
        } else {
            break;
        }
    }
    if (!digits) {
        return false;
    }
    if (i < text.size() && (text[i] == 'e' || text[i] == 'E')) {
        ++i;
        if (i < text.size() && (text[i] == '+' || text[i] == '-')) {
            ++i;
        }
        const std::size_t start = i;
        while (i < text.size() && IsDigit(text[i])) {
            ++i;
        }
        if (i == start) {
            return false;
        }
    }
    return i == text.size();
}

}  // namespace

std::string WithDecimalPoint(std::string_view text) {
    const auto blank = [](char c) { return c == ' ' || c == '\t'; };
    while (!text.empty() && blank(text.front())) {
        text.remove_prefix(1);
    }
    while (!text.empty() && blank(text.back())) {
        text.remove_suffix(1);
    }
    std::string result(text);
    // "2,5" becomes "2.5", while "1.234,5" and "1,2,3" keep their commas, so the number checks
    // refuse them instead of guessing a thousands separator.
    const std::size_t comma = result.find(',');
    if (comma != std::string::npos && result.find(',', comma + 1) == std::string::npos &&
        result.find('.') == std::string::npos) {
        result[comma] = '.';
    }
    return result;
}

std::optional<std::uint16_t> LactateTenths(std::string_view text) {
    const std::string number = WithDecimalPoint(text);
    if (!IsPlainNumber(number)) {
        return std::nullopt;
    }
    const double value = numtext::ReadDecimal(number);
    // Compared as the store computes it: times ten, truncated.
    if (!(value >= 0) || !(std::trunc(value * 10.0) <= 65535.0)) {
        return std::nullopt;
    }
    return numtext::LactateTenthsFromText(number);
}

std::optional<std::uint8_t> Temperature(std::string_view text) {
    const std::string number = WithDecimalPoint(text);
    if (number.empty()) {
        return std::nullopt;
    }
    // Digits only, so a sign or "22,0" is refused.
    for (char c : number) {
        if (!IsDigit(c)) {
            return std::nullopt;
        }
    }
    // Leading zeros aside, more than three digits are above 255 in any case.
    const std::size_t first = number.find_first_not_of('0');
    // "000" has no other digit and passes as 0; "0300" leaves three digits, is read as 300 and
    // refused. The length test comes first so that an overlong number is never converted.
    if (first != std::string::npos &&
        (number.size() - first > 3 || numtext::ReadInteger(number) > 255)) {
        return std::nullopt;
    }
    return numtext::TemperatureFromText(number);
}

std::optional<std::int32_t> SwVersion(std::string_view text) {
    return SwVersionFromText(WithDecimalPoint(text));
}

}  // namespace formvalue
