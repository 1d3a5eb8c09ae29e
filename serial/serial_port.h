// The simulator's one connection to the PC: a serial port opened for exclusive
// use with fixed line settings (19200 baud, 8N1, no flow control, DTR raised,
// RTS low), a synchronous write for the owner's thread, and a reader thread that
// queues received bytes and tells the owner when there are some.
//
// Calling order: Open, then StartReader; Write while open; TakeBytes, TakeByte
// and GetReceivedCount when notified; Close (or destruction) last. Open on an
// open channel is refused, so a change of port is Close, Open, StartReader.
//
// The receive queue holds at most kReceiveQueueCapacity bytes, like a driver's
// buffer. When it is full the reader stops reading the port, so the bytes wait
// in the line and a PC that floods it is held back by the kernel; taking bytes
// lets the reader go on. Nothing that was queued is ever dropped.
//
// The reader costs nothing while the line is quiet: it sleeps until bytes come
// or it is asked to stop, and queues and announces a byte at once (well within
// kReaderPassMs). Only a hung-up port, which would wake it constantly, is looked
// at in passes of kHangUpPassMs.
#pragma once

#include <array>
#include <atomic>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <thread>

#include "com_ports.h"
#include "line_noise.h"
#include "serial_platform.h"

// Told that received bytes are waiting. Called on the reader thread: the
// implementation must only hand the news over (post an event), never block,
// and never call back into the channel.
//
// Contract: at most one notification is outstanding until the owner has taken
// bytes (like readyRead of a serial port in a GUI toolkit). After one, further
// bytes are queued silently until a TakeByte or TakeBytes that gets at least one
// byte; the next bytes queued after that are announced again. So the owner must
// not stop while bytes remain: when it is done with a notification it checks
// GetReceivedCount() and, while that is above 0, handles (or re-posts) again.
// Doing so no wake-up is lost: bytes queued before the owner's last take are
// seen by its check, bytes queued after it are announced. Each StartReader
// announces afresh, so bytes queued across a change of port are not stranded
// by an owner that dropped an event meanwhile.
// `count` is the number of bytes waiting in the queue at the time.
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
    // A write of the device's bytes begins and has ended (what it sent was
    // told by OnSent in between). The PC may answer bytes before the writer
    // gets to tell of them; a log keeps such an answer after them.
    virtual void OnSendBegin() {}
    virtual void OnSendEnd() {}
    // A line of its own about the traffic (a fault that changed bytes).
    virtual void OnNote(const std::string& /*text*/) {}
    // The device's bytes sent next, until their burst ends, were changed by
    // the fault `id`.
    virtual void OnFaultMark(int /*id*/) {}
    // Noise on the line flipped bits of the bytes of one burst.
    virtual void OnNoise(const NoiseReport& /*report*/) {}
    // The device recognised this command in the PC's bytes, before it answers.
    virtual void OnCommand(const std::string& /*keyword*/) {}
    // The device's bytes that never went onto the line: no PC held its end.
    virtual void OnLost(const std::uint8_t* /*data*/, std::size_t /*length*/) {}
    // The device's bytes that never went onto the line: its queue towards
    // the PC was full (a PC that does not read).
    virtual void OnOverflow(const std::uint8_t* data, std::size_t length) { OnLost(data, length); }
};

class CSerialPort {
public:
    static constexpr std::uint32_t kBaudRate = 19200;
    static constexpr int kReadIntervalTimeoutMs = 15;
    static constexpr int kReadTotalTimeoutMultiplierMs = 1;
    static constexpr int kReadTotalTimeoutConstantMs = 250;
    static constexpr int kWriteTotalTimeoutMultiplierMs = 1;
    static constexpr int kWriteTotalTimeoutConstantMs = 250;
    // Longest time from a byte's arrival to its announcement.
    static constexpr int kReaderPassMs = 10;
    // Passes on a hung-up port, which poll reports as ready all the time.
    static constexpr int kHangUpPassMs = 10;
    // What a driver's receive buffer would hold; the queue never holds more.
    static constexpr std::size_t kReceiveQueueCapacity = 4096;

    explicit CSerialPort(ISerialPortOwner* owner, ComPortTable ports = ComPortTable());
    ~CSerialPort();

    CSerialPort(const CSerialPort&) = delete;
    CSerialPort& operator=(const CSerialPort&) = delete;

    bool Open(const std::string& name);  // "COM1".."COM8" through the table, or a path
    bool Close();
    bool IsOpen() const;
    // True only when every byte was handed over within 250 ms + 1 ms per byte;
    // *sent (when given) is how many were.
    bool Write(const void* data, std::uint32_t length, std::uint32_t* sent = nullptr);

    bool StartReader();
    bool StopReader();
    static std::uint32_t ReaderThreadProc(CSerialPort* channel);

    // Take the oldest received bytes. TakeBytes moves up to `max` of them to
    // `out` under one lock and returns how many it moved. Taking any byte
    // re-arms the notification and lets a reader held by a full queue go on.
    bool TakeByte(std::uint8_t& byte);
    std::size_t TakeBytes(std::uint8_t* out, std::size_t max);
    std::size_t GetReceivedCount() const;

    const std::string& PortName() const { return m_strPortName; }
    const ComPortTable& Ports() const { return m_ports; }
    // Why the last Open or Write failed ("open: Device or resource busy"), for
    // diagnostics only; empty after a success.
    const std::string& LastError() const { return m_strLastError; }
    // errno of the last failed Open or Write (EBUSY, ETIMEDOUT, ...; on Windows
    // the nearest errno to the system's error); 0 after a success.
    int LastErrno() const { return m_nLastErrno; }
    // Set before StartReader; nullptr removes the tap.
    void SetTrafficObserver(ISerialTrafficObserver* observer) { m_pObserver = observer; }

private:
    void ReaderPass();
    // Reads what the port has, at most `room` bytes, and queues it; the count.
    long ReceiveWaiting(tty::PortHandle port, std::size_t room);
    // Sleeps until woken (Open, StopReader, a take) or limitMs pass (none when negative).
    void SleepOnWakeSignal(int limitMs);
    void JoinReaderThread();
    void Fail(std::string text, int code);

    // Written by the owner's thread only while no reader runs (or, for a reader
    // started on a closed channel, published by m_bOpen last), read by the reader.
    std::atomic<tty::PortHandle> m_hPort{tty::kNoPort};
    ISerialPortOwner* const m_pOwner;
    std::atomic<bool> m_bStopReader{false};
    std::atomic<bool> m_bReaderRunning{false};
    std::string m_strPortName;
    std::atomic<bool> m_bOpen{false};
    ComPortTable m_ports;
    std::unique_ptr<std::thread> m_pReaderThread;
    // The receive queue: a ring of m_rxCount bytes from m_rxHead, and what the
    // reader and the owner tell each other about it, all under m_rxLock.
    std::array<std::uint8_t, kReceiveQueueCapacity> m_rxRing{};
    std::size_t m_rxHead = 0;
    std::size_t m_rxCount = 0;
    bool m_bAnnounced = false;        // a notification went out; no take since
    bool m_bReaderWantsRoom = false;  // the reader sleeps until bytes are taken
    mutable std::mutex m_rxLock;
    std::atomic<ISerialTrafficObserver*> m_pObserver{nullptr};
    tty::WakeSignal m_wake;  // wakes a sleeping reader: stop, open, room in the queue
    std::string m_strLastError;
    int m_nLastErrno = 0;
};
