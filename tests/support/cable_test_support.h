// Small helpers of the cable tests: a temporary folder, one end of a line as
// a program holds it, and waiting for a condition with a deadline.
#pragma once

#include <fcntl.h>
#include <poll.h>
#include <sys/ioctl.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <functional>
#include <string>
#include <thread>
#include <vector>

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
    bool Write(const Bytes& bytes) {
        std::size_t done = 0;
        while (done < bytes.size()) {
            const ssize_t n = ::write(fd_, bytes.data() + done, bytes.size() - done);
            if (n > 0) {
                done += static_cast<std::size_t>(n);
            } else if (n < 0 && errno == EAGAIN) {
                pollfd p{fd_, POLLOUT, 0};
                ::poll(&p, 1, 100);
            } else if (!(n < 0 && errno == EINTR)) {
                return false;
            }
        }
        return true;
    }
    bool Write(const std::string& text) { return Write(Bytes(text.begin(), text.end())); }

    // Reads n bytes, or fewer once the deadline has passed.
    Bytes Read(std::size_t n, std::chrono::milliseconds timeout = std::chrono::seconds(5)) {
        Bytes out;
        const auto deadline = std::chrono::steady_clock::now() + timeout;
        while (out.size() < n) {
            const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
                deadline - std::chrono::steady_clock::now());
            pollfd p{fd_, POLLIN, 0};
            if (left.count() <= 0 || ::poll(&p, 1, static_cast<int>(left.count())) <= 0) {
                break;
            }
            std::uint8_t buf[4096];
            const ssize_t got = ::read(fd_, buf, std::min(sizeof buf, n - out.size()));
            if (got > 0) {
                out.insert(out.end(), buf, buf + got);
            } else if (!(got < 0 && (errno == EAGAIN || errno == EINTR))) {
                break;
            }
        }
        return out;
    }
    std::string ReadText(std::size_t n) {
        const Bytes b = Read(n);
        return std::string(b.begin(), b.end());
    }
    // Everything that arrives until the line has been quiet for a while.
    std::string ReadUntilQuiet(std::chrono::milliseconds quiet = std::chrono::milliseconds(200)) {
        std::string out;
        for (;;) {
            const Bytes b = Read(4096, quiet);
            if (b.empty()) {
                return out;
            }
            out.append(b.begin(), b.end());
        }
    }

private:
    int fd_ = -1;
};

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
