// The machine-readable record of the line (--record FILE.jsonl), a sibling of
// the human trace: one JSON line per burst,
//   {"t":1.203,"dir":"pc","hex":"6765746d64617461","what":"command getmdata"}
// The device's bytes that no PC was there to take carry "lost":true. The
// device's bytes that faults acted on carry "fault": the first one's id, and
// "faults": every one's, in the order they were armed.
// Noise on the line gets a line of its own, a mark, with no bytes (a replay
// passes over it):
//   {"t":1.250,"dir":"device","mark":"noise","bits":2,"bytes":2,"offsets":[17,230]}
// offsets as the line counts them (line_noise.h); a device mark follows the
// entry of the bytes it tells of.
// t is seconds since the record began: when the PC's bytes entered the line,
// or when the device's last byte left it (on a paced cable, at wire speed).
// Bursts are cut as the trace cuts them: the other direction speaks, or the
// line is quiet for kQuietGap, unless the PC's bytes end in the start of a
// command (a slow line's). The PC's bytes are also cut after each command
// (the device's eight-byte window), so that two commands read at once are two
// entries, and a command's entry waits until the device takes it (OnCommand),
// and until the device's writes begun before the command came have been told
// of (a PC may answer bytes before their writer tells of them), so that each
// command comes after the answer before it and before its own, however the
// reads and writes interleave. Lines are written
// in t order (a line's t is never below the one before). Each line is flushed
// once written.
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
    // A command the device never takes (its answer still going, no device
    // behind the line) is written after this long.
    static constexpr std::chrono::milliseconds kCommandWait{1000};
    static constexpr std::size_t kWaitingCommandLimit = 256;
    static constexpr std::size_t kFaultMarkLimit = 256;  // ids on one entry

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
    // ends were acted on by the fault `id`, a decimal number; each fault
    // marked is added (the entry gets "fault" and "faults").
    void MarkFault(const std::string& id);
    // The line's pace as it is at each send, in seconds a byte (0: not paced),
    // in place of the pace given at the start; a slow line changes it. Called
    // on the thread that sends. Set before the first bytes.
    void SetPace(std::function<double()> secondsPerByte);
    void OnFaultMark(int id) override { MarkFault(std::to_string(id)); }
    // A mark of its own; a device mark first ends the device's burst.
    void OnNoise(const NoiseReport& report) override;
    // The device took this command: the PC's entry up to it is written, once
    // the device's writes begun before it came have been told of.
    void OnCommand(const std::string& keyword) override;
    void OnSendBegin() override;
    void OnSendEnd() override;
    // The device's bytes lost for want of a PC (or of room on a full line):
    // an entry of their own, marked "lost": true, at the moment they would
    // have gone.
    void OnLost(const std::uint8_t* data, std::size_t length) override;

    // Writes out every open burst and waits until the lines are written.
    void Flush();

private:
    enum Direction { kPc = 0, kDevice = 1 };
    struct Burst {
        bool open = false;
        double t = 0;
        std::chrono::steady_clock::time_point last;
        std::vector<std::uint8_t> bytes;
        std::vector<std::string> faults;
    };

    // The PC's bytes up to the end of a command, waiting for the device to take it.
    struct Command {
        double t = 0;
        std::chrono::steady_clock::time_point at;
        std::vector<std::uint8_t> bytes;
        std::string keyword;
        // The device's writes begun before the command came: their bytes may
        // be what the PC answered, so the command is written after them.
        std::uint64_t sendsBefore = 0;
        bool taken = false;  // the device took it; written once those writes are told
    };

    void Add(Direction direction, const std::uint8_t* data, std::size_t length);
    void AddPcLocked(const std::uint8_t* data, std::size_t length,
                     std::chrono::steady_clock::time_point now);
    void CloseLocked(Direction direction);
    // Writes the leading commands the device took whose writes before them are told.
    void WriteTakenLocked();
    // Writes the waiting commands [0, count) as PC entries.
    void WriteCommandsLocked(std::size_t count);
    void QueueLocked(double t, Direction direction, const std::vector<std::uint8_t>& bytes,
                     const std::vector<std::string>& faults, bool lost = false);
    void QueueLineLocked(double t, std::string line);
    void Run();
    double Seconds(std::chrono::steady_clock::time_point at) const;

    std::FILE* m_out;
    std::function<double()> m_fnSecondsPerByte;
    const std::chrono::steady_clock::time_point m_start = std::chrono::steady_clock::now();
    double m_lineBusyUntil = 0;
    std::vector<std::string> m_faults;  // marked for the device's next bytes

    std::mutex m_lock;
    std::condition_variable m_wake;
    std::condition_variable m_written;
    Burst m_bursts[2];  // the PC's: bytes after the last command
    std::deque<Command> m_commands;
    std::uint64_t m_sendsBegun = 0;
    std::uint64_t m_sendsEnded = 0;
    std::string m_pcWindow;  // the PC's last eight bytes, as the device's window
    double m_lastLineT = 0;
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
