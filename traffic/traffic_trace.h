// A traffic log of the serial line: every byte the channel receives or sends,
// one entry per burst, with the local time to the millisecond, the direction,
// and what the bytes are: a command, an answer, an announcement, or noise.
// By default an entry is one line with the burst's length and its first and
// last bytes in hex; the hex dump layout shows every byte in hex and as
// printable characters.
//
// A burst is the bytes of one direction until the other direction speaks or the
// line has been quiet for kQuietGap. An answer that is still missing bytes stays
// one burst across pauses (its keyword, block and checksum are separate writes),
// for up to kAnswerPatience. Bursts longer than kBytesPerLine bytes are folded
// over continuation lines, never cut.
//
// The trace never holds up the line: bursts are formatted into a bounded queue
// and written by a thread of its own. When the output does not keep up (a pipe
// nobody reads), whole bursts are dropped and counted, and a line says how many
// once the output takes lines again.
#pragma once

#include <array>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "serial_port.h"

class TrafficTrace final : public ISerialTrafficObserver {
public:
    using Clock = std::function<std::chrono::system_clock::time_point()>;
    enum class Layout {
        kSummary,  // one line per burst: length, first and last bytes
        kHexDump,  // every byte, kBytesPerLine to a line
    };

    static constexpr std::chrono::milliseconds kQuietGap{50};
    static constexpr std::chrono::milliseconds kAnswerPatience{5000};
    static constexpr std::size_t kBytesPerLine = 16;
    // A summary shows bursts up to this long whole, longer ones by their ends.
    static constexpr std::size_t kSummaryWhole = 12;
    static constexpr std::size_t kSummaryHead = 8;
    static constexpr std::size_t kSummaryTail = 4;
    // Formatted text that may wait for the output; beyond it bursts are dropped.
    static constexpr std::size_t kQueueLimit = 256 * 1024;
    // How long the destructor, Flush() and FlushIdle() wait at most for an
    // output that takes nothing.
    static constexpr std::chrono::milliseconds kWriteGrace{1000};

    // Writes to out, which stays the caller's (its own buffer is flushed once
    // here; the lines then go to the file underneath). clock: nullptr for the
    // system clock. With watchIdle a background thread writes out bursts that
    // have gone quiet; without it they appear when the next burst starts, on
    // FlushIdle() or on Flush().
    explicit TrafficTrace(std::FILE* out, Clock clock = nullptr, bool watchIdle = true,
                          Layout layout = Layout::kSummary);
    ~TrafficTrace() override;  // writes out what is still open, waiting at most kWriteGrace

    TrafficTrace(const TrafficTrace&) = delete;
    TrafficTrace& operator=(const TrafficTrace&) = delete;

    // A trace to the file at path (created or emptied), or to standard error
    // when path is empty. nullptr and a reason when the file cannot be opened.
    static std::unique_ptr<TrafficTrace> Open(const std::string& path, std::string* error,
                                              Layout layout = Layout::kSummary);

    void OnReceived(const std::uint8_t* data, std::size_t length) override;  // PC → device
    void OnSent(const std::uint8_t* data, std::size_t length) override;      // device → PC
    // A line of its own, after what was traced so far ("fault 3 crc on putmdata: ...").
    void OnNote(const std::string& text) override;
    // A note: what noise on the line flipped.
    void OnNoise(const NoiseReport& report) override { OnNote(report.Text()); }
    // A note of its own: the bytes never went onto the line.
    void OnLost(const std::uint8_t* data, std::size_t length) override;
    void OnOverflow(const std::uint8_t* data, std::size_t length) override;

    // Both return once the lines are written, or after kWriteGrace at most.
    void FlushIdle();  // writes out the bursts that are over by now
    void Flush();      // writes out every open burst

private:
    enum Direction { kToDevice = 0, kToPc = 1 };
    struct Burst {
        bool open = false;
        std::chrono::system_clock::time_point start;
        std::chrono::system_clock::time_point last;
        std::vector<std::uint8_t> bytes;
    };

    void Add(Direction direction, const std::uint8_t* data, std::size_t length);
    bool IsOver(const Burst& burst, std::chrono::system_clock::time_point now) const;
    void FlushIdleLocked(std::chrono::system_clock::time_point now);
    void FlushAllLocked();
    std::array<Direction, 2> OldestFirst() const;  // the open bursts in the order they began
    void Emit(Direction direction);
    void Watch();

    void Enqueue(std::string text);
    void QueueDroppedNote();
    void WaitWritten(std::unique_lock<std::mutex>& lock);
    void WriteOut();
    bool WriteText(const std::string& text);

    std::FILE* m_out;
    bool m_bOwnsFile = false;
    int m_fd = -1;  // the writer's own descriptor of the output; -1: write through m_out
    Clock m_clock;
    Layout m_layout;
    std::mutex m_lock;  // guards everything below but the writer's descriptor and m_giveUpAt
    Burst m_bursts[2];
    std::string m_pcTail;  // last bytes the PC sent, for commands split over bursts
    std::condition_variable m_wake;
    bool m_bStopWatch = false;
    std::thread m_watcher;

    std::deque<std::string> m_queue;  // formatted bursts, oldest first
    std::size_t m_queuedBytes = 0;
    std::size_t m_droppedLines = 0;   // since the last note about it
    std::uint64_t m_queuedCount = 0;  // entries ever queued
    std::uint64_t m_doneCount = 0;    // of those, written or given up
    bool m_bStopWriter = false;
    bool m_bOutputBroken = false;
    std::atomic<std::int64_t> m_giveUpAt;  // steady-clock nanoseconds; the writer stops waiting
    std::condition_variable m_writerWake;
    std::condition_variable m_written;
    std::thread m_writer;
};
