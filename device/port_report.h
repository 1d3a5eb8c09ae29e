// Tells people on a stream (standard error) when a port opens or fails to:
// "COM1 opened (/dev/ttyUSB0)", "COM1: /dev/ttyUSB0: Permission denied";
// and when the PC's line settings differ from the device's, or agree again.
#pragma once

#include <cstdio>

#include "device_session.h"
#include "uart_model.h"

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

class LineSettingsReport final : public IDeviceObserver {
public:
    LineSettingsReport(const DeviceSession& device, std::FILE* out)
        : m_device(device), m_out(out) {}

    void OnLineSettings(const std::string& port, const LineSettings& pc, bool match) override {
        std::string text = port + ": the PC's line is " + pc.Text();
        if (match) {
            text += ", as the device's";
        } else {
            text += ", the device's " + kDeviceLineSettings.Text() + ": ";
            if (uart::CarriesIntact(pc, kDeviceLineSettings)) {
                text += "only the stop bits differ, which neither side minds";
            } else if (m_device.GetLineCheck() == LineCheck::kDevice) {
                text += "the line now garbles the bytes as the real one would";
            } else {
                text += "the real device would not understand the PC";
            }
        }
        std::fprintf(m_out, "%s\n", text.c_str());
        std::fflush(m_out);
    }

private:
    const DeviceSession& m_device;
    std::FILE* m_out;
};
