// TCP over the loopback address for the tests and the benchmarks: a client's
// connection to a port of this machine, a listener on a port the system picks,
// and the data of a Telnet stream read past its commands.
#pragma once

#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <cstddef>
#include <cstdint>

// A connection to 127.0.0.1:port, or -1. noDelay sends each write at once, as a
// PC program that waits for an answer does (TCP_NODELAY).
inline int ConnectLoopback(std::uint16_t port, bool noDelay = false) {
    const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_port = htons(port);
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (::connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0) {
        ::close(fd);
        return -1;
    }
    if (noDelay) {
        const int one = 1;
        ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
    }
    return fd;
}

// A socket listening on 127.0.0.1 at a port the system picks, which *port
// receives; -1 when there is none.
inline int ListenLoopback(std::uint16_t* port) {
    const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t length = sizeof address;
    if (::bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0 ||
        ::listen(fd, 4) != 0 ||
        ::getsockname(fd, reinterpret_cast<sockaddr*>(&address), &length) != 0) {
        ::close(fd);
        return -1;
    }
    *port = ntohs(address.sin_port);
    return fd;
}

// Reads until n data bytes have come. On a Telnet stream (telnet) its commands
// (IAC and an option, IAC SB ... IAC SE) are skipped and IAC IAC is one 0xFF.
// False when the stream ends or the bytes do not come within the timeout.
inline bool ReadStreamData(int fd, std::size_t n, bool telnet, std::chrono::milliseconds timeout) {
    enum { kData, kIac, kOption, kSub, kSubIac } state = kData;
    std::size_t got = 0;
    std::uint8_t buf[4096];
    const auto deadline = std::chrono::steady_clock::now() + timeout;
    while (got < n && std::chrono::steady_clock::now() < deadline) {
        pollfd p{fd, POLLIN, 0};
        if (::poll(&p, 1, 100) <= 0) {
            continue;
        }
        const ssize_t r = ::read(fd, buf, sizeof buf);
        if (r <= 0) {
            return false;
        }
        if (!telnet) {
            got += static_cast<std::size_t>(r);
            continue;
        }
        for (ssize_t i = 0; i < r; ++i) {
            const std::uint8_t b = buf[i];
            switch (state) {
                case kData:
                    state = b == 255 ? kIac : kData;
                    got += b == 255 ? 0 : 1;
                    break;
                case kIac:  // IAC IAC is data; SB opens a suboption; WILL .. DONT take an option
                    state = b == 250 ? kSub : (b >= 251 && b <= 254 ? kOption : kData);
                    got += b == 255 ? 1 : 0;
                    break;
                case kOption:
                    state = kData;
                    break;
                case kSub:
                    state = b == 255 ? kSubIac : kSub;
                    break;
                case kSubIac:
                    state = b == 240 ? kData : kSub;
                    break;
            }
        }
    }
    return got == n;
}
