// Numbers read from and written to the window's text fields.
//
// Everything here is independent of the C locale: the GUI toolkit switches the
// process to the user's locale, where atof, strtod and printf would read and
// write a decimal comma. Only the standard library is used.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

namespace numtext {

// The decimal number at the start of a text, read as atof reads it in the "C"
// locale: leading white space, an optional sign, digits with an optional '.'
// (a comma ends the number), an optional exponent. Reading stops at the first
// character that cannot continue the number; no number gives 0. Only decimal
// notation counts (no hexadecimal, "inf" or "nan"). A value too large for a
// double gives +-infinity, one too small gives +-0.
double ReadDecimal(std::string_view text);

// The integer at the start of a text, read as atoi reads it: leading white
// space, an optional sign, decimal digits; no digits give 0. Values beyond
// 64 bits wrap modulo 2^64, so the low bits are always those of the number.
std::int64_t ReadInteger(std::string_view text);

// Lactate in tenths of mmol/l: the decimal number times 10 in double precision,
// truncated toward zero, modulo 65536. A number beyond the double range gives 0.
std::uint16_t LactateTenthsFromText(std::string_view text);

// Temperature in degrees: the integer at the start, modulo 256.
std::uint8_t TemperatureFromText(std::string_view text);

// "%03d s"
std::string FormatStageLength(std::uint16_t seconds);
// "%02d °C" as code page 1252 bytes (the degree sign is 0xB0).
std::string FormatTemperatureCp1252(std::uint8_t degrees);
// "%03.1f mmol/l" of tenths * 0.1, written from the integer tenths.
std::string FormatLactate(std::uint16_t tenths);
// "%02.2f" of hundredths * 0.01, written from the integer hundredths.
std::string FormatVersion(std::int32_t hundredths);

}  // namespace numtext

// The software version in hundredths from the SW-Version text: the decimal
// number at the start (read as numtext::ReadDecimal does) taken exactly as
// written, times 100, truncated toward zero, modulo 2^32 as a signed 32-bit
// value. The arithmetic is on the decimal digits, never on a double, so
// "1.15" gives 115 and "1.159" gives 115. Any size of number is exact: the
// result is the true integer value reduced modulo 2^32 (e.g. "1e40" gives 0,
// because 10^42 is a multiple of 2^32).
std::int32_t ParseVersionText(std::string_view text);
