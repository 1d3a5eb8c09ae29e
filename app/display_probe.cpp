/*
 * Decides from environment variables whether a display server can be reached, by opening a stream
 * socket to it and closing it again without sending anything. ProbeDisplay reduces QT_QPA_PLATFORM
 * to whether Wayland, X11 or both are worth asking, then asks Wayland first and X11 if that gave
 * no answer. Both routes turn the display's name into socket addresses and end in ConnectWithin,
 * which applies the wait limit to one address at a time, so a name with several addresses can take
 * several times as long. Nothing is kept between calls.
 */
#include "display_probe.h"

#include <fcntl.h>
#include <netdb.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <optional>
#include <string_view>

namespace {

constexpr int kConnectMs = 1000;

// An unset variable and an empty one both come back as an empty string, so callers test empty()
// alone.
std::string Env(const char* name) {
    const char* value = std::getenv(name);
    return value != nullptr ? std::string(value) : std::string();
}

// Connects without blocking for longer than kConnectMs; true once connected.
bool ConnectWithin(int fd, const sockaddr* address, socklen_t length) {
    if (::connect(fd, address, length) == 0) {
        return true;
    }
    // EINPROGRESS means a TCP handshake is under way; Linux reports a full backlog on a
    // Unix-domain socket as EAGAIN. Other errors, such as ECONNREFUSED, are final.
    if (errno != EINPROGRESS && errno != EAGAIN) {
        return false;
    }
    pollfd p{fd, POLLOUT, 0};
    int rc = 0;
    do {
        rc = ::poll(&p, 1, kConnectMs);
    } while (rc < 0 && errno == EINTR);
    int error = 0;
    socklen_t size = sizeof error;
    // A failed handshake also makes the socket writable, so poll alone proves nothing; SO_ERROR
    // holds the outcome, 0 for connected. An rc of 0 is the timeout.
    return rc > 0 && ::getsockopt(fd, SOL_SOCKET, SO_ERROR, &error, &size) == 0 && error == 0;
}

// A Unix-domain socket at path; abstract: in the abstract namespace (Linux).
bool UnixAnswers(const std::string& path, bool abstract = false) {
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    // An abstract name starts with a zero byte, which the zeroed sun_path already holds; the name
    // goes in behind it.
    const std::size_t offset = abstract ? 1 : 0;
    // The >= keeps one byte free, so a file path stays zero-terminated. With Linux's 108 bytes, a
    // path may have 107 characters and an abstract name 106.
    if (path.empty() || path.size() + offset >= sizeof address.sun_path) {
        return false;
    }
    std::memcpy(address.sun_path + offset, path.data(), path.size());
    const int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
    if (fd < 0) {
        return false;
    }
    // An abstract name is as long as this length says, zeros included; passing the full structure
    // size would ask for a different name.
    const auto length =
        static_cast<socklen_t>(offsetof(sockaddr_un, sun_path) + offset + path.size());
    const bool answers = ConnectWithin(fd, reinterpret_cast<const sockaddr*>(&address), length);
    ::close(fd);
    return answers;
}

bool TcpAnswers(const std::string& host, int port) {
    addrinfo hints{};
    hints.ai_family = AF_UNSPEC;
    hints.ai_socktype = SOCK_STREAM;
    addrinfo* list = nullptr;
    if (::getaddrinfo(host.c_str(), std::to_string(port).c_str(), &hints, &list) != 0) {
        return false;
    }
    bool answers = false;
    // A name can resolve to IPv6 and IPv4 addresses while the server listens on one of them, so
    // they are tried in turn until one connects.
    for (const addrinfo* a = list; a != nullptr && !answers; a = a->ai_next) {
        const int fd =
            ::socket(a->ai_family, a->ai_socktype | SOCK_NONBLOCK | SOCK_CLOEXEC, a->ai_protocol);
        if (fd >= 0) {
            answers = ConnectWithin(fd, a->ai_addr, a->ai_addrlen);
            ::close(fd);
        }
    }
    ::freeaddrinfo(list);
    return answers;
}

// The display number of "N" or "N.S"; nullopt when it is not one.
std::optional<int> DisplayNumber(std::string_view text) {
    text = text.substr(0, text.find('.'));
    // Five digits at most keep the number below 100000, so neither the sum below nor 6000 + N can
    // overflow an int.
    if (text.empty() || text.size() > 5) {
        return std::nullopt;
    }
    int number = 0;
    for (char c : text) {
        if (c < '0' || c > '9') {
            return std::nullopt;
        }
        number = number * 10 + (c - '0');
    }
    return number;
}

// DISPLAY as X11 clients read it: [protocol/][host]:N[.S], or the path of a
// socket (optionally followed by :N).
bool X11Answers(const std::string& display) {
    if (!display.empty() && display[0] == '/') {
        // The whole text goes first because a socket's file name may itself contain a colon;
        // "/tmp/x:0" is tried as it stands, then as "/tmp/x".
        if (UnixAnswers(display)) {
            return true;
        }
        const std::size_t colon = display.rfind(':');
        return colon != std::string::npos && UnixAnswers(display.substr(0, colon));
    }
    std::string_view rest = display;
    std::string protocol;
    if (const std::size_t slash = rest.find('/'); slash != std::string_view::npos) {
        protocol = std::string(rest.substr(0, slash));
        rest.remove_prefix(slash + 1);
    }
    // The last colon separates the number, so "[::1]:0" splits into host "[::1]" and display 0.
    const std::size_t colon = rest.rfind(':');
    if (colon == std::string_view::npos) {
        return false;
    }
    std::string host(rest.substr(0, colon));
    const std::optional<int> number = DisplayNumber(rest.substr(colon + 1));
    if (!number) {
        return false;
    }
    if (host == "unix") {
        host.clear();
        protocol = "unix";
    }
    // Without a host the local sockets come first: ":99" asks for /tmp/.X11-unix/X99, abstract and
    // then as a file. If both are silent, TCP on localhost follows, unless the protocol is "unix".
    if (host.empty() && protocol != "tcp" && protocol != "inet" && protocol != "inet6") {
        const std::string socket = "/tmp/.X11-unix/X" + std::to_string(*number);
        if (UnixAnswers(socket, true) || UnixAnswers(socket)) {
            return true;
        }
        if (protocol == "unix") {
            return false;
        }
    }
    // getaddrinfo takes an IPv6 address without brackets. A lone "[" fails the second test, so the
    // length is at least 2 here.
    if (!host.empty() && host.front() == '[' && host.back() == ']') {
        host = host.substr(1, host.size() - 2);
    }
    return TcpAnswers(host.empty() ? "localhost" : host, 6000 + *number);
}

bool WaylandAnswers(const std::string& display) {
    if (display[0] == '/') {
        return UnixAnswers(display);
    }
    // A relative name such as "wayland-0" is looked up in the runtime directory; without that
    // directory there is no path to try, which counts as no answer.
    const std::string runtime = Env("XDG_RUNTIME_DIR");
    return !runtime.empty() && UnixAnswers(runtime + "/" + display);
}

}  // namespace

DisplayProbe ProbeDisplay() {
    const std::string platform = Env("QT_QPA_PLATFORM");
    const std::string wayland = Env("WAYLAND_DISPLAY");
    const std::string x11 = Env("DISPLAY");
    DisplayProbe probe;
    // The platform may carry options ("offscreen:fontengine=freetype") and
    // fall-backs ("wayland;xcb"); the toolkit tries the fall-backs in turn.
    std::string_view platforms = platform;
    bool wantWayland = platform.empty();
    bool wantX11 = platform.empty();
    // Names are taken in order, and one that needs no display ends the probe at once, even behind
    // others: "xcb;offscreen" returns kNoneNeeded without a connection.
    while (!platforms.empty()) {
        const std::size_t end = platforms.find(';');
        std::string_view name = platforms.substr(0, end);
        name = name.substr(0, name.find(':'));
        platforms = end == std::string_view::npos ? std::string_view() : platforms.substr(end + 1);
        if (name.rfind("wayland", 0) == 0) {
            wantWayland = true;
        } else if (name == "xcb") {
            wantX11 = true;
        } else if (!name.empty()) {
            // offscreen, minimal, vnc, linuxfb, eglfs...: drawn without a
            // display server (the toolkit itself refuses a name it lacks).
            probe.result = DisplayProbe::Result::kNoneNeeded;
            probe.what = "QT_QPA_PLATFORM=" + platform;
            return probe;
        }
    }
    if (wantWayland && !wayland.empty()) {
        probe.what = "WAYLAND_DISPLAY=" + wayland;
        probe.result = WaylandAnswers(wayland) ? DisplayProbe::Result::kAnswers
                                               : DisplayProbe::Result::kSilent;
        // A silent Wayland display is not the final word: X11 may still answer and replace the
        // result, and the text then names both displays.
        if (probe.result == DisplayProbe::Result::kAnswers) {
            return probe;
        }
    }
    if (wantX11 && !x11.empty()) {
        probe.what = probe.what.empty() ? "DISPLAY=" + x11 : probe.what + ", DISPLAY=" + x11;
        probe.result =
            X11Answers(x11) ? DisplayProbe::Result::kAnswers : DisplayProbe::Result::kSilent;
    }
    // kNone survives to this point when neither display was asked, for example with platform "xcb"
    // and DISPLAY unset.
    if (probe.result == DisplayProbe::Result::kNone && !platform.empty()) {
        // Named a display platform, but not the display.
        probe.result = DisplayProbe::Result::kSilent;
        probe.what = "QT_QPA_PLATFORM=" + platform;
    }
    return probe;
}
