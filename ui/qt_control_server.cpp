#include "qt_control_server.h"

#include <QSocketNotifier>

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <csignal>
#include <cstdio>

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

QtControlServer::QtControlServer(DeviceSession& session, std::function<void()> quit,
                                 QObject* parent)
    : QObject(parent), m_fnQuit(std::move(quit)), m_channel(session, *this) {
    m_clock.start();
    m_timer.setSingleShot(true);
    connect(&m_timer, &QTimer::timeout, this, [this] { m_channel.OnTimer(); });
    m_flushTimer.setSingleShot(true);
    connect(&m_flushTimer, &QTimer::timeout, this, [this] { m_stream.OnFlushTimeout(); });
}

QtControlServer::~QtControlServer() {
    Stop();
}

Outcome QtControlServer::Start(const ControlOption& option) {
    // A client that goes away mid-line is a failed write, not the end of us.
    std::signal(SIGPIPE, SIG_IGN);
    m_stream.SetEndsProgram(option.kind == ControlOption::Kind::kStdio);
    if (option.kind == ControlOption::Kind::kStdio) {
        const int in = DuplicateCloexec(STDIN_FILENO);
        const int out = DuplicateCloexec(STDOUT_FILENO);
        if (in < 0 || out < 0) {
            const int error = errno;
            if (in >= 0) {
                ::close(in);
            }
            return Outcome::FromErrno(error);
        }
        ::dup2(STDERR_FILENO, STDOUT_FILENO);  // stdout carries protocol lines only
        Adopt(in, out);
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
    CloseClient(false);
    m_stream.Disconnected();
    Discard(m_pAcceptNotifier);
    if (m_listenFd >= 0) {
        ::close(m_listenFd);
        m_listenFd = -1;
    }
    m_socketFile.Remove();
    m_timer.stop();
    m_flushTimer.stop();
}

// --- Clients ---

void QtControlServer::OnAcceptable() {
    const int fd = ::accept4(m_listenFd, nullptr, nullptr, SOCK_NONBLOCK | SOCK_CLOEXEC);
    if (fd < 0) {
        return;
    }
    if (m_inFd >= 0 || m_stream.Quitting()) {
        const std::string line = BusyLine() + "\n";
        static_cast<void>(::send(fd, line.data(), line.size(), MSG_DONTWAIT | MSG_NOSIGNAL));
        ::close(fd);
        return;
    }
    const int out = DuplicateCloexec(fd);
    if (out < 0) {
        ::close(fd);
        return;
    }
    Adopt(fd, out);
}

void QtControlServer::Adopt(int inFd, int outFd) {
    MakeNonBlocking(inFd);
    MakeNonBlocking(outFd);
    m_inFd = inFd;
    m_outFd = outFd;
    m_pReadNotifier = std::make_unique<QSocketNotifier>(m_inFd, QSocketNotifier::Read);
    m_pReadNotifier->setEnabled(false);
    connect(m_pReadNotifier.get(), &QSocketNotifier::activated, this, [this] { OnReadable(); });
    m_pWriteNotifier = std::make_unique<QSocketNotifier>(m_outFd, QSocketNotifier::Write);
    m_pWriteNotifier->setEnabled(false);
    connect(m_pWriteNotifier.get(), &QSocketNotifier::activated, this, [this] { OnWritable(); });
    m_stream.Connected();
}

void QtControlServer::CloseClient(bool abort) {
    Discard(m_pReadNotifier);
    Discard(m_pWriteNotifier);
    if (!abort && m_outFd >= 0) {
        ShutAndDrain(m_outFd);  // a socket's: standard output is a pipe
    }
    if (m_inFd >= 0) {
        ::close(m_inFd);
        m_inFd = -1;
    }
    if (m_outFd >= 0) {
        ::close(m_outFd);
        m_outFd = -1;
    }
}

void QtControlServer::OnReadable() {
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

void QtControlServer::OnWritable() {
    while (m_outFd >= 0 && m_stream.WantsWrite()) {
        const std::string_view front = m_stream.PendingOutput();
        const ssize_t n = IsSocket(m_outFd)
                              ? ::send(m_outFd, front.data(), front.size(), MSG_NOSIGNAL)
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

// --- The client stream's transport ---

void QtControlServer::StreamChanged() {
    if (m_pReadNotifier) {
        m_pReadNotifier->setEnabled(m_stream.WantsRead());
    }
    if (m_pWriteNotifier) {
        m_pWriteNotifier->setEnabled(m_stream.WantsWrite());
    }
}

void QtControlServer::Defer(std::function<void()> fn) {
    QTimer::singleShot(0, this, std::move(fn));
}

void QtControlServer::StartFlushTimer(std::chrono::milliseconds delay) {
    m_flushTimer.start(delay);
}

void QtControlServer::CancelFlushTimer() {
    m_flushTimer.stop();
}

void QtControlServer::CloseConnection(bool abort) {
    // A client that does not read is closed at once: nothing holds the loop up.
    CloseClient(abort);
}

void QtControlServer::Quit() {
    if (m_fnQuit) {
        m_fnQuit();
    }
}

// --- The channel's host ---

void QtControlServer::WriteLine(const std::string& line) {
    m_stream.WriteLine(line);
}

void QtControlServer::StartTimer(std::chrono::milliseconds delay) {
    m_timer.start(delay);
}

void QtControlServer::CancelTimer() {
    m_timer.stop();
}

double QtControlServer::SecondsSinceStart() const {
    return static_cast<double>(m_clock.nsecsElapsed()) / 1e9;
}

void QtControlServer::RequestQuit() {
    m_stream.RequestQuit();
}

void QtControlServer::PauseInput(bool paused) {
    m_stream.PauseInput(paused);
}
