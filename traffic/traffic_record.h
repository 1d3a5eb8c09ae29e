// The machine-readable record of the line (--record FILE.jsonl), a sibling of
// the human trace: one JSON line per burst,
//   {"t":1.203,"dir":"pc","hex":"6765746d64617461","what":"command getmdata"}
// t is seconds since the record began: when the PC's bytes entered the line,
// or when the device's last byte left it (on a paced cable, at wire speed).
// Bursts are cut as the trace cuts them: the other direction speaks, or the
// line is quiet for kQuietGap. Each line is flushed once written.
//
// The record never holds up the line: lines wait in a bounded queue for a
// writer thread; past the bound whole lines are dropped and counted.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "serial_port.h"

class TrafficRecord final : public ISerialTrafficObserver {
public:
    static constexpr std::chrono::milliseconds kQuietGap{50};
    static constexpr std::size_t kQueueLimit = 16 * 1024 * 1024;  // bytes of text
    static constexpr std::size_t kBurstLimit = 64 * 1024;         // bytes of one entry

    // Writes to out and closes it when done. paced: the device's bytes leave
    // at 19200 baud (a wire-speed virtual cable), so t is when the last left.
    TrafficRecord(std::FILE* out, bool paced);
    ~TrafficRecord() override;  // writes out the open bursts

    TrafficRecord(const TrafficRecord&) = delete;
    TrafficRecord& operator=(const TrafficRecord&) = delete;

    // A record at path (created or emptied); nullptr and a reason on failure.
    static std::unique_ptr<TrafficRecord> Open(const std::string& path, bool paced,
                                               std::string* error);

    void OnReceived(const std::uint8_t* data, std::size_t length) override;  // PC → device
    void OnSent(const std::uint8_t* data, std::size_t length) override;      // device → PC

    // For the fault stage: the device's bytes sent from now until their burst
    // ends were changed by the fault `id`, a decimal number (its entry gets
    // "fault": id).
    void MarkFault(const std::string& id);
    // The line's pace as it is at each send, in seconds a byte (0: not paced),
    // in place of the pace given at the start; a slow line changes it. Called
    // on the thread that sends. Set before the first bytes.
    void SetPace(std::function<double()> secondsPerByte);
    void OnFaultMark(int id) override { MarkFault(std::to_string(id)); }

    // Writes out every open burst and waits until the lines are written.
    void Flush();

private:
    enum Direction { kPc = 0, kDevice = 1 };
    struct Burst {
        bool open = false;
        double t = 0;
        std::chrono::steady_clock::time_point last;
        std::vector<std::uint8_t> bytes;
        std::optional<std::string> fault;
    };

    void Add(Direction direction, const std::uint8_t* data, std::size_t length);
    void CloseLocked(Direction direction);
    void Run();
    double Seconds(std::chrono::steady_clock::time_point at) const;

    std::FILE* m_out;
    std::function<double()> m_fnSecondsPerByte;
    const std::chrono::steady_clock::time_point m_start = std::chrono::steady_clock::now();
    double m_lineBusyUntil = 0;
    std::optional<std::string> m_fault;

    std::mutex m_lock;
    std::condition_variable m_wake;
    std::condition_variable m_written;
    Burst m_bursts[2];
    std::deque<std::string> m_queue;
    std::size_t m_queuedBytes = 0;
    std::size_t m_dropped = 0;
    std::uint64_t m_queuedCount = 0;
    std::uint64_t m_doneCount = 0;
    bool m_bStop = false;
    std::thread m_writer;
};

// What a burst is, for the record's "what": "command getmdata", "answer
// putmdata", "announce menotify", or "bytes".
std::string DescribeBurst(bool fromPc, const std::vector<std::uint8_t>& bytes);
