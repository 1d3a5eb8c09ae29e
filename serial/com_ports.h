// The names COM1 to COM8 on this system.
//
// By default COMn is /dev/ttyS(n-1) (on Windows the system's own \\.\COMn).
// Any device can be named for a COM port instead ("COM2=/dev/ttyUSB0",
// "COM2=\\.\COM12"); as soon as one is named, only the named COM ports exist,
// so nothing else is probed.
#pragma once

#include <map>
#include <optional>
#include <string>

class ComPortTable {
public:
    static constexpr int kFirstPort = 1;
    static constexpr int kLastPort = 8;

    ComPortTable();  // the defaults, COM1..COM8 -> DefaultDevicePath(1..8)

    // /dev/ttyS(n-1); on Windows \\.\COMn.
    static std::string DefaultDevicePath(int number);

    // Names a device for COMn (n 1..8). The first assignment drops the defaults.
    // Returns false (and changes nothing) for a number outside 1..8 or an empty path.
    bool Assign(int number, const std::string& devicePath);

    // Parses and applies "COMn=PATH" (COM case-insensitive); on Windows a bare
    // "COMn" names the system's own port. On failure returns false and, if error
    // is given, a short English reason.
    bool AssignFromOption(const std::string& option, std::string* error = nullptr);

    // The device path for a name: "COM3" through the table; a name starting with '/'
    // (on Windows a "\\" device name) is taken as a path as it is. nullopt when the
    // COM port does not exist.
    std::optional<std::string> DevicePath(const std::string& name) const;

    // The COM numbers that exist, ascending.
    std::map<int, std::string> Ports() const { return m_ports; }

private:
    std::map<int, std::string> m_ports;
    bool m_bDefaults = true;
};
