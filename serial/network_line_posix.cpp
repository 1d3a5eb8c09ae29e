// A network line's system part on Linux: the device's end is a
// pseudo-terminal, the relay waits with ppoll on a wake pipe, an epoll set
// watching the pseudo-terminal, the listener and the PC's socket.
#include <arpa/inet.h>
#include <fcntl.h>
#include <linux/sockios.h>
#include <netdb.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/epoll.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <termios.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <ctime>

#include "network_line_io.h"
#include "raw_pty.h"

namespace netline {
namespace {

// Opens the two ends of a line, a pseudo-terminal master and a TCP listener, and moves bytes
// between the master and an accepted connection. OpenDeviceEnd has to come before PrepareWaits,
// which puts the master into the epoll set, and Wait then blocks on that set, the listener, the
// wake pipe and the client together. Wait's flags say where to look, while the read, write and
// accept calls report "nothing there" as an ordinary result. Close releases the object's own
// descriptors; an accepted socket belongs to the caller until CloseSocket.
std::string ErrnoText(const std::string& what, int err = errno) {
    return what + ": " + std::strerror(err);
}

// A deadline already past gives a negative duration, which ppoll would reject as invalid, so it is
// clamped to zero and the wait returns at once. 1.5 s becomes 1 s and 500,000,000 ns.
timespec ToTimespec(Clock::duration d) {
    const auto ns =
        std::max<std::int64_t>(0, std::chrono::duration_cast<std::chrono::nanoseconds>(d).count());
    return timespec{static_cast<time_t>(ns / 1'000'000'000), static_cast<long>(ns % 1'000'000'000)};
}

std::string PeerText(const sockaddr_storage& peer) {
    char host[INET6_ADDRSTRLEN] = {};
    std::uint16_t port = 0;
    if (peer.ss_family == AF_INET) {
        const auto* in = reinterpret_cast<const sockaddr_in*>(&peer);
        ::inet_ntop(AF_INET, &in->sin_addr, host, sizeof host);
        port = ntohs(in->sin_port);
        return std::string(host) + ":" + std::to_string(port);
    }
    if (peer.ss_family == AF_INET6) {
        const auto* in = reinterpret_cast<const sockaddr_in6*>(&peer);
        ::inet_ntop(AF_INET6, &in->sin6_addr, host, sizeof host);
        port = ntohs(in->sin6_port);
        return "[" + std::string(host) + "]:" + std::to_string(port);
    }
    return "an unknown address";
}

// kNoSocket stays -1 here, a descriptor that poll skips; Wait relies on that.
int Fd(Socket socket) {
    return static_cast<int>(socket);
}

class PosixLineIo final : public LineIo {
public:
    ~PosixLineIo() override { Close(); }

    bool OpenDeviceEnd(int /*number*/, std::string& path, std::string* error) override {
        return OpenRawPair(m_master, path, error);
    }

    bool Listen(const std::string& host, const std::string& where, std::uint16_t port,
                std::uint16_t& bound, std::string* error) override {
        addrinfo hints{};
        hints.ai_socktype = SOCK_STREAM;
        // Only numeric hosts and ports are accepted, so no name lookup can delay the start.
        hints.ai_flags = AI_NUMERICHOST | AI_NUMERICSERV | AI_PASSIVE;
        addrinfo* found = nullptr;
        const std::string portText = std::to_string(port);
        if (const int rc = ::getaddrinfo(host.c_str(), portText.c_str(), &hints, &found);
            rc != 0 || found == nullptr) {
            *error = "cannot use address " + host + ": " + ::gai_strerror(rc);
            return false;
        }
        const int family = found->ai_family;
        // From here on m_listener owns the descriptor; the failure returns below leave it there
        // for Close to release.
        m_listener = ::socket(family, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
        if (m_listener < 0) {
            ::freeaddrinfo(found);
            *error = ErrnoText("cannot create a socket");
            return false;
        }
        // Lets a restarted program bind the port again while old connections on it are still in
        // TIME_WAIT.
        const int one = 1;
        ::setsockopt(m_listener, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
        // Keeps an IPv6 listener to IPv6: listening on "::" does not take IPv4 connections as
        // well.
        if (family == AF_INET6) {
            ::setsockopt(m_listener, IPPROTO_IPV6, IPV6_V6ONLY, &one, sizeof one);
        }
        const bool isBound = ::bind(m_listener, found->ai_addr, found->ai_addrlen) == 0;
        // Saved at once, because freeaddrinfo may change errno before the message is built.
        const int bindErr = errno;
        ::freeaddrinfo(found);
        if (!isBound) {
            *error = ErrnoText("cannot listen on " + where + ":" + portText, bindErr);
            return false;
        }
        if (::listen(m_listener, 4) != 0) {
            *error = ErrnoText("cannot listen on " + where + ":" + portText);
            return false;
        }
        // With port 0 the system picks a free port, so the number is read back from the socket
        // rather than copied from the argument.
        sockaddr_storage local{};
        socklen_t localLength = sizeof local;
        if (::getsockname(m_listener, reinterpret_cast<sockaddr*>(&local), &localLength) != 0) {
            *error = ErrnoText("cannot learn the port listened on");
            return false;
        }
        bound = ntohs(local.ss_family == AF_INET6
                          ? reinterpret_cast<const sockaddr_in6*>(&local)->sin6_port
                          : reinterpret_cast<const sockaddr_in*>(&local)->sin_port);
        return true;
    }

    bool PrepareWaits(std::string* error) override {
        // Both ends are non-blocking: Wake must not stall its caller on a full pipe, and Wait
        // empties the pipe by reading until nothing is left.
        if (::pipe2(m_wakePipe, O_NONBLOCK | O_CLOEXEC) != 0) {
            *error = ErrnoText("cannot create a pipe");
            return false;
        }
        // Edge-triggered, as on the cable: a master whose slave nobody holds
        // reports hang-up for as long as that lasts.
        m_epoll = ::epoll_create1(EPOLL_CLOEXEC);
        if (m_epoll < 0) {
            *error = ErrnoText("cannot create an epoll set");
            return false;
        }
        epoll_event ev{};
        ev.events = EPOLLIN | EPOLLET;
        ev.data.fd = m_master;
        // The registration below asks for input only, so the flag has to start false again, also
        // when the object is prepared a second time.
        m_bWatchingRoom = false;
        if (::epoll_ctl(m_epoll, EPOLL_CTL_ADD, m_master, &ev) != 0) {
            *error = ErrnoText("cannot watch a pseudo-terminal");
            return false;
        }
        return true;
    }

    // Room at the master is watched only while the device's end is full: each
    // write would otherwise end the next wait at once.
    void WatchRoom(bool watch) {
        // Skipping an unchanged state matters beyond saving a call: EPOLL_CTL_MOD checks readiness
        // afresh and could report the same condition again.
        if (watch == m_bWatchingRoom) {
            return;
        }
        epoll_event ev{};
        ev.events = EPOLLIN | EPOLLET | (watch ? EPOLLOUT : 0u);
        ev.data.fd = m_master;
        // The new registration reports room that is already there, so space freed just before this
        // call is not missed. The flag changes only on success; after a failure the next Wait
        // tries again.
        if (::epoll_ctl(m_epoll, EPOLL_CTL_MOD, m_master, &ev) == 0) {
            m_bWatchingRoom = watch;
        }
    }

    // The byte stays in the pipe until a Wait drains it, so a wake sent between two waits ends the
    // next one. A failed write on a full pipe loses nothing, since the bytes already there end the
    // wait too.
    void Wake() override {
        const char wake = 1;
        [[maybe_unused]] const ssize_t n = ::write(m_wakePipe[1], &wake, 1);
    }

    void Close() override {
        // Each descriptor goes back to -1, so a second Close, such as the destructor's, skips it.
        for (int* fd : {&m_master, &m_listener, &m_wakePipe[0], &m_wakePipe[1], &m_epoll}) {
            if (*fd >= 0) {
                ::close(*fd);
                *fd = -1;
            }
        }
    }

    Socket Accept(std::string& peerText) override {
        for (;;) {
            sockaddr_storage peer{};
            socklen_t peerLength = sizeof peer;
            const int socket = ::accept4(m_listener, reinterpret_cast<sockaddr*>(&peer),
                                         &peerLength, SOCK_NONBLOCK | SOCK_CLOEXEC);
            if (socket < 0) {
                // An interrupted call, or a connection that was gone before it was taken, says
                // nothing about the others in the queue, so the next one is tried.
                if (errno == EINTR || errno == ECONNABORTED) {
                    continue;
                }
                return kNoSocket;  // EAGAIN; or out of descriptors: the next wake-up tries again
            }
            // Each paced byte goes out when it is due, not gathered up.
            const int one = 1;
            ::setsockopt(socket, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
            peerText = PeerText(peer);
            return socket;
        }
    }

    // The master is watched edge-triggered: bytes left unread do not by themselves raise a new
    // event, so the caller should read until this returns 0 before it waits.
    std::size_t ReadDevice(std::uint8_t* buffer, std::size_t max) override {
        for (;;) {
            const ssize_t n = ::read(m_master, buffer, max);
            if (n < 0 && errno == EINTR) {
                continue;
            }
            // EAGAIN, or EIO while the device does not hold its end
            return n > 0 ? static_cast<std::size_t>(n) : 0;
        }
    }

    bool DeviceHeld() override { return SlaveHeld(m_master); }

    std::size_t WriteDevice(const std::uint8_t* data, std::size_t length) override {
        ssize_t n;
        do {
            n = ::write(m_master, data, length);
        } while (n < 0 && errno == EINTR);
        // An error counts as nothing written. After a short count the caller still holds the rest:
        // 10 bytes given and 4 returned leave 6 to offer again.
        return static_cast<std::size_t>(std::max<ssize_t>(n, 0));
    }

    long Receive(Socket socket, std::uint8_t* buffer, std::size_t max, std::string& why) override {
        for (;;) {
            // A result of 0 means the PC closed its side and equals kPcClosed. max must be above
            // 0, since an empty read would also give 0.
            const ssize_t n = ::recv(Fd(socket), buffer, max, 0);
            if (n < 0 && errno == EINTR) {
                continue;
            }
            if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) {
                return kNothingYet;
            }
            if (n < 0) {
                why = ErrnoText("the connection failed");
                return kFailed;
            }
            return static_cast<long>(n);
        }
    }

    long Send(Socket socket, const std::uint8_t* data, std::size_t length,
              std::string& why) override {
        ssize_t n;
        do {
            // Without MSG_NOSIGNAL, sending on a connection the PC has closed would raise SIGPIPE
            // and by default end the process; this way it comes back as an error and becomes
            // kFailed.
            n = ::send(Fd(socket), data, length, MSG_NOSIGNAL);
        } while (n < 0 && errno == EINTR);
        if (n < 0 && errno != EAGAIN && errno != EWOULDBLOCK) {
            why = ErrnoText("the connection failed");
            return kFailed;
        }
        // A full socket gives -1 with EAGAIN, which turns into 0 here: nothing taken, try later.
        return static_cast<long>(std::max<ssize_t>(n, 0));
    }

    std::size_t Unacknowledged(Socket socket) override {
        int count = 0;
        // SIOCOUTQ gives what is still in the socket's send queue, including bytes not sent yet.
        // If the query fails, the answer is 0, the same as for an empty queue.
        return ::ioctl(Fd(socket), SIOCOUTQ, &count) == 0 && count > 0
                   ? static_cast<std::size_t>(count)
                   : 0;
    }

    bool PeerClosed(Socket socket) override {
        // The zero timeout makes this a look, not a wait, and no bytes are consumed. POLLRDHUP has
        // to be asked for; POLLHUP and POLLERR are reported regardless, so a broken connection
        // counts as closed too.
        pollfd fd{Fd(socket), POLLRDHUP, 0};
        return ::poll(&fd, 1, 0) > 0 && (fd.revents & (POLLRDHUP | POLLHUP | POLLERR)) != 0;
    }

    // The master's output is the input the device has not read yet.
    void DropTowardsDevice() override { ::tcflush(m_master, TCOFLUSH); }

    void CloseSocket(Socket socket, bool finish) override {
        if (finish) {
            ::shutdown(Fd(socket), SHUT_WR);
        }
        ::close(Fd(socket));
    }

    Readiness Wait(std::optional<Clock::time_point> until, Socket client, bool wantRead,
                   bool wantWrite, bool deviceFull) override {
        // Done before blocking, so that room at the master can end this very wait.
        WatchRoom(deviceFull);
        timespec ts{};
        timespec* timeout = nullptr;
        // Without a deadline the pointer stays null, which ppoll takes as no time limit.
        if (until) {
            ts = ToTimespec(*until - Clock::now());
            timeout = &ts;
        }
        // Even with no events asked for, a client in the set still reports errors and hang-ups, so
        // a failure is noticed while the relay wants neither to read nor to write.
        short clientEvents = 0;
        if (client >= 0) {
            if (wantRead) {
                clientEvents |= POLLIN;
            }
            if (wantWrite) {
                clientEvents |= POLLOUT;
            }
        }
        // The epoll descriptor is itself pollable: it reads as ready while its set holds an event.
        // Without a client the last entry is -1, which ppoll ignores.
        pollfd fds[4] = {{m_wakePipe[0], POLLIN, 0},
                         {m_epoll, POLLIN, 0},
                         {m_listener, POLLIN, 0},
                         {Fd(client), clientEvents, 0}};
        const int ready = ::ppoll(fds, 4, timeout, nullptr);
        Readiness found;
        // Readiness starts with its flags true, so each is set outright; after a timeout all are
        // false. Room to send ends the wait but sets no flag of its own.
        found.listener = ready > 0 && (fds[2].revents & POLLIN) != 0;
        found.device = ready > 0 && (fds[1].revents & POLLIN) != 0;
        found.client = ready > 0 && (fds[3].revents & (POLLIN | POLLERR | POLLHUP)) != 0;
        // A signal cut the wait short and revents tell nothing, so the relay is told to look
        // everywhere.
        if (ready < 0 && errno == EINTR) {
            found.listener = found.device = found.client = true;
        }
        if (ready > 0) {
            if (fds[0].revents & POLLIN) {
                char drain[64];
                // Empties the pipe, so that several wakes end one wait and not one wait each.
                while (::read(m_wakePipe[0], drain, sizeof drain) > 0) {
                }
            }
            if (fds[1].revents & POLLIN) {
                epoll_event events[4];
                // Fetching the edge-triggered event takes it off the ready list; otherwise the
                // epoll descriptor would stay readable and end each later wait at once. Only a
                // full array calls for another round.
                while (::epoll_wait(m_epoll, events, 4, 0) == 4) {
                }
            }
            // While input is waiting this stays false, so the PC's last bytes can be read before
            // the connection is given up.
            found.clientFailed = client >= 0 && (fds[3].revents & (POLLERR | POLLHUP)) != 0 &&
                                 (fds[3].revents & POLLIN) == 0;
        }
        return found;
    }

private:
    int m_master = -1;
    int m_listener = -1;
    int m_wakePipe[2] = {-1, -1};
    int m_epoll = -1;
    bool m_bWatchingRoom = false;
};

}  // namespace

HostKind ClassifyHost(const std::string& host) {
    in_addr v4{};
    if (::inet_pton(AF_INET, host.c_str(), &v4) == 1) {
        return (ntohl(v4.s_addr) >> 24) == 127 ? HostKind::kLoopback : HostKind::kOther;
    }
    in6_addr v6{};
    if (::inet_pton(AF_INET6, host.c_str(), &v6) == 1) {
        return std::memcmp(&v6, &in6addr_loopback, sizeof v6) == 0 ? HostKind::kLoopback
                                                                   : HostKind::kOther;
    }
    return HostKind::kNotAnAddress;
}

std::unique_ptr<LineIo> MakeLineIo() {
    return std::make_unique<PosixLineIo>();
}

}  // namespace netline
