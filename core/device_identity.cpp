/*
 * Checks identity texts and converts them to the device's form, returning nullopt instead of a
 * shortened or partial value.
 */
#include "device_identity.h"

#include "cp1252.h"
#include "number_text.h"

std::optional<std::string> HmgIdFromUtf8(std::string_view utf8) {
    std::string bytes;
    // The limit counts converted bytes, not UTF-8 ones: ten euro signs take 30 bytes in UTF-8 but
    // pass.
    if (!cp1252::FromUtf8(std::string(utf8), bytes) || bytes.size() > kHmgIdMax) {
        return std::nullopt;
    }
    return bytes;
}

std::optional<std::int32_t> SwVersionFromText(std::string_view text) {
    bool digits = false;
    bool point = false;
    for (char c : text) {
        if (c >= '0' && c <= '9') {
            digits = true;
        } else if (c == '.' && !point) {
            point = true;
        } else {
            return std::nullopt;
        }
    }
    if (!digits) {
        return std::nullopt;
    }
    // Beyond a few digits the value wraps modulo 2^32; look at the size first.
    const std::size_t whole =
        text.find('.') == std::string_view::npos ? text.size() : text.find('.');
    const std::int32_t hundredths = ParseVersionText(text);
    // Leading zeros count towards the three digits, so "0001" is refused although its value is
    // small.
    if (whole > 3 || hundredths < 0 || hundredths > kSwVersionMax) {
        return std::nullopt;
    }
    return hundredths;
}
