#include "pty_peer.h"

#include <fcntl.h>
#include <poll.h>
#include <pty.h>
#include <termios.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>

PtyPeer::PtyPeer() {
    char name[256] = {};
    if (openpty(&m_master, &m_slave, name, nullptr, nullptr) != 0) {
        std::perror("openpty");
        std::abort();
    }
    m_slavePath = name;
    MakeRaw();
}

PtyPeer::~PtyPeer() {
    if (m_master >= 0) {
        close(m_master);
    }
    if (m_slave >= 0) {
        close(m_slave);
    }
}

void PtyPeer::MakeRaw() {
    for (int fd : {m_master, m_slave}) {
        termios t{};
        if (tcgetattr(fd, &t) == 0) {
            cfmakeraw(&t);
            tcsetattr(fd, TCSANOW, &t);
        }
    }
}

bool PtyPeer::Write(const std::string& bytes) {
    return Write(std::vector<std::uint8_t>(bytes.begin(), bytes.end()));
}

bool PtyPeer::Write(const std::vector<std::uint8_t>& bytes) {
    std::size_t done = 0;
    while (done < bytes.size()) {
        const ssize_t n = ::write(m_master, bytes.data() + done, bytes.size() - done);
        if (n < 0) {
            if (errno == EINTR) {
                continue;
            }
            return false;
        }
        done += static_cast<std::size_t>(n);
    }
    return true;
}

std::vector<std::uint8_t> PtyPeer::ReadExactly(std::size_t n, std::chrono::milliseconds timeout) {
    std::vector<std::uint8_t> out;
    const auto deadline = std::chrono::steady_clock::now() + timeout;
    while (out.size() < n) {
        const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
            deadline - std::chrono::steady_clock::now());
        if (left.count() <= 0) {
            break;
        }
        pollfd p{m_master, POLLIN, 0};
        const int r = ::poll(&p, 1, static_cast<int>(left.count()));
        if (r < 0 && errno == EINTR) {
            continue;
        }
        if (r <= 0) {
            break;
        }
        std::uint8_t buf[4096];
        const std::size_t want = std::min(sizeof buf, n - out.size());
        const ssize_t got = ::read(m_master, buf, want);
        if (got < 0 && (errno == EINTR || errno == EAGAIN)) {
            continue;
        }
        if (got <= 0) {
            break;
        }
        out.insert(out.end(), buf, buf + got);
    }
    return out;
}

std::string PtyPeer::ReadString(std::size_t n, std::chrono::milliseconds timeout) {
    const auto bytes = ReadExactly(n, timeout);
    return std::string(bytes.begin(), bytes.end());
}

std::vector<std::uint8_t> PtyPeer::ReadUntilQuiet(std::chrono::milliseconds quiet) {
    std::vector<std::uint8_t> out;
    for (;;) {
        pollfd p{m_master, POLLIN, 0};
        const int r = ::poll(&p, 1, static_cast<int>(quiet.count()));
        if (r < 0 && errno == EINTR) {
            continue;
        }
        if (r <= 0) {
            return out;
        }
        std::uint8_t buf[4096];
        const ssize_t got = ::read(m_master, buf, sizeof buf);
        if (got <= 0) {
            return out;
        }
        out.insert(out.end(), buf, buf + got);
    }
}
