// The device keeps its texts (the HMG-ID) as code page 1252 bytes; the control
// channel speaks UTF-8. These are the crossings, without a GUI toolkit.
#pragma once

#include <optional>
#include <string>
#include <string_view>

namespace cp1252 {

// Every byte becomes one character; the five unassigned bytes keep their own
// value as a code point, so no byte is lost.
std::string ToUtf8(std::string_view bytes);

// nullopt when the text is not valid UTF-8 or holds a character that code
// page 1252 cannot hold.
std::optional<std::string> FromUtf8(std::string_view text);

}  // namespace cp1252
