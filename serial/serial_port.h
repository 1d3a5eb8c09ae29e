// The simulator's one connection to the PC: a serial port opened for exclusive
// use with fixed line settings (19200 baud, 8N1, no flow control, DTR raised,
// RTS low), a synchronous write for the owner's thread, and a reader thread that
// queues every received byte and tells the owner about each batch.
//
// Calling order: Open, then StartReader; Write while open; TakeByte and
// GetReceivedCount when notified; Close (or destruction) last. Open on an open
// channel is refused, so a change of port is Close, Open, StartReader.
#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <memory>
#include <mutex>
#include <string>
#include <thread>

#include "com_ports.h"

// Told about each batch of received bytes. Called on the reader thread: the
// implementation must only hand the news over (post an event), never block.
class ISerialPortOwner {
public:
    virtual ~ISerialPortOwner() = default;
    virtual void OnSerialDataQueued(std::uint32_t count) = 0;
};

// Optional tap on the line, for a traffic log. OnReceived runs on the reader
// thread for each batch read, before the owner can take the bytes; OnSent runs
// on the thread that called Write, with the bytes actually handed over (not
// called when none were).
class ISerialTrafficObserver {
public:
    virtual ~ISerialTrafficObserver() = default;
    virtual void OnReceived(const std::uint8_t* data, std::size_t length) = 0;
    virtual void OnSent(const std::uint8_t* data, std::size_t length) = 0;
};

class CSerialPort {
public:
    static constexpr std::uint32_t kBaudRate = 19200;
    static constexpr int kReadIntervalTimeoutMs = 15;
    static constexpr int kReadTotalTimeoutMultiplierMs = 1;
    static constexpr int kReadTotalTimeoutConstantMs = 250;
    static constexpr int kWriteTotalTimeoutMultiplierMs = 1;
    static constexpr int kWriteTotalTimeoutConstantMs = 250;
    static constexpr int kReaderPassMs = 10;

    explicit CSerialPort(ISerialPortOwner* owner, ComPortTable ports = ComPortTable());
    ~CSerialPort();

    CSerialPort(const CSerialPort&) = delete;
    CSerialPort& operator=(const CSerialPort&) = delete;

    bool Open(const std::string& name);  // "COM1".."COM8" through the table, or a path
    bool Close();
    bool IsOpen() const;
    // True only when every byte was handed over within 250 ms + 1 ms per byte.
    bool Write(const void* data, std::uint32_t length);

    bool StartReader();
    bool StopReader();
    static std::uint32_t ReaderThreadProc(CSerialPort* channel);

    bool TakeByte(std::uint8_t& byte);
    std::size_t GetReceivedCount() const;

    const std::string& PortName() const { return m_strPortName; }
    const ComPortTable& Ports() const { return m_ports; }
    // Why the last Open or Write failed ("open: Device or resource busy"), for
    // diagnostics only; empty after a success.
    const std::string& LastError() const { return m_strLastError; }
    // Set before StartReader; nullptr removes the tap.
    void SetTrafficObserver(ISerialTrafficObserver* observer) { m_pObserver = observer; }

private:
    // What the last pass saw of the port, so a hung-up port is not polled in a
    // busy loop.
    enum class PassOutcome { kIdle, kGotBytes, kNothingAfterWake };
    PassOutcome ReaderPass(bool wokeForBytes);
    void PauseAfterPass(PassOutcome outcome, bool& wokeForBytes);
    void JoinReaderThread();

    // Written by the owner's thread only while no reader runs (or, for a reader
    // started on a closed channel, published by m_bOpen last), read by the reader.
    std::atomic<int> m_hPort{-1};  // file descriptor; -1 while closed
    ISerialPortOwner* const m_pOwner;
    std::atomic<bool> m_bStopReader{false};
    std::atomic<bool> m_bReaderRunning{false};
    std::string m_strPortName;
    std::atomic<bool> m_bOpen{false};
    ComPortTable m_ports;
    std::unique_ptr<std::thread> m_pReaderThread;
    std::deque<std::uint8_t> m_rxQueue;
    mutable std::mutex m_rxLock;
    std::atomic<ISerialTrafficObserver*> m_pObserver{nullptr};
    int m_wakePipe[2] = {-1, -1};  // wakes a reader waiting in poll when it is asked to stop
    std::string m_strLastError;
};
