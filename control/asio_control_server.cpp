#include "asio_control_server.h"

#if defined(_WIN32)
#include <io.h>
#include <windows.h>

#include <condition_variable>
#include <mutex>
#include <thread>
#else
#include <fcntl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <asio/posix/stream_descriptor.hpp>
#endif

#include <algorithm>
#include <cerrno>
#include <csignal>
#include <cstdio>
#include <vector>

#include <asio/post.hpp>

// One client's bytes in and out. The operations complete on the loop, never
// inside the call that starts them.
class ControlStream {
public:
    using Handler = std::function<void(const asio::error_code&, std::size_t)>;
    virtual ~ControlStream() = default;
    virtual void ReadSome(asio::mutable_buffer buffer, Handler handler) = 0;
    virtual void WriteSome(asio::const_buffer buffer, Handler handler) = 0;
    // Pending operations end with operation_aborted (or not at all).
    virtual void Close() = 0;
    // Close, and let nothing still queued reach the client.
    virtual void Abort() { Close(); }
};

namespace {

class TcpStream final : public ControlStream {
public:
    explicit TcpStream(asio::ip::tcp::socket socket) : m_socket(std::move(socket)) {}
    void ReadSome(asio::mutable_buffer buffer, Handler handler) override {
        m_socket.async_read_some(buffer, std::move(handler));
    }
    void WriteSome(asio::const_buffer buffer, Handler handler) override {
        m_socket.async_write_some(buffer, std::move(handler));
    }
    void Close() override {
        if (m_socket.is_open()) {
            ShutAndDrain(static_cast<ControlSocketHandle>(m_socket.native_handle()));
        }
        asio::error_code ec;
        m_socket.close(ec);
    }
    // A TCP close would first deliver what the kernel still holds, which a
    // client that does not read never takes: reset the connection instead.
    void Abort() override {
        asio::error_code ec;
        m_socket.set_option(asio::socket_base::linger(true, 0), ec);
        m_socket.close(ec);
    }

private:
    asio::ip::tcp::socket m_socket;
};

// The sockets' descriptors must not leak into programs started later.
void SetCloseOnExec([[maybe_unused]] asio::ip::tcp::socket::native_handle_type handle) {
#if !defined(_WIN32)
    ::fcntl(handle, F_SETFD, FD_CLOEXEC);
#endif
}

#if defined(_WIN32)
// Standard input and output on Windows, which has no way to wait for an
// anonymous pipe on the loop: a thread does the blocking reads, one at a time
// and only when the loop asks (so a paused or busy loop holds input back), and
// hands each read to the loop; another does the writes the same way.
class WindowsStdioStream final : public ControlStream {
public:
    WindowsStdioStream(asio::io_context& io, HANDLE in, HANDLE out)
        : m_pShared(std::make_shared<Shared>(io, in)),
          m_pWriter(std::make_shared<Writer>(io, out)) {
        std::thread([shared = m_pShared] { ReadLoop(shared); }).detach();
        std::thread([writer = m_pWriter] { WriteLoop(writer); }).detach();
    }
    ~WindowsStdioStream() override { Close(); }

    void ReadSome(asio::mutable_buffer buffer, Handler handler) override {
        const std::lock_guard<std::mutex> lock(m_pShared->mutex);
        m_pShared->target = buffer;
        m_pShared->handler = std::move(handler);
        m_pShared->bWanted = true;
        m_pShared->wake.notify_one();
    }

    void WriteSome(asio::const_buffer buffer, Handler handler) override {
        // A copy: the caller's bytes may go before the thread is done with them.
        const std::size_t length = std::min<std::size_t>(buffer.size(), 64 * 1024);
        const std::lock_guard<std::mutex> lock(m_pWriter->mutex);
        m_pWriter->data.assign(static_cast<const char*>(buffer.data()), length);
        m_pWriter->handler = std::move(handler);
        m_pWriter->bPending = true;
        m_pWriter->wake.notify_one();
    }

    void Close() override {
        {
            const std::lock_guard<std::mutex> lock(m_pShared->mutex);
            m_pShared->bClosed = true;
            m_pShared->handler = nullptr;
            m_pShared->wake.notify_one();
        }
        const std::lock_guard<std::mutex> lock(m_pWriter->mutex);
        m_pWriter->bClosed = true;  // the thread closes the handle, perhaps after a stuck write
        m_pWriter->handler = nullptr;
        m_pWriter->wake.notify_one();
    }

private:
    struct Shared {
        Shared(asio::io_context& context, HANDLE input) : io(context), in(input) {}
        asio::io_context& io;
        HANDLE in;
        std::mutex mutex;
        std::condition_variable wake;
        bool bWanted = false;
        bool bClosed = false;
        asio::mutable_buffer target;
        Handler handler;
        std::array<char, 64 * 1024> buffer{};
    };

    static void ReadLoop(const std::shared_ptr<Shared>& shared) {
        for (;;) {
            std::size_t size = 0;
            {
                std::unique_lock<std::mutex> lock(shared->mutex);
                shared->wake.wait(lock, [&] { return shared->bWanted || shared->bClosed; });
                if (shared->bClosed) {
                    return;
                }
                shared->bWanted = false;
                size = std::min(shared->target.size(), shared->buffer.size());
            }
            DWORD n = 0;
            const BOOL ok = ::ReadFile(shared->in, shared->buffer.data(), static_cast<DWORD>(size),
                                       &n, nullptr);
            const DWORD error = ok ? 0 : ::GetLastError();
            asio::error_code ec;
            if (n == 0) {
                // A closed pipe is the end of input, as an empty read is.
                ec = ok || error == ERROR_BROKEN_PIPE || error == ERROR_HANDLE_EOF
                         ? asio::error_code(asio::error::eof)
                         : asio::error_code(static_cast<int>(error), asio::system_category());
            }
            const std::lock_guard<std::mutex> lock(shared->mutex);
            if (shared->bClosed) {
                return;  // the loop may be gone: nothing more is posted to it
            }
            asio::post(shared->io, [shared, ec, n] {
                Handler handler;
                asio::mutable_buffer target;
                {
                    const std::lock_guard<std::mutex> inner(shared->mutex);
                    if (shared->bClosed || !shared->handler) {
                        return;
                    }
                    handler = std::move(shared->handler);
                    shared->handler = nullptr;
                    target = shared->target;
                }
                std::copy_n(shared->buffer.data(), n, static_cast<char*>(target.data()));
                handler(ec, n);
            });
            if (ec) {
                return;  // nothing follows the end of input
            }
        }
    }

    // Standard output, written by a thread of its own as well: a harness that
    // stops reading must not hold the loop up (the server's output bounds
    // then apply as on Linux).
    struct Writer {
        Writer(asio::io_context& context, HANDLE output) : io(context), out(output) {}
        asio::io_context& io;
        HANDLE out;
        std::mutex mutex;
        std::condition_variable wake;
        bool bPending = false;
        bool bClosed = false;
        std::string data;
        Handler handler;
    };

    static void WriteLoop(const std::shared_ptr<Writer>& writer) {
        for (;;) {
            std::string data;
            {
                std::unique_lock<std::mutex> lock(writer->mutex);
                writer->wake.wait(lock, [&] { return writer->bPending || writer->bClosed; });
                if (writer->bClosed) {
                    break;
                }
                writer->bPending = false;
                data.swap(writer->data);
            }
            DWORD written = 0;
            asio::error_code ec;
            if (::WriteFile(writer->out, data.data(), static_cast<DWORD>(data.size()), &written,
                            nullptr) == 0) {
                ec = asio::error_code(static_cast<int>(::GetLastError()), asio::system_category());
            }
            const std::lock_guard<std::mutex> lock(writer->mutex);
            if (writer->bClosed) {
                break;  // the loop may be gone: nothing more is posted to it
            }
            asio::post(writer->io, [writer, ec, written] {
                Handler handler;
                {
                    const std::lock_guard<std::mutex> inner(writer->mutex);
                    if (writer->bClosed || !writer->handler) {
                        return;
                    }
                    handler = std::move(writer->handler);
                    writer->handler = nullptr;
                }
                handler(ec, written);
            });
        }
        ::CloseHandle(writer->out);
    }

    std::shared_ptr<Shared> m_pShared;
    std::shared_ptr<Writer> m_pWriter;
};
#else
int DuplicateCloexec(int fd) {
    return ::fcntl(fd, F_DUPFD_CLOEXEC, 3);
}

// Requests in on one descriptor, lines out on the other (for a socket, a
// duplicate of the same one).
class DescriptorStream final : public ControlStream {
public:
    DescriptorStream(asio::posix::stream_descriptor in, asio::posix::stream_descriptor out)
        : m_in(std::move(in)), m_out(std::move(out)) {}
    void ReadSome(asio::mutable_buffer buffer, Handler handler) override {
        m_in.async_read_some(buffer, std::move(handler));
    }
    void WriteSome(asio::const_buffer buffer, Handler handler) override {
        m_out.async_write_some(buffer, std::move(handler));
    }
    void Close() override {
        if (m_out.is_open()) {
            ShutAndDrain(m_out.native_handle());  // a socket's: standard output is a pipe
        }
        Abort();
    }
    // The client does not read: nothing may hold the close up.
    void Abort() override {
        asio::error_code ec;
        m_in.close(ec);
        m_out.close(ec);
    }

private:
    asio::posix::stream_descriptor m_in;
    asio::posix::stream_descriptor m_out;
};
#endif

}  // namespace

// One client. It lives while the loop may still call it back: the handlers
// hold it weakly, and the server lets it go only from the loop.
class AsioControlServer::Connection final : public IControlPeer,
                                            public ControlClientStream::ITransport,
                                            public std::enable_shared_from_this<Connection> {
public:
    Connection(AsioControlServer& server, std::unique_ptr<ControlStream> stream, bool stdio)
        : m_server(server),
          m_pStream(std::move(stream)),
          m_id(stdio ? ControlChannel::kHostClient : server.m_channel.AddPeer(*this)),
          m_client(server.m_channel, *this, m_id),
          m_timer(server.m_io),
          m_flushTimer(server.m_io) {
        m_client.SetEndsProgram(stdio);
        m_client.SetOutputLimits(server.m_nSoftLimit, server.m_nHardLimit);
    }

    ControlChannel::ClientId Id() const { return m_id; }
    void Begin() { m_client.Connected(); }
    // The program stops: the connection goes without a word to the channel.
    void End() {
        m_client.Disconnected();
        Close(false);
        m_timer.cancel();
        m_flushTimer.cancel();
    }

    // IControlPeer
    void WriteLine(const std::string& line) override { m_client.WriteLine(line); }
    void StartTimer(std::chrono::milliseconds delay) override {
        const std::uint64_t generation = ++m_nTimerGeneration;
        m_timer.expires_after(delay);
        m_timer.async_wait([weak = weak_from_this(), generation](const asio::error_code& ec) {
            const auto self = weak.lock();
            if (self && !ec && generation == self->m_nTimerGeneration) {
                self->m_server.m_channel.OnTimer(self->m_id);
            }
        });
    }
    void CancelTimer() override {
        ++m_nTimerGeneration;
        m_timer.cancel();
    }
    void RequestQuit() override {
        m_server.m_bQuitting = true;
        m_client.RequestQuit();
    }
    void PauseInput(bool paused) override { m_client.PauseInput(paused); }

private:
    // ControlClientStream::ITransport
    void StreamChanged() override {
        StartWrite();
        StartRead();
    }
    void Defer(std::function<void()> fn) override {
        asio::post(m_server.m_io, [weak = weak_from_this(), fn = std::move(fn)] {
            if (weak.lock()) {
                fn();
            }
        });
    }
    void StartFlushTimer(std::chrono::milliseconds delay) override {
        m_flushTimer.expires_after(delay);
        m_flushTimer.async_wait([weak = weak_from_this()](const asio::error_code& ec) {
            const auto self = weak.lock();
            if (self && !ec) {
                self->m_client.OnFlushTimeout();
            }
        });
    }
    void CancelFlushTimer() override { m_flushTimer.cancel(); }
    void CloseConnection(bool abort) override {
        Close(abort);
        m_server.Release(*this);
    }
    void Quit() override { m_server.Quit(); }

    void Close(bool abort) {
        if (m_pStream) {
            if (abort) {
                m_pStream->Abort();
            } else {
                m_pStream->Close();
            }
            m_pStream.reset();
        }
    }

    void StartRead() {
        if (!m_pStream || m_bReading || !m_client.WantsRead()) {
            return;
        }
        m_bReading = true;
        m_pStream->ReadSome(asio::buffer(m_readBuffer),
                            [weak = weak_from_this()](const asio::error_code& ec, std::size_t n) {
                                const auto self = weak.lock();
                                if (!self || !self->m_pStream) {
                                    return;
                                }
                                if (ec) {
                                    self->m_bReading = false;
                                    if (ec == asio::error::eof) {
                                        self->m_client.OnInputEnded();
                                    } else {
                                        self->m_client.OnReadFailed();
                                    }
                                    return;
                                }
                                // Still reading until the bytes are handed on: a reply written
                                // meanwhile must not start a read into this same buffer (Asio
                                // may fill it at once, inside the call).
                                self->m_client.OnReceived(self->m_readBuffer.data(), n);
                                self->m_bReading = false;
                                self->StartRead();
                            });
    }

    void StartWrite() {
        if (!m_pStream || m_bWriting || !m_client.WantsWrite()) {
            return;
        }
        m_bWriting = true;
        const std::string_view front = m_client.PendingOutput();
        m_pStream->WriteSome(asio::buffer(front.data(), front.size()),
                             [weak = weak_from_this()](const asio::error_code& ec, std::size_t n) {
                                 const auto self = weak.lock();
                                 if (!self || !self->m_pStream) {
                                     return;
                                 }
                                 self->m_bWriting = false;
                                 if (ec) {
                                     self->m_client.OnWriteFailed();
                                 } else {
                                     self->m_client.OnSent(n);
                                 }
                             });
    }

    AsioControlServer& m_server;
    std::unique_ptr<ControlStream> m_pStream;  // null once closed
    const ControlChannel::ClientId m_id;
    ControlClientStream m_client;
    asio::steady_timer m_timer;
    std::uint64_t m_nTimerGeneration = 0;
    asio::steady_timer m_flushTimer;
    std::array<char, 64 * 1024> m_readBuffer{};
    bool m_bReading = false;
    bool m_bWriting = false;
};

AsioControlServer::AsioControlServer(asio::io_context& io, DeviceSession& session,
                                     std::function<void()> quit)
    : m_io(io), m_fnQuit(std::move(quit)), m_channel(session, *this) {}

AsioControlServer::~AsioControlServer() {
    Stop();
}

Outcome AsioControlServer::Start(const ControlOption& option) {
#if defined(SIGPIPE)
    // A client that goes away mid-line is a failed write, not the end of us.
    std::signal(SIGPIPE, SIG_IGN);
#endif
    if (option.kind == ControlOption::Kind::kTcp) {
        return ListenTcp(option.host.empty() ? std::string(kControlTcpHost) : option.host,
                         option.port);
    }
#if defined(_WIN32)
    if (option.kind == ControlOption::Kind::kStdio) {
        const HANDLE in = ::GetStdHandle(STD_INPUT_HANDLE);
        const HANDLE stdOut = ::GetStdHandle(STD_OUTPUT_HANDLE);
        HANDLE out = nullptr;
        if (in == nullptr || in == INVALID_HANDLE_VALUE || stdOut == nullptr ||
            stdOut == INVALID_HANDLE_VALUE ||
            ::DuplicateHandle(::GetCurrentProcess(), stdOut, ::GetCurrentProcess(), &out, 0, FALSE,
                              DUPLICATE_SAME_ACCESS) == 0) {
            return Outcome::Failure(FailureKind::kInvalid,
                                    "standard input and output must both be open");
        }
        // Standard output carries protocol lines only: whatever else the
        // program prints there goes to standard error from now on.
        std::fflush(stdout);
        ::SetStdHandle(STD_OUTPUT_HANDLE, ::GetStdHandle(STD_ERROR_HANDLE));
        ::_dup2(::_fileno(stderr), ::_fileno(stdout));
        Adopt(std::make_unique<WindowsStdioStream>(m_io, in, out), true);
        return Outcome::Success();
    }
#else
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
        if (!Adopt(in, out, true)) {
            // The loop can watch pipes, sockets and terminals, not files.
            return Outcome::Failure(FailureKind::kInvalid,
                                    "standard input and output must be pipes, sockets or a "
                                    "terminal");
        }
        // Standard output carries protocol lines only: whatever else the
        // program prints there goes to standard error from now on.
        ::dup2(STDERR_FILENO, STDOUT_FILENO);
        return Outcome::Success();
    }
    if (option.kind == ControlOption::Kind::kUnix) {
        int fd = -1;
        const Outcome listening = m_socketFile.Listen(option.path, &fd);
        if (!listening) {
            return listening;
        }
        m_pAcceptor = std::make_unique<asio::local::stream_protocol::acceptor>(m_io);
        asio::error_code ec;
        m_pAcceptor->assign(asio::local::stream_protocol(), fd, ec);
        if (ec) {
            ::close(fd);
            m_pAcceptor.reset();
            m_socketFile.Remove();
            return Outcome::Failure(FailureKind::kSystem, ec.message(), ec.value());
        }
        StartAccept();
    }
#endif
    return Outcome::Success();
}

Outcome AsioControlServer::ListenTcp(const std::string& host, std::uint16_t port) {
    // Loopback unless the user allowed more: whoever reaches the port drives the device.
    asio::error_code ec;
    const asio::ip::address address = asio::ip::make_address(host, ec);
    const asio::ip::tcp::endpoint endpoint(address, port);
    auto acceptor = std::make_unique<asio::ip::tcp::acceptor>(m_io);
    if (!ec) {
        acceptor->open(endpoint.protocol(), ec);
    }
    if (!ec) {
        SetCloseOnExec(acceptor->native_handle());
#if !defined(_WIN32)
        // A restart need not wait for the last run's connections to time out.
        // (On Windows this option would let another program take the port.)
        acceptor->set_option(asio::socket_base::reuse_address(true), ec);
#endif
    }
    if (!ec) {
        acceptor->bind(endpoint, ec);
    }
    if (!ec) {
        acceptor->listen(4, ec);
    }
    asio::ip::tcp::endpoint bound;
    if (!ec) {
        bound = acceptor->local_endpoint(ec);
    }
    if (ec) {
        const std::string where = "tcp:" + host + ":" + std::to_string(port);
        return Outcome::Failure(
            ec == asio::error::address_in_use ? FailureKind::kBusy : FailureKind::kSystem,
            where + ": " + ec.message(), ec.value());
    }
    m_nTcpPort = bound.port();
    m_pTcpAcceptor = std::move(acceptor);
    StartTcpAccept();
    return Outcome::Success();
}

void AsioControlServer::Stop() {
    EndConnections(m_channel, m_pStdio, m_sockets);
    asio::error_code ec;
#if !defined(_WIN32)
    if (m_pAcceptor) {
        m_pAcceptor->close(ec);
        m_pAcceptor.reset();
    }
    m_socketFile.Remove();
#endif
    if (m_pTcpAcceptor) {
        m_pTcpAcceptor->close(ec);
        m_pTcpAcceptor.reset();
    }
}

// --- Clients ---

std::string AsioControlServer::Refusal() const {
    return ControlRefusal(m_bQuitting, m_sockets.size());
}

void AsioControlServer::StartTcpAccept() {
    m_pTcpAcceptor->async_accept([this](const asio::error_code& ec, asio::ip::tcp::socket socket) {
        if (ec == asio::error::operation_aborted || !m_pTcpAcceptor) {
            return;
        }
        if (!ec) {
            SetCloseOnExec(socket.native_handle());
            const std::string refusal = Refusal();
            if (!refusal.empty()) {
                // The newcomer learns why and is closed. Its buffer is empty,
                // so the short line fits.
                const std::string line = BusyLine(refusal) + "\n";
                asio::error_code ignored;
                socket.non_blocking(true, ignored);
                static_cast<void>(socket.write_some(asio::buffer(line), ignored));
                socket.shutdown(asio::ip::tcp::socket::shutdown_both, ignored);
                socket.close(ignored);
            } else {
                Adopt(std::make_unique<TcpStream>(std::move(socket)), false);
            }
        }
        StartTcpAccept();
    });
}

#if !defined(_WIN32)
void AsioControlServer::StartAccept() {
    m_pAcceptor->async_accept(
        [this](const asio::error_code& ec, asio::local::stream_protocol::socket socket) {
            if (ec == asio::error::operation_aborted || !m_pAcceptor) {
                return;
            }
            if (!ec) {
                const std::string refusal = Refusal();
                if (!refusal.empty()) {
                    // The newcomer learns why and is closed. Its buffer is
                    // empty, so the short line fits.
                    const std::string line = BusyLine(refusal) + "\n";
                    static_cast<void>(::send(socket.native_handle(), line.data(), line.size(),
                                             MSG_DONTWAIT | MSG_NOSIGNAL));
                } else {
                    const int fd = socket.release();
                    const int out = DuplicateCloexec(fd);
                    if (out >= 0) {
                        static_cast<void>(Adopt(fd, out, false));
                    } else {
                        ::close(fd);
                    }
                }
            }
            StartAccept();
        });
}

bool AsioControlServer::Adopt(int inFd, int outFd, bool stdio) {
    asio::error_code ec;
    asio::posix::stream_descriptor in(m_io);
    in.assign(inFd, ec);
    if (ec) {
        ::close(inFd);
        ::close(outFd);
        return false;
    }
    asio::posix::stream_descriptor out(m_io);
    out.assign(outFd, ec);
    if (ec) {
        ::close(outFd);
        return false;  // in closes its own
    }
    Adopt(std::make_unique<DescriptorStream>(std::move(in), std::move(out)), stdio);
    return true;
}
#endif

void AsioControlServer::Adopt(std::unique_ptr<ControlStream> client, bool stdio) {
    auto connection = std::make_shared<Connection>(*this, std::move(client), stdio);
    if (stdio) {
        m_pStdio = connection;
    } else {
        m_sockets.push_back(connection);
    }
    connection->Begin();
}

void AsioControlServer::Release(Connection& connection) {
    // Not now: the connection's stream is still in the middle of its call.
    asio::post(m_io, [this, weak = connection.weak_from_this()] {
        const auto self = weak.lock();
        if (!self) {
            return;
        }
        m_channel.RemovePeer(self->Id());
        if (m_pStdio == self) {
            m_pStdio.reset();
        }
        m_sockets.erase(std::remove(m_sockets.begin(), m_sockets.end(), self), m_sockets.end());
    });
}

void AsioControlServer::Quit() {
    m_bQuitting = true;
    if (!m_bQuitCalled && m_fnQuit) {
        m_bQuitCalled = true;
        m_fnQuit();
    }
}

// --- The channel's host: standard input and output ---

IControlPeer* AsioControlServer::StdioPeer() const {
    return m_pStdio.get();
}

double AsioControlServer::SecondsSinceStart() const {
    return std::chrono::duration<double>(std::chrono::steady_clock::now() - m_start).count();
}
