#include "serial_port.h"

#include <algorithm>
#include <climits>
#include <cstdint>
#include <system_error>
#include <vector>

#include "posix_tty.h"

namespace {

// The driver's time-out rule: a constant plus so much per byte.
int TotalTimeoutMs(int constantMs, int perByteMs, std::size_t length) {
    const auto total = static_cast<std::int64_t>(constantMs) +
                       static_cast<std::int64_t>(perByteMs) * static_cast<std::int64_t>(length);
    return static_cast<int>(std::min<std::int64_t>(total, INT_MAX));
}

}  // namespace

CSerialPort::CSerialPort(ISerialPortOwner* owner, ComPortTable ports)
    : m_pOwner(owner), m_ports(std::move(ports)) {
    // Without the pipe the reader still works; it only stops a little later.
    tty::MakeWakePipe(m_wakePipe);
}

CSerialPort::~CSerialPort() {
    Close();  // stops a running reader first, then releases the port
    if (m_pReaderThread) {
        if (m_bReaderRunning) {
            StopReader();
        }
        JoinReaderThread();
        m_pReaderThread.reset();
    }
    {
        std::lock_guard<std::mutex> lock(m_rxLock);
        std::deque<std::uint8_t>().swap(m_rxQueue);
    }
    tty::CloseWakePipe(m_wakePipe);
}

bool CSerialPort::Open(const std::string& name) {
    if (m_bOpen || m_hPort >= 0) {
        return false;
    }
    m_strPortName = name;
    m_strLastError.clear();

    const auto path = m_ports.DevicePath(name);
    if (!path) {
        m_strLastError = "no such COM port: " + name;
        m_bOpen = false;
        m_hPort = -1;
        return false;
    }
    tty::TtyError error;
    const int fd = tty::TtyOpenExclusive(*path, &error);
    if (fd < 0) {
        m_strLastError = *path + ": " + error.Text();
        m_bOpen = false;
        m_hPort = -1;
        return false;
    }
    if (!tty::TtyConfigure(fd, &error)) {
        // Never keep a port with only part of its settings.
        tty::TtyClose(fd);
        m_strLastError = *path + ": " + error.Text();
        m_bOpen = false;
        m_hPort = -1;
        return false;
    }
    m_hPort = fd;
    m_bOpen = true;  // last: a reader that already runs starts using the port now
    return true;
}

bool CSerialPort::Close() {
    if (!m_bOpen) {
        return false;
    }
    if (m_bReaderRunning) {
        StopReader();
    }
    if (m_hPort >= 0) {
        tty::TtyClose(m_hPort);
    }
    m_bOpen = false;
    m_hPort = -1;
    return true;
}

bool CSerialPort::IsOpen() const {
    return m_hPort >= 0;
}

bool CSerialPort::Write(const void* data, std::uint32_t length) {
    if (m_hPort < 0 || !m_bOpen) {
        return false;
    }
    if (length == 0 || data == nullptr) {
        return true;
    }
    tty::TtyError error;
    const std::size_t sent = tty::TtyWrite(
        m_hPort, data, length,
        TotalTimeoutMs(kWriteTotalTimeoutConstantMs, kWriteTotalTimeoutMultiplierMs, length),
        &error);
    if (sent > 0) {
        if (ISerialTrafficObserver* observer = m_pObserver.load()) {
            observer->OnSent(static_cast<const std::uint8_t*>(data), sent);
        }
    }
    // A write cut short by the time-out is a failure: the PC got only part of it.
    if (sent != length) {
        m_strLastError = error.Text();
        return false;
    }
    m_strLastError.clear();
    return true;
}

bool CSerialPort::StartReader() {
    if (m_pReaderThread) {
        if (m_bReaderRunning) {
            StopReader();
        }
        JoinReaderThread();
        m_pReaderThread.reset();
    }
    m_bStopReader = false;
    tty::DrainWakePipe(m_wakePipe);
    try {
        m_pReaderThread = std::make_unique<std::thread>(&CSerialPort::ReaderThreadProc, this);
    } catch (const std::system_error&) {
        return false;
    }
    m_bReaderRunning = true;
    return true;
}

bool CSerialPort::StopReader() {
    if (!m_pReaderThread || !m_bReaderRunning) {
        return false;
    }
    m_bStopReader = true;  // before the wake-up, so the woken reader sees it
    tty::Wake(m_wakePipe);
    JoinReaderThread();
    tty::DrainWakePipe(m_wakePipe);
    return true;
}

void CSerialPort::JoinReaderThread() {
    if (m_pReaderThread && m_pReaderThread->joinable()) {
        m_pReaderThread->join();
    }
}

std::uint32_t CSerialPort::ReaderThreadProc(CSerialPort* channel) {
    channel->m_bReaderRunning = true;
    bool wokeForBytes = false;
    while (!channel->m_bStopReader) {
        const PassOutcome outcome = channel->ReaderPass(wokeForBytes);
        channel->PauseAfterPass(outcome, wokeForBytes);
    }
    channel->m_bReaderRunning = false;
    return 0;
}

CSerialPort::PassOutcome CSerialPort::ReaderPass(bool wokeForBytes) {
    long got = 0;
    if (m_bOpen) {
        const int fd = m_hPort;
        const long waiting = tty::TtyBytesWaiting(fd, nullptr);
        if (waiting > 0) {
            std::vector<std::uint8_t> buffer(static_cast<std::size_t>(waiting));
            if (m_bOpen) {
                got = tty::TtyRead(fd, buffer.data(), buffer.size(), kReadIntervalTimeoutMs,
                                   TotalTimeoutMs(kReadTotalTimeoutConstantMs,
                                                  kReadTotalTimeoutMultiplierMs, buffer.size()),
                                   nullptr);
            }
            if (got > 0) {
                const auto* begin = buffer.data();
                const auto* end = begin + got;
                // Logged before the owner can see the bytes, so a log shows the
                // request ahead of the answer.
                if (ISerialTrafficObserver* observer = m_pObserver.load()) {
                    observer->OnReceived(begin, static_cast<std::size_t>(got));
                }
                {
                    std::lock_guard<std::mutex> lock(m_rxLock);
                    m_rxQueue.insert(m_rxQueue.end(), begin, end);
                }
                if (m_pOwner != nullptr) {
                    m_pOwner->OnSerialDataQueued(static_cast<std::uint32_t>(got));
                }
            }
        }
    }
    if (got > 0) {
        return PassOutcome::kGotBytes;
    }
    return wokeForBytes ? PassOutcome::kNothingAfterWake : PassOutcome::kIdle;
}

void CSerialPort::PauseAfterPass(PassOutcome outcome, bool& wokeForBytes) {
    wokeForBytes = false;
    // A port that looked readable but gave nothing (hung up, or an error that
    // poll keeps reporting) would end every pause at once: sleep on the wake-up
    // alone instead.
    if (!m_bOpen || outcome == PassOutcome::kNothingAfterWake) {
        tty::TtyWaitReadable(-1, m_wakePipe[0], kReaderPassMs);
        return;
    }
    switch (tty::TtyWaitReadable(m_hPort, m_wakePipe[0], kReaderPassMs)) {
        case tty::WaitResult::kReadable:
            wokeForBytes = true;  // the pause ends early so the bytes go on at once
            break;
        case tty::WaitResult::kHangUp:
            tty::TtyWaitReadable(-1, m_wakePipe[0], kReaderPassMs);
            break;
        case tty::WaitResult::kTimeout:
        case tty::WaitResult::kWoken:
            break;
    }
}

bool CSerialPort::TakeByte(std::uint8_t& byte) {
    std::lock_guard<std::mutex> lock(m_rxLock);
    if (m_rxQueue.empty()) {
        return false;
    }
    byte = m_rxQueue.front();
    m_rxQueue.pop_front();
    return true;
}

std::size_t CSerialPort::GetReceivedCount() const {
    std::lock_guard<std::mutex> lock(m_rxLock);
    return m_rxQueue.size();
}
