// What the simulator does with the PC's line settings (--line-check).
#pragma once

#include <optional>
#include <string>

enum class LineCheck {
    kWarn,    // tells when they differ from the device's (the default)
    kDevice,  // and makes the line carry bytes as the device's UART would hear them
    kOff,     // ignores them
};

inline std::optional<LineCheck> ParseLineCheck(const std::string& text) {
    if (text == "warn") {
        return LineCheck::kWarn;
    }
    if (text == "device") {
        return LineCheck::kDevice;
    }
    if (text == "off") {
        return LineCheck::kOff;
    }
    return std::nullopt;
}

inline const char* LineCheckName(LineCheck check) {
    switch (check) {
        case LineCheck::kDevice:
            return "device";
        case LineCheck::kOff:
            return "off";
        case LineCheck::kWarn:
            break;
    }
    return "warn";
}
