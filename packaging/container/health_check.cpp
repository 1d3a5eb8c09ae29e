// The image's health check: healthy once the simulator's control channel on
// 127.0.0.1:PORT (default 4000) greets, which it does only once the device is
// ready. A "busy" answer means a test holds the channel and is at work: it
// counts as ready too, since an engine would otherwise take the container out
// of service (a failing readiness probe) in the middle of that test. Exit
// status 0 healthy, 1 not (yet), 2 a bad PORT.
// The image has no shell and no tools, so this is a program of its own, with
// nothing but the C library.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

namespace {

constexpr auto kDeadline = std::chrono::seconds(3);
constexpr std::size_t kLineLimit = 4096;  // a greeting is a few hundred bytes

bool ReadsReady(int socket) {
    const auto end = std::chrono::steady_clock::now() + kDeadline;
    std::string line;
    char buffer[512];
    while (line.find('\n') == std::string::npos && line.size() < kLineLimit) {
        const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
            end - std::chrono::steady_clock::now());
        if (left.count() <= 0) {
            return false;
        }
        pollfd readable{socket, POLLIN, 0};
        if (::poll(&readable, 1, static_cast<int>(left.count())) <= 0) {
            return false;
        }
        const ssize_t got = ::read(socket, buffer, sizeof buffer);
        if (got <= 0) {
            return false;
        }
        line.append(buffer, static_cast<std::size_t>(got));
    }
    return line.rfind("{\"hello\":", 0) == 0 || line.find("\"code\":\"busy\"") != std::string::npos;
}

}  // namespace

int main(int argc, char* argv[]) {
    long port = 4000;
    if (argc > 2) {
        std::fprintf(stderr, "usage: hmg-health-check [PORT]\n");
        return 2;
    }
    if (argc == 2) {
        char* rest = nullptr;
        port = std::strtol(argv[1], &rest, 10);
        if (*argv[1] == '\0' || *rest != '\0' || port < 1 || port > 65535) {
            std::fprintf(stderr, "hmg-health-check: PORT: expected 1 to 65535\n");
            return 2;
        }
    }
    const int socket = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (socket < 0) {
        std::perror("hmg-health-check: socket");
        return 1;
    }
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_port = htons(static_cast<std::uint16_t>(port));
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (::connect(socket, reinterpret_cast<const sockaddr*>(&address), sizeof address) != 0) {
        std::fprintf(stderr, "hmg-health-check: 127.0.0.1:%ld: %s\n", port, std::strerror(errno));
        ::close(socket);
        return 1;
    }
    const bool ready = ReadsReady(socket);
    ::close(socket);
    if (!ready) {
        std::fprintf(stderr, "hmg-health-check: no greeting on 127.0.0.1:%ld\n", port);
        return 1;
    }
    return 0;
}
