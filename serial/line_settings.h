// The settings one side of a serial line uses: speed and the shape of a
// frame. The device's own are fixed (19200 8N1); the PC's are whatever its
// software asked for, as far as the line lets the simulator see them.
#pragma once

#include <cstdint>
#include <string>

struct LineSettings {
    enum class Parity : char { kNone = 'N', kOdd = 'O', kEven = 'E', kMark = 'M', kSpace = 'S' };
    enum class StopBits { kOne, kOneAndHalf, kTwo };

    std::uint32_t baud = 19200;
    std::uint8_t dataBits = 8;  // 5..8
    Parity parity = Parity::kNone;
    StopBits stopBits = StopBits::kOne;

    // "19200 8N1", "9600 7E2", "2400 5N1.5".
    std::string Text() const {
        std::string text = std::to_string(baud) + ' ' + std::to_string(dataBits);
        text += static_cast<char>(parity);
        text += stopBits == StopBits::kOne ? "1" : stopBits == StopBits::kTwo ? "2" : "1.5";
        return text;
    }

    friend bool operator==(const LineSettings&, const LineSettings&) = default;
};

// What the device's UART is set to, and all it understands.
inline constexpr LineSettings kDeviceLineSettings{};
