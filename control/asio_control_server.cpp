#include "asio_control_server.h"

#include <fcntl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <csignal>
#include <cstdio>
#include <vector>

#include <asio/post.hpp>

namespace {

int DuplicateCloexec(int fd) {
    return ::fcntl(fd, F_DUPFD_CLOEXEC, 3);
}

}  // namespace

AsioControlServer::AsioControlServer(asio::io_context& io, DeviceSession& session,
                                     std::function<void()> quit)
    : m_io(io),
      m_fnQuit(std::move(quit)),
      m_channel(session, *this),
      m_timer(io),
      m_flushTimer(io) {}

AsioControlServer::~AsioControlServer() {
    Stop();
}

Outcome AsioControlServer::Start(const ControlOption& option) {
    // A client that goes away mid-line is a failed write, not the end of us.
    std::signal(SIGPIPE, SIG_IGN);
    m_kind = option.kind;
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
        if (!Adopt(in, out)) {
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
    return Outcome::Success();
}

void AsioControlServer::Stop() {
    CloseClient();
    if (m_pAcceptor) {
        asio::error_code ec;
        m_pAcceptor->close(ec);
        m_pAcceptor.reset();
    }
    m_socketFile.Remove();
    m_timer.cancel();
    m_flushTimer.cancel();
}

// --- Clients ---

void AsioControlServer::StartAccept() {
    m_pAcceptor->async_accept(
        [this](const asio::error_code& ec, asio::local::stream_protocol::socket socket) {
            if (ec == asio::error::operation_aborted || !m_pAcceptor) {
                return;
            }
            if (!ec) {
                if (m_pIn || m_bQuitting) {
                    // One client at a time: the newcomer learns why and is
                    // closed. Its buffer is empty, so the short line fits.
                    const std::string line = BusyLine() + "\n";
                    static_cast<void>(::send(socket.native_handle(), line.data(), line.size(),
                                             MSG_DONTWAIT | MSG_NOSIGNAL));
                } else {
                    const int fd = socket.release();
                    const int out = DuplicateCloexec(fd);
                    if (out >= 0) {
                        static_cast<void>(Adopt(fd, out));
                    } else {
                        ::close(fd);
                    }
                }
            }
            StartAccept();
        });
}

bool AsioControlServer::Adopt(int inFd, int outFd) {
    ++m_nClientGeneration;
    try {
        m_pIn = std::make_unique<asio::posix::stream_descriptor>(m_io, inFd);
    } catch (const asio::system_error&) {
        ::close(inFd);
        ::close(outFd);
        return false;
    }
    try {
        m_pOut = std::make_unique<asio::posix::stream_descriptor>(m_io, outFd);
    } catch (const asio::system_error&) {
        ::close(outFd);
        CloseClient();
        return false;
    }
    m_bDropping = false;
    m_framer.Reset();
    m_out.Clear();
    m_bReading = false;
    m_bWriting = false;
    m_bPaused = false;
    m_channel.ClientConnected();
    StartRead();
    return true;
}

void AsioControlServer::CloseClient() {
    ++m_nClientGeneration;  // handlers still queued for the old client do nothing
    asio::error_code ec;
    if (m_pIn) {
        m_pIn->close(ec);
        m_pIn.reset();
    }
    if (m_pOut) {
        m_pOut->close(ec);
        m_pOut.reset();
    }
    m_out.Clear();
    m_bReading = false;
    m_bWriting = false;
}

void AsioControlServer::ClientEnded(const char* why) {
    if (m_kind == ControlOption::Kind::kStdio) {
        if (why != nullptr) {
            std::fprintf(stderr, "hmg-simulator: control: %s\n", why);
        }
        m_channel.ClientGone();
        QuitNow();
        return;
    }
    CloseClient();
    m_channel.ClientGone();
}

void AsioControlServer::StartRead() {
    if (!m_pIn || m_bReading || m_bPaused || m_bQuitting || m_out.OverSoftLimit()) {
        return;
    }
    m_bReading = true;
    const std::uint64_t generation = m_nClientGeneration;
    m_pIn->async_read_some(asio::buffer(m_readBuffer),
                           [this, generation](const asio::error_code& ec, std::size_t n) {
                               if (generation != m_nClientGeneration) {
                                   return;
                               }
                               m_bReading = false;
                               if (ec) {
                                   if (m_kind == ControlOption::Kind::kStdio) {
                                       // Input closed: end as a quit without switch-off would,
                                       // after the answers already due have left.
                                       m_channel.ClientGone();
                                       QuitWhenFlushed();
                                   } else {
                                       ClientEnded(nullptr);
                                   }
                                   return;
                               }
                               m_framer.Feed(
                                   m_readBuffer.data(), n,
                                   [this, generation](std::string_view line) {
                                       if (generation == m_nClientGeneration && !m_bQuitting) {
                                           m_channel.OnLine(line);
                                       }
                                   },
                                   [this, generation] {
                                       if (generation == m_nClientGeneration && !m_bQuitting) {
                                           m_channel.OnLineTooLong();
                                       }
                                   });
                               StartRead();
                           });
}

// --- Output ---

void AsioControlServer::WriteLine(const std::string& line) {
    if (!m_pOut) {
        return;
    }
    if (m_bDropping) {
        return;
    }
    if (!m_out.Push(line)) {
        // Not from inside the channel's call: it goes on with its work first.
        m_bDropping = true;
        asio::post(m_io, [this, generation = m_nClientGeneration] {
            if (generation == m_nClientGeneration) {
                ClientEnded("the client does not read its answers; dropped");
            }
        });
        return;
    }
    StartWrite();
}

void AsioControlServer::StartWrite() {
    if (!m_pOut || m_bWriting || m_out.Empty()) {
        return;
    }
    m_bWriting = true;
    const std::string_view front = m_out.Front();
    const std::uint64_t generation = m_nClientGeneration;
    m_pOut->async_write_some(
        asio::buffer(front.data(), front.size()),
        [this, generation](const asio::error_code& ec, std::size_t n) {
            if (generation != m_nClientGeneration) {
                return;
            }
            m_bWriting = false;
            if (ec) {
                ClientEnded(m_bQuitting ? nullptr : "the client's output is closed");
                return;
            }
            m_out.Consume(n);
            if (m_bQuitting && m_out.Empty()) {
                QuitNow();
                return;
            }
            StartWrite();
            StartRead();  // below the soft bound again, perhaps
        });
}

// --- Timer, clock, end ---

void AsioControlServer::StartTimer(std::chrono::milliseconds delay) {
    const std::uint64_t generation = ++m_nTimerGeneration;
    m_timer.expires_after(delay);
    m_timer.async_wait([this, generation](const asio::error_code& ec) {
        if (!ec && generation == m_nTimerGeneration) {
            m_channel.OnTimer();
        }
    });
}

void AsioControlServer::CancelTimer() {
    ++m_nTimerGeneration;
    m_timer.cancel();
}

double AsioControlServer::SecondsSinceStart() const {
    return std::chrono::duration<double>(std::chrono::steady_clock::now() - m_start).count();
}

void AsioControlServer::RequestQuit() {
    QuitWhenFlushed();
}

void AsioControlServer::PauseInput(bool paused) {
    m_bPaused = paused;
    StartRead();
}

void AsioControlServer::QuitWhenFlushed() {
    if (m_bQuitting) {
        return;
    }
    m_bQuitting = true;
    if (m_out.Empty() || !m_pOut) {
        // Not from inside the handler that asked: let it finish first.
        asio::post(m_io, [this] { QuitNow(); });
        return;
    }
    m_flushTimer.expires_after(kFlushLimit);
    m_flushTimer.async_wait([this](const asio::error_code& ec) {
        if (!ec) {
            QuitNow();
        }
    });
}

void AsioControlServer::QuitNow() {
    if (m_bQuitCalled) {
        return;
    }
    m_bQuitCalled = true;
    m_bQuitting = true;
    m_flushTimer.cancel();
    if (m_fnQuit) {
        m_fnQuit();
    }
}
