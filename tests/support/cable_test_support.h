// Small helpers of the cable tests: a temporary folder, one end of a line as
// a program holds it, and waiting for a condition with a deadline.
#pragma once

#include <fcntl.h>
#include <poll.h>
#include <sys/ioctl.h>
#include <termios.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <functional>
#include <string>
#include <thread>
#include <vector>

#include "pty_peer.h"

using Bytes = std::vector<std::uint8_t>;

class TempDir {
public:
    TempDir() {
        char pattern[] = "/tmp/cable-test-XXXXXX";
        path_ = ::mkdtemp(pattern);
    }
    ~TempDir() {
        std::error_code ec;
        std::filesystem::remove_all(path_, ec);
    }
    std::string operator/(const std::string& leaf) const { return path_ + "/" + leaf; }
    const std::string& Path() const { return path_; }

private:
    std::string path_;
};

// One end of the cable as a program would hold it. The cable makes the line
// raw itself, so the termios are left as found.
class End {
public:
    explicit End(const std::string& path)
        : fd_(::open(path.c_str(), O_RDWR | O_NOCTTY | O_NONBLOCK | O_CLOEXEC)) {}
    ~End() { Close(); }
    End(const End&) = delete;
    End& operator=(const End&) = delete;

    bool IsOpen() const { return fd_ >= 0; }
    int Fd() const { return fd_; }
    // Bytes that arrived and wait to be read.
    std::size_t Unread() const {
        int count = 0;
        return ::ioctl(fd_, FIONREAD, &count) == 0 ? static_cast<std::size_t>(count) : 0;
    }
    void Close() {
        if (fd_ >= 0) {
            ::close(fd_);
            fd_ = -1;
        }
    }
    bool Write(const Bytes& bytes) { return WriteAll(fd_, bytes); }
    bool Write(const std::string& text) { return WriteAll(fd_, text.data(), text.size()); }
    // Poll tells of a hang-up (a cut cable).
    bool PollsHangUp(std::chrono::milliseconds timeout = std::chrono::seconds(5)) const {
        pollfd p{fd_, POLLIN, 0};
        return ::poll(&p, 1, static_cast<int>(timeout.count())) > 0 && (p.revents & POLLHUP) != 0;
    }
    // The line hung up: poll says so, reads end and writes fail.
    bool HungUp(std::chrono::milliseconds timeout = std::chrono::seconds(5)) const {
        if (!PollsHangUp(timeout)) {
            return false;
        }
        char byte = 0;
        const ssize_t got = ::read(fd_, &byte, 1);
        const bool readEnded = got == 0 || (got < 0 && errno == EIO);
        const ssize_t put = ::write(fd_, "x", 1);
        return readEnded && put < 0 && errno == EIO;
    }

    // Reads n bytes, or fewer once the deadline has passed.
    Bytes Read(std::size_t n, std::chrono::milliseconds timeout = std::chrono::seconds(5)) {
        return ReadExactly(fd_, n, timeout);
    }
    std::string ReadText(std::size_t n,
                         std::chrono::milliseconds timeout = std::chrono::seconds(5)) {
        const Bytes b = Read(n, timeout);
        return std::string(b.begin(), b.end());
    }
    // Everything that arrives until the line has been quiet for a while, once
    // atLeast bytes are in.
    std::string ReadUntilQuiet(std::chrono::milliseconds quiet = std::chrono::milliseconds(200),
                               std::size_t atLeast = 0) {
        const Bytes b = ::ReadUntilQuiet(fd_, quiet, atLeast);
        return std::string(b.begin(), b.end());
    }

private:
    int fd_ = -1;
};

// What a PC program does to its port's settings: raw, at speed, with one or
// two stop bits, optionally 7E1 (which a pseudo-terminal does not keep).
inline bool SetPcLine(int fd, speed_t speed, bool twoStopBits = false, bool sevenEven = false) {
    termios t{};
    if (::tcgetattr(fd, &t) != 0) {
        return false;
    }
    ::cfmakeraw(&t);
    ::cfsetispeed(&t, speed);
    ::cfsetospeed(&t, speed);
    if (twoStopBits) {
        t.c_cflag |= CSTOPB;
    } else {
        t.c_cflag &= ~static_cast<tcflag_t>(CSTOPB);
    }
    if (sevenEven) {
        t.c_cflag = (t.c_cflag & ~static_cast<tcflag_t>(CSIZE)) | CS7 | PARENB;
    }
    return ::tcsetattr(fd, TCSANOW, &t) == 0;
}

inline bool WaitUntil(const std::function<bool()>& condition,
                      std::chrono::milliseconds timeout = std::chrono::seconds(5)) {
    const auto deadline = std::chrono::steady_clock::now() + timeout;
    while (!condition()) {
        if (std::chrono::steady_clock::now() > deadline) {
            return false;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    return true;
}
