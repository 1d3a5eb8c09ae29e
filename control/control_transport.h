// What every transport of the control channel shares, whatever loop runs it:
// the option, the framing of requests into lines, the bounded queue of lines
// going out and (not on Windows) the Unix-domain socket's place in the file
// system.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "outcome.h"

// --control stdio | unix:PATH | tcp:127.0.0.1:PORT
// unix: is refused on Windows; tcp: listens on the loopback address only
// (any address with allowRemote), and port 0 lets the system pick a free port.
struct ControlOption {
    enum class Kind { kNone, kStdio, kUnix, kTcp };
    Kind kind = Kind::kNone;
    std::string path;                // kUnix only
    std::uint16_t port = 0;          // kTcp only
    std::string host = "127.0.0.1";  // kTcp only: loopback unless allowed otherwise
};
// The only host tcp: accepts unless remote access is allowed: the control
// channel has no authentication.
inline constexpr std::string_view kControlTcpHost = "127.0.0.1";
// A tcp: channel on an address other machines may reach (anything but 127.x.x.x and ::1).
bool ListensBeyondLoopback(const ControlOption& option);
std::optional<ControlOption> ParseControlOption(const std::string& text,
                                                std::string* error = nullptr,
                                                bool allowRemote = false);

// Cuts received bytes into lines ("\n", a "\r" before it dropped). A line that
// grows beyond the bound is discarded up to its end and reported once.
class LineFramer {
public:
    explicit LineFramer(std::size_t maxLine) : m_nMaxLine(maxLine) {}

    void Feed(const char* data, std::size_t length,
              const std::function<void(std::string_view)>& onLine,
              const std::function<void()>& onTooLong);
    // The end of input ends a last line that has no newline, as a newline would.
    void Finish(const std::function<void(std::string_view)>& onLine,
                const std::function<void()>& onTooLong) {
        if (!m_partial.empty() || m_bDiscarding) {
            Feed("\n", 1, onLine, onTooLong);
        }
    }
    void Reset() {
        m_partial.clear();
        m_bDiscarding = false;
    }

private:
    std::size_t m_nMaxLine;
    std::string m_partial;
    bool m_bDiscarding = false;
};

// Lines waiting to leave. A client that stops reading must never hold the
// device up: past kSoftLimit the transport stops reading requests (so a
// writer-only client is slowed down), past kHardLimit the client is dropped.
class OutgoingQueue {
public:
    static constexpr std::size_t kSoftLimit = std::size_t{1} << 20;
    static constexpr std::size_t kHardLimit = std::size_t{8} << 20;

    // Smaller bounds than the defaults (hard at least soft), so that a test
    // reaches them without writing megabytes.
    void SetLimits(std::size_t soft, std::size_t hard) {
        m_nSoftLimit = soft;
        m_nHardLimit = hard < soft ? soft : hard;
    }

    // False when the line would pass the hard limit (the line is not kept).
    bool Push(const std::string& line);
    // The one line allowed past the hard limit: a short last word of our own
    // before the client is let go. Longer than kLastLineMax: cut there.
    static constexpr std::size_t kLastLineMax = 256;
    void PushLast(const std::string& line);
    bool Empty() const { return m_chunks.empty(); }
    std::size_t Bytes() const { return m_nBytes; }
    bool OverSoftLimit() const { return m_nBytes > m_nSoftLimit; }
    // The bytes not yet written of the first line.
    std::string_view Front() const;
    // The bytes to write next, whole lines after the first's rest: the replies
    // to a batch of requests leave in few writes. They stay where they are
    // while more lines come, as long as a write may be reading them.
    std::string_view Waiting() const;
    // n bytes of Waiting() were written.
    void Consume(std::size_t n);
    void Clear();

private:
    void Append(const std::string& line, std::size_t length);

    // Whole lines, each with its "\n", in pieces of up to kChunkBytes (a longer line alone).
    // Only the last piece grows, and never the first, which a write may be reading.
    static constexpr std::size_t kChunkBytes = std::size_t{64} << 10;
    std::deque<std::string> m_chunks;
    std::size_t m_nSoftLimit = kSoftLimit;
    std::size_t m_nHardLimit = kHardLimit;
    std::size_t m_nOffset = 0;  // bytes of the first piece written
    std::size_t m_nBytes = 0;
};

#if !defined(_WIN32)
// The listening Unix-domain socket's file. Listen makes a fresh socket at
// path, mode 0600: a socket left by a simulator that has gone is replaced; one
// that a live program answers on, and anything that is not a socket, are
// refused. fd comes back non-blocking and close-on-exec; the caller owns it.
// Remove (and destruction) takes the file away if it is still the one made
// here (same device and inode). A missing last folder is made (0700) and
// removed again with the socket if it is empty by then; a missing folder above
// it is refused, as for a virtual cable's link.
class UnixSocketFile {
public:
    UnixSocketFile() = default;
    ~UnixSocketFile() { Remove(); }
    UnixSocketFile(const UnixSocketFile&) = delete;
    UnixSocketFile& operator=(const UnixSocketFile&) = delete;

    Outcome Listen(const std::string& path, int* fd);
    void Remove();

private:
    std::string m_strPath;
    std::string m_strMadeFolder;  // made for the socket, removed with it
    unsigned long long m_nDevice = 0;
    unsigned long long m_nInode = 0;
};
#endif

// The line a refused client gets before it is closed; why is plain text (no
// quotes or backslashes).
std::string BusyLine(const std::string& why);

// Socket clients a control channel serves at once; one more is refused.
inline constexpr std::size_t kControlMaxClients = 16;
// Why a socket client that comes now is refused, for its busy line; empty
// when it is welcome. ending: the program is on its way out.
std::string ControlRefusal(bool ending, std::size_t connected);

#if defined(_WIN32)
using ControlSocketHandle = std::uintptr_t;  // a SOCKET
#else
using ControlSocketHandle = int;
#endif
// How long a closing connection waits for the client to close its side.
inline constexpr std::chrono::milliseconds kControlLingerLimit{500};
// Lets a socket client have everything written to it before the socket is
// closed. Closing with unread input makes the system reset the connection,
// and the reset can take the last lines (the reply to quit) with it. So the
// sending side is shut first (the client reads the lines, then their end) and
// what the client still sends is read and dropped until it closes its side,
// for at most kControlLingerLimit. Does nothing to what is no socket (a pipe);
// the caller closes the handle.
void ShutAndDrain(ControlSocketHandle handle);
