// What a network line needs of the system: the device's end, the listening
// socket, the PC's connection and the relay's waits. The relay itself
// (network_line.cpp) is the same everywhere; each system has its own file
// (network_line_posix.cpp: a pseudo-terminal and epoll; network_line_win32.cpp:
// a named pipe and Winsock), chosen by the build.
//
// Every call but Wake is made by one thread at a time: Start's thread until
// the relay starts, then the relay.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>

namespace netline {

using Clock = std::chrono::steady_clock;
using Socket = std::intptr_t;  // a descriptor, or a Winsock SOCKET
inline constexpr Socket kNoSocket = -1;

enum class HostKind { kNotAnAddress, kLoopback, kOther };
// For numeric IPv4 and IPv6 addresses only; names are not looked up.
HostKind ClassifyHost(const std::string& host);

// What a wait found; a flag may be set when nothing is there after all.
struct Readiness {
    bool listener = true;
    bool device = true;
    bool client = true;
    bool clientFailed = false;  // the connection reports an error and has nothing to read
};

// Receive's results besides a count.
inline constexpr long kPcClosed = 0;
inline constexpr long kNothingYet = -1;
inline constexpr long kFailed = -2;

class LineIo {
public:
    virtual ~LineIo() = default;

    // The device's end, 19200 8N1 raw, for the device to open as COMn at path.
    virtual bool OpenDeviceEnd(int number, std::string& path, std::string* error) = 0;
    // where: the host as written in the URL ("[::1]" for IPv6).
    virtual bool Listen(const std::string& host, const std::string& where, std::uint16_t port,
                        std::uint16_t& bound, std::string* error) = 0;
    virtual bool PrepareWaits(std::string* error) = 0;
    // Ends the relay's current or next Wait; from any thread.
    virtual void Wake() = 0;
    // Closes what is still open; the object may be prepared again.
    virtual void Close() = 0;

    // A waiting connection, without delay on small writes, or kNoSocket.
    virtual Socket Accept(std::string& peer) = 0;
    // Bytes the device wrote (at most max), or 0 when none wait.
    virtual std::size_t ReadDevice(std::uint8_t* buffer, std::size_t max) = 0;
    // Whether the device has its end open.
    virtual bool DeviceHeld() = 0;
    // Bytes handed to the device's end (fewer when it is full).
    virtual std::size_t WriteDevice(const std::uint8_t* data, std::size_t length) = 0;
    // A count, kPcClosed, kNothingYet, or kFailed with why.
    virtual long Receive(Socket socket, std::uint8_t* buffer, std::size_t max,
                         std::string& why) = 0;
    // A count (0 while the socket is full), or kFailed with why.
    virtual long Send(Socket socket, const std::uint8_t* data, std::size_t length,
                      std::string& why) = 0;
    // Bytes sent that the PC's system has not acknowledged, where the system tells.
    virtual std::size_t Unacknowledged(Socket socket) = 0;
    // Whether the PC has closed its side (its last bytes may still be unread),
    // where the system tells without reading; false otherwise.
    virtual bool PeerClosed(Socket socket) = 0;
    // Drops what was written to the device's end and the device has not read.
    virtual void DropTowardsDevice() = 0;
    // finish: the PC is told no more comes before the connection closes.
    virtual void CloseSocket(Socket socket, bool finish) = 0;
    // Until something may be ready, until (none: no limit), or a Wake.
    // deviceFull: the device's end took fewer bytes than it was given, so room
    // there is worth a wake-up (otherwise each write would wake the relay again).
    virtual Readiness Wait(std::optional<Clock::time_point> until, Socket client, bool wantRead,
                           bool wantWrite, bool deviceFull) = 0;
};

std::unique_ptr<LineIo> MakeLineIo();

}  // namespace netline
