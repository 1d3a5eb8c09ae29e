/*
 * Writes to a serial port on a thread of its own, so the caller does not wait for the line. Hand
 * queues pieces, Run takes them one by one and writes them in chunks, and Done counts the bytes
 * off as they go. m_queued covers the queued pieces and the unfinished part of the one in hand; it
 * limits what Hand accepts and decides when the writer is idle. m_lock guards this shared state
 * but is not held during a port write or the idle callback. After Stop, Start can be called again.
 */
#include "line_writer.h"

#include <algorithm>
#include <cerrno>
#include <system_error>
#include <utility>

LineWriter::LineWriter(CSerialPort& port, std::function<void()> onIdle)
    : m_port(port), m_fnIdle(std::move(onIdle)) {}

// The thread has to be joined before m_thread is destroyed, or the program would terminate. Bytes
// still queued are not waited for.
LineWriter::~LineWriter() {
    Stop(std::chrono::milliseconds(0));
}

bool LineWriter::Start() {
    if (m_thread.joinable()) {
        return true;
    }
    {
        std::lock_guard<std::mutex> lock(m_lock);
        m_bStop = false;
        m_bTellIdle = false;
        m_queue.clear();
        m_queued = 0;
    }
    try {
        m_thread = std::thread(&LineWriter::Run, this);
    } catch (const std::system_error&) {
        return false;
    }
    return true;
}

void LineWriter::Stop(std::chrono::milliseconds flushMax) {
    if (!m_thread.joinable()) {
        return;
    }
    {
        std::unique_lock<std::mutex> lock(m_lock);
        // Waits at most flushMax for the bytes to go; what is left afterwards is dropped.
        m_drained.wait_for(lock, flushMax, [&] { return m_queued == 0; });
        m_bStop = true;
    }
    m_wakeWriter.notify_all();
    m_thread.join();
    std::lock_guard<std::mutex> lock(m_lock);
    m_queue.clear();
    m_queued = 0;
    m_bTellIdle = false;
}

// False means full, try later. True does not promise sending: a piece handed to a stopped writer
// is discarded.
bool LineWriter::Hand(Piece piece) {
    std::lock_guard<std::mutex> lock(m_lock);
    if (!m_thread.joinable() || m_bStop) {
        return true;
    }
    const std::size_t size = piece.bytes.size();
    // An empty writer takes a piece of any size, else one larger than the capacity could never go.
    // Were the capacity 100 with 60 queued, 50 more would be refused.
    if (m_queued > 0 && m_queued + size > kCapacity) {
        return false;
    }
    m_queued += size;
    m_queue.push_back(std::move(piece));
    m_wakeWriter.notify_one();
    return true;
}

bool LineWriter::IdleOrTellWhenIdle() {
    std::lock_guard<std::mutex> lock(m_lock);
    if (m_queued == 0) {
        return true;
    }
    // Good for one call of the callback; Done clears it when it fires.
    m_bTellIdle = true;
    return false;
}

std::size_t LineWriter::Queued() const {
    std::lock_guard<std::mutex> lock(m_lock);
    return m_queued;
}

std::size_t LineWriter::DropQueued() {
    std::size_t dropped = 0;
    {
        std::lock_guard<std::mutex> lock(m_lock);
        for (const Piece& piece : m_queue) {
            dropped += piece.bytes.size();
        }
        m_queued -= std::min(dropped, m_queued);
        m_queue.clear();
        // The rest of the piece in hand is only reported here. Run takes it off m_queued when it
        // leaves the piece, so subtracting it here would count it twice. The chunk being written
        // is not recalled.
        dropped += std::exchange(m_nInHandLeft, 0);
        m_bDropInHand = true;
    }
    return dropped;
}

void LineWriter::Done(std::size_t count) {
    if (count == 0) {
        return;
    }
    bool tell = false;
    {
        std::lock_guard<std::mutex> lock(m_lock);
        m_queued -= std::min(count, m_queued);
        if (m_queued == 0) {
            m_drained.notify_all();
            tell = std::exchange(m_bTellIdle, false);
        }
    }
    // Called on the writer's thread after the lock is released, so the callback can call Hand;
    // holding the lock would deadlock.
    if (tell && m_fnIdle) {
        m_fnIdle();
    }
}

void LineWriter::Run() {
    for (;;) {
        Piece piece;
        {
            std::unique_lock<std::mutex> lock(m_lock);
            m_wakeWriter.wait(lock, [&] { return m_bStop || !m_queue.empty(); });
            if (m_bStop) {
                return;  // Stop drops what is left
            }
            piece = std::move(m_queue.front());
            m_queue.pop_front();
            // A drop concerns the piece in hand at that moment, not the next one.
            m_bDropInHand = false;
        }
        const std::size_t size = piece.bytes.size();
        if (m_pObserver != nullptr && size > 0) {
            for (const int id : piece.faultIds) {
                m_pObserver->OnFaultMark(id);
            }
            if (piece.lost) {
                m_pObserver->OnLost(piece.bytes.data(), size);
            }
        }
        std::size_t done = 0;
        // A lost piece is shown to the observer but never written; the final Done takes its bytes
        // off the count.
        while (!piece.lost && done < size) {
            const auto n = static_cast<std::uint32_t>(std::min<std::size_t>(kChunk, size - done));
            {
                std::lock_guard<std::mutex> lock(m_lock);
                if (m_bStop || m_bDropInHand) {
                    break;
                }
                // What follows the current chunk. For 100 bytes in chunks of 40 this is 60, then
                // 20, then 0.
                m_nInHandLeft = size - done - n;
            }
            std::uint32_t sent = 0;
            const bool ok = m_port.Write(piece.bytes.data() + done, n, &sent);
            done += sent;
            Done(sent);
            // Timed out: the line is full and the bytes wait their turn. Any
            // other failure is the port's; the PC cannot ask again for a piece.
            if (!ok && m_port.LastErrno() != ETIMEDOUT) {
                break;
            }
        }
        {
            std::lock_guard<std::mutex> lock(m_lock);
            m_nInHandLeft = 0;
        }
        // Bytes given up after a drop, a stop or a port failure are counted off as well, or
        // m_queued would never return to 0. After a full write this is 0 and does nothing.
        Done(size - done);
    }
}
