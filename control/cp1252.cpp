/*
 * Converts between code page 1252 bytes and UTF-8 with one table for the bytes 0x80-0x9F, read by
 * index one way and searched the other; elsewhere a byte and its code point are the same number.
 * ToUtf8 has no failing case, while FromUtf8 gives up the whole text at the first character it
 * cannot turn into a byte. No state is kept between calls.
 */
#include "cp1252.h"

#include <array>
#include <cstdint>

namespace {

// Characters of the bytes 0x80-0x9F; the unassigned bytes keep their own value.
constexpr std::array<char32_t, 32> kHighControls = {
    0x20AC, 0x0081, 0x201A, 0x0192, 0x201E, 0x2026, 0x2020, 0x2021,  // 80-87
    0x02C6, 0x2030, 0x0160, 0x2039, 0x0152, 0x008D, 0x017D, 0x008F,  // 88-8F
    0x0090, 0x2018, 0x2019, 0x201C, 0x201D, 0x2022, 0x2013, 0x2014,  // 90-97
    0x02DC, 0x2122, 0x0161, 0x203A, 0x0153, 0x009D, 0x017E, 0x0178,  // 98-9F
};

// Three bytes are enough, as the largest code point passed in is the table's 0x2122. Example:
// 0x20AC is written as E2 82 AC.
void AppendUtf8(std::string& out, char32_t c) {
    if (c < 0x80) {
        out.push_back(static_cast<char>(c));
    } else if (c < 0x800) {
        out.push_back(static_cast<char>(0xC0 | (c >> 6)));
        out.push_back(static_cast<char>(0x80 | (c & 0x3F)));
    } else {
        out.push_back(static_cast<char>(0xE0 | (c >> 12)));
        out.push_back(static_cast<char>(0x80 | ((c >> 6) & 0x3F)));
        out.push_back(static_cast<char>(0x80 | (c & 0x3F)));
    }
}

std::optional<char> ByteOf(char32_t c) {
    if (c < 0x80 || (c >= 0xA0 && c <= 0xFF)) {
        return static_cast<char>(static_cast<std::uint8_t>(c));
    }
    // A code point in 0x80-0x9F has a byte only if the table holds it: 0x81 comes back as byte
    // 0x81, but 0x80 finds nothing, since that place holds 0x20AC.
    for (std::size_t i = 0; i < kHighControls.size(); ++i) {
        if (kHighControls[i] == c) {
            return static_cast<char>(0x80 + i);
        }
    }
    return std::nullopt;
}

}  // namespace

namespace cp1252 {

std::string ToUtf8(std::string_view bytes) {
    std::string out;
    out.reserve(bytes.size());
    for (char byte : bytes) {
        // char may be signed; without the cast a byte from 0x80 up could be negative and miss the
        // range test.
        const auto b = static_cast<std::uint8_t>(byte);
        AppendUtf8(out, b >= 0x80 && b < 0xA0 ? kHighControls[b - 0x80] : char32_t{b});
    }
    return out;
}

std::optional<std::string> FromUtf8(std::string_view text) {
    std::string out;
    std::size_t i = 0;
    while (i < text.size()) {
        const auto lead = static_cast<std::uint8_t>(text[i]);
        std::size_t length = 0;
        char32_t c = 0;
        if (lead < 0x80) {
            length = 1;
            c = lead;
        } else if ((lead & 0xE0) == 0xC0) {
            length = 2;
            c = lead & 0x1F;
        } else if ((lead & 0xF0) == 0xE0) {
            length = 3;
            c = lead & 0x0F;
        } else if ((lead & 0xF8) == 0xF0) {
            length = 4;
            c = lead & 0x07;
        } else {
            return std::nullopt;
        }
        // Must come before the loop below, which would otherwise read past a sequence cut off by
        // the end of the text.
        if (i + length > text.size()) {
            return std::nullopt;
        }
        for (std::size_t k = 1; k < length; ++k) {
            const auto next = static_cast<std::uint8_t>(text[i + k]);
            if ((next & 0xC0) != 0x80) {
                return std::nullopt;
            }
            // Each continuation byte adds six bits: C3 A9 starts as 3 and becomes (3 << 6) | 0x29
            // = 0xE9.
            c = (c << 6) | (next & 0x3F);
        }
        const std::optional<char> byte = ByteOf(c);
        if (!byte) {
            return std::nullopt;
        }
        out.push_back(*byte);
        i += length;
    }
    return out;
}

}  // namespace cp1252
