// Code page 1252, the device's 8-bit character set (HMG-ID, texts in files),
// and its crossing to Unicode. Every byte maps to one character; the five
// bytes the code page leaves unassigned (0x81, 0x8D, 0x8F, 0x90, 0x9D) map to
// U+0081.. U+009D, so any byte sequence survives a round trip.
#pragma once

#include <string>
#include <string_view>

namespace cp1252 {

char32_t ToCodePoint(unsigned char byte);
// The byte of a character; '?' when the code page cannot hold it.
char FromCodePoint(char32_t c);

// UTF-8 text from code page 1252 bytes.
std::string ToUtf8(std::string_view bytes);
// Code page 1252 bytes from UTF-8 text. False when the text is not valid
// UTF-8 or holds a character the code page cannot hold (bytes then has '?'
// in its place).
bool FromUtf8(std::string_view utf8, std::string& bytes);

}  // namespace cp1252
