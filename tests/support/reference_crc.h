// A CRC-16/ARC of our own for the tests (the PC's side), table-driven so that it shares no code
// and no method with the memory's bitwise one.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>

namespace test_support {

inline std::uint16_t ReferenceCrc16Arc(const std::uint8_t* data, std::size_t length) {
    static const std::array<std::uint16_t, 256> table = [] {
        std::array<std::uint16_t, 256> t{};
        for (unsigned n = 0; n < 256; ++n) {
            unsigned value = n;
            for (int bit = 0; bit < 8; ++bit) {
                value = (value & 1U) != 0 ? (value >> 1) ^ 0xA001U : value >> 1;
            }
            t[n] = static_cast<std::uint16_t>(value);
        }
        return t;
    }();
    unsigned crc = 0;
    for (std::size_t i = 0; i < length; ++i) {
        crc = (crc >> 8) ^ table[(crc ^ data[i]) & 0xFFU];
    }
    return static_cast<std::uint16_t>(crc);
}

}  // namespace test_support
