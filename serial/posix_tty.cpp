#include "posix_tty.h"

#include <fcntl.h>
#include <poll.h>
#include <sys/file.h>
#include <sys/ioctl.h>
#include <termios.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <string>

namespace tty {
namespace {

using Clock = std::chrono::steady_clock;

void Fail(TtyError* error, const char* where, int code) {
    if (error != nullptr) {
        error->code = code;
        error->where = where;
    }
}

template <typename Call>
auto RetryOnEintr(Call call) {
    for (;;) {
        const auto result = call();
        if (result == -1 && errno == EINTR) {
            continue;
        }
        return result;
    }
}

int MsLeft(Clock::time_point deadline) {
    const auto left =
        std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now()).count();
    if (left <= 0) {
        return 0;
    }
    // Round up so a wait never ends just before its deadline and spins.
    return static_cast<int>(left) + 1;
}

// Waits for `events` on fd until the deadline; the events poll reported, 0 when
// the time ran out.
short WaitFor(int fd, short events, Clock::time_point deadline) {
    for (;;) {
        const int ms = MsLeft(deadline);
        if (ms <= 0) {
            return 0;
        }
        pollfd p{fd, events, 0};
        const int r = ::poll(&p, 1, ms);
        if (r < 0 && errno == EINTR) {
            continue;
        }
        if (r <= 0) {
            return 0;
        }
        return p.revents;
    }
}

bool ModemLineCall(int fd, unsigned long request, int bits, TtyError* error, const char* where) {
    if (RetryOnEintr([&] { return ::ioctl(fd, request, &bits); }) == 0) {
        return true;
    }
    // A device without modem lines, such as a pseudo-terminal.
    if (errno == ENOTTY || errno == EINVAL) {
        return true;
    }
    Fail(error, where, errno);
    return false;
}

}  // namespace

std::string TtyError::Text() const {
    if (!detail.empty()) {
        return where + ": " + detail;
    }
    if (code == 0) {
        return where;
    }
    return where + ": " + std::strerror(code);
}

int TtyOpenExclusive(const std::string& path, TtyError* error) {
    const int fd = RetryOnEintr(
        [&] { return ::open(path.c_str(), O_RDWR | O_NOCTTY | O_NONBLOCK | O_CLOEXEC); });
    if (fd < 0) {
        const int err = errno;
        Fail(error, "open", err);
        if (err == EACCES && error != nullptr) {
            // Serial devices belong to the dialout group on most systems.
            error->detail = std::string(std::strerror(err)) +
                            " (serial ports usually need membership in the group dialout: "
                            "sudo usermod -aG dialout $USER, then log in again)";
        }
        return -1;
    }
    // The kernel lets root open a terminal that another program marked
    // exclusive; refuse it as the kernel refuses everybody else, so that the
    // mark, which is theirs, is never taken over and later cleared by us.
    int marked = 0;
    if (RetryOnEintr([&] { return ::ioctl(fd, TIOCGEXCL, &marked); }) == 0 && marked != 0) {
        Fail(error, "open", EBUSY);
        ::close(fd);
        return -1;
    }
    // flock before the mark: when another holder exists we must not touch the
    // terminal's exclusive mark.
    if (RetryOnEintr([&] { return ::flock(fd, LOCK_EX | LOCK_NB); }) != 0) {
        Fail(error, "flock", errno);
        ::close(fd);
        return -1;
    }
    if (RetryOnEintr([&] { return ::ioctl(fd, TIOCEXCL); }) != 0) {
        Fail(error, "ioctl(TIOCEXCL)", errno);
        ::close(fd);
        return -1;
    }
    return fd;
}

bool TtyConfigure(int fd, TtyError* error) {
    termios t{};
    if (RetryOnEintr([&] { return ::tcgetattr(fd, &t); }) != 0) {
        Fail(error, "tcgetattr", errno);
        return false;
    }
    ::cfmakeraw(&t);
    t.c_iflag &= ~static_cast<tcflag_t>(IGNBRK | BRKINT | PARMRK | ISTRIP | INLCR | IGNCR | ICRNL |
                                        IXON | IXOFF | IXANY | INPCK | IMAXBEL | IUCLC);
    t.c_oflag &= ~static_cast<tcflag_t>(OPOST);
    t.c_lflag &= ~static_cast<tcflag_t>(ECHO | ECHONL | ICANON | ISIG | IEXTEN);
    t.c_cflag &= ~static_cast<tcflag_t>(CSIZE | PARENB | PARODD | CSTOPB | CRTSCTS);
    t.c_cflag |= CS8 | CREAD | CLOCAL;
    t.c_cc[VMIN] = 0;
    t.c_cc[VTIME] = 0;
    if (::cfsetispeed(&t, B19200) != 0 || ::cfsetospeed(&t, B19200) != 0) {
        Fail(error, "cfsetspeed", errno);
        return false;
    }
    if (RetryOnEintr([&] { return ::tcsetattr(fd, TCSANOW, &t); }) != 0) {
        Fail(error, "tcsetattr", errno);
        return false;
    }
    // tcsetattr succeeds when any one setting was taken; check the ones that
    // make the byte stream.
    termios back{};
    if (RetryOnEintr([&] { return ::tcgetattr(fd, &back); }) != 0) {
        Fail(error, "tcgetattr", errno);
        return false;
    }
    const tcflag_t cflagMask = CSIZE | PARENB | CSTOPB | CRTSCTS;
    const tcflag_t iflagMask = IXON | IXOFF | ISTRIP | INLCR | IGNCR | ICRNL;
    const tcflag_t lflagMask = ICANON | ECHO | ISIG;
    if (::cfgetispeed(&back) != B19200 || ::cfgetospeed(&back) != B19200 ||
        (back.c_cflag & cflagMask) != (t.c_cflag & cflagMask) || (back.c_iflag & iflagMask) != 0 ||
        (back.c_oflag & OPOST) != 0 || (back.c_lflag & lflagMask) != 0) {
        Fail(error, "tcsetattr (settings not taken)", EINVAL);
        return false;
    }
    if (RetryOnEintr([&] { return ::tcflush(fd, TCIOFLUSH); }) != 0) {
        Fail(error, "tcflush", errno);
        return false;
    }
    return ModemLineCall(fd, TIOCMBIS, TIOCM_DTR, error, "ioctl(TIOCMBIS DTR)") &&
           ModemLineCall(fd, TIOCMBIC, TIOCM_RTS, error, "ioctl(TIOCMBIC RTS)");
}

void TtyClose(int fd) {
    if (fd < 0) {
        return;
    }
    RetryOnEintr([&] { return ::ioctl(fd, TIOCNXCL); });
    // Not retried: on Linux the descriptor is gone even when close reports EINTR.
    ::close(fd);
}

long TtyBytesWaiting(int fd, TtyError* error) {
    int count = 0;
    if (RetryOnEintr([&] { return ::ioctl(fd, FIONREAD, &count); }) != 0) {
        Fail(error, "ioctl(FIONREAD)", errno);
        return -1;
    }
    return count;
}

long TtyRead(int fd, void* buffer, std::size_t length, int intervalMs, int totalMs,
             TtyError* error) {
    auto* out = static_cast<unsigned char*>(buffer);
    std::size_t done = 0;
    const auto totalDeadline = Clock::now() + std::chrono::milliseconds(totalMs);
    while (done < length) {
        const ssize_t n = RetryOnEintr([&] { return ::read(fd, out + done, length - done); });
        if (n > 0) {
            done += static_cast<std::size_t>(n);
            continue;
        }
        if (n < 0 && errno != EAGAIN && errno != EWOULDBLOCK) {
            Fail(error, "read", errno);
            // Bytes already taken from the driver must not be lost.
            return done > 0 ? static_cast<long>(done) : -1;
        }
        // Nothing to read just now: a raw line with VMIN 0 reads 0 rather than
        // failing with EAGAIN. The interval only counts once the first byte has come.
        auto deadline = totalDeadline;
        if (done > 0) {
            deadline = std::min(deadline, Clock::now() + std::chrono::milliseconds(intervalMs));
        }
        const short events = WaitFor(fd, POLLIN, deadline);
        // After a hang-up every read returns nothing at once: waiting on would spin.
        if (events == 0 || (events & (POLLHUP | POLLERR | POLLNVAL)) != 0) {
            break;
        }
    }
    return static_cast<long>(done);
}

std::size_t TtyWrite(int fd, const void* data, std::size_t length, int totalMs, TtyError* error) {
    const auto* in = static_cast<const unsigned char*>(data);
    std::size_t done = 0;
    const auto deadline = Clock::now() + std::chrono::milliseconds(totalMs);
    while (done < length) {
        const ssize_t n = RetryOnEintr([&] { return ::write(fd, in + done, length - done); });
        if (n > 0) {
            done += static_cast<std::size_t>(n);
            continue;
        }
        if (n < 0 && errno != EAGAIN && errno != EWOULDBLOCK) {
            Fail(error, "write", errno);
            return done;
        }
        // Hang-up and errors are reported by the next write.
        if (WaitFor(fd, POLLOUT, deadline) == 0) {
            Fail(error, "write", ETIMEDOUT);
            return done;
        }
    }
    return done;
}

WaitResult TtyWaitReadable(int fd, int wakeFd, int limitMs) {
    const bool limited = limitMs >= 0;
    const auto deadline = Clock::now() + std::chrono::milliseconds(limited ? limitMs : 0);
    int ms = limitMs;
    for (;;) {
        pollfd p[2] = {{fd, POLLIN, 0}, {wakeFd, POLLIN, 0}};
        const int r = ::poll(p, 2, limited ? ms : -1);
        if (r < 0 && errno == EINTR) {
            if (limited) {
                ms = MsLeft(deadline);
                if (ms <= 0) {
                    return WaitResult::kTimeout;
                }
            }
            continue;
        }
        if (r <= 0) {
            return WaitResult::kTimeout;
        }
        if (p[1].revents != 0) {
            return WaitResult::kWoken;
        }
        if ((p[0].revents & (POLLHUP | POLLERR | POLLNVAL)) != 0) {
            return WaitResult::kHangUp;
        }
        return WaitResult::kReadable;
    }
}

bool MakeWakePipe(int fds[2]) {
    if (::pipe2(fds, O_CLOEXEC | O_NONBLOCK) != 0) {
        fds[0] = fds[1] = -1;
        return false;
    }
    return true;
}

void Wake(const int fds[2]) {
    if (fds[1] < 0) {
        return;
    }
    const unsigned char b = 1;
    // A full pipe already wakes the reader, so EAGAIN is fine.
    RetryOnEintr([&] { return ::write(fds[1], &b, 1); });
}

void DrainWakePipe(const int fds[2]) {
    if (fds[0] < 0) {
        return;
    }
    unsigned char buf[64];
    while (RetryOnEintr([&] { return ::read(fds[0], buf, sizeof buf); }) > 0) {
    }
}

void CloseWakePipe(int fds[2]) {
    for (int i = 0; i < 2; ++i) {
        if (fds[i] >= 0) {
            ::close(fds[i]);
            fds[i] = -1;
        }
    }
}

// The channel's platform interface on top of the calls above.

WakeSignal::WakeSignal() {
    MakeWakePipe(m_fds);
}

WakeSignal::~WakeSignal() {
    CloseWakePipe(m_fds);
}

bool WakeSignal::Valid() const {
    return m_fds[0] >= 0;
}

void WakeSignal::Wake() {
    tty::Wake(m_fds);
}

void WakeSignal::Clear() {
    DrainWakePipe(m_fds);
}

PortHandle PortOpen(const std::string& path, TtyError* error) {
    const int fd = TtyOpenExclusive(path, error);
    if (fd < 0) {
        return kNoPort;
    }
    if (!TtyConfigure(fd, error)) {
        TtyClose(fd);
        return kNoPort;
    }
    return fd;
}

void PortClose(PortHandle port) {
    TtyClose(port);
}

long PortBytesWaiting(PortHandle port, TtyError* error) {
    return TtyBytesWaiting(port, error);
}

long PortRead(PortHandle port, void* buffer, std::size_t length, int intervalMs, int totalMs,
              TtyError* error) {
    return TtyRead(port, buffer, length, intervalMs, totalMs, error);
}

std::size_t PortWrite(PortHandle port, const void* data, std::size_t length, int totalMs,
                      TtyError* error) {
    return TtyWrite(port, data, length, totalMs, error);
}

WaitResult PortWaitReadable(PortHandle port, const WakeSignal* wake, int limitMs) {
    return TtyWaitReadable(port, wake != nullptr ? wake->m_fds[0] : -1, limitMs);
}

}  // namespace tty
