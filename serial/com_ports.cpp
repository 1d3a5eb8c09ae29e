/*
 * Turns COM names into device paths through a table from port number to path. The constructor
 * fills the table with the system's own ports, and the first successful Assign empties it, so from
 * then on only assigned ports resolve. AssignFromOption parses a text into that same Assign, and
 * DevicePath does the lookup.
 */
#include "com_ports.h"

#include <cctype>

namespace {

// "COMn" with n a single digit 1..8, COM in any case; 0 when it is not such a name.
int ComNumber(const std::string& name) {
    // "com2" gives 2; "COM9" and "COM12" give 0, which can stand for failure because ports start
    // at 1.
    if (name.size() != 4) {
        return 0;
    }
    for (std::size_t i = 0; i < 3; ++i) {
        if (std::toupper(static_cast<unsigned char>(name[i])) != "COM"[i]) {
            return 0;
        }
    }
    const char digit = name[3];
    if (digit < '0' + ComPortTable::kFirstPort || digit > '0' + ComPortTable::kLastPort) {
        return 0;
    }
    return digit - '0';
}

}  // namespace

ComPortTable::ComPortTable() {
    for (int n = kFirstPort; n <= kLastPort; ++n) {
        m_ports[n] = DefaultDevicePath(n);
    }
}

std::string ComPortTable::DefaultDevicePath(int number) {
#ifdef _WIN32
    return "\\\\.\\COM" + std::to_string(number);
#else
    return "/dev/ttyS" + std::to_string(number - 1);
#endif
}

// The checks come before the defaults are dropped, so a refused call leaves the table as it was.
// After naming only COM2, a lookup of COM1 finds nothing. Naming the same port again replaces its
// path.
bool ComPortTable::Assign(int number, const std::string& devicePath) {
    if (number < kFirstPort || number > kLastPort || devicePath.empty()) {
        return false;
    }
    if (m_bDefaults) {
        m_ports.clear();
        m_bDefaults = false;
    }
    m_ports[number] = devicePath;
    return true;
}

bool ComPortTable::AssignFromOption(const std::string& option, std::string* error) {
    const auto fail = [error](const char* reason) {
        if (error != nullptr) {
            *error = reason;
        }
        return false;
    };
    // The first '=' splits the option, so a path may itself hold further ones.
    const auto eq = option.find('=');
    if (eq == std::string::npos) {
#ifdef _WIN32
        const int own = ComNumber(option);
        if (own != 0) {
            // Goes through Assign like a named path, so a bare "COM3" also drops the other default
            // ports.
            return Assign(own, DefaultDevicePath(own));
        }
        return fail("expected COMn or COMn=PATH with n from 1 to 8");
#else
        return fail("expected COMn=PATH");
#endif
    }
    const int number = ComNumber(option.substr(0, eq));
    if (number == 0) {
        return fail("expected COMn=PATH with n from 1 to 8");
    }
    const std::string path = option.substr(eq + 1);
    if (path.empty()) {
        return fail("the device path after '=' is empty");
    }
    // Number and path have both been checked, so this succeeds; error is left untouched then.
    return Assign(number, path);
}

std::optional<std::string> ComPortTable::DevicePath(const std::string& name) const {
    if (!name.empty() && name.front() == '/') {
        // Taken without a look in the table or a check that the device exists.
        return name;
    }
#ifdef _WIN32
    if (name.rfind("\\\\", 0) == 0) {
        return name;
    }
#endif
    const int number = ComNumber(name);
    if (number == 0) {
        return std::nullopt;
    }
    const auto it = m_ports.find(number);
    if (it == m_ports.end()) {
        return std::nullopt;
    }
    return it->second;
}
