// The numbers the operator types into the new-measurement form and the
// SW-Version field, read strictly: a decimal comma counts as a point, and a
// text that is no number or lies outside the field's range gives nothing
// instead of wrapping into another value. What they accept is stored exactly
// as the device's lax reading (numtext) stores it.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace formvalue {

// The text with surrounding blanks removed and a single decimal comma turned
// into a point; unchanged otherwise.
std::string WithDecimalPoint(std::string_view text);

// Lactate in tenths: a decimal number from 0 to 6553.5 (with up to the
// truncated hundredths, so 6553.59 is still 6553.5), an optional exponent.
std::optional<std::uint16_t> LactateTenths(std::string_view text);

// Whole degrees from 0 to 255.
std::optional<std::uint8_t> Temperature(std::string_view text);

// The software version in hundredths, 0.00 to 9.99 (more decimals are cut).
std::optional<std::int32_t> SwVersion(std::string_view text);

}  // namespace formvalue
