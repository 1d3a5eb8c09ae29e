/*
 * Turns the bytes passing between PC and device into a log of JSON lines, one for each burst,
 * command or noise report. Callers' threads collect bytes into one open burst per direction; a PC
 * burst that completes a keyword becomes a waiting command, held back until the device has taken
 * it and the sends begun before it have ended, so that the log shows commands and answers in their
 * logical order. Closed bursts become lines in a bounded queue, which the writer thread in Run()
 * empties into the file. Shared state is guarded by m_lock, and methods named ...Locked expect it
 * to be held.
 */
#include "traffic_record.h"

#include <algorithm>
#include <cerrno>
#include <cmath>
#include <cstring>
#include <initializer_list>
#include <utility>

#include "command_responder.h"

namespace {

// Each fault once, and at most kFaultMarkLimit of them on one entry.
void AddFaultMark(std::vector<std::string>& marks, const std::string& id) {
    if (marks.size() < TrafficRecord::kFaultMarkLimit &&
        std::find(marks.begin(), marks.end(), id) == marks.end()) {
        marks.push_back(id);
    }
}

// About 0.52 ms a byte, so 192 bytes take 0.1 s.
constexpr double kByteSeconds = 10.0 / 19200.0;  // ten bit times at 19200 baud

std::string Hex(const std::vector<std::uint8_t>& bytes) {
    static constexpr char kDigits[] = "0123456789abcdef";
    std::string text;
    text.reserve(bytes.size() * 2);
    for (std::uint8_t b : bytes) {
        // High half first: 0x4F becomes "4f".
        text.push_back(kDigits[b >> 4]);
        text.push_back(kDigits[b & 15]);
    }
    return text;
}

// A JSON string of text that may hold anything: only printable ASCII is kept.
std::string Quoted(const std::string& text) {
    std::string out = "\"";
    for (char c : text) {
        if (c == '"' || c == '\\') {
            out.push_back('\\');
            out.push_back(c);
        } else if (c >= 0x20 && c < 0x7F) {
            out.push_back(c);
        } else {
            out.push_back('?');
        }
    }
    return out + "\"";
}

bool StartsWith(const std::vector<std::uint8_t>& bytes, const char* keyword) {
    const std::size_t n = std::strlen(keyword);
    return bytes.size() >= n && std::equal(keyword, keyword + n, bytes.begin());
}

// The PC's bytes end in the start of a command: a quiet gap in the middle of a
// command (a slow line, a loaded system) is no place to cut, as the device's
// window does not cut there either.
bool EndsInACommandsStart(const std::vector<std::uint8_t>& bytes) {
    using namespace protocol;
    // Compares the last n bytes with the first n letters of each keyword. The full length is left
    // out because AddPcLocked has already cut a complete keyword off as a command.
    for (std::size_t n = 1; n < kKeywordLength && n <= bytes.size(); ++n) {
        for (const char* keyword : {kGetDData, kGetMData, kGetHmgId}) {
            if (std::equal(bytes.end() - static_cast<std::ptrdiff_t>(n), bytes.end(), keyword)) {
                return true;
            }
        }
    }
    return false;
}

}  // namespace

// Judges by the first bytes alone, so a command with stray bytes ahead of it is described as
// "bytes".
std::string DescribeBurst(bool fromPc, const std::vector<std::uint8_t>& bytes) {
    using namespace protocol;
    const char* const commands[] = {kGetDData, kGetMData, kGetHmgId};
    const char* const answers[] = {kPutDData, kPutMData, kPutHmgId};
    const char* const announcements[] = {kMeNotify, kSwHmgOff};
    if (fromPc) {
        for (const char* c : commands) {
            if (StartsWith(bytes, c)) {
                return std::string("command ") + c;
            }
        }
        return "bytes";
    }
    for (const char* a : answers) {
        if (StartsWith(bytes, a)) {
            return std::string("answer ") + a;
        }
    }
    for (const char* a : announcements) {
        if (StartsWith(bytes, a)) {
            return std::string("announce ") + a;
        }
    }
    return "bytes";
}

// Takes over the file, which the destructor closes. The thread starts during initialisation and
// enters Run() at once; members are initialised in order of declaration, so whatever Run() uses
// has to be declared before m_writer.
TrafficRecord::TrafficRecord(std::FILE* out, bool paced)
    : m_out(out),
      m_fnSecondsPerByte([paced] { return paced ? kByteSeconds : 0.0; }),
      m_writer([this] { Run(); }) {}

// Add calls this function with m_lock held, so it must not call back into the record: the mutex is
// not recursive.
void TrafficRecord::SetPace(std::function<double()> secondsPerByte) {
    std::lock_guard<std::mutex> lock(m_lock);
    m_fnSecondsPerByte = std::move(secondsPerByte);
}

TrafficRecord::~TrafficRecord() {
    {
        // What is still open is queued before the stop flag is set, and Run() empties the queue
        // before it looks at the flag, so the last lines are written. The file may be closed only
        // after the join, as the thread writes to it until then.
        std::lock_guard<std::mutex> lock(m_lock);
        CloseLocked(kDevice);
        CloseLocked(kPc);
        m_bStop = true;
    }
    m_wake.notify_all();
    m_writer.join();
    std::fclose(m_out);
}

// Empties an existing file of that name. On failure it returns null and, if error is given, leaves
// the path and the system's reason there.
std::unique_ptr<TrafficRecord> TrafficRecord::Open(const std::string& path, bool paced,
                                                   std::string* error) {
    std::FILE* out = std::fopen(path.c_str(), "w");
    if (out == nullptr) {
        if (error != nullptr) {
            *error = path + ": " + std::strerror(errno);
        }
        return nullptr;
    }
    return std::make_unique<TrafficRecord>(out, paced);
}

double TrafficRecord::Seconds(std::chrono::steady_clock::time_point at) const {
    return std::chrono::duration<double>(at - m_start).count();
}

void TrafficRecord::OnReceived(const std::uint8_t* data, std::size_t length) {
    Add(kPc, data, length);
}

void TrafficRecord::OnSent(const std::uint8_t* data, std::size_t length) {
    Add(kDevice, data, length);
}

void TrafficRecord::OnLost(const std::uint8_t* data, std::size_t length) {
    const auto now = std::chrono::steady_clock::now();
    {
        std::lock_guard<std::mutex> lock(m_lock);
        // Closing the PC side also writes out the waiting commands, so it is done only when there
        // are none; otherwise they would land ahead of the answer that came before them.
        if (m_bursts[kPc].open && m_commands.empty()) {
            CloseLocked(kPc);
        }
        CloseLocked(kDevice);
        // The faults marked for these bytes are spent with them.
        const std::vector<std::string> faults = std::exchange(m_faults, {});
        // Lost bytes get a line of their own at once and are never joined to a burst that went
        // out.
        QueueLocked(Seconds(now), kDevice, std::vector<std::uint8_t>(data, data + length), faults,
                    true);
    }
    m_wake.notify_all();
}

// Marks gather here until the next OnSent or OnLost takes them, so a fault has to be marked before
// its bytes are reported.
void TrafficRecord::MarkFault(const std::string& id) {
    std::lock_guard<std::mutex> lock(m_lock);
    AddFaultMark(m_faults, id);
}

void TrafficRecord::OnNoise(const NoiseReport& report) {
    {
        std::lock_guard<std::mutex> lock(m_lock);
        // Ends the device's burst so that the noise line follows the bytes already sent. An open
        // PC burst stays open, since closing it would release the waiting commands.
        if (!report.fromPc) {
            CloseLocked(kDevice);
        }
        std::string line = std::string(",\"dir\":\"") + report.DirectionName() +
                           "\",\"mark\":\"noise\",\"bits\":" + std::to_string(report.bits) +
                           ",\"bytes\":" + std::to_string(report.bytes) + ",\"offsets\":[";
        for (std::size_t i = 0; i < report.offsets.size(); ++i) {
            line += (i == 0 ? "" : ",") + std::to_string(report.offsets[i]);
        }
        QueueLineLocked(Seconds(report.last), line + "]}\n");
    }
    m_wake.notify_all();
}

void TrafficRecord::Add(Direction direction, const std::uint8_t* data, std::size_t length) {
    const auto now = std::chrono::steady_clock::now();
    {
        std::lock_guard<std::mutex> lock(m_lock);
        if (direction == kPc) {
            AddPcLocked(data, length, now);
        } else {
            // Commands the device has not taken yet were sent after what it
            // answers now: they stay, and so do the bytes after them.
            if (m_bursts[kPc].open && m_commands.empty()) {
                CloseLocked(kPc);
            }
            Burst& burst = m_bursts[kDevice];
            // Cut after a quiet gap, or when the new bytes would pass the limit. A single chunk
            // longer than the limit still goes whole into a fresh burst.
            if (burst.open &&
                (now - burst.last > kQuietGap || burst.bytes.size() + length > kBurstLimit)) {
                CloseLocked(kDevice);
            }
            if (!burst.open) {
                burst.open = true;
                burst.bytes.clear();
                burst.faults.clear();
            }
            burst.last = now;
            burst.bytes.insert(burst.bytes.end(), data, data + length);
            for (const std::string& id : std::exchange(m_faults, {})) {
                AddFaultMark(burst.faults, id);
            }
            // With a pace, the burst is stamped with the time its last byte leaves the line, and
            // sends queue up behind one another. At 10/19200 s a byte, 192 bytes sent at 1.00 end
            // at 1.10; another 192 sent at 1.05 start at 1.10 and end at 1.20. Without a pace the
            // time of the latest send counts.
            const double perByte = m_fnSecondsPerByte ? m_fnSecondsPerByte() : 0;
            if (perByte > 0) {
                m_lineBusyUntil =
                    std::max(m_lineBusyUntil, Seconds(now)) + static_cast<double>(length) * perByte;
                burst.t = m_lineBusyUntil;
            } else {
                burst.t = Seconds(now);
            }
        }
    }
    m_wake.notify_all();
}

void TrafficRecord::AddPcLocked(const std::uint8_t* data, std::size_t length,
                                std::chrono::steady_clock::time_point now) {
    CloseLocked(kDevice);
    Burst& burst = m_bursts[kPc];
    // The gap closes the burst only if no command is waiting, because CloseLocked would write
    // those too, and not in the middle of a keyword.
    if (burst.open && now - burst.last > kQuietGap && m_commands.empty() &&
        !EndsInACommandsStart(burst.bytes)) {
        CloseLocked(kPc);
    }
    for (std::size_t i = 0; i < length; ++i) {
        if (burst.open && burst.bytes.size() >= kBurstLimit) {
            CloseLocked(kPc);
        }
        if (!burst.open) {
            burst.open = true;
            // A PC burst is stamped with its first byte, unlike the device's, whose time moves on
            // with each send.
            burst.t = Seconds(now);
            burst.bytes.clear();
        }
        burst.bytes.push_back(data[i]);
        // A sliding window over the last kKeywordLength bytes. It outlives calls and bursts, so a
        // keyword is recognised even when it arrives in pieces.
        m_pcWindow.push_back(static_cast<char>(data[i]));
        if (m_pcWindow.size() > protocol::kKeywordLength) {
            m_pcWindow.erase(0, m_pcWindow.size() - protocol::kKeywordLength);
        }
        for (const char* keyword :
             {protocol::kGetDData, protocol::kGetMData, protocol::kGetHmgId}) {
            if (m_pcWindow == keyword) {
                // The burst up to and including the keyword becomes the command. It is closed by
                // hand, as CloseLocked would queue it at once instead of letting it wait.
                // m_sendsBegun records which sends came before it, and the bytes are cleared
                // because a moved-from vector has no promised content.
                burst.open = false;
                m_commands.push_back(
                    Command{burst.t, now, std::move(burst.bytes), keyword, m_sendsBegun});
                burst.bytes.clear();
                // Past the limit the oldest command is written without having been taken, which
                // bounds the memory used.
                if (m_commands.size() > kWaitingCommandLimit) {
                    WriteCommandsLocked(1);
                }
                break;
            }
        }
    }
    burst.last = now;
}

void TrafficRecord::OnCommand(const std::string& keyword) {
    {
        std::lock_guard<std::mutex> lock(m_lock);
        // Up to the first command of that name not taken yet: any before it
        // the device let pass.
        for (std::size_t i = 0; i < m_commands.size(); ++i) {
            if (!m_commands[i].taken && m_commands[i].keyword == keyword) {
                // With commands A, B, A waiting, a call for B marks the first two and leaves the
                // last A. A keyword that matches nothing changes nothing.
                for (std::size_t j = 0; j <= i; ++j) {
                    m_commands[j].taken = true;
                }
                WriteTakenLocked();
                break;
            }
        }
    }
    m_wake.notify_all();
}

// Must be paired with OnSendEnd: a begin without its end holds back the commands that arrive after
// it until they time out or are flushed.
void TrafficRecord::OnSendBegin() {
    std::lock_guard<std::mutex> lock(m_lock);
    ++m_sendsBegun;
}

void TrafficRecord::OnSendEnd() {
    {
        std::lock_guard<std::mutex> lock(m_lock);
        ++m_sendsEnded;
        WriteTakenLocked();
    }
    m_wake.notify_all();
}

void TrafficRecord::WriteTakenLocked() {
    std::size_t count = 0;
    // Counts from the front and stops at the first command not ready, which keeps their order. One
    // that arrives during the third send has sendsBefore 3 and waits while m_sendsEnded is 2.
    while (count < m_commands.size() && m_commands[count].taken &&
           m_commands[count].sendsBefore <= m_sendsEnded) {
        ++count;
    }
    if (count > 0) {
        // The device's bytes so far belong before these commands, so they are queued first.
        CloseLocked(kDevice);
        WriteCommandsLocked(count);
    }
}

void TrafficRecord::WriteCommandsLocked(std::size_t count) {
    for (; count > 0 && !m_commands.empty(); --count) {
        Command command = std::move(m_commands.front());
        m_commands.pop_front();
        QueueLocked(command.t, kPc, command.bytes, {});
    }
}

void TrafficRecord::CloseLocked(Direction direction) {
    // Waiting commands are written even when no PC burst is open.
    if (direction == kPc) {
        // The bytes after the commands come after them.
        WriteCommandsLocked(m_commands.size());
    }
    Burst& burst = m_bursts[direction];
    if (!burst.open) {
        return;
    }
    burst.open = false;
    QueueLocked(burst.t, direction, burst.bytes, burst.faults);
}

void TrafficRecord::QueueLocked(double t, Direction direction,
                                const std::vector<std::uint8_t>& bytes,
                                const std::vector<std::string>& faults, bool lost) {
    // The line starts with a comma because QueueLineLocked puts the opening brace and the time in
    // front.
    std::string line = std::string(",\"dir\":\"") + (direction == kPc ? "pc" : "device") +
                       "\",\"hex\":\"" + Hex(bytes) +
                       "\",\"what\":" + Quoted(DescribeBurst(direction == kPc, bytes));
    if (!faults.empty()) {
        // "fault" as readers of a single mark know it; the ids are numbers.
        line += ",\"fault\":" + faults.front() + ",\"faults\":[";
        for (std::size_t i = 0; i < faults.size(); ++i) {
            line += (i == 0 ? "" : ",") + faults[i];
        }
        line += "]";
    }
    if (lost) {
        line += ",\"lost\":true";
    }
    QueueLineLocked(t, line + "}\n");
}

void TrafficRecord::QueueLineLocked(double t, std::string rest) {
    // Never before the line above it: a command read while the answer before
    // it was still being written follows that answer.
    m_lastLineT = std::max(m_lastLineT, t);
    char stamp[32];
    // After a line at 2.610, one with t 2.5 is stamped 2.610 as well.
    std::snprintf(stamp, sizeof stamp, "%.3f", m_lastLineT);
    std::string line = std::string("{\"t\":") + stamp + rest;
    // A full queue drops the new line and counts it, so a slow file cannot make memory grow.
    // m_queuedCount stays as it is, so Flush does not wait for a line that will never be written.
    if (m_queuedBytes + line.size() > kQueueLimit) {
        ++m_dropped;
        return;
    }
    m_queuedBytes += line.size();
    m_queue.push_back(std::move(line));
    ++m_queuedCount;
}

void TrafficRecord::Flush() {
    std::unique_lock<std::mutex> lock(m_lock);
    // What the device sent answers commands before those still waiting.
    CloseLocked(kDevice);
    CloseLocked(kPc);
    const std::uint64_t target = m_queuedCount;
    m_wake.notify_all();
    // Waiting releases the lock, which the writer needs to get on. After two seconds the call
    // returns even if lines are still unwritten.
    m_written.wait_for(lock, std::chrono::seconds(2), [&] { return m_doneCount >= target; });
}

void TrafficRecord::Run() {
    std::unique_lock<std::mutex> lock(m_lock);
    for (;;) {
        const auto now = std::chrono::steady_clock::now();
        if (m_bursts[kDevice].open && now - m_bursts[kDevice].last > kQuietGap) {
            CloseLocked(kDevice);
        }
        // A command the device has not taken in time is written anyway, one on each pass, so that
        // it cannot hold back the log.
        if (!m_commands.empty() && now - m_commands.front().at > kCommandWait) {
            CloseLocked(kDevice);
            WriteCommandsLocked(1);
        }
        if (m_bursts[kPc].open && m_commands.empty() && now - m_bursts[kPc].last > kQuietGap &&
            !EndsInACommandsStart(m_bursts[kPc].bytes)) {
            CloseLocked(kPc);
        }
        while (!m_queue.empty()) {
            std::string line = std::move(m_queue.front());
            m_queue.pop_front();
            m_queuedBytes -= line.size();
            // Taken and reset under the lock; the count is written ahead of the next line that
            // goes out.
            const std::size_t dropped = std::exchange(m_dropped, 0);
            // The file is written without the lock, so callers reporting traffic do not wait for
            // the disk. The line has already been moved out of the queue, which may change
            // meanwhile.
            lock.unlock();
            if (dropped > 0) {
                std::fprintf(m_out, "{\"dropped\":%zu}\n", dropped);
            }
            std::fputs(line.c_str(), m_out);
            std::fflush(m_out);
            lock.lock();
            ++m_doneCount;
            m_written.notify_all();
        }
        if (m_bStop) {
            return;
        }
        // Something open has to be closed by time even if nobody calls again, so the thread wakes
        // after a quiet gap at the latest. With nothing open it sleeps until there is work; the
        // predicate also looks at open bursts, since Add can open one without queueing a line.
        const bool open = m_bursts[kPc].open || m_bursts[kDevice].open || !m_commands.empty();
        if (open) {
            m_wake.wait_for(lock, kQuietGap);
        } else {
            m_wake.wait(lock, [this] {
                return m_bStop || !m_queue.empty() || m_bursts[kPc].open ||
                       m_bursts[kDevice].open || !m_commands.empty();
            });
        }
    }
}
