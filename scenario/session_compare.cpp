/*
 * Plays the PC's entries of a record to the command responder and sets its output beside what the
 * device sent at the same place. For each PC entry CompareSession feeds the bytes through an
 * EntrySource, collects the output in a sink, and has AnswerAfter gather the device's bytes up to
 * the next PC entry with the announcements cut away. The two are compared as a whole, and
 * ReportDifferences lists where they part. The memory, the command window and the link state live
 * across entries, so the entries have to be played in the record's order.
 */
#include "session_compare.h"

#include <algorithm>
#include <cstddef>
#include <cstring>
#include <deque>
#include <string>
#include <utility>

#include "command_responder.h"

namespace {

using Bytes = std::vector<std::uint8_t>;

// Holds its own copy of one entry's bytes. Each byte taken lowers the count, and a count of 0 is
// what ends the feeding loop in CompareSession.
class EntrySource final : public IByteSource {
public:
    explicit EntrySource(const Bytes& bytes) : m_bytes(bytes.begin(), bytes.end()) {}
    std::size_t GetReceivedCount() const override { return m_bytes.size(); }
    bool TakeByte(std::uint8_t& byte) override {
        if (m_bytes.empty()) {
            return false;
        }
        byte = m_bytes.front();
        m_bytes.pop_front();
        return true;
    }

private:
    std::deque<std::uint8_t> m_bytes;
};

// at must not exceed bytes.size(): the subtraction is unsigned and would wrap to a huge length,
// letting memcmp read past the end. The callers keep to this by adding only lengths already found
// to fit.
bool StartsWith(const Bytes& bytes, std::size_t at, const char* keyword) {
    return bytes.size() - at >= protocol::kKeywordLength &&
           std::memcmp(bytes.data() + at, keyword, protocol::kKeywordLength) == 0;
}

// The device's announcements at the start of its bytes, passed over: they
// answer nothing the PC sent.
std::size_t SkipAnnouncements(const Bytes& bytes, std::size_t at, int* count) {
    while (StartsWith(bytes, at, protocol::kMeNotify) ||
           StartsWith(bytes, at, protocol::kSwHmgOff)) {
        at += protocol::kKeywordLength;
        ++*count;
    }
    return at;
}

// The device's answer after the PC's entry at index: its bytes up to the next
// PC entry, without announcements before it or after it, and when its last
// byte left.
struct DeviceAnswer {
    Bytes bytes;
    double t = -1;
};

DeviceAnswer AnswerAfter(const std::vector<ReplayEntry>& entries, std::size_t index,
                         int* announcements) {
    DeviceAnswer answer;
    std::vector<std::pair<std::size_t, double>> ends;  // each entry's end in the bytes, its t
    for (std::size_t i = index + 1; i < entries.size() && !entries[i].fromPc; ++i) {
        answer.bytes.insert(answer.bytes.end(), entries[i].bytes.begin(), entries[i].bytes.end());
        // With entries of 5 and 10 bytes, ends holds 5 and 15, so a position in the joined bytes
        // can be traced back to its entry.
        ends.emplace_back(answer.bytes.size(), entries[i].t);
    }
    const std::size_t start = SkipAnnouncements(answer.bytes, 0, announcements);
    std::size_t end = answer.bytes.size();
    // Trailing ones: the answer's own length ends it when it is one the
    // simulator knows; what follows it is the device's own.
    const struct {
        const char* keyword;
        std::size_t length;
    } kAnswers[] = {{protocol::kPutDData, protocol::kKeywordLength},
                    {protocol::kPutMData, protocol::kMDataAnswerLength},
                    {protocol::kPutHmgId, protocol::kHmgIdAnswerLength}};
    for (const auto& known : kAnswers) {
        if (StartsWith(answer.bytes, start, known.keyword) && end - start > known.length) {
            int trailing = 0;
            // Cut only when announcements fill the whole rest. With anything else in it the answer
            // keeps its full length and the extra bytes count as a difference. The separate count
            // keeps a failed try out of the total.
            if (SkipAnnouncements(answer.bytes, start + known.length, &trailing) == end) {
                end = start + known.length;
                *announcements += trailing;
            }
        }
    }
    // When its last byte left: the t of the entry that holds it.
    for (const auto& [entryEnd, t] : ends) {
        // The first entry whose end reaches the answer's end holds its last byte: with ends 5 and
        // 15 and an answer cut at 5 that is the first entry. An answer without bytes keeps t at
        // -1.
        if (entryEnd >= end && end > start) {
            answer.t = t;
            break;
        }
    }
    answer.bytes = Bytes(answer.bytes.begin() + static_cast<std::ptrdiff_t>(start),
                         answer.bytes.begin() + static_cast<std::ptrdiff_t>(end));
    return answer;
}

// A label for the report: the leading keyword when the first bytes are all lower-case letters,
// else "bytes", so unprintable data never reaches the text.
std::string Name(const Bytes& bytes) {
    if (bytes.size() >= protocol::kKeywordLength &&
        std::all_of(bytes.begin(), bytes.begin() + protocol::kKeywordLength,
                    [](std::uint8_t c) { return c >= 'a' && c <= 'z'; })) {
        return std::string(bytes.begin(), bytes.begin() + protocol::kKeywordLength);
    }
    return "bytes";
}

// Compares the common length byte by byte and tells a longer side's tail separately. With 20
// differing bytes, 16 are listed and the next line says 4 more; with 10 bytes from the device and
// 12 from the simulator, the last line names offset 10 and 2 bytes.
void ReportDifferences(const Bytes& device, const Bytes& simulator, std::FILE* out) {
    const std::size_t common = std::min(device.size(), simulator.size());
    int listed = 0;
    std::size_t differing = 0;
    for (std::size_t i = 0; i < common; ++i) {
        if (device[i] == simulator[i]) {
            continue;
        }
        ++differing;
        if (listed < kCompareListedBytes) {
            std::fprintf(out, "  offset %zu: device 0x%02x, simulator 0x%02x\n", i, device[i],
                         simulator[i]);
            ++listed;
        }
    }
    if (differing > static_cast<std::size_t>(listed)) {
        std::fprintf(out, "  ... %zu more differing bytes\n",
                     differing - static_cast<std::size_t>(listed));
    }
    if (device.size() != simulator.size()) {
        std::fprintf(out, "  offset %zu on: only the %s sent bytes (%zu)\n", common,
                     device.size() > simulator.size() ? "device" : "simulator",
                     std::max(device.size(), simulator.size()) - common);
    }
}

}  // namespace

CompareSummary CompareSession(const std::vector<ReplayEntry>& entries, CMeasurementMemory& memory,
                              std::FILE* out) {
    CompareSummary summary;
    // Declared outside the loop, so what the responder leaves in the window and the link state
    // after one entry is there for the next.
    std::string window;
    std::int32_t linkState = LINK_READY;
    for (std::size_t i = 0; i < entries.size(); ++i) {
        const ReplayEntry& pc = entries[i];
        if (!pc.fromPc) {
            continue;
        }
        EntrySource source(pc.bytes);
        CollectingSink sink;
        std::string command;
        ResponderContext context;
        context.source = &source;
        context.sink = &sink;
        context.memory = &memory;
        context.commandWindow = &window;
        context.linkState = &linkState;
        // Overwritten at each call: when one entry holds several commands, the report names the
        // last.
        context.onCommand = [&command](const char* name) { command = name; };
        // Ends only when the responder has taken every byte of the entry, so each call has to take
        // at least one.
        while (source.GetReceivedCount() > 0) {
            RespondToReceivedBytes(context);
        }
        // Done before the check for silence, so announcements are counted even where nothing was
        // asked.
        const DeviceAnswer device = AnswerAfter(entries, i, &summary.announcements);
        if (sink.m_bytes.empty() && device.bytes.empty()) {
            continue;  // nothing asked, nothing answered
        }
        ++summary.answers;
        const std::string asked = command.empty() ? "bytes" : command;
        // Counted both as unanswered and as differing. This also has to come before the time is
        // worked out, since an empty answer has no valid t.
        if (device.bytes.empty()) {
            ++summary.unanswered;
            ++summary.differ;
            std::fprintf(out, "line %d: %s: the device left it unanswered; the simulator sent %s\n",
                         pc.line, asked.c_str(), Name(sink.m_bytes).c_str());
            continue;
        }
        // From the PC entry's t to the answer's last byte: 4.000 and 4.250 give 0.250 s.
        const double took = device.t - pc.t;
        if (device.bytes == sink.m_bytes) {
            std::fprintf(out, "line %d: %s: %s, %zu bytes, the same (device %.3f s)\n", pc.line,
                         asked.c_str(), Name(device.bytes).c_str(), device.bytes.size(), took);
            continue;
        }
        ++summary.differ;
        std::fprintf(out,
                     "line %d: %s: device %s, %zu bytes (%.3f s); simulator %s, %zu bytes: "
                     "they differ\n",
                     pc.line, asked.c_str(), Name(device.bytes).c_str(), device.bytes.size(), took,
                     Name(sink.m_bytes).c_str(), sink.m_bytes.size());
        ReportDifferences(device.bytes, sink.m_bytes, out);
    }
    std::fprintf(out,
                 "compare: %d answers, %d differ, %d left unanswered by the device, "
                 "%d announcements passed over\n",
                 summary.answers, summary.differ, summary.unanswered, summary.announcements);
    return summary;
}
