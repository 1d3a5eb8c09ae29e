#include "serial_port.h"

#include <algorithm>
#include <cerrno>
#include <climits>
#include <cstdint>
#include <cstring>
#include <system_error>

#include "serial_platform.h"

namespace {

// The driver's time-out rule: a constant plus so much per byte.
int TotalTimeoutMs(int constantMs, int perByteMs, std::size_t length) {
    const auto total = static_cast<std::int64_t>(constantMs) +
                       static_cast<std::int64_t>(perByteMs) * static_cast<std::int64_t>(length);
    return static_cast<int>(std::min<std::int64_t>(total, INT_MAX));
}

}  // namespace

CSerialPort::CSerialPort(ISerialPortOwner* owner, ComPortTable ports)
    : m_pOwner(owner), m_ports(std::move(ports)) {}

CSerialPort::~CSerialPort() {
    Close();  // stops a running reader first, then releases the port
    if (m_pReaderThread) {
        if (m_bReaderRunning) {
            StopReader();
        }
        JoinReaderThread();
        m_pReaderThread.reset();
    }
}

void CSerialPort::Fail(std::string text, int code) {
    m_strLastError = std::move(text);
    m_nLastErrno = code;
}

bool CSerialPort::Open(const std::string& name) {
    if (m_bOpen || m_hPort != tty::kNoPort) {
        Fail("already open: " + m_strPortName, EBUSY);
        return false;
    }
    m_strPortName = name;

    const auto path = m_ports.DevicePath(name);
    if (!path) {
        Fail("no such COM port: " + name, ENOENT);
        return false;
    }
    tty::TtyError error;
    // Never kept with only part of its settings: PortOpen closes it again.
    const tty::PortHandle port = tty::PortOpen(*path, &error);
    if (port == tty::kNoPort) {
        Fail(*path + ": " + error.Text(), error.code);
        return false;
    }
    m_strLastError.clear();
    m_nLastErrno = 0;
    m_hPort = port;
    m_bOpen = true;  // last: a reader that already runs starts using the port now
    m_wake.Wake();   // such a reader sleeps until told
    return true;
}

bool CSerialPort::Close() {
    if (!m_bOpen) {
        return false;
    }
    if (m_bReaderRunning) {
        StopReader();
    }
    if (m_hPort != tty::kNoPort) {
        tty::PortClose(m_hPort);
    }
    m_bOpen = false;
    m_hPort = tty::kNoPort;
    return true;
}

bool CSerialPort::IsOpen() const {
    return m_hPort != tty::kNoPort;
}

bool CSerialPort::Write(const void* data, std::uint32_t length, std::uint32_t* sentCount) {
    if (sentCount != nullptr) {
        *sentCount = 0;
    }
    if (m_hPort == tty::kNoPort || !m_bOpen) {
        Fail("write: port not open", EBADF);
        return false;
    }
    if (length == 0 || data == nullptr) {
        m_strLastError.clear();
        m_nLastErrno = 0;
        return true;
    }
    ISerialTrafficObserver* const observer = m_pObserver.load();
    if (observer != nullptr) {
        observer->OnSendBegin();
    }
    tty::TtyError error;
    const std::size_t sent = tty::PortWrite(
        m_hPort, data, length,
        TotalTimeoutMs(kWriteTotalTimeoutConstantMs, kWriteTotalTimeoutMultiplierMs, length),
        &error);
    if (sentCount != nullptr) {
        *sentCount = static_cast<std::uint32_t>(sent);
    }
    if (observer != nullptr) {
        if (sent > 0) {
            observer->OnSent(static_cast<const std::uint8_t*>(data), sent);
        }
        observer->OnSendEnd();
    }
    // A write cut short by the time-out is a failure: the PC got only part of it.
    if (sent != length) {
        Fail(error.Text(), error.code != 0 ? error.code : EIO);
        return false;
    }
    m_strLastError.clear();
    m_nLastErrno = 0;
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
    m_wake.Clear();
    {
        std::lock_guard<std::mutex> lock(m_rxLock);
        m_bAnnounced = false;  // see ISerialPortOwner: a new reader announces afresh
        m_bReaderWantsRoom = false;
    }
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
    m_wake.Wake();
    JoinReaderThread();
    m_wake.Clear();
    return true;
}

void CSerialPort::JoinReaderThread() {
    if (m_pReaderThread && m_pReaderThread->joinable()) {
        m_pReaderThread->join();
    }
}

std::uint32_t CSerialPort::ReaderThreadProc(CSerialPort* channel) {
    channel->m_bReaderRunning = true;
    while (!channel->m_bStopReader) {
        channel->ReaderPass();
    }
    channel->m_bReaderRunning = false;
    return 0;
}

void CSerialPort::ReaderPass() {
    // Without a wake signal nothing could end an open-ended sleep: fall back to passes.
    const int sleepLimitMs = m_wake.Valid() ? -1 : kReaderPassMs;
    if (!m_bOpen) {
        SleepOnWakeSignal(sleepLimitMs);
        return;
    }
    std::size_t room = 0;
    {
        std::lock_guard<std::mutex> lock(m_rxLock);
        room = kReceiveQueueCapacity - m_rxCount;
        m_bReaderWantsRoom = room == 0;
    }
    if (room == 0) {
        // The port is left alone, so the kernel's buffer fills and holds the PC back.
        SleepOnWakeSignal(sleepLimitMs);
        return;
    }
    const tty::PortHandle port = m_hPort;
    switch (tty::PortWaitReadable(port, &m_wake, sleepLimitMs)) {
        case tty::WaitResult::kTimeout:
            return;
        case tty::WaitResult::kWoken:
            m_wake.Clear();
            return;
        case tty::WaitResult::kReadable:
        case tty::WaitResult::kHangUp:
            break;
    }
    // Bytes can wait behind a hang-up, so both are read.
    if (ReceiveWaiting(port, room) > 0) {
        return;
    }
    // Ready but nothing to read (hung up, or an error that poll keeps
    // reporting) would end every wait at once: sleep on the wake-up alone.
    SleepOnWakeSignal(kHangUpPassMs);
}

long CSerialPort::ReceiveWaiting(tty::PortHandle port, std::size_t room) {
    const long waiting = tty::PortBytesWaiting(port, nullptr);
    if (waiting <= 0) {
        return 0;
    }
    std::array<std::uint8_t, kReceiveQueueCapacity> buffer;
    const std::size_t want = std::min({static_cast<std::size_t>(waiting), room, buffer.size()});
    const long got = tty::PortRead(
        port, buffer.data(), want, kReadIntervalTimeoutMs,
        TotalTimeoutMs(kReadTotalTimeoutConstantMs, kReadTotalTimeoutMultiplierMs, want), nullptr);
    if (got <= 0) {
        return 0;
    }
    const auto length = static_cast<std::size_t>(got);
    // Logged before the owner can see the bytes, so a log shows the request
    // ahead of the answer.
    if (ISerialTrafficObserver* observer = m_pObserver.load()) {
        observer->OnReceived(buffer.data(), length);
    }
    bool announce = false;
    std::size_t queued = 0;
    {
        std::lock_guard<std::mutex> lock(m_rxLock);
        // Only the reader adds, and it read no more than the room it saw.
        std::size_t tail = (m_rxHead + m_rxCount) % kReceiveQueueCapacity;
        const std::size_t first = std::min(length, kReceiveQueueCapacity - tail);
        std::memcpy(m_rxRing.data() + tail, buffer.data(), first);
        std::memcpy(m_rxRing.data(), buffer.data() + first, length - first);
        m_rxCount += length;
        queued = m_rxCount;
        announce = !m_bAnnounced;
        m_bAnnounced = true;
    }
    if (announce && m_pOwner != nullptr) {
        m_pOwner->OnSerialDataQueued(static_cast<std::uint32_t>(queued));
    }
    return got;
}

void CSerialPort::SleepOnWakeSignal(int limitMs) {
    if (tty::PortWaitReadable(tty::kNoPort, &m_wake, limitMs) == tty::WaitResult::kWoken) {
        m_wake.Clear();
    }
}

bool CSerialPort::TakeByte(std::uint8_t& byte) {
    return TakeBytes(&byte, 1) == 1;
}

std::size_t CSerialPort::TakeBytes(std::uint8_t* out, std::size_t max) {
    if (out == nullptr || max == 0) {
        return 0;
    }
    std::size_t taken = 0;
    bool wakeReader = false;
    {
        std::lock_guard<std::mutex> lock(m_rxLock);
        taken = std::min(max, m_rxCount);
        if (taken == 0) {
            return 0;
        }
        const std::size_t first = std::min(taken, kReceiveQueueCapacity - m_rxHead);
        std::memcpy(out, m_rxRing.data() + m_rxHead, first);
        std::memcpy(out + first, m_rxRing.data(), taken - first);
        m_rxHead = (m_rxHead + taken) % kReceiveQueueCapacity;
        m_rxCount -= taken;
        m_bAnnounced = false;
        wakeReader = m_bReaderWantsRoom;
        m_bReaderWantsRoom = false;
    }
    if (wakeReader) {
        m_wake.Wake();
    }
    return taken;
}

std::size_t CSerialPort::GetReceivedCount() const {
    std::lock_guard<std::mutex> lock(m_rxLock);
    return m_rxCount;
}
