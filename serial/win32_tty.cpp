// The serial port through the Windows communications calls.
//
// How this works:
// - The port is opened for exclusive use (no sharing) and synchronously: the
//   driver keeps the read and write time-outs given with SetCommTimeouts
//   (15 ms between bytes, 250 ms + 1 ms per byte in all, for both directions),
//   so a read or write never blocks for longer.
// - The device control block is read from the port and only the line and flow
//   fields are changed; every other field stays as the port reported it.
// - The reader asks the driver how many bytes wait (ClearCommError, which also
//   clears a line error so that later reads go on) and reads only those. While
//   nothing waits it waits on its wake event in passes of kPassMs, so a byte is
//   seen within a pass and a stop ends the wait at once.
// - Windows errors are mapped to the nearest errno, so the channel's callers
//   tell a busy port (EBUSY) from a missing one (ENOENT) as on Linux; the
//   system's own text is kept for people.
// - A named pipe is taken as a port too: a network line's device end
//   (network_line_win32.cpp). It has no comm state, so those calls are
//   skipped; PeekNamedPipe tells how many bytes wait, and reads take only those,
//   so that a read never waits on a pipe.
#include <windows.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <climits>
#include <cstring>

#include "serial_platform.h"
#include "win32_error_text.h"

namespace tty {
namespace {

using Clock = std::chrono::steady_clock;

// Longest wait before the driver is asked again for waiting bytes.
constexpr DWORD kPassMs = 10;
constexpr DWORD kDriverBufferBytes = 4096;
constexpr DWORD kReadIntervalTimeoutMs = 15;
constexpr DWORD kReadTotalTimeoutMultiplierMs = 1;
constexpr DWORD kReadTotalTimeoutConstantMs = 250;
constexpr DWORD kWriteTotalTimeoutMultiplierMs = 1;
constexpr DWORD kWriteTotalTimeoutConstantMs = 250;

int ErrnoOf(DWORD error) {
    switch (error) {
        case ERROR_FILE_NOT_FOUND:
        case ERROR_PATH_NOT_FOUND:
        case ERROR_INVALID_NAME:
        case ERROR_BAD_UNIT:
        case ERROR_DEV_NOT_EXIST:
            return ENOENT;
        case ERROR_ACCESS_DENIED:
        case ERROR_SHARING_VIOLATION:
        case ERROR_BUSY:
        case ERROR_PIPE_BUSY:
            return EBUSY;
        case ERROR_TIMEOUT:
        case WAIT_TIMEOUT:
        case ERROR_SEM_TIMEOUT:
            return ETIMEDOUT;
        case ERROR_NOT_ENOUGH_MEMORY:
        case ERROR_OUTOFMEMORY:
            return ENOMEM;
        case ERROR_INVALID_PARAMETER:
        case ERROR_NOT_SUPPORTED:
            return EINVAL;
        default:
            return EIO;
    }
}

void Fail(TtyError* error, const char* where, DWORD code) {
    if (error != nullptr) {
        error->code = ErrnoOf(code);
        error->where = where;
        error->detail = Win32ErrorText(code);
    }
}

void FailErrno(TtyError* error, const char* where, int code) {
    if (error != nullptr) {
        error->code = code;
        error->where = where;
        error->detail.clear();
    }
}

HANDLE AsHandle(PortHandle port) {
    return static_cast<HANDLE>(port);
}

bool IsPipe(HANDLE h) {
    return ::GetFileType(h) == FILE_TYPE_PIPE;
}

// Bytes waiting in a pipe, or -1 when its other end is gone.
long PipeBytesWaiting(HANDLE h, TtyError* error) {
    DWORD available = 0;
    if (!::PeekNamedPipe(h, nullptr, 0, nullptr, &available, nullptr)) {
        Fail(error, "PeekNamedPipe", ::GetLastError());
        return -1;
    }
    return static_cast<long>(std::min<DWORD>(available, LONG_MAX));
}

}  // namespace

std::string TtyError::Text() const {
    if (!detail.empty()) {
        return where + ": " + detail;
    }
    if (code == 0) {
        return where;
    }
    return where + ": " + std::strerror(code);
}

WakeSignal::WakeSignal() : m_event(::CreateEventA(nullptr, TRUE, FALSE, nullptr)) {}

WakeSignal::~WakeSignal() {
    if (m_event != nullptr) {
        ::CloseHandle(m_event);
    }
}

bool WakeSignal::Valid() const {
    return m_event != nullptr;
}

void WakeSignal::Wake() {
    if (m_event != nullptr) {
        ::SetEvent(m_event);
    }
}

void WakeSignal::Clear() {
    if (m_event != nullptr) {
        ::ResetEvent(m_event);
    }
}

PortHandle PortOpen(const std::string& path, TtyError* error) {
    HANDLE h = ::CreateFileA(path.c_str(), GENERIC_READ | GENERIC_WRITE, 0, nullptr, OPEN_EXISTING,
                             0, nullptr);
    if (h == INVALID_HANDLE_VALUE) {
        Fail(error, "CreateFileA", ::GetLastError());
        return kNoPort;
    }
    const auto failed = [&](const char* where) {
        Fail(error, where, ::GetLastError());
        ::CloseHandle(h);
        return kNoPort;
    };
    if (IsPipe(h)) {
        return h;  // no line to set up; nothing waits in a network line's end before it is opened
    }

    DCB dcb{};
    dcb.DCBlength = sizeof dcb;
    if (!::GetCommState(h, &dcb)) {
        return failed("GetCommState");
    }
    dcb.BaudRate = CBR_19200;
    dcb.ByteSize = 8;
    dcb.Parity = NOPARITY;
    dcb.StopBits = ONESTOPBIT;
    dcb.fOutxCtsFlow = FALSE;
    dcb.fOutxDsrFlow = FALSE;
    dcb.fDtrControl = DTR_CONTROL_ENABLE;
    dcb.fOutX = FALSE;
    dcb.fInX = FALSE;
    dcb.fRtsControl = RTS_CONTROL_DISABLE;
    if (!::SetCommState(h, &dcb)) {
        return failed("SetCommState");
    }
    if (!::SetupComm(h, kDriverBufferBytes, kDriverBufferBytes)) {
        return failed("SetupComm");
    }
    COMMTIMEOUTS timeouts{};
    timeouts.ReadIntervalTimeout = kReadIntervalTimeoutMs;
    timeouts.ReadTotalTimeoutMultiplier = kReadTotalTimeoutMultiplierMs;
    timeouts.ReadTotalTimeoutConstant = kReadTotalTimeoutConstantMs;
    timeouts.WriteTotalTimeoutMultiplier = kWriteTotalTimeoutMultiplierMs;
    timeouts.WriteTotalTimeoutConstant = kWriteTotalTimeoutConstantMs;
    if (!::SetCommTimeouts(h, &timeouts)) {
        return failed("SetCommTimeouts");
    }
    // As on Linux: what waited before the port was opened is not the PC's request to us.
    if (!::PurgeComm(h, PURGE_RXCLEAR | PURGE_TXCLEAR)) {
        return failed("PurgeComm");
    }
    return h;
}

void PortClose(PortHandle port) {
    if (port != kNoPort) {
        ::CloseHandle(AsHandle(port));
    }
}

long PortBytesWaiting(PortHandle port, TtyError* error) {
    if (IsPipe(AsHandle(port))) {
        return PipeBytesWaiting(AsHandle(port), error);
    }
    DWORD errors = 0;
    COMSTAT status{};
    // The error flags are not looked at: the call clears them, so reads go on.
    if (!::ClearCommError(AsHandle(port), &errors, &status)) {
        Fail(error, "ClearCommError", ::GetLastError());
        return -1;
    }
    return static_cast<long>(std::min<DWORD>(status.cbInQue, LONG_MAX));
}

long PortRead(PortHandle port, void* buffer, std::size_t length, int /*intervalMs*/,
              int /*totalMs*/, TtyError* error) {
    // The driver keeps the same interval and total time-outs (SetCommTimeouts).
    DWORD want = static_cast<DWORD>(std::min<std::size_t>(length, MAXDWORD));
    if (IsPipe(AsHandle(port))) {
        // A read of more than waits would block until it came, and hold up the
        // writes of the same handle meanwhile.
        const long waiting = PipeBytesWaiting(AsHandle(port), error);
        if (waiting <= 0) {
            return waiting;
        }
        want = std::min(want, static_cast<DWORD>(waiting));
    }
    DWORD got = 0;
    if (!::ReadFile(AsHandle(port), buffer, want, &got, nullptr)) {
        Fail(error, "ReadFile", ::GetLastError());
        return got > 0 ? static_cast<long>(got) : -1;
    }
    return static_cast<long>(got);
}

std::size_t PortWrite(PortHandle port, const void* data, std::size_t length, int /*totalMs*/,
                      TtyError* error) {
    // The driver gives up after 250 ms + 1 ms per byte (SetCommTimeouts).
    const DWORD want = static_cast<DWORD>(std::min<std::size_t>(length, MAXDWORD));
    DWORD written = 0;
    if (!::WriteFile(AsHandle(port), data, want, &written, nullptr)) {
        Fail(error, "WriteFile", ::GetLastError());
        return written;
    }
    if (written < length) {
        FailErrno(error, "WriteFile", ETIMEDOUT);
    }
    return written;
}

WaitResult PortWaitReadable(PortHandle port, const WakeSignal* wake, int limitMs) {
    HANDLE event = wake != nullptr ? static_cast<HANDLE>(wake->m_event) : nullptr;
    const bool limited = limitMs >= 0;
    const auto deadline = Clock::now() + std::chrono::milliseconds(limited ? limitMs : 0);
    for (;;) {
        DWORD stepMs = INFINITE;
        if (port != kNoPort) {
            const long waiting = PortBytesWaiting(port, nullptr);
            if (waiting < 0) {
                return WaitResult::kHangUp;
            }
            if (waiting > 0) {
                return WaitResult::kReadable;
            }
            stepMs = kPassMs;
        }
        if (limited) {
            const auto left =
                std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now())
                    .count();
            if (left <= 0) {
                return WaitResult::kTimeout;
            }
            stepMs = std::min<DWORD>(stepMs, static_cast<DWORD>(std::min<long long>(left, 60000)));
        }
        if (event != nullptr) {
            if (::WaitForSingleObject(event, stepMs) == WAIT_OBJECT_0) {
                return WaitResult::kWoken;
            }
        } else if (stepMs == INFINITE) {
            return WaitResult::kTimeout;  // nothing could ever end this wait
        } else {
            ::Sleep(stepMs);
        }
    }
}

}  // namespace tty
