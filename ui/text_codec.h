// Texts of the device (HMG-ID, labels with the degree sign) are 8-bit code
// page 1252; the window's controls hold QStrings. These two conversions are
// the only crossing between them.
#pragma once

#include <QString>

#include <string>
#include <string_view>

namespace textcodec {

// Every byte maps to one character. The five bytes that code page 1252 leaves
// unassigned (0x81, 0x8D, 0x8F, 0x90, 0x9D) map to U+0081.. U+009D, so any byte
// sequence survives FromCp1252 followed by ToCp1252.
QString FromCp1252(std::string_view bytes);

// One byte per character; a character that code page 1252 cannot hold becomes '?'.
std::string ToCp1252(const QString& text);

}  // namespace textcodec
