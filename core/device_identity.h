// The checks on the device's identity as given from outside (the command line
// and the control channel), so both refuse the same texts for the same reason.
// The window's own fields keep the device's lax reading (ParseVersionText).
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

inline constexpr std::size_t kHmgIdMax = 10;        // the answer's field
inline constexpr std::int32_t kSwVersionMax = 999;  // the answer has three digits

inline constexpr char kHmgIdExpected[] =
    "expected a text of at most 10 characters of code page 1252";
inline constexpr char kSwVersionExpected[] = "expected a version from 0.00 to 9.99";

// The HMG-ID's code page 1252 bytes from UTF-8; nullopt when a character is
// outside the code page or the text is longer than the answer's field.
std::optional<std::string> HmgIdFromUtf8(std::string_view utf8);

// The software version in hundredths from a plain decimal text ("1.06", "1",
// "1.5"); nullopt for anything else: a sign, a comma, letters, no digits, or
// a value outside 0.00 to 9.99. What it takes it reads as ParseVersionText.
std::optional<std::int32_t> SwVersionFromText(std::string_view text);
