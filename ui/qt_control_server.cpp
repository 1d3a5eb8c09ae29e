#include "qt_control_server.h"

#include <QSocketNotifier>
#include <QTimer>

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <csignal>
#include <cstdio>
#include <utility>

namespace {

int DuplicateCloexec(int fd) {
    return ::fcntl(fd, F_DUPFD_CLOEXEC, 3);
}

bool MakeNonBlocking(int fd) {
    const int flags = ::fcntl(fd, F_GETFL);
    return flags >= 0 && ::fcntl(fd, F_SETFL, flags | O_NONBLOCK) == 0;
}

// A notifier may be let go from inside its own signal: delete it later.
void Discard(std::unique_ptr<QSocketNotifier>& notifier) {
    if (notifier) {
        notifier->setEnabled(false);
        notifier.release()->deleteLater();
    }
}

bool IsSocket(int fd) {
    struct stat info {};
    return ::fstat(fd, &info) == 0 && S_ISSOCK(info.st_mode);
}

// The loopback address only: whoever reaches the port drives the device.
Outcome ListenOnLoopback(std::uint16_t port, int* fd, std::uint16_t* bound) {
    const int listener = ::socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
    if (listener < 0) {
        return Outcome::FromErrno(errno);
    }
    const int yes = 1;
    ::setsockopt(listener, SOL_SOCKET, SO_REUSEADDR, &yes, sizeof yes);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_port = htons(port);
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t length = sizeof address;
    if (::bind(listener, reinterpret_cast<const sockaddr*>(&address), sizeof address) != 0 ||
        ::listen(listener, 4) != 0 ||
        ::getsockname(listener, reinterpret_cast<sockaddr*>(&address), &length) != 0) {
        const int error = errno;
        ::close(listener);
        return Outcome::FromErrno(error);
    }
    *fd = listener;
    *bound = ntohs(address.sin_port);
    return Outcome::Success();
}

}  // namespace

namespace {

// ShutAndDrain's wait on the loop: a socket whose sending side is shut
// reads and drops what the client still sends until the client closes its
// side, for at most kControlLingerLimit; then it closes. Nothing waits for it
// meanwhile, and it goes with its parent (the program stops).
class SocketLinger final : public QObject {
public:
    SocketLinger(int fd, QObject* parent)
        : QObject(parent), m_fd(fd), m_notifier(fd, QSocketNotifier::Read) {
        connect(&m_notifier, &QSocketNotifier::activated, this, [this] { Drain(); });
        QTimer::singleShot(kControlLingerLimit, this, [this] { Done(); });
    }
    ~SocketLinger() override {
        m_notifier.setEnabled(false);
        ::close(m_fd);
    }

    SocketLinger(const SocketLinger&) = delete;
    SocketLinger& operator=(const SocketLinger&) = delete;

private:
    void Drain() {
        std::array<char, 4096> scrap{};
        for (;;) {
            const ssize_t n = ::recv(m_fd, scrap.data(), scrap.size(), MSG_DONTWAIT);
            if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR)) {
                return;
            }
            if (n <= 0) {
                Done();  // the client closed its side, or the socket failed
                return;
            }
        }
    }
    void Done() {
        m_notifier.setEnabled(false);
        deleteLater();
    }

    const int m_fd;
    QSocketNotifier m_notifier;
};

}  // namespace

// One client. The server lets it go only from the loop, outside its calls;
// what it defers is dropped with it.
class QtControlServer::Connection final : public QObject,
                                          public IControlPeer,
                                          private ControlClientStream::ITransport {
public:
    Connection(QtControlServer& server, int inFd, int outFd, bool stdio, std::uint64_t serial)
        : m_server(server),
          m_serial(serial),
          m_inFd(inFd),
          m_outFd(outFd),
          m_bSocket(IsSocket(outFd)),
          m_id(stdio ? ControlChannel::kHostClient : server.m_channel.AddPeer(*this)),
          m_stream(server.m_channel, *this, m_id) {
        m_stream.SetEndsProgram(stdio);
        m_stream.SetOutputLimits(server.m_nSoftLimit, server.m_nHardLimit);
        m_timer.setSingleShot(true);
        connect(&m_timer, &QTimer::timeout, this, [this] { m_server.m_channel.OnTimer(m_id); });
        m_flushTimer.setSingleShot(true);
        connect(&m_flushTimer, &QTimer::timeout, this, [this] { m_stream.OnFlushTimeout(); });
        MakeNonBlocking(m_inFd);
        MakeNonBlocking(m_outFd);
        m_pReadNotifier = std::make_unique<QSocketNotifier>(m_inFd, QSocketNotifier::Read);
        m_pReadNotifier->setEnabled(false);
        connect(m_pReadNotifier.get(), &QSocketNotifier::activated, this, [this] { OnReadable(); });
        m_pWriteNotifier = std::make_unique<QSocketNotifier>(m_outFd, QSocketNotifier::Write);
        m_pWriteNotifier->setEnabled(false);
        connect(m_pWriteNotifier.get(), &QSocketNotifier::activated, this,
                [this] { OnWritable(); });
    }
    ~Connection() override { Close(Ending::kReset); }

    Connection(const Connection&) = delete;
    Connection& operator=(const Connection&) = delete;

    std::uint64_t Serial() const { return m_serial; }
    ControlChannel::ClientId Id() const { return m_id; }
    bool IsOpen() const { return m_inFd >= 0; }
    void Begin() { m_stream.Connected(); }
    // The program stops: the connection goes without a word to the channel.
    void End() {
        m_stream.Disconnected();
        Close(Ending::kDrainNow);
        m_timer.stop();
        m_flushTimer.stop();
    }

    // IControlPeer
    void WriteLine(const std::string& line) override { m_stream.WriteLine(line); }
    void StartTimer(std::chrono::milliseconds delay) override { m_timer.start(delay); }
    void CancelTimer() override { m_timer.stop(); }
    void RequestQuit() override {
        m_server.m_bQuitting = true;
        m_stream.RequestQuit();
    }
    void PauseInput(bool paused) override { m_stream.PauseInput(paused); }

private:
    // How the connection ends: reset, or once what was written has reached
    // the client (see ShutAndDrain) while the loop waits or goes on.
    enum class Ending { kReset, kDrainNow, kDrainOnLoop };

    // ControlClientStream::ITransport
    void StreamChanged() override {
        if (m_pReadNotifier) {
            m_pReadNotifier->setEnabled(m_stream.WantsRead());
        }
        if (m_pWriteNotifier) {
            m_pWriteNotifier->setEnabled(m_stream.WantsWrite());
        }
    }
    void Defer(std::function<void()> fn) override { QTimer::singleShot(0, this, std::move(fn)); }
    void StartFlushTimer(std::chrono::milliseconds delay) override { m_flushTimer.start(delay); }
    void CancelFlushTimer() override { m_flushTimer.stop(); }
    void CloseConnection(bool abort) override {
        // A client that does not read is reset. The others get their last
        // lines while the loop goes on, but standard input and output end
        // the program, so nothing is left to wait on the loop.
        Close(abort                                 ? Ending::kReset
              : m_id == ControlChannel::kHostClient ? Ending::kDrainNow
                                                    : Ending::kDrainOnLoop);
        m_server.Release(*this);
    }
    void Quit() override { m_server.Quit(); }

    void Close(Ending ending) {
        Discard(m_pReadNotifier);
        Discard(m_pWriteNotifier);
        if (m_outFd >= 0 && m_bSocket) {
            if (ending == Ending::kReset) {
                // A TCP close would first deliver what the kernel still
                // holds, which a client that does not read never takes:
                // reset the connection instead.
                const linger reset{1, 0};
                ::setsockopt(m_outFd, SOL_SOCKET, SO_LINGER, &reset, sizeof reset);
            } else if (ending == Ending::kDrainNow) {
                ShutAndDrain(m_outFd);
            } else if (::shutdown(m_outFd, SHUT_WR) == 0) {
                new SocketLinger(std::exchange(m_outFd, -1), &m_server);
            }
        }
        for (int* fd : {&m_inFd, &m_outFd}) {
            if (*fd >= 0) {
                ::close(*fd);
                *fd = -1;
            }
        }
    }

    void OnReadable() {
        const ssize_t n = ::read(m_inFd, m_readBuffer.data(), m_readBuffer.size());
        if (n < 0 && (errno == EAGAIN || errno == EINTR)) {
            return;
        }
        if (n == 0) {
            m_stream.OnInputEnded();
        } else if (n < 0) {
            m_stream.OnReadFailed();
        } else {
            m_stream.OnReceived(m_readBuffer.data(), static_cast<std::size_t>(n));
        }
    }

    void OnWritable() {
        while (m_outFd >= 0 && m_stream.WantsWrite()) {
            const std::string_view front = m_stream.PendingOutput();
            const ssize_t n = m_bSocket ? ::send(m_outFd, front.data(), front.size(), MSG_NOSIGNAL)
                                        : ::write(m_outFd, front.data(), front.size());
            if (n < 0) {
                if (errno == EAGAIN || errno == EINTR) {
                    break;
                }
                m_stream.OnWriteFailed();
                return;
            }
            m_stream.OnSent(static_cast<std::size_t>(n));
        }
        StreamChanged();
    }

    QtControlServer& m_server;
    const std::uint64_t m_serial;
    int m_inFd;
    int m_outFd;
    const bool m_bSocket;  // standard output may be a pipe, a terminal or a file
    const ControlChannel::ClientId m_id;
    ControlClientStream m_stream;
    QTimer m_timer;
    QTimer m_flushTimer;
    std::unique_ptr<QSocketNotifier> m_pReadNotifier;
    std::unique_ptr<QSocketNotifier> m_pWriteNotifier;
    std::array<char, 64 * 1024> m_readBuffer{};
};

QtControlServer::QtControlServer(DeviceSession& session, std::function<void()> quit,
                                 QObject* parent)
    : QObject(parent), m_fnQuit(std::move(quit)), m_channel(session, *this) {
    m_clock.start();
}

QtControlServer::~QtControlServer() {
    Stop();
}

Outcome QtControlServer::Start(const ControlOption& option) {
    // A client that goes away mid-line is a failed write, not the end of us.
    std::signal(SIGPIPE, SIG_IGN);
    if (option.kind == ControlOption::Kind::kStdio) {
        const int in = DuplicateCloexec(STDIN_FILENO);
        const int out = DuplicateCloexec(STDOUT_FILENO);
        if (in < 0 || out < 0) {
            const int error = errno;
            for (const int fd : {in, out}) {
                if (fd >= 0) {
                    ::close(fd);
                }
            }
            return Outcome::FromErrno(error);
        }
        ::dup2(STDERR_FILENO, STDOUT_FILENO);  // stdout carries protocol lines only
        Adopt(in, out, true);
        return Outcome::Success();
    }
    if (option.kind == ControlOption::Kind::kUnix || option.kind == ControlOption::Kind::kTcp) {
        const Outcome listening = option.kind == ControlOption::Kind::kUnix
                                      ? m_socketFile.Listen(option.path, &m_listenFd)
                                      : ListenOnLoopback(option.port, &m_listenFd, &m_nTcpPort);
        if (!listening) {
            return listening;
        }
        m_pAcceptNotifier = std::make_unique<QSocketNotifier>(m_listenFd, QSocketNotifier::Read);
        connect(m_pAcceptNotifier.get(), &QSocketNotifier::activated, this,
                [this] { OnAcceptable(); });
    }
    return Outcome::Success();
}

void QtControlServer::Stop() {
    EndConnections(m_channel, m_pStdio, m_sockets);
    Discard(m_pAcceptNotifier);
    if (m_listenFd >= 0) {
        ::close(m_listenFd);
        m_listenFd = -1;
    }
    m_socketFile.Remove();
}

// --- Clients ---

void QtControlServer::OnAcceptable() {
    // All that knock now: each is welcome or learns why not.
    for (;;) {
        const int fd = ::accept4(m_listenFd, nullptr, nullptr, SOCK_NONBLOCK | SOCK_CLOEXEC);
        if (fd < 0) {
            return;
        }
        const std::string refusal = ControlRefusal(m_bQuitting, OpenSockets());
        if (!refusal.empty()) {
            // Its buffer is empty, so the short line fits.
            const std::string line = BusyLine(refusal) + "\n";
            static_cast<void>(::send(fd, line.data(), line.size(), MSG_DONTWAIT | MSG_NOSIGNAL));
            ::close(fd);
            continue;
        }
        const int out = DuplicateCloexec(fd);
        if (out < 0) {
            ::close(fd);
            continue;
        }
        Adopt(fd, out, false);
    }
}

void QtControlServer::Adopt(int inFd, int outFd, bool stdio) {
    auto connection = std::make_unique<Connection>(*this, inFd, outFd, stdio, ++m_nNextSerial);
    Connection& added = *connection;
    if (stdio) {
        m_pStdio = std::move(connection);
    } else {
        m_sockets.push_back(std::move(connection));
    }
    added.Begin();
}

std::size_t QtControlServer::OpenSockets() const {
    // One that went counts no more, though it is still on its way out.
    return static_cast<std::size_t>(
        std::count_if(m_sockets.begin(), m_sockets.end(),
                      [](const std::unique_ptr<Connection>& c) { return c->IsOpen(); }));
}

void QtControlServer::Release(const Connection& connection) {
    // Not now: the connection is still in the middle of its call.
    QTimer::singleShot(0, this, [this, serial = connection.Serial()] {
        const auto same = [serial](const std::unique_ptr<Connection>& c) {
            return c->Serial() == serial;
        };
        std::unique_ptr<Connection> gone;
        if (m_pStdio && same(m_pStdio)) {
            gone = std::move(m_pStdio);
        } else if (const auto it = std::find_if(m_sockets.begin(), m_sockets.end(), same);
                   it != m_sockets.end()) {
            gone = std::move(*it);
            m_sockets.erase(it);
        }
        if (gone) {
            m_channel.RemovePeer(gone->Id());
        }
    });
}

void QtControlServer::Quit() {
    m_bQuitting = true;
    if (!m_bQuitCalled && m_fnQuit) {
        m_bQuitCalled = true;
        m_fnQuit();
    }
}

// --- The channel's host: standard input and output ---

IControlPeer* QtControlServer::StdioPeer() const {
    return m_pStdio.get();
}

double QtControlServer::SecondsSinceStart() const {
    return static_cast<double>(m_clock.nsecsElapsed()) / 1e9;
}
