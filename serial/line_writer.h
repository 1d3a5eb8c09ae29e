// The device's side of its line towards the PC. The device hands what it sends
// to the writer and goes on at once; a thread of the writer's own passes the
// bytes on to the channel in order, as fast as the line takes them. So a line
// that is paced, held up by a PC that does not read, or a port whose writes
// block, never holds up the device's loop.
//
// Bounded: at most kCapacity bytes wait here (a piece larger than that is
// taken only while nothing waits). A piece that does not fit is refused whole
// and the caller tells it as lost. A write that times out is tried again, so
// nothing that was taken is dropped while the port is sound; a port that
// fails drops the rest of its piece, as a failed write always did.
//
// Calling order: Start when the port is open, Hand while it runs, Stop
// before the port is closed. Everything but the writer's own thread runs on
// the owner's loop.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <functional>
#include <mutex>
#include <thread>
#include <vector>

#include "serial_port.h"

class LineWriter {
public:
    static constexpr std::size_t kCapacity = 4096;  // like a UART's driver buffer
    // The most bytes of one write attempt: Stop never waits long for one.
    static constexpr std::uint32_t kChunk = 256;

    struct Piece {
        std::vector<std::uint8_t> bytes;
        std::vector<int> faultIds;  // marked for the traffic log just before the bytes
        bool lost = false;          // nobody holds the PC end: told as lost, in turn
    };

    // onIdle: called on the writer's thread when all that was handed is
    // passed on, once after each IdleOrTellWhenIdle that returned false; it
    // must only arrange for the owner to look again on its loop.
    LineWriter(CSerialPort& port, std::function<void()> onIdle);
    ~LineWriter();  // Stop without waiting for what is queued

    LineWriter(const LineWriter&) = delete;
    LineWriter& operator=(const LineWriter&) = delete;

    // Set before Start: the tap that hears the marks and lost bytes, in turn
    // with the bytes the channel tells it of.
    void SetTrafficObserver(ISerialTrafficObserver* observer) { m_pObserver = observer; }

    bool Start();
    // Gives what is queued up to flushMax to be passed on, drops the rest and
    // ends the thread. Safe to repeat.
    void Stop(std::chrono::milliseconds flushMax);
    bool IsRunning() const { return m_thread.joinable(); }

    // False when the piece does not fit; then nothing of it is queued. A
    // writer that does not run takes the piece and drops it, as a closed
    // port's write goes nowhere.
    bool Hand(Piece piece);
    // True when nothing waits to be passed on; otherwise false, and onIdle
    // will be called once it is all passed on.
    bool IdleOrTellWhenIdle();
    std::size_t Queued() const;
    // Drops what waits: the pieces not begun, and the rest of the piece in
    // hand after the write under way. Returns how many bytes that is.
    std::size_t DropQueued();

private:
    void Run();
    // count bytes of the queue were passed on or dropped.
    void Done(std::size_t count);

    CSerialPort& m_port;
    std::function<void()> m_fnIdle;
    ISerialTrafficObserver* m_pObserver = nullptr;
    mutable std::mutex m_lock;
    std::condition_variable m_wakeWriter;  // a piece came, or stop
    std::condition_variable m_drained;     // all passed on
    std::deque<Piece> m_queue;             // under m_lock
    std::size_t m_queued = 0;              // bytes not yet passed on, the piece in hand included
    bool m_bStop = false;
    bool m_bDropInHand = false;     // the piece in hand ends after its write under way
    std::size_t m_nInHandLeft = 0;  // its bytes after that write
    bool m_bTellIdle = false;
    std::thread m_thread;
};
