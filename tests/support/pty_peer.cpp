/*
 * Opens pseudo-terminal pairs and moves bytes through their descriptors under deadlines kept with
 * poll. PtyPair owns the two descriptors, the free functions work on a descriptor they are given
 * and keep no state between calls, and PtyPeer joins both by handing its pair's master to them.
 * What PtyPeer writes comes out at the slave, and what a program writes to the slave is what
 * PtyPeer reads. Failures come back as false or as a short result, except in PtyPeer's
 * constructor, which ends the process.
 */
#include "pty_peer.h"

#include <fcntl.h>
#include <poll.h>
#include <pty.h>
#include <termios.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>

namespace {

using Clock = std::chrono::steady_clock;

// Milliseconds left until deadline, rounded up so that a poll never returns
// just before it; 0 once it has passed.
int MillisLeft(Clock::time_point deadline) {
    const auto left = deadline - Clock::now();
    if (left <= Clock::duration::zero()) {
        return 0;
    }
    // With 0.4 ms left this gives 1; a truncating cast would give 0, which WriteAll takes as time
    // up.
    return static_cast<int>(std::chrono::ceil<std::chrono::milliseconds>(left).count());
}

}  // namespace

PtyPair::PtyPair(Line line) {
    char name[256] = {};
    if (::openpty(&master, &slave, name, nullptr, nullptr) != 0) {
        m_error = std::string("openpty: ") + std::strerror(errno);
        // With both at -1, IsOpen() is false and the destructor has nothing to close.
        master = -1;
        slave = -1;
        return;
    }
    slavePath = name;
    if (line == kRaw) {
        MakeRaw();
    }
}

PtyPair::~PtyPair() {
    CloseMaster();
    CloseSlave();
}

void PtyPair::MakeRaw() {
    for (int fd : {master, slave}) {
        termios t{};
        // cfmakeraw only alters settings that are already there, so they are read first. A side
        // that is closed is skipped.
        if (fd >= 0 && ::tcgetattr(fd, &t) == 0) {
            ::cfmakeraw(&t);
            ::tcsetattr(fd, TCSANOW, &t);
        }
    }
}

bool PtyPair::CloseMaster() {
    // The field is cleared before the close, so a second call, or the destructor's, finds -1 and
    // returns true without closing a descriptor number that may be in use again.
    const int fd = master;
    master = -1;
    return fd < 0 || ::close(fd) == 0;
}

bool PtyPair::CloseSlave() {
    const int fd = slave;
    slave = -1;
    return fd < 0 || ::close(fd) == 0;
}

bool WriteAll(int fd, const void* data, std::size_t length, std::chrono::milliseconds timeout) {
    const auto* next = static_cast<const std::uint8_t*>(data);
    // Only a full non-blocking descriptor waits, so the clock is read only then.
    Clock::time_point deadline{};
    bool waiting = false;
    while (length > 0) {
        // A write may take only a part: if 4 of 10 bytes go, next moves on by 4 and length falls
        // to 6.
        const ssize_t n = ::write(fd, next, length);
        if (n > 0) {
            next += n;
            length -= static_cast<std::size_t>(n);
            // Progress ends the wait, so the next time the descriptor fills it gets a fresh
            // timeout; the whole call may last longer than one timeout.
            waiting = false;
            continue;
        }
        if (n < 0 && errno == EINTR) {
            continue;
        }
        if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) {
            if (!waiting) {
                deadline = Clock::now() + timeout;
                waiting = true;
            }
            const int left = MillisLeft(deadline);
            if (left == 0) {
                return false;
            }
            // The result of poll is not needed: the next write shows whether there is room, and
            // the next pass checks the deadline.
            pollfd p{fd, POLLOUT, 0};
            ::poll(&p, 1, left);
            continue;
        }
        return false;
    }
    return true;
}

bool WriteAll(int fd, const std::vector<std::uint8_t>& bytes, std::chrono::milliseconds timeout) {
    return WriteAll(fd, bytes.data(), bytes.size(), timeout);
}

std::size_t ReadExactly(int fd, void* out, std::size_t n, std::chrono::milliseconds timeout) {
    auto* next = static_cast<std::uint8_t*>(out);
    std::size_t done = 0;
    const auto deadline = Clock::now() + timeout;
    while (done < n) {
        pollfd p{fd, POLLIN, 0};
        // Once the deadline has passed this polls with 0, so bytes already waiting are still taken
        // and the loop ends when none are.
        const int r = ::poll(&p, 1, MillisLeft(deadline));
        if (r < 0 && errno == EINTR) {
            continue;
        }
        if (r <= 0) {
            break;
        }
        // Asking for no more than is missing leaves later bytes in the line for the next read.
        const ssize_t got = ::read(fd, next + done, n - done);
        if (got > 0) {
            done += static_cast<std::size_t>(got);
        } else if (!(got < 0 && (errno == EINTR || errno == EAGAIN || errno == EWOULDBLOCK))) {
            break;  // the line ended or failed
        }
    }
    return done;
}

std::vector<std::uint8_t> ReadExactly(int fd, std::size_t n, std::chrono::milliseconds timeout) {
    std::vector<std::uint8_t> out(n);
    // The buffer starts at full size and is cut to the count read: 5 of 8 bytes give a vector of
    // 5.
    out.resize(ReadExactly(fd, out.data(), n, timeout));
    return out;
}

std::vector<std::uint8_t> ReadUntilQuiet(int fd, std::chrono::milliseconds quiet,
                                         std::size_t atLeast, std::chrono::milliseconds patience) {
    std::vector<std::uint8_t> out;
    const auto giveUp = std::chrono::steady_clock::now() + patience;
    for (;;) {
        auto wait = quiet;
        if (out.size() < atLeast) {
            // While bytes are missing, the wait is what remains of patience, but at least quiet.
            // With quiet at 200 ms and 4200 ms left it is 4200; once patience is used up the
            // difference is negative and 200 applies.
            wait = std::max(quiet, std::chrono::duration_cast<std::chrono::milliseconds>(
                                       giveUp - std::chrono::steady_clock::now()));
        }
        pollfd p{fd, POLLIN, 0};
        const int r = ::poll(&p, 1, static_cast<int>(wait.count()));
        if (r < 0 && errno == EINTR) {
            continue;
        }
        if (r <= 0) {
            return out;
        }
        std::uint8_t buf[4096];
        const ssize_t got = ::read(fd, buf, sizeof buf);
        if (got > 0) {
            out.insert(out.end(), buf, buf + got);
        } else if (!(got < 0 && (errno == EINTR || errno == EAGAIN || errno == EWOULDBLOCK))) {
            return out;
        }
    }
}

PtyPeer::PtyPeer() {
    if (!m_pair.IsOpen()) {
        std::fprintf(stderr, "%s\n", m_pair.Error().c_str());
        std::abort();
    }
}

bool PtyPeer::Write(const std::string& bytes) {
    return WriteAll(m_pair.master, bytes.data(), bytes.size());
}

bool PtyPeer::Write(const std::vector<std::uint8_t>& bytes) {
    return WriteAll(m_pair.master, bytes);
}

std::vector<std::uint8_t> PtyPeer::ReadExactly(std::size_t n, std::chrono::milliseconds timeout) {
    // The leading :: is needed: inside the class the plain name finds the member, which hides the
    // free function.
    return ::ReadExactly(m_pair.master, n, timeout);
}

std::string PtyPeer::ReadString(std::size_t n, std::chrono::milliseconds timeout) {
    const auto bytes = ReadExactly(n, timeout);
    return std::string(bytes.begin(), bytes.end());
}

std::vector<std::uint8_t> PtyPeer::ReadUntilQuiet(std::chrono::milliseconds quiet,
                                                  std::size_t atLeast) {
    return ::ReadUntilQuiet(m_pair.master, quiet, atLeast);
}
