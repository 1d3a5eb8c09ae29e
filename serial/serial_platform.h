// What the serial channel needs of the platform, in one interface for every
// system. Each system has its own file (posix_tty.cpp, win32_tty.cpp), chosen
// by the build.
//
// - PortOpen opens a device for exclusive use and applies the line settings
//   (19200 baud, 8N1, no flow control, no translation, DTR up, RTS down, the
//   channel's time-outs); bytes still waiting in either direction are
//   discarded. Either the port is fully set up or it is closed again.
// - PortRead and PortWrite keep the time-outs: a read returns once all bytes
//   came, when more than intervalMs pass between two bytes, or after totalMs
//   in all; a write gives up after totalMs.
// - WakeSignal ends a PortWaitReadable at once (stop, port opened, room in the
//   receive queue); a wake that comes before the wait is not lost.
#pragma once

#include <cstddef>
#include <string>

namespace tty {

#ifdef _WIN32
using PortHandle = void*;  // HANDLE
inline constexpr PortHandle kNoPort = nullptr;
#else
using PortHandle = int;  // file descriptor
inline constexpr PortHandle kNoPort = -1;
#endif

struct TtyError {
    int code = 0;        // errno, or the errno nearest to the system's error; 0 when nothing failed
    std::string where;   // the call that failed, e.g. "tcsetattr"
    std::string detail;  // the system's own text, when it is not errno's

    std::string Text() const;  // "where: reason"
};

enum class WaitResult {
    kTimeout,   // the limit passed
    kReadable,  // the port has bytes
    kHangUp,    // the port reports hang-up or an error; it may recover later
    kWoken,     // the wake signal was given
};

class WakeSignal {
public:
    WakeSignal();  // without system resources Valid() is false and waits need a limit
    ~WakeSignal();
    WakeSignal(const WakeSignal&) = delete;
    WakeSignal& operator=(const WakeSignal&) = delete;

    bool Valid() const;
    void Wake();
    void Clear();  // takes back every wake given so far

private:
    friend WaitResult PortWaitReadable(PortHandle port, const WakeSignal* wake, int limitMs);
#ifdef _WIN32
    void* m_event = nullptr;  // manual-reset event
#else
    int m_fds[2] = {-1, -1};  // non-blocking pipe
#endif
};

// The handle, or kNoPort when the device is missing, held by another program
// (error->code EBUSY) or refuses a setting.
PortHandle PortOpen(const std::string& path, TtyError* error);
void PortClose(PortHandle port);

// Received bytes waiting in the driver, or -1 on failure.
long PortBytesWaiting(PortHandle port, TtyError* error);

// The count read (possibly 0), or -1 when the device failed before any byte.
long PortRead(PortHandle port, void* buffer, std::size_t length, int intervalMs, int totalMs,
              TtyError* error);

// The count handed over; error->code is ETIMEDOUT when the time ran out.
std::size_t PortWrite(PortHandle port, const void* data, std::size_t length, int totalMs,
                      TtyError* error);

// Waits up to limitMs (no limit when negative) for bytes on port (ignored when
// kNoPort) or for the wake signal (ignored when null).
WaitResult PortWaitReadable(PortHandle port, const WakeSignal* wake, int limitMs);

}  // namespace tty
