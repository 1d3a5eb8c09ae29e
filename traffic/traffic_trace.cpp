/*
 * Cuts the serial line's bytes into bursts, works out what each burst says and writes it as text
 * from a separate thread. Add collects bytes under m_lock, and Emit closes a burst when the other
 * direction speaks, the line goes quiet, or a note or flush asks for it. Emit describes and
 * formats the burst and passes it to Enqueue; the writer thread takes entries from m_queue and
 * writes them with the lock released. An optional watcher thread closes bursts that have gone
 * quiet. Shutdown has a fixed order: stop the watcher, flush, stop the writer, then release the
 * output.
 */
#include "traffic_trace.h"

#ifndef _WIN32
#include <fcntl.h>
#include <poll.h>
#include <pthread.h>
#include <sys/stat.h>
#include <unistd.h>
#endif

#include <algorithm>
#include <cerrno>
#include <climits>
#include <csignal>
#include <cstring>
#include <ctime>
#include <limits>

#include "command_responder.h"
#include "measurement_memory.h"
#include "traffic_record.h"

namespace {

using TimePoint = std::chrono::system_clock::time_point;

constexpr const char* kCommands[] = {protocol::kGetDData, protocol::kGetMData, protocol::kGetHmgId};
constexpr std::size_t kKeyword = protocol::kKeywordLength;

// length counts the whole message, keyword included. An entry whose length is just kKeyword is
// complete as soon as its keyword matches, so only the longer answers can be found unfinished.
struct DeviceMessage {
    const char* keyword;
    std::size_t length;
    bool answer;
};
constexpr DeviceMessage kDeviceMessages[] = {
    {protocol::kPutDData, kKeyword, true},
    {protocol::kPutMData, protocol::kMDataAnswerLength, true},
    {protocol::kPutHmgId, protocol::kHmgIdAnswerLength, true},
    {protocol::kMeNotify, kKeyword, false},
    {protocol::kSwHmgOff, kKeyword, false},
};

std::string Count(std::size_t n, const char* one, const char* many) {
    return std::to_string(n) + " " + (n == 1 ? one : many);
}

std::string Hex4(unsigned value) {
    char buf[8];
    std::snprintf(buf, sizeof buf, "0x%04X", value & 0xFFFFu);
    return buf;
}

// Printable bytes as they are, others as \xNN.
std::string Escaped(const std::uint8_t* data, std::size_t length) {
    std::string out;
    for (std::size_t i = 0; i < length; ++i) {
        if (data[i] >= 0x20 && data[i] < 0x7F) {
            out += static_cast<char>(data[i]);
        } else {
            char buf[8];
            std::snprintf(buf, sizeof buf, "\\x%02X", data[i]);
            out += buf;
        }
    }
    return out;
}

std::string Join(const std::vector<std::string>& items) {
    std::string out;
    for (const auto& item : items) {
        out += (out.empty() ? "" : ", ") + item;
    }
    return out;
}

// Turns the run of unrecognised bytes counted so far into one item and resets the counter. Callers
// run it before adding a recognised message, so the items stay in the order of the bytes.
void AddNoise(std::vector<std::string>& items, std::size_t& noise) {
    if (noise > 0) {
        items.push_back("noise (" + Count(noise, "byte", "bytes") + ")");
        noise = 0;
    }
}

// What the PC sent, read as the device does: a command is any eight bytes in
// a row equal to one, also when they came in several bursts (tail holds the
// bytes before this burst).
std::string DescribeFromPc(const std::string& tail, const std::vector<std::uint8_t>& bytes) {
    const std::string stream = tail + std::string(bytes.begin(), bytes.end());
    const std::size_t offset = tail.size();
    std::vector<std::string> items;
    std::size_t noise = 0;
    std::size_t pos = offset;  // first byte of the burst not yet described
    bool anyCommand = false;
    // end is one past the last byte of the window under test and starts just inside this burst, so
    // a command lying wholly in the tail is not reported twice. With tail "getm" and burst "data",
    // offset is 4 and the match comes at end = 8 with begin = 0, which gives "end of command
    // getmdata".
    for (std::size_t end = offset + 1; end <= stream.size(); ++end) {
        if (end < kKeyword) {
            continue;
        }
        for (const char* command : kCommands) {
            if (stream.compare(end - kKeyword, kKeyword, command) != 0) {
                continue;
            }
            const std::size_t begin = end - kKeyword;
            // begin lies before pos when the command started in the tail. The test keeps the
            // unsigned subtraction from wrapping round to a huge noise count.
            noise += begin > pos ? begin - pos : 0;
            AddNoise(items, noise);
            items.push_back((begin < offset ? "end of command " : "command ") +
                            std::string(command));
            pos = end;
            anyCommand = true;
        }
    }
    // A burst may end in the first letters of a command, maybe begun before it.
    const std::size_t from = anyCommand ? pos : 0;
    std::size_t prefix = 0;
    // Tries the longest ending first, at most one byte short of a keyword. After a command the
    // search starts at pos, so letters of a finished command are not taken for the start of the
    // next; without one it reaches back into the tail.
    for (std::size_t k = std::min(stream.size() - from, kKeyword - 1); k > 0 && prefix == 0; --k) {
        for (const char* command : kCommands) {
            if (stream.compare(stream.size() - k, k, command, k) == 0) {
                prefix = k;
                break;
            }
        }
    }
    // Only the part of the prefix inside this burst is taken off the noise, as the tail was
    // accounted for with its own burst. With tail "ge" and burst "tm", prefix is 4 and
    // prefixInBurst is 2: noise is 0 and the text quotes "getm".
    const std::size_t prefixInBurst = std::min(prefix, stream.size() - pos);
    noise += stream.size() - pos - prefixInBurst;
    AddNoise(items, noise);
    if (prefixInBurst > 0) {
        items.push_back("start of a command (\"" + stream.substr(stream.size() - prefix) + "\")");
    }
    return Join(items);
}

// Reads the whole answer without checking its length, so the caller must have seen all
// kMDataAnswerLength bytes. A slot counts as a record when the low four bits of its kind byte are
// not zero.
std::string DescribeMData(const std::uint8_t* answer) {
    const std::uint8_t* block = answer + kKeyword;
    std::size_t records = 0;
    for (std::size_t i = 0; i < MEMORY_SLOTS; ++i) {
        if ((block[i * PACKED_MEASUREMENT_SIZE + packed_offset::kKind] & 0x0F) != 0) {
            ++records;
        }
    }
    const std::uint8_t* check = block + MEMORY_BLOCK_SIZE;
    // The checksum travels low byte first: the bytes 6A 34 read as 0x346A. It is compared with one
    // computed over the block alone, without the keyword.
    const unsigned sent = check[0] | (check[1] << 8);
    const unsigned actual = Crc16Arc(block, MEMORY_BLOCK_SIZE);
    std::string text = std::string("answer ") + protocol::kPutMData + ": " +
                       Count(records, "record", "records") + ", CRC " + Hex4(sent);
    if (sent != actual) {
        text += " does not match the block (" + Hex4(actual) + ")";
    }
    if (check[2] != 0 || check[3] != 0) {
        text += ", CRC followed by " + Escaped(check + 2, 2) + " instead of zero bytes";
    }
    return text;
}

// Needs the complete answer, as DescribeMData does. The id ends at its first zero byte or at the
// end of its field, so an id that fills the field needs no terminator.
std::string DescribeHmgId(const std::uint8_t* answer) {
    const std::uint8_t* id = answer + kKeyword;
    std::size_t idLength = 0;
    while (idLength < protocol::kHmgIdFieldLength && id[idLength] != 0) {
        ++idLength;
    }
    std::string idText = idLength == 0 ? std::string("(empty)") : Escaped(id, idLength);
    // A field padded with zeros passes through here silently. One byte that is not zero after the
    // terminator makes the rest of the field show, starting with the terminator itself as \x00.
    for (std::size_t i = idLength; i < protocol::kHmgIdFieldLength; ++i) {
        if (id[i] != 0) {
            idText +=
                " (then " + Escaped(id + idLength, protocol::kHmgIdFieldLength - idLength) + ")";
            break;
        }
    }
    return std::string("answer ") + protocol::kPutHmgId + ": id " + idText + ", version " +
           Escaped(id + protocol::kHmgIdFieldLength, protocol::kVersionFieldLength);
}

// What the device sent: answers and announcements one after another, anything
// else is noise. unfinished tells whether the burst ends inside an answer.
std::string DescribeFromDevice(const std::vector<std::uint8_t>& bytes, bool* unfinished) {
    std::vector<std::string> items;
    std::size_t noise = 0;
    std::size_t pos = 0;
    *unfinished = false;
    while (pos < bytes.size()) {
        const DeviceMessage* found = nullptr;
        // Too few bytes for a keyword cannot match and would make memcmp read past the end, so
        // they fall through to the noise count.
        if (bytes.size() - pos >= kKeyword) {
            for (const auto& message : kDeviceMessages) {
                if (std::memcmp(bytes.data() + pos, message.keyword, kKeyword) == 0) {
                    found = &message;
                    break;
                }
            }
        }
        // Moves on by a single byte, so a message that follows stray bytes is found at whatever
        // offset it begins.
        if (found == nullptr) {
            ++noise;
            ++pos;
            continue;
        }
        AddNoise(items, noise);
        const std::size_t left = bytes.size() - pos;
        // Stops here because the remaining bytes all belong to this answer. The flag lets IsOver
        // and Add keep the burst open for the rest.
        if (left < found->length) {
            items.push_back(std::string("answer ") + found->keyword +
                            ", incomplete: " + std::to_string(left) + " of " +
                            std::to_string(found->length) + " bytes");
            *unfinished = true;
            break;
        }
        const std::uint8_t* at = bytes.data() + pos;
        if (std::strcmp(found->keyword, protocol::kPutMData) == 0) {
            items.push_back(DescribeMData(at));
        } else if (std::strcmp(found->keyword, protocol::kPutHmgId) == 0) {
            items.push_back(DescribeHmgId(at));
        } else {
            items.push_back((found->answer ? "answer " : "announcement ") +
                            std::string(found->keyword));
        }
        pos += found->length;
    }
    AddNoise(items, noise);
    return Join(items);
}

// Parses the burst from its start each time and throws the text away, so the answer to "is more
// expected?" always agrees with what Emit will describe.
bool EndsInsideAnswer(const std::vector<std::uint8_t>& bytes) {
    bool unfinished = false;
    DescribeFromDevice(bytes, &unfinished);
    return unfinished;
}

std::string LocalTime(TimePoint tp) {
    const auto ms = std::chrono::floor<std::chrono::milliseconds>(tp.time_since_epoch()).count();
    // Rounds down for times before 1970 too, so that the milliseconds stay within 0 to 999: ms =
    // -1 gives second -1 and a remainder of 999, where plain division would give second 0 and -1.
    const auto seconds = static_cast<std::time_t>(ms >= 0 ? ms / 1000 : (ms - 999) / 1000);
    std::tm local{};
#ifdef _WIN32
    localtime_s(&local, &seconds);
#else
    localtime_r(&seconds, &local);
#endif
    char buf[32];
    const std::size_t n = std::strftime(buf, sizeof buf, "%H:%M:%S", &local);
    std::snprintf(buf + n, sizeof buf - n, ".%03d", static_cast<int>(ms - seconds * 1000LL));
    return buf;
}

// Display width of the time and direction column ("12:00:00.000  PC → device").
constexpr std::size_t kLeadWidth = 25;

std::string HexBytes(const std::uint8_t* data, std::size_t length) {
    std::string hex;
    for (std::size_t i = 0; i < length; ++i) {
        char buf[4];
        std::snprintf(buf, sizeof buf, "%02X", data[i]);
        hex += (i == 0 ? "" : " ") + std::string(buf);
    }
    return hex;
}

// One line: "10:00:03.020  device → PC  3512 bytes  70 75 74 6D 64 61 74 61 .. 6A 34 00 00  answer
// putmdata: ...". The columns line up for bursts of up to 99999 bytes.
std::string FormatSummary(TimePoint start, const char* direction,
                          const std::vector<std::uint8_t>& bytes, const std::string& description) {
    std::string length = std::to_string(bytes.size());
    // Pads the number to five places. The singular " byte " carries a trailing space to be as wide
    // as " bytes".
    length.insert(0, length.size() < 5 ? 5 - length.size() : 0, ' ');
    length += bytes.size() == 1 ? " byte " : " bytes";
    std::string hex;
    // A longer burst has more bytes than head and tail together (8 + 4 = 12), so the two ends
    // shown do not overlap.
    if (bytes.size() <= TrafficTrace::kSummaryWhole) {
        hex = HexBytes(bytes.data(), bytes.size());
    } else {
        hex = HexBytes(bytes.data(), TrafficTrace::kSummaryHead) + " .. " +
              HexBytes(bytes.data() + bytes.size() - TrafficTrace::kSummaryTail,
                       TrafficTrace::kSummaryTail);
    }
    // Width of a shortened burst: 12 bytes at three characters each, less the one missing space
    // after each of the two groups, plus four for " .. ", makes 38. Twelve whole bytes take 35 and
    // are padded to match.
    constexpr std::size_t kHexWidth =
        (TrafficTrace::kSummaryHead + TrafficTrace::kSummaryTail) * 3 - 2 + 4;
    // Taking the larger size means that resize only pads and cuts nothing off.
    hex.resize(std::max(hex.size(), kHexWidth), ' ');
    std::string line =
        LocalTime(start) + "  " + direction + "  " + length + "  " + hex + "  " + description;
    line.erase(line.find_last_not_of(' ') + 1);
    return line + "\n";
}

std::string FormatHexDump(TimePoint start, const char* direction,
                          const std::vector<std::uint8_t>& bytes, const std::string& description) {
    std::string out;
    for (std::size_t off = 0; off < bytes.size(); off += TrafficTrace::kBytesPerLine) {
        std::string line;
        if (off == 0) {
            line = LocalTime(start) + "  " + direction;
        } else {
            std::string mark = std::to_string(off);
            mark.insert(mark.begin(), '+');
            // Right-aligns the offset under the first line's time and direction: "+16" gets 22
            // spaces before it. kLeadWidth counts display columns, since the arrow is several
            // bytes long in UTF-8.
            line = std::string(kLeadWidth - mark.size(), ' ') + mark;
        }
        line += "  ";
        const std::size_t n = std::min(TrafficTrace::kBytesPerLine, bytes.size() - off);
        std::string hex;
        std::string text;
        for (std::size_t i = 0; i < n; ++i) {
            const std::uint8_t b = bytes[off + i];
            char buf[4];
            std::snprintf(buf, sizeof buf, "%02X", b);
            if (i != 0) {
                hex += ' ';
            }
            hex += buf;
            text += (b >= 0x20 && b < 0x7F) ? static_cast<char>(b) : '.';
        }
        hex.resize(TrafficTrace::kBytesPerLine * 3 - 1, ' ');
        line += hex + "  " + text;
        if (off == 0) {
            // Fills up a short first row, so that the description starts in the same column
            // whatever the burst's length.
            line.append(TrafficTrace::kBytesPerLine - n, ' ');
            line += "  " + description;
        }
        line.erase(line.find_last_not_of(' ') + 1);
        out += line + "\n";
    }
    return out;
}

}  // namespace

namespace {

std::int64_t SteadyNow() {
    return std::chrono::duration_cast<std::chrono::nanoseconds>(
               std::chrono::steady_clock::now().time_since_epoch())
        .count();
}

// The deadline while the trace is in use: no steady clock reading gets there, so the writer waits
// as long as the output needs.
constexpr std::int64_t kNever = std::numeric_limits<std::int64_t>::max();

// A descriptor of the output for the writer alone. Anything but a regular file is opened anew
// without waiting, so a full pipe or terminal answers at once instead of holding the writer; the
// caller's own descriptor keeps its mode (standard error is shared with the shell). A regular
// file never holds a writer for long and keeps the caller's file position.
int OwnDescriptor(std::FILE* out) {
#ifdef _WIN32
    // No descriptor of its own: the writer uses the stream (a console or file does not hold it).
    (void)out;
    return -1;
#else
    // The writer goes past the stream's buffer, so text the caller has already put there must
    // leave first or it would appear after the trace's lines.
    std::fflush(out);
    const int fd = ::fileno(out);
    if (fd < 0) {
        return -1;
    }
    struct stat st {};
    if (::fstat(fd, &st) == 0 && !S_ISREG(st.st_mode)) {
        // Opening through /proc makes a new open file description, so O_NONBLOCK applies to it
        // alone. A duplicate would share its flags with the caller's descriptor.
        const std::string again = "/proc/self/fd/" + std::to_string(fd);
        const int own = ::open(again.c_str(), O_WRONLY | O_NONBLOCK | O_CLOEXEC | O_NOCTTY);
        if (own >= 0) {
            return own;
        }
    }
    // Reached for regular files and when opening anew fails. The duplicate can be closed without
    // closing the caller's descriptor; if this fails too, -1 makes WriteText use the stream.
    return ::fcntl(fd, F_DUPFD_CLOEXEC, 0);
#endif
}

std::size_t CountLines(const std::string& text) {
    return static_cast<std::size_t>(std::count(text.begin(), text.end(), '\n'));
}

}  // namespace

// The threads start in the body, once every member they use is initialised. The clock is called
// with m_lock held, and from the background threads as well, so a clock passed in must not call
// back into the trace.
TrafficTrace::TrafficTrace(std::FILE* out, Clock clock, bool watchIdle, Layout layout)
    : m_out(out),
      m_fd(OwnDescriptor(out)),
      m_clock(clock ? std::move(clock) : [] { return std::chrono::system_clock::now(); }),
      m_layout(layout),
      m_giveUpAt(kNever) {
    m_writer = std::thread(&TrafficTrace::WriteOut, this);
    if (watchIdle) {
        m_watcher = std::thread(&TrafficTrace::Watch, this);
    }
}

// The caller must have stopped sending events by now. The watcher is joined before the last flush,
// and the descriptor and the file are released only after the writer, which uses them, has ended.
TrafficTrace::~TrafficTrace() {
    {
        std::lock_guard lock(m_lock);
        m_bStopWatch = true;
    }
    m_wake.notify_all();
    if (m_watcher.joinable()) {
        m_watcher.join();
    }
    {
        // Flushing, setting the deadline and raising the stop flag happen under one lock, so the
        // writer sees the stop only with the last bursts already queued. m_giveUpAt is atomic
        // because the writer reads it without the lock.
        std::lock_guard lock(m_lock);
        FlushAllLocked();
        // An output that takes nothing gets this long, so that the program can always end.
        m_giveUpAt = SteadyNow() + std::chrono::nanoseconds(kWriteGrace).count();
        m_bStopWriter = true;
    }
    m_writerWake.notify_all();
    m_writer.join();
#ifndef _WIN32
    if (m_fd >= 0) {
        ::close(m_fd);
    }
#endif
    if (m_bOwnsFile) {
        std::fclose(m_out);
    }
}

std::unique_ptr<TrafficTrace> TrafficTrace::Open(const std::string& path, std::string* error,
                                                 Layout layout) {
    // Standard error is not marked as owned, so the destructor leaves it open. A file opened below
    // is closed there.
    if (path.empty()) {
        return std::make_unique<TrafficTrace>(stderr, nullptr, true, layout);
    }
    std::FILE* file = std::fopen(path.c_str(), "w");
    if (file == nullptr) {
        if (error) {
            *error = "cannot open trace file " + path + ": " + std::strerror(errno);
        }
        return nullptr;
    }
    auto trace = std::make_unique<TrafficTrace>(file, nullptr, true, layout);
    trace->m_bOwnsFile = true;
    return trace;
}

void TrafficTrace::OnReceived(const std::uint8_t* data, std::size_t length) {
    Add(kToDevice, data, length);
}

void TrafficTrace::OnSent(const std::uint8_t* data, std::size_t length) {
    Add(kToPc, data, length);
}

void TrafficTrace::OnNote(const std::string& text) {
    std::lock_guard lock(m_lock);
    const TimePoint now = m_clock();
    // Closes even an answer still missing bytes, so that the note stands after everything received
    // before it.
    for (const Direction d : OldestFirst()) {
        if (m_bursts[d].open) {
            Emit(d);
        }
    }
    // Only printable text: a note is one line.
    std::string line = LocalTime(now) + "  ** ";
    for (char c : text.substr(0, 200)) {
        line += (c >= 0x20 && c < 0x7F) ? c : '?';
    }
    Enqueue(line + "\n");
}

void TrafficTrace::OnLost(const std::uint8_t* data, std::size_t length) {
    // The description is built before OnNote takes m_lock. OnNote must be called without the lock
    // held, as the mutex is not recursive.
    OnNote(std::to_string(length) + " bytes to the PC lost (" +
           DescribeBurst(false, std::vector<std::uint8_t>(data, data + length)) +
           "): no PC holds its end");
}

void TrafficTrace::OnOverflow(const std::uint8_t* data, std::size_t length) {
    OnNote(std::to_string(length) + " bytes to the PC lost (" +
           DescribeBurst(false, std::vector<std::uint8_t>(data, data + length)) +
           "): the line towards the PC is full");
}

void TrafficTrace::FlushIdle() {
    std::unique_lock lock(m_lock);
    FlushIdleLocked(m_clock());
    WaitWritten(lock);
}

void TrafficTrace::Flush() {
    std::unique_lock lock(m_lock);
    FlushAllLocked();
    WaitWritten(lock);
}

bool TrafficTrace::IsOver(const Burst& burst, TimePoint now) const {
    if (!burst.open) {
        return false;
    }
    // The burst is recognised by its address, so callers must pass the element of m_bursts itself;
    // a copy would lose the longer patience for answers.
    const bool waitForRest = &burst == &m_bursts[kToPc] && EndsInsideAnswer(burst.bytes);
    return now - burst.last >= (waitForRest ? std::chrono::milliseconds(kAnswerPatience)
                                            : std::chrono::milliseconds(kQuietGap));
}

void TrafficTrace::Add(Direction direction, const std::uint8_t* data, std::size_t length) {
    if (data == nullptr || length == 0) {
        return;
    }
    std::lock_guard lock(m_lock);
    const TimePoint now = m_clock();
    const auto other = direction == kToDevice ? kToPc : kToDevice;
    // The other direction spoke in between: its burst is over, unless it is an
    // answer still waiting for its remaining pieces.
    Burst& before = m_bursts[other];
    // What the PC sent is always closed when the device speaks. An unfinished answer stays open
    // while the PC speaks, until kAnswerPatience has passed since its last byte, so both bursts
    // can be open at once.
    if (before.open &&
        (other == kToDevice || !EndsInsideAnswer(before.bytes) || IsOver(before, now))) {
        Emit(other);
    }
    Burst& burst = m_bursts[direction];
    // Checked before the new bytes are added, because they would renew burst.last and hide the
    // gap. Without a watcher this is where a pause within one direction is noticed.
    if (IsOver(burst, now)) {
        Emit(direction);
    }
    if (!burst.open) {
        burst.open = true;
        burst.start = now;
        burst.bytes.clear();
    }
    burst.last = now;
    burst.bytes.insert(burst.bytes.end(), data, data + length);
}

void TrafficTrace::FlushIdleLocked(TimePoint now) {
    // Indexed by Direction, so the two values must stay in the order of the enum: kToDevice is 0,
    // kToPc is 1.
    const bool over[2] = {IsOver(m_bursts[kToDevice], now), IsOver(m_bursts[kToPc], now)};
    for (const Direction d : OldestFirst()) {
        if (over[d]) {
            Emit(d);
        }
    }
}

void TrafficTrace::FlushAllLocked() {
    for (const Direction d : OldestFirst()) {
        if (m_bursts[d].open) {
            Emit(d);
        }
    }
}

std::array<TrafficTrace::Direction, 2> TrafficTrace::OldestFirst() const {
    // A closed burst keeps its old start time, so the order means something only when both are
    // open. Callers therefore test each burst before emitting it.
    if (m_bursts[kToPc].start < m_bursts[kToDevice].start) {
        return {kToPc, kToDevice};
    }
    return {kToDevice, kToPc};
}

// Needs m_lock held and an open burst. It only queues the text, so the caller does not wait for
// the output.
void TrafficTrace::Emit(Direction direction) {
    Burst& burst = m_bursts[direction];
    std::string description;
    if (direction == kToDevice) {
        description = DescribeFromPc(m_pcTail, burst.bytes);
        // Added after the description, which needs the tail as it was before this burst. Keeping
        // one byte less than a keyword is enough to complete any split command, yet too short to
        // hold a whole one.
        m_pcTail.append(burst.bytes.begin(), burst.bytes.end());
        if (m_pcTail.size() > kKeyword - 1) {
            m_pcTail.erase(0, m_pcTail.size() - (kKeyword - 1));
        }
    } else {
        bool unfinished = false;
        description = DescribeFromDevice(burst.bytes, &unfinished);
    }
    const char* name = direction == kToDevice ? "PC → device" : "device → PC";
    const std::string text = m_layout == Layout::kHexDump
                                 ? FormatHexDump(burst.start, name, burst.bytes, description)
                                 : FormatSummary(burst.start, name, burst.bytes, description);
    Enqueue(text);
    burst.open = false;
    burst.bytes.clear();
}

void TrafficTrace::Enqueue(std::string text) {
    // After a failed write new text is discarded without being counted, since no note about it
    // could be written.
    if (m_bOutputBroken) {
        return;
    }
    // Keeps room for the note that must go in ahead of this text. With 262000 bytes queued and
    // lines already dropped, a text of 100 needs 262228 and is over the limit of 262144; with no
    // note due, 262100 would fit.
    const std::size_t noteRoom = m_droppedLines > 0 ? 128 : 0;
    if (m_queuedBytes + noteRoom + text.size() > kQueueLimit) {
        m_droppedLines += CountLines(text);
        return;
    }
    // Goes in before the text, so the note marks the place of the gap.
    QueueDroppedNote();
    m_queuedBytes += text.size();
    m_queue.push_back(std::move(text));
    ++m_queuedCount;
    m_writerWake.notify_one();
}

// Says where lines went missing, before the first line after them.
void TrafficTrace::QueueDroppedNote() {
    if (m_droppedLines == 0) {
        return;
    }
    std::string note = LocalTime(m_clock()) + "  trace: " + Count(m_droppedLines, "line", "lines") +
                       " dropped, the output did not keep up\n";
    m_droppedLines = 0;
    m_queuedBytes += note.size();
    m_queue.push_back(std::move(note));
    ++m_queuedCount;
}

// The target is fixed on entry, so bursts queued during the wait do not prolong it. Waiting
// releases the lock, which the writer needs to make progress; a timeout is not reported to the
// caller.
void TrafficTrace::WaitWritten(std::unique_lock<std::mutex>& lock) {
    const std::uint64_t target = m_queuedCount;
    m_written.wait_for(lock, kWriteGrace, [&] { return m_doneCount >= target; });
}

void TrafficTrace::WriteOut() {
#ifndef _WIN32
    // A reader that went away makes a write fail with EPIPE instead of ending the program.
    sigset_t pipeSignal;
    sigemptyset(&pipeSignal);
    sigaddset(&pipeSignal, SIGPIPE);
    // Blocks the signal for this thread only, so the rest of the program keeps its own handling of
    // it.
    pthread_sigmask(SIG_BLOCK, &pipeSignal, nullptr);
#endif

    std::unique_lock lock(m_lock);
    for (;;) {
        // Dropped lines alone also wake the writer, so the note about them comes out even if no
        // further burst arrives.
        m_writerWake.wait(
            lock, [this] { return !m_queue.empty() || m_droppedLines > 0 || m_bStopWriter; });
        if (m_queue.empty()) {
            QueueDroppedNote();  // the output took everything before: it can take the note now
        }
        if (m_queue.empty()) {
            // Tested only once the queue is empty, so text queued before the stop is still tried.
            if (m_bStopWriter) {
                break;
            }
            continue;
        }
        std::string text = std::move(m_queue.front());
        m_queue.pop_front();
        m_queuedBytes -= text.size();
        // Released during the write, so that a slow output does not block the threads that report
        // traffic. The text was moved out of the queue first and no longer counts towards
        // kQueueLimit.
        lock.unlock();
        const bool written = WriteText(text);
        lock.lock();
        ++m_doneCount;
        if (!written) {
            // Broken, or still full when the destructor's grace ran out: nothing more is tried.
            m_bOutputBroken = true;
            // Counts the abandoned entries as done, otherwise Flush() and FlushIdle() would sit
            // out their full wait for text that will not be written.
            m_doneCount += m_queue.size();
            m_queue.clear();
            m_queuedBytes = 0;
            m_droppedLines = 0;
        }
        m_written.notify_all();
    }
}

bool TrafficTrace::WriteText(const std::string& text) {
    // Without a descriptor each entry is flushed at once, so that it does not linger in the
    // stream's buffer.
    if (m_fd < 0) {
        return std::fwrite(text.data(), 1, text.size(), m_out) == text.size() &&
               std::fflush(m_out) == 0;
    }
#ifndef _WIN32
    std::size_t done = 0;
    while (done < text.size()) {
        // At most PIPE_BUF at a time: a pipe that polls writable takes that much even on a
        // descriptor that waits.
        const std::size_t chunk = std::min<std::size_t>(text.size() - done, PIPE_BUF);
        const ssize_t n = ::write(m_fd, text.data() + done, chunk);
        if (n > 0) {
            // A write may take only part of the chunk; the next round goes on from there.
            done += static_cast<std::size_t>(n);
            continue;
        }
        if (n < 0 && errno == EINTR) {
            continue;
        }
        // Errors other than a full output are final, EPIPE from a reader that has gone among them.
        if (n < 0 && errno != EAGAIN && errno != EWOULDBLOCK) {
            return false;
        }
        // Full: wait for room in short steps, so that the destructor's deadline is seen.
        const std::int64_t giveUpAt = m_giveUpAt.load();
        const std::int64_t now = SteadyNow();
        // Looked at only when a write took nothing, so an output that still accepts bytes is not
        // cut off here.
        if (now >= giveUpAt) {
            return false;
        }
        // The timeout is rounded up to a whole millisecond: with 0.4 ms left poll gets 1, not 0,
        // which would make the loop spin. A full step gives 51.
        constexpr std::int64_t kStep = 50'000'000;  // ns
        pollfd want{m_fd, POLLOUT, 0};
        ::poll(&want, 1, static_cast<int>(std::min(kStep, giveUpAt - now) / 1'000'000 + 1));
    }
#endif
    return true;
}

void TrafficTrace::Watch() {
    std::unique_lock lock(m_lock);
    while (!m_bStopWatch) {
        // The wait releases m_lock. As bursts are checked about every 50 ms and are over after 50
        // ms of quiet, a finished one is normally queued 50 to 100 ms after its last byte.
        m_wake.wait_for(lock, kQuietGap);
        if (!m_bStopWatch) {
            FlushIdleLocked(m_clock());
        }
    }
}
