#include "tty_line_settings.h"

// The kernel's own termios2, for the speed as a number: the C library's
// termios only knows the B* constants and would hide a speed set with
// BOTHER. Its header clashes with <termios.h>, hence a file of its own.
#include <asm/termbits.h>
#include <sys/ioctl.h>

#include <cerrno>

std::optional<LineSettings> TtyLineSettings(int fd) {
    struct termios2 t {};
    int rc;
    do {
        rc = ::ioctl(fd, TCGETS2, &t);
    } while (rc != 0 && errno == EINTR);
    if (rc != 0) {
        return std::nullopt;
    }
    LineSettings s;
    s.baud = t.c_ospeed;
    switch (t.c_cflag & CSIZE) {
        case CS5:
            s.dataBits = 5;
            break;
        case CS6:
            s.dataBits = 6;
            break;
        case CS7:
            s.dataBits = 7;
            break;
        default:
            s.dataBits = 8;
            break;
    }
    if ((t.c_cflag & PARENB) == 0) {
        s.parity = LineSettings::Parity::kNone;
    } else if ((t.c_cflag & CMSPAR) != 0) {
        s.parity =
            (t.c_cflag & PARODD) != 0 ? LineSettings::Parity::kMark : LineSettings::Parity::kSpace;
    } else {
        s.parity =
            (t.c_cflag & PARODD) != 0 ? LineSettings::Parity::kOdd : LineSettings::Parity::kEven;
    }
    s.stopBits =
        (t.c_cflag & CSTOPB) != 0 ? LineSettings::StopBits::kTwo : LineSettings::StopBits::kOne;
    return s;
}
