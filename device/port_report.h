// Tells people on a stream (standard error) when a port opens or fails to:
// "COM1 opened (/dev/ttyUSB0)", "COM1: /dev/ttyUSB0: Permission denied".
#pragma once

#include <cstdio>

#include "device_session.h"

class PortReport final : public IDeviceObserver {
public:
    PortReport(const DeviceSession& device, std::FILE* out) : m_device(device), m_out(out) {}

    void OnPort(const std::string& name, bool open, const Outcome& why) override {
        if (open) {
            const std::string path = m_device.Ports().DevicePath(name).value_or(name);
            std::fprintf(m_out, "%s opened (%s)\n", name.c_str(), path.c_str());
        } else if (!why.ok()) {
            std::fprintf(m_out, "%s: %s\n", name.c_str(), why.text.c_str());
        } else {
            return;  // a close the program asked for
        }
        std::fflush(m_out);
    }

private:
    const DeviceSession& m_device;
    std::FILE* m_out;
};
