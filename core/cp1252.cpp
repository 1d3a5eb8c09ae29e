/*
 * Converts text between code page 1252 bytes and UTF-8, with a char32_t code point as the middle
 * form. One table serves both directions: decoding indexes it by byte, encoding searches it for
 * the character. Decoding cannot fail, while encoding writes '?' for what it cannot carry and
 * reports that through its result.
 */
#include "cp1252.h"

#include <array>
#include <cstdint>

namespace {

// Characters of the bytes 0x80-0x9F; the unassigned bytes keep their own value.
constexpr std::array<char16_t, 32> kHighControls = {
    0x20AC, 0x0081, 0x201A, 0x0192, 0x201E, 0x2026, 0x2020, 0x2021,  // 80-87
    0x02C6, 0x2030, 0x0160, 0x2039, 0x0152, 0x008D, 0x017D, 0x008F,  // 88-8F
    0x0090, 0x2018, 0x2019, 0x201C, 0x201D, 0x2022, 0x2013, 0x2014,  // 90-97
    0x02DC, 0x2122, 0x0161, 0x203A, 0x0153, 0x009D, 0x017E, 0x0178,  // 98-9F
};

// Three bytes are enough because ToUtf8 passes only results of ToCodePoint, none above U+2122. The
// euro sign, U+20AC, becomes E2 82 AC.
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

}  // namespace

namespace cp1252 {

char32_t ToCodePoint(unsigned char byte) {
    return byte >= 0x80 && byte < 0xA0 ? kHighControls[byte - 0x80] : char32_t{byte};
}

char FromCodePoint(char32_t c) {
    // Outside 0x80-0x9F byte and code point are equal. Code points inside that range go through
    // the search too: U+0081 is found at index 1 and gives 0x81, but U+0080 is in no entry and
    // gives '?'.
    if (c < 0x80 || (c >= 0xA0 && c <= 0xFF)) {
        return static_cast<char>(static_cast<std::uint8_t>(c));
    }
    for (std::size_t i = 0; i < kHighControls.size(); ++i) {
        if (kHighControls[i] == c) {
            return static_cast<char>(0x80 + i);
        }
    }
    return '?';
}

std::string ToUtf8(std::string_view bytes) {
    std::string out;
    out.reserve(bytes.size());
    for (char byte : bytes) {
        AppendUtf8(out, ToCodePoint(static_cast<unsigned char>(byte)));
    }
    return out;
}

bool FromUtf8(std::string_view utf8, std::string& bytes) {
    // Cleared before the text is read, so utf8 must not be a view into bytes.
    bytes.clear();
    bool exact = true;
    std::size_t i = 0;
    while (i < utf8.size()) {
        const auto lead = static_cast<unsigned char>(utf8[i]);
        int extra = 0;
        char32_t c = 0;
        if (lead < 0x80) {
            c = lead;
        } else if ((lead & 0xE0) == 0xC0) {
            extra = 1;
            c = lead & 0x1F;
        } else if ((lead & 0xF0) == 0xE0) {
            extra = 2;
            c = lead & 0x0F;
        } else if ((lead & 0xF8) == 0xF0) {
            extra = 3;
            c = lead & 0x07;
        } else {
            bytes.push_back('?');
            exact = false;
            ++i;
            continue;
        }
        // i + extra is the index of the sequence's last byte; a sequence cut off by the end of the
        // text fails here, before the loop reads past it.
        bool valid = i + static_cast<std::size_t>(extra) < utf8.size();
        for (int k = 1; valid && k <= extra; ++k) {
            const auto next = static_cast<unsigned char>(utf8[i + static_cast<std::size_t>(k)]);
            if ((next & 0xC0) != 0x80) {
                valid = false;
            } else {
                c = (c << 6) | (next & 0x3F);
            }
        }
        // Overlong forms and surrogates are not valid UTF-8.
        static constexpr char32_t kMinimum[] = {0, 0x80, 0x800, 0x10000};
        // The minimum is indexed by the count of continuation bytes: C0 80 decodes to 0, below
        // 0x80, and is refused.
        if (!valid || c < kMinimum[extra] || c > 0x10FFFF || (c >= 0xD800 && c <= 0xDFFF)) {
            bytes.push_back('?');
            exact = false;
            ++i;
            continue;
        }
        const char byte = FromCodePoint(c);
        // A real question mark also converts to '?', so only the code point tells it from a
        // replacement.
        if (byte == '?' && c != U'?') {
            exact = false;
        }
        bytes.push_back(byte);
        i += static_cast<std::size_t>(extra) + 1;
    }
    return exact;
}

}  // namespace cp1252
