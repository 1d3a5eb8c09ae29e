// A network line's system part on Windows: the device's end is a named pipe
// (\\.\pipe\hmg-simulator-<pid>-COMn) that the device opens as its port; the
// relay keeps one overlapped read or connect and at most one overlapped write
// on it, and waits on their events, the wake event and the sockets' events.
//
// Sockets are told their events afresh before each wait, so that data left
// unread while a queue is full wakes the relay once there is room again, and
// not before.
// Winsock before windows.h.
#include <winsock2.h>
#include <ws2tcpip.h>

#include <windows.h>

#include <algorithm>
#include <array>
#include <cstring>

#include "network_line_io.h"
#include "win32_error_text.h"

namespace netline {
namespace {

constexpr DWORD kPipeBufferBytes = 4096;  // per direction, like a UART's driver buffer

std::string ErrorText(const std::string& what, DWORD error) {
    return what + ": " + Win32ErrorText(error);
}

// Winsock for as long as the program runs.
bool WinsockReady() {
    static const bool ready = [] {
        WSADATA data{};
        return ::WSAStartup(MAKEWORD(2, 2), &data) == 0;
    }();
    return ready;
}

std::string PeerText(const sockaddr_storage& peer) {
    char host[INET6_ADDRSTRLEN] = {};
    if (peer.ss_family == AF_INET) {
        auto in = *reinterpret_cast<const sockaddr_in*>(&peer);
        ::inet_ntop(AF_INET, &in.sin_addr, host, sizeof host);
        return std::string(host) + ":" + std::to_string(ntohs(in.sin_port));
    }
    if (peer.ss_family == AF_INET6) {
        auto in = *reinterpret_cast<const sockaddr_in6*>(&peer);
        ::inet_ntop(AF_INET6, &in.sin6_addr, host, sizeof host);
        return "[" + std::string(host) + "]:" + std::to_string(ntohs(in.sin6_port));
    }
    return "an unknown address";
}

SOCKET AsSocket(Socket socket) {
    return static_cast<SOCKET>(socket);
}

void CloseEvent(HANDLE& event) {
    if (event != nullptr) {
        ::CloseHandle(event);
        event = nullptr;
    }
}

class Win32LineIo final : public LineIo {
public:
    ~Win32LineIo() override { Close(); }

    bool OpenDeviceEnd(int number, std::string& path, std::string* error) override {
        path = "\\\\.\\pipe\\hmg-simulator-" + std::to_string(::GetCurrentProcessId()) + "-COM" +
               std::to_string(number);
        // One instance: the port is the device's alone, as a COM port is.
        const DWORD open =
            PIPE_ACCESS_DUPLEX | FILE_FLAG_OVERLAPPED | FILE_FLAG_FIRST_PIPE_INSTANCE;
        const DWORD mode = PIPE_TYPE_BYTE | PIPE_READMODE_BYTE | PIPE_WAIT;
        m_pipe = ::CreateNamedPipeA(path.c_str(), open, mode | PIPE_REJECT_REMOTE_CLIENTS, 1,
                                    kPipeBufferBytes, kPipeBufferBytes, 0, nullptr);
        if (m_pipe == INVALID_HANDLE_VALUE && ::GetLastError() == ERROR_INVALID_PARAMETER) {
            // Systems that do not know the remote flag have no remote pipe clients either.
            m_pipe = ::CreateNamedPipeA(path.c_str(), open, mode, 1, kPipeBufferBytes,
                                        kPipeBufferBytes, 0, nullptr);
        }
        if (m_pipe == INVALID_HANDLE_VALUE) {
            *error = ErrorText("cannot create the pipe " + path, ::GetLastError());
            return false;
        }
        m_readEvent = ::CreateEventA(nullptr, TRUE, FALSE, nullptr);
        m_writeEvent = ::CreateEventA(nullptr, TRUE, FALSE, nullptr);
        if (m_readEvent == nullptr || m_writeEvent == nullptr) {
            *error = ErrorText("cannot create an event", ::GetLastError());
            return false;
        }
        BeginConnect();
        return true;
    }

    bool Listen(const std::string& host, const std::string& where, std::uint16_t port,
                std::uint16_t& bound, std::string* error) override {
        if (!WinsockReady()) {
            *error = "cannot start Winsock";
            return false;
        }
        addrinfo hints{};
        hints.ai_socktype = SOCK_STREAM;
        hints.ai_protocol = IPPROTO_TCP;
        hints.ai_flags = AI_NUMERICHOST | AI_NUMERICSERV | AI_PASSIVE;
        addrinfo* found = nullptr;
        const std::string portText = std::to_string(port);
        if (const int rc = ::getaddrinfo(host.c_str(), portText.c_str(), &hints, &found);
            rc != 0 || found == nullptr) {
            *error = ErrorText("cannot use address " + host, static_cast<DWORD>(rc));
            return false;
        }
        const int family = found->ai_family;
        m_listener = ::socket(family, SOCK_STREAM, IPPROTO_TCP);
        if (m_listener == INVALID_SOCKET) {
            ::freeaddrinfo(found);
            *error = ErrorText("cannot create a socket", ::WSAGetLastError());
            return false;
        }
        ::SetHandleInformation(reinterpret_cast<HANDLE>(m_listener), HANDLE_FLAG_INHERIT, 0);
        // Not SO_REUSEADDR: on Windows that lets another program take the port over.
        const BOOL yes = TRUE;
        ::setsockopt(m_listener, SOL_SOCKET, SO_EXCLUSIVEADDRUSE,
                     reinterpret_cast<const char*>(&yes), sizeof yes);
        if (family == AF_INET6) {
            const DWORD one = 1;
            ::setsockopt(m_listener, IPPROTO_IPV6, IPV6_V6ONLY, reinterpret_cast<const char*>(&one),
                         sizeof one);
        }
        const bool isBound =
            ::bind(m_listener, found->ai_addr, static_cast<int>(found->ai_addrlen)) == 0;
        const DWORD bindErr = ::WSAGetLastError();
        ::freeaddrinfo(found);
        if (!isBound) {
            *error = ErrorText("cannot listen on " + where + ":" + portText, bindErr);
            return false;
        }
        if (::listen(m_listener, 4) != 0) {
            *error = ErrorText("cannot listen on " + where + ":" + portText, ::WSAGetLastError());
            return false;
        }
        sockaddr_storage local{};
        int localLength = sizeof local;
        if (::getsockname(m_listener, reinterpret_cast<sockaddr*>(&local), &localLength) != 0) {
            *error = ErrorText("cannot learn the port listened on", ::WSAGetLastError());
            return false;
        }
        bound = ntohs(local.ss_family == AF_INET6
                          ? reinterpret_cast<const sockaddr_in6*>(&local)->sin6_port
                          : reinterpret_cast<const sockaddr_in*>(&local)->sin_port);
        return true;
    }

    bool PrepareWaits(std::string* error) override {
        m_wake = ::CreateEventA(nullptr, FALSE, FALSE, nullptr);
        m_listenEvent = ::CreateEventA(nullptr, TRUE, FALSE, nullptr);
        m_clientEvent = ::CreateEventA(nullptr, TRUE, FALSE, nullptr);
        if (m_wake == nullptr || m_listenEvent == nullptr || m_clientEvent == nullptr) {
            *error = ErrorText("cannot create an event", ::GetLastError());
            return false;
        }
        // Also makes the listener non-blocking.
        if (::WSAEventSelect(m_listener, m_listenEvent, FD_ACCEPT) != 0) {
            *error = ErrorText("cannot watch the listening socket", ::WSAGetLastError());
            return false;
        }
        return true;
    }

    void Wake() override {
        if (m_wake != nullptr) {
            ::SetEvent(m_wake);
        }
    }

    void Close() override {
        if (m_pipe != INVALID_HANDLE_VALUE) {
            // The buffers of what is still under way must outlive it.
            FinishPending(m_readPending || m_state == PipeState::kListening, m_readOverlapped);
            FinishPending(m_writePending, m_writeOverlapped);
            ::CloseHandle(m_pipe);
            m_pipe = INVALID_HANDLE_VALUE;
        }
        m_state = PipeState::kIdle;
        m_readPending = m_writePending = false;
        m_readAt = m_readHave = 0;
        if (m_listener != INVALID_SOCKET) {
            ::closesocket(m_listener);
            m_listener = INVALID_SOCKET;
        }
        for (HANDLE* event :
             {&m_readEvent, &m_writeEvent, &m_wake, &m_listenEvent, &m_clientEvent}) {
            CloseEvent(*event);
        }
    }

    Socket Accept(std::string& peerText) override {
        for (;;) {
            sockaddr_storage peer{};
            int peerLength = sizeof peer;
            const SOCKET socket =
                ::accept(m_listener, reinterpret_cast<sockaddr*>(&peer), &peerLength);
            if (socket == INVALID_SOCKET) {
                if (::WSAGetLastError() == WSAECONNRESET) {
                    continue;  // gone before it was taken
                }
                return kNoSocket;  // WSAEWOULDBLOCK; or out of resources: the next wake-up tries
                                   // again
            }
            ::SetHandleInformation(reinterpret_cast<HANDLE>(socket), HANDLE_FLAG_INHERIT, 0);
            // It came with the listener's event selection; Wait gives it its own.
            ::WSAEventSelect(socket, nullptr, 0);
            u_long nonBlocking = 1;
            ::ioctlsocket(socket, FIONBIO, &nonBlocking);
            // Each paced byte goes out when it is due, not gathered up.
            const BOOL one = TRUE;
            ::setsockopt(socket, IPPROTO_TCP, TCP_NODELAY, reinterpret_cast<const char*>(&one),
                         sizeof one);
            peerText = PeerText(peer);
            return static_cast<Socket>(socket);
        }
    }

    std::size_t ReadDevice(std::uint8_t* buffer, std::size_t max) override {
        std::size_t got = 0;
        while (got < max) {
            Service();
            if (m_state != PipeState::kConnected) {
                break;
            }
            if (m_readAt < m_readHave) {
                const std::size_t take = std::min(max - got, m_readHave - m_readAt);
                std::memcpy(buffer + got, m_readBuffer.data() + m_readAt, take);
                m_readAt += take;
                got += take;
                continue;
            }
            if (m_readPending || !BeginRead()) {
                break;
            }
        }
        return got;
    }

    bool DeviceHeld() override {
        Service();
        return m_state == PipeState::kConnected;
    }

    std::size_t WriteDevice(const std::uint8_t* data, std::size_t length) override {
        Service();
        if (m_state != PipeState::kConnected || length == 0) {
            return 0;
        }
        if (m_writePending) {
            DWORD n = 0;
            if (!::GetOverlappedResult(m_pipe, &m_writeOverlapped, &n, FALSE)) {
                if (::GetLastError() == ERROR_IO_INCOMPLETE) {
                    return 0;  // the device has not read enough yet
                }
                m_writePending = false;
                DeviceGone();
                return 0;
            }
            m_writePending = false;
        }
        const auto take = static_cast<DWORD>(std::min<std::size_t>(length, m_writeBuffer.size()));
        std::memcpy(m_writeBuffer.data(), data, take);
        m_writeOverlapped = OVERLAPPED{};
        m_writeOverlapped.hEvent = m_writeEvent;
        DWORD n = 0;
        if (::WriteFile(m_pipe, m_writeBuffer.data(), take, &n, &m_writeOverlapped)) {
            return n;
        }
        if (::GetLastError() == ERROR_IO_PENDING) {
            m_writePending = true;  // the system has them; they go on as the device reads
            return take;
        }
        DeviceGone();
        return 0;
    }

    long Receive(Socket socket, std::uint8_t* buffer, std::size_t max, std::string& why) override {
        const int n = ::recv(AsSocket(socket), reinterpret_cast<char*>(buffer),
                             static_cast<int>(std::min<std::size_t>(max, 1 << 20)), 0);
        if (n >= 0) {
            return n;
        }
        const int err = ::WSAGetLastError();
        if (err == WSAEWOULDBLOCK) {
            return kNothingYet;
        }
        why = ErrorText("the connection failed", static_cast<DWORD>(err));
        return kFailed;
    }

    long Send(Socket socket, const std::uint8_t* data, std::size_t length,
              std::string& why) override {
        const int n = ::send(AsSocket(socket), reinterpret_cast<const char*>(data),
                             static_cast<int>(std::min<std::size_t>(length, 1 << 20)), 0);
        if (n >= 0) {
            return n;
        }
        const int err = ::WSAGetLastError();
        if (err == WSAEWOULDBLOCK) {
            return 0;
        }
        why = ErrorText("the connection failed", static_cast<DWORD>(err));
        return kFailed;
    }

    // Windows does not tell without extensions that not every system has: a
    // cut that waits for delivery waits until the socket took everything.
    std::size_t Unacknowledged(Socket /*socket*/) override { return 0; }
    bool PeerClosed(Socket /*socket*/) override { return false; }
    // A pipe keeps what it holds; the device reads it (a PC's last bytes).
    void DropTowardsDevice() override {}

    void CloseSocket(Socket socket, bool finish) override {
        if (finish) {
            ::shutdown(AsSocket(socket), SD_SEND);
        }
        ::closesocket(AsSocket(socket));
    }

    Readiness Wait(std::optional<Clock::time_point> until, Socket client, bool wantRead,
                   bool wantWrite, bool /*deviceFull*/) override {
        Service();
        // A read stays under way whenever the buffer is empty, so that the
        // device's bytes end the wait.
        bool deviceHasBytes = false;
        if (m_state == PipeState::kConnected && !m_readPending && m_readAt == m_readHave) {
            deviceHasBytes = BeginRead();
        }
        std::array<HANDLE, 5> handles{};
        DWORD count = 0;
        handles[count++] = m_wake;
        handles[count++] = m_listenEvent;
        if (m_state == PipeState::kListening || m_readPending) {
            handles[count++] = m_readEvent;
        }
        if (m_writePending) {
            handles[count++] = m_writeEvent;
        }
        const bool watchClient = client != kNoSocket && (wantRead || wantWrite);
        if (watchClient) {
            // A fresh selection reports what is already there, as poll would.
            ::ResetEvent(m_clientEvent);
            const long events = FD_CLOSE | (wantRead ? FD_READ : 0) | (wantWrite ? FD_WRITE : 0);
            ::WSAEventSelect(AsSocket(client), m_clientEvent, events);
            handles[count++] = m_clientEvent;
        }
        DWORD timeoutMs = INFINITE;
        if (deviceHasBytes) {
            timeoutMs = 0;
        } else if (until) {
            const auto left = *until - Clock::now();
            const auto ms = std::chrono::ceil<std::chrono::milliseconds>(left).count();
            timeoutMs = static_cast<DWORD>(std::clamp<long long>(ms, 0, 60'000));
        }
        ::WaitForMultipleObjects(count, handles.data(), FALSE, timeoutMs);
        // Each one is looked at by the relay anyway; the events are only the wake-up.
        ::ResetEvent(m_listenEvent);
        Readiness found;
        if (watchClient) {
            WSANETWORKEVENTS events{};
            if (::WSAEnumNetworkEvents(AsSocket(client), m_clientEvent, &events) == 0 &&
                (events.lNetworkEvents & FD_CLOSE) != 0 && events.iErrorCode[FD_CLOSE_BIT] != 0 &&
                (events.lNetworkEvents & FD_READ) == 0 && !wantRead) {
                found.clientFailed = true;
            }
        }
        return found;
    }

private:
    enum class PipeState { kIdle, kListening, kConnected };

    // Waits for the device to open its end.
    void BeginConnect() {
        for (int tries = 0; tries < 2; ++tries) {
            m_readOverlapped = OVERLAPPED{};
            m_readOverlapped.hEvent = m_readEvent;
            m_readAt = m_readHave = 0;
            if (::ConnectNamedPipe(m_pipe, &m_readOverlapped)) {
                m_state = PipeState::kConnected;
                return;
            }
            switch (::GetLastError()) {
                case ERROR_IO_PENDING:
                    m_state = PipeState::kListening;
                    return;
                case ERROR_PIPE_CONNECTED:
                    m_state = PipeState::kConnected;
                    return;
                default:
                    // Opened and closed again in between: listen afresh.
                    ::DisconnectNamedPipe(m_pipe);
                    break;
            }
        }
        m_state = PipeState::kIdle;
    }

    // One read into the buffer; false when nothing came at once.
    bool BeginRead() {
        m_readOverlapped = OVERLAPPED{};
        m_readOverlapped.hEvent = m_readEvent;
        m_readAt = m_readHave = 0;
        DWORD n = 0;
        if (::ReadFile(m_pipe, m_readBuffer.data(), static_cast<DWORD>(m_readBuffer.size()), &n,
                       &m_readOverlapped)) {
            m_readHave = n;
            return n > 0;
        }
        if (::GetLastError() == ERROR_IO_PENDING) {
            m_readPending = true;
        } else {
            DeviceGone();
        }
        return false;
    }

    // Takes in what finished: the device's open, a read, the device's close.
    void Service() {
        if (m_pipe == INVALID_HANDLE_VALUE) {
            return;
        }
        if (m_state == PipeState::kIdle) {
            BeginConnect();
        }
        DWORD n = 0;
        if (m_state == PipeState::kListening) {
            if (::GetOverlappedResult(m_pipe, &m_readOverlapped, &n, FALSE)) {
                m_state = PipeState::kConnected;
            } else if (::GetLastError() != ERROR_IO_INCOMPLETE) {
                ::DisconnectNamedPipe(m_pipe);
                BeginConnect();
            }
            return;
        }
        if (m_state == PipeState::kConnected && m_readPending) {
            if (::GetOverlappedResult(m_pipe, &m_readOverlapped, &n, FALSE)) {
                m_readPending = false;
                m_readAt = 0;
                m_readHave = n;
            } else if (::GetLastError() != ERROR_IO_INCOMPLETE) {
                m_readPending = false;
                DeviceGone();
            }
        }
    }

    // The device closed its end: what it did not read goes with it, and the
    // next open finds a fresh port.
    void DeviceGone() {
        FinishPending(m_writePending, m_writeOverlapped);
        FinishPending(m_readPending, m_readOverlapped);
        m_writePending = m_readPending = false;
        ::DisconnectNamedPipe(m_pipe);
        BeginConnect();
    }

    void FinishPending(bool pending, OVERLAPPED& overlapped) {
        if (pending) {
            ::CancelIoEx(m_pipe, &overlapped);
            DWORD n = 0;
            ::GetOverlappedResult(m_pipe, &overlapped, &n, TRUE);
        }
    }

    HANDLE m_pipe = INVALID_HANDLE_VALUE;
    PipeState m_state = PipeState::kIdle;
    HANDLE m_readEvent = nullptr;  // the connect, then the reads
    HANDLE m_writeEvent = nullptr;
    OVERLAPPED m_readOverlapped{};
    OVERLAPPED m_writeOverlapped{};
    bool m_readPending = false;
    bool m_writePending = false;
    std::array<std::uint8_t, kPipeBufferBytes> m_readBuffer{};
    std::size_t m_readAt = 0;
    std::size_t m_readHave = 0;
    std::array<std::uint8_t, kPipeBufferBytes> m_writeBuffer{};
    SOCKET m_listener = INVALID_SOCKET;
    HANDLE m_wake = nullptr;  // auto-reset
    HANDLE m_listenEvent = nullptr;
    HANDLE m_clientEvent = nullptr;
};

}  // namespace

HostKind ClassifyHost(const std::string& host) {
    WinsockReady();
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
    return std::make_unique<Win32LineIo>();
}

}  // namespace netline
