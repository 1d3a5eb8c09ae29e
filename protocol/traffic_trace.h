// A traffic log of the serial line: every byte the channel receives or sends,
// one entry per burst, with the local time to the millisecond, the direction,
// the bytes in hex and as printable characters, and what they are: a command,
// an answer, an announcement, or noise.
//
// A burst is the bytes of one direction until the other direction speaks or the
// line has been quiet for kQuietGap. An answer that is still missing bytes stays
// one burst across pauses (its keyword, block and checksum are separate writes),
// for up to kAnswerPatience. Bursts longer than kBytesPerLine bytes are folded
// over continuation lines, never cut.
#pragma once

#include <array>
#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <cstdio>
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

    static constexpr std::chrono::milliseconds kQuietGap{50};
    static constexpr std::chrono::milliseconds kAnswerPatience{5000};
    static constexpr std::size_t kBytesPerLine = 16;

    // Writes to out, which stays the caller's. clock: nullptr for the system
    // clock. With watchIdle a background thread writes out bursts that have
    // gone quiet; without it they appear when the next burst starts, on
    // FlushIdle() or on Flush().
    explicit TrafficTrace(std::FILE* out, Clock clock = nullptr, bool watchIdle = true);
    ~TrafficTrace() override;  // writes out what is still open

    TrafficTrace(const TrafficTrace&) = delete;
    TrafficTrace& operator=(const TrafficTrace&) = delete;

    // A trace to the file at path (created or emptied), or to standard error
    // when path is empty. nullptr and a reason when the file cannot be opened.
    static std::unique_ptr<TrafficTrace> Open(const std::string& path, std::string* error);

    void OnReceived(const std::uint8_t* data, std::size_t length) override;  // PC → device
    void OnSent(const std::uint8_t* data, std::size_t length) override;      // device → PC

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

    std::FILE* m_out;
    bool m_bOwnsFile = false;
    Clock m_clock;
    std::mutex m_lock;  // guards everything below and the writes to m_out
    Burst m_bursts[2];
    std::string m_pcTail;  // last bytes the PC sent, for commands split over bursts
    std::condition_variable m_wake;
    bool m_bStopWatch = false;
    std::thread m_watcher;
};
