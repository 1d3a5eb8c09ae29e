/*
 * Turns the text of a control option into a place to listen, and supplies the parts a stream
 * transport needs from there on. LineFramer cuts received bytes into lines, keeping an unfinished
 * one from one call to the next. OutgoingQueue holds lines until the transport has sent them:
 * Push() adds, Waiting() shows the bytes, and Consume() drops what has left. UnixSocketFile
 * creates the listening socket and remembers what it put on disk, so that Remove() takes away that
 * and nothing else. The rest words a refusal for a client there is no room for and closes a
 * socket's sending side without losing its last line.
 */
#include "control_transport.h"

#include <algorithm>

#if defined(_WIN32)
#include <winsock2.h>
#else
#include <fcntl.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>
#endif

#include <array>
#include <cerrno>
#include <charconv>
#include <cstring>

namespace {

// tcp:127.0.0.1:PORT (any host with allowRemote; an IPv6 one in brackets);
// anything else is refused with why.
std::optional<ControlOption> ParseTcp(std::string_view rest, std::string* error, bool allowRemote) {
    const auto fail = [error](const std::string& why) -> std::optional<ControlOption> {
        if (error != nullptr) {
            *error = why;
        }
        return std::nullopt;
    };
    // The last colon is the separator, as an IPv6 host has colons of its own: "[::1]:5000" gives
    // host "[::1]" and port "5000".
    const std::size_t colon = rest.rfind(':');
    if (colon == std::string_view::npos) {
        return fail("expected tcp:127.0.0.1:PORT");
    }
    std::string_view host = rest.substr(0, colon);
    const std::string_view portText = rest.substr(colon + 1);
    // The brackets go before the host is compared or stored. A bare "[]" is too short to be
    // stripped, so its brackets fail the character check further down.
    if (host.size() > 2 && host.front() == '[' && host.back() == ']') {
        host = host.substr(1, host.size() - 2);
    }
    if (host != kControlTcpHost && !allowRemote) {
        return fail(
            "the control channel listens on the loopback address only: expected "
            "tcp:127.0.0.1:PORT, not host '" +
            std::string(host) + "' (--allow-remote lets it listen on any address)");
    }
    // Only the characters are checked here, so a host name such as "localhost" is refused, while a
    // malformed address made of these characters gets through to whoever uses the option.
    if (host.empty() ||
        host.find_first_not_of("0123456789abcdefABCDEF.:") != std::string_view::npos) {
        return fail("expected an IP address as host, not '" + std::string(host) + "'");
    }
    unsigned value = 0;
    const char* const end = portText.data() + portText.size();
    const auto [stop, ec] = std::from_chars(portText.data(), end, value);
    // from_chars takes no sign or blank for an unsigned value, and stop must reach the end, so
    // "80x" fails. Five digits still allow 65536 to 99999, hence the test of the value.
    if (portText.empty() || portText.size() > 5 || ec != std::errc() || stop != end ||
        value > 65535) {
        return fail("the port must be a number from 0 (any free port) to 65535, not '" +
                    std::string(portText) + "'");
    }
    ControlOption option{
        ControlOption::Kind::kTcp, {}, static_cast<std::uint16_t>(value), std::string(host)};
    return option;
}

}  // namespace

#if !defined(_WIN32)
namespace {

bool IsFolder(const std::string& path) {
    // stat() follows symbolic links, so a link to a folder counts as a folder.
    struct stat info {};
    return ::stat(path.c_str(), &info) == 0 && S_ISDIR(info.st_mode);
}

// The folder a path lies in ("." for a bare name, "/" for one at the top).
std::string FolderOf(const std::string& path) {
    const std::size_t slash = path.find_last_of('/');
    if (slash == std::string::npos) {
        return ".";
    }
    return slash == 0 ? "/" : path.substr(0, slash);
}

bool FillAddress(const std::string& path, sockaddr_un* address) {
    std::memset(address, 0, sizeof *address);
    address->sun_family = AF_UNIX;
    // A path that fills sun_path completely is refused too: the zero byte left by the memset must
    // remain as its terminator.
    if (path.empty() || path.size() >= sizeof address->sun_path) {
        return false;
    }
    std::memcpy(address->sun_path, path.data(), path.size());
    return true;
}

// True when some program accepts connections at path.
bool SomeoneListens(const sockaddr_un& address) {
    const int probe = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (probe < 0) {
        return false;
    }
    // The result is worked out before close(), which may change errno. A socket file outlives the
    // program that bound it, so only a connection attempt tells a live listener from a stale file.
    const bool live =
        ::connect(probe, reinterpret_cast<const sockaddr*>(&address), sizeof address) == 0 ||
        errno == EAGAIN;  // a full backlog is a live listener too
    ::close(probe);
    return live;
}

}  // namespace
#endif

bool ListensBeyondLoopback(const ControlOption& option) {
    if (option.kind != ControlOption::Kind::kTcp) {
        return false;
    }
    const std::string& host = option.host;
    return host != "::1" && host.compare(0, 4, "127.") != 0;
}

std::optional<ControlOption> ParseControlOption(const std::string& text, std::string* error,
                                                bool allowRemote) {
    if (text == "stdio") {
        return ControlOption{ControlOption::Kind::kStdio, {}, 0};
    }
    constexpr std::string_view kTcp = "tcp:";
    if (text.compare(0, kTcp.size(), kTcp) == 0) {
        return ParseTcp(std::string_view(text).substr(kTcp.size()), error, allowRemote);
    }
    constexpr std::string_view kUnix = "unix:";
    if (text.compare(0, kUnix.size(), kUnix) == 0) {
#if defined(_WIN32)
        if (error != nullptr) {
            *error = "Unix-domain sockets are not available on Windows; use tcp:127.0.0.1:PORT";
        }
        return std::nullopt;
#else
        const std::string path = text.substr(kUnix.size());
        sockaddr_un address{};
        // The address is filled only to test the length, so that a bad path is reported while
        // options are parsed; Listen() builds its own.
        if (!FillAddress(path, &address)) {
            if (error != nullptr) {
                *error = "control socket path must be 1 to " +
                         std::to_string(sizeof address.sun_path - 1) + " bytes long";
            }
            return std::nullopt;
        }
        return ControlOption{ControlOption::Kind::kUnix, path, 0};
#endif
    }
    if (error != nullptr) {
        *error = "expected 'stdio', 'unix:PATH' or 'tcp:127.0.0.1:PORT', not '" + text + "'";
    }
    return std::nullopt;
}

void LineFramer::Feed(const char* data, std::size_t length,
                      const std::function<void(std::string_view)>& onLine,
                      const std::function<void()>& onTooLong) {
    const char* const end = data + length;
    while (data < end) {
        // A line may arrive over several calls, or several in one. Without a newline the piece is
        // only stored (or dropped), and the call ends.
        const char* newline = static_cast<const char*>(std::memchr(data, '\n', end - data));
        const char* pieceEnd = newline != nullptr ? newline : end;
        const std::size_t piece = static_cast<std::size_t>(pieceEnd - data);
        if (!m_bDiscarding) {
            // One more byte is allowed for a "\r" before the end.
            if (m_partial.size() + piece > m_nMaxLine + 1) {
                m_partial.clear();
                m_partial.shrink_to_fit();
                m_bDiscarding = true;
            } else {
                m_partial.append(data, piece);
            }
        }
        if (newline == nullptr) {
            return;
        }
        data = newline + 1;
        if (m_bDiscarding) {
            // The error is reported when the newline arrives, not when the limit is passed, so a
            // long line gives one report however many pieces it came in.
            m_bDiscarding = false;
            onTooLong();
            continue;
        }
        std::string_view line(m_partial);
        if (!line.empty() && line.back() == '\r') {
            line.remove_suffix(1);
        }
        // Catches the line that used the spare byte for something other than "\r": 11 bytes of
        // text with a limit of 10.
        if (line.size() > m_nMaxLine) {
            onTooLong();
        } else {
            // The view points into m_partial, which is cleared next, so onLine must copy what it
            // wants to keep. An empty line is passed on as well.
            onLine(line);
        }
        m_partial.clear();
        if (m_partial.capacity() > 64 * 1024) {
            m_partial.shrink_to_fit();  // one long line must not keep its buffer
        }
    }
}

bool OutgoingQueue::Push(const std::string& line) {
    // The 1 is the newline that Append() adds. A refused line leaves the queue unchanged, and one
    // that reaches the limit exactly is still taken.
    if (m_nBytes + line.size() + 1 > m_nHardLimit) {
        return false;
    }
    Append(line, line.size());
    return true;
}

void OutgoingQueue::PushLast(const std::string& line) {
    // The hard limit is not applied, since this line is meant for a queue that has just refused
    // one. Cutting it to kLastLineMax bounds the excess.
    Append(line, std::min(line.size(), kLastLineMax));
}

void OutgoingQueue::Append(const std::string& line, std::size_t length) {
    // With fewer than two chunks a new one is started, so the front chunk is never appended to and
    // the bytes Waiting() handed out are not moved by a growing string during a write. A line is
    // never split between chunks; one longer than kChunkBytes gets a chunk of its own.
    if (m_chunks.size() < 2 || m_chunks.back().size() + length + 1 > kChunkBytes) {
        m_chunks.emplace_back();
    }
    m_chunks.back().append(line, 0, length);
    m_chunks.back().push_back('\n');
    m_nBytes += length + 1;
}

std::string_view OutgoingQueue::Front() const {
    const std::string_view rest = Waiting();
    // Relies on each line lying whole in one chunk. After a partial send this is the remainder of
    // the line, newline included.
    return rest.substr(0, rest.find('\n') + 1);
}

std::string_view OutgoingQueue::Waiting() const {
    return std::string_view(m_chunks.front()).substr(m_nOffset);
}

void OutgoingQueue::Consume(std::size_t n) {
    // n must not exceed the bytes queued, or the unsigned count wraps.
    m_nBytes -= n;
    m_nOffset += n;
    // With chunks of 10 and 20 bytes and an offset of 4, consuming 8 gives 12: the first chunk
    // goes and the offset becomes 2 in the second. A partly sent chunk stays whole, only the
    // offset moves.
    while (!m_chunks.empty() && m_nOffset >= m_chunks.front().size()) {
        m_nOffset -= m_chunks.front().size();
        m_chunks.pop_front();
    }
}

void OutgoingQueue::Clear() {
    m_chunks.clear();
    m_nOffset = 0;
    m_nBytes = 0;
}

#if !defined(_WIN32)
Outcome UnixSocketFile::Listen(const std::string& path, int* fd) {
    // A socket file from an earlier Listen() goes first, so this object answers for one path at a
    // time.
    Remove();
    sockaddr_un address{};
    if (!FillAddress(path, &address)) {
        return Outcome::Failure(FailureKind::kInvalid, "control socket path too long: " + path);
    }
    struct stat info {};
    // lstat() does not follow links, so a symbolic link at path is refused as not being a socket,
    // even if it leads to one.
    if (::lstat(path.c_str(), &info) == 0) {
        if (!S_ISSOCK(info.st_mode)) {
            return Outcome::Failure(FailureKind::kInvalid,
                                    path + " exists and is not a socket; not replaced");
        }
        if (SomeoneListens(address)) {
            return Outcome::Failure(FailureKind::kBusy, path + " belongs to a running simulator");
        }
        ::unlink(path.c_str());  // stale: left by a simulator that has gone
    }
    // As for a virtual cable's link: only the last folder is made (and removed
    // again), so that a mistyped path does not grow a tree of folders.
    const std::string folder = FolderOf(path);
    bool madeFolder = false;
    if (!IsFolder(folder)) {
        const std::string parent = FolderOf(folder);
        // For "/run/sim/ctl", folder is "/run/sim" and parent "/run", which must exist. The two
        // are equal for "/" and ".", where there is nothing above to create the folder in.
        if (folder == parent || !IsFolder(parent)) {
            return Outcome::Failure(FailureKind::kInvalid,
                                    path + ": folder " + parent +
                                        " does not exist (only the last folder of the path "
                                        "is created)");
        }
        if (::mkdir(folder.c_str(), 0700) != 0) {
            Outcome why = Outcome::FromErrno(errno);
            why.text = "cannot create folder " + folder + ": " + why.text;
            return why;
        }
        madeFolder = true;
    }
    const auto unmakeFolder = [&] {
        if (madeFolder) {
            ::rmdir(folder.c_str());
        }
    };
    const int listener = ::socket(AF_UNIX, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
    if (listener < 0) {
        // errno is saved before the cleanup, whose own calls may overwrite it.
        const int error = errno;
        unmakeFolder();
        return Outcome::FromErrno(error);
    }
    // The mode is set by the umask at bind; no moment exists where others may connect.
    const mode_t old = ::umask(0177);
    const int bound = ::bind(listener, reinterpret_cast<const sockaddr*>(&address), sizeof address);
    const int bindErrno = errno;
    ::umask(old);
    if (bound != 0) {
        ::close(listener);
        unmakeFolder();
        Outcome why = Outcome::FromErrno(bindErrno);
        why.text = path + ": " + why.text;
        return why;
    }
    // The lstat() records the device and inode of the file just bound, by which Remove() later
    // recognises it.
    if (::listen(listener, 4) != 0 || ::lstat(path.c_str(), &info) != 0) {
        const int error = errno;
        ::unlink(path.c_str());
        ::close(listener);
        unmakeFolder();
        return Outcome::FromErrno(error);
    }
    // Members are set only once everything has succeeded, so Remove() after a failed Listen() does
    // nothing. The descriptor passes to the caller; Remove() does not close it.
    m_strPath = path;
    m_strMadeFolder = madeFolder ? folder : std::string();
    m_nDevice = info.st_dev;
    m_nInode = info.st_ino;
    *fd = listener;
    return Outcome::Success();
}

void UnixSocketFile::Remove() {
    if (m_strPath.empty()) {
        return;
    }
    struct stat info {};
    // If another program has since put its own file at this path, the device or inode differs and
    // that file is left alone.
    if (::lstat(m_strPath.c_str(), &info) == 0 && info.st_dev == m_nDevice &&
        info.st_ino == m_nInode) {
        ::unlink(m_strPath.c_str());
    }
    if (!m_strMadeFolder.empty()) {
        ::rmdir(m_strMadeFolder.c_str());  // only while empty: what others put there stays
    }
    m_strPath.clear();
    m_strMadeFolder.clear();
}
#endif

std::string BusyLine(const std::string& why) {
    // why is inserted without JSON escaping, so it must hold no quotes, backslashes or control
    // characters. The id is null because no request is being answered.
    return R"({"id":null,"error":{"code":"busy","text":")" + why + R"("}})";
}

std::string ControlRefusal(bool ending, std::size_t connected) {
    if (ending) {
        return "the program is ending";
    }
    // connected counts the clients already there, without the one asking. An empty result means it
    // may stay.
    if (connected >= kControlMaxClients) {
        return std::to_string(kControlMaxClients) + " clients are connected already";
    }
    return {};
}

void ShutAndDrain(ControlSocketHandle handle) {
#if defined(_WIN32)
    const auto socket = static_cast<SOCKET>(handle);
    if (::shutdown(socket, SD_SEND) != 0) {
        return;
    }
#else
    // The peer sees the end of the stream after the last bytes. Reading on matters because closing
    // a TCP socket with unread input can reset the connection and cost the peer those bytes. The
    // handle itself is left open.
    if (::shutdown(handle, SHUT_WR) != 0) {
        return;
    }
#endif
    const auto deadline = std::chrono::steady_clock::now() + kControlLingerLimit;
    std::array<char, 4096> scrap{};
    for (;;) {
        // Rounded up, so that 0.4 ms left waits 1 ms instead of polling with 0 in a busy loop. The
        // deadline is fixed once, so a peer that keeps sending cannot extend it.
        const auto left = std::chrono::ceil<std::chrono::milliseconds>(
            deadline - std::chrono::steady_clock::now());
        if (left.count() <= 0) {
            return;
        }
#if defined(_WIN32)
        WSAPOLLFD poll{};
        poll.fd = socket;
        poll.events = POLLRDNORM;
        if (::WSAPoll(&poll, 1, static_cast<int>(left.count())) <= 0) {
            return;
        }
        const int n = ::recv(socket, scrap.data(), static_cast<int>(scrap.size()), 0);
        if (n == 0 || (n < 0 && ::WSAGetLastError() != WSAEWOULDBLOCK)) {
            return;
        }
#else
        pollfd poll{handle, POLLIN, 0};
        if (::poll(&poll, 1, static_cast<int>(left.count())) < 0 && errno != EINTR) {
            return;
        }
        // After a timeout or an interrupted poll there may be nothing to read; MSG_DONTWAIT then
        // returns at once and the loop checks the deadline again. Zero means the peer has closed
        // its side.
        const ssize_t n = ::recv(handle, scrap.data(), scrap.size(), MSG_DONTWAIT);
        if (n == 0 || (n < 0 && errno != EAGAIN && errno != EWOULDBLOCK && errno != EINTR)) {
            return;
        }
#endif
    }
}
