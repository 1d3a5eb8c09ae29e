/*
 * Answers the PC from a recorded session. Bytes from the PC gather in m_pending until Match finds
 * the next PC entry complete; SendFrom then queues the device entries behind it with their due
 * times, and Pump sends them from the front of one queue, with one timer at most. Bytes that fit
 * no expected entry go to Mismatch, which stops the replay or looks further on. Start has to run
 * before the PC's first bytes are matched, as it moves m_next past any leading device entries.
 */
#include "session_replay.h"

#include <algorithm>
#include <chrono>
#include <cmath>
#include <utility>

#include "command_responder.h"

namespace {

// Whether a begins with b, or b with a.
bool OnePrefixOfOther(const std::vector<std::uint8_t>& a, const std::vector<std::uint8_t>& b) {
    const std::size_t n = std::min(a.size(), b.size());
    return std::equal(a.begin(), a.begin() + static_cast<std::ptrdiff_t>(n), b.begin());
}

}  // namespace

SessionReplay::SessionReplay(DeviceSession& session, std::vector<ReplayEntry> entries, Mode mode,
                             std::FILE* err)
    : m_session(session), m_entries(std::move(entries)), m_mode(mode), m_err(err) {
    m_session.SetReceiveHandler(this);
}

// A timer set by Pump may still fire after this. It holds its own share of the flag, so it can see
// the object is gone without touching it.
SessionReplay::~SessionReplay() {
    *m_alive = false;
    m_session.SetReceiveHandler(nullptr);
}

void SessionReplay::Start() {
    // The record's time 0 is taken to be now, so the leading entries go out at their own t.
    SendFrom(0, 0);
    while (m_next < m_entries.size() && !m_entries[m_next].fromPc) {
        ++m_next;
    }
}

void SessionReplay::SendFrom(std::size_t index, double since) {
    const auto now = Clock::now();
    const ICableFaults* cable = m_session.OpenCable();
    const double perByte = cable != nullptr ? cable->SecondsPerByte() : 0;
    double previous = since;
    for (std::size_t i = index; i < m_entries.size() && !m_entries[i].fromPc; ++i) {
        const ReplayEntry& entry = m_entries[i];
        // Its first byte, never before what came before it.
        const double start =
            std::max(previous, entry.t - static_cast<double>(entry.bytes.size()) * perByte);
        previous = start;
        const auto gap = std::chrono::duration_cast<Clock::duration>(
            std::chrono::duration<double>(start - since));
        // All due times count from the same now, so lateness in one send does not add up over the
        // next ones.
        m_sends.push_back(Due{i, now + gap});
    }
    Pump();
}

void SessionReplay::Pump() {
    // While a timer waits, a second call does nothing: the timer is already set for the front
    // entry, and newer entries stand behind it.
    while (!m_bSendWaiting && !m_sends.empty()) {
        const auto now = Clock::now();
        const Due next = m_sends.front();
        if (next.at > now) {
            m_bSendWaiting = true;
            // Rounded up to whole milliseconds, so the timer is not asked for a moment before the
            // entry is due.
            const auto delay = std::chrono::ceil<std::chrono::milliseconds>(next.at - now);
            m_session.After(delay, [this, alive = m_alive] {
                if (*alive) {
                    m_bSendWaiting = false;
                    Pump();
                }
            });
            return;
        }
        m_sends.pop_front();
        const ReplayEntry& entry = m_entries[next.index];
        m_session.SendReplayed(entry.bytes.data(), entry.bytes.size());
    }
}

void SessionReplay::OnPcBytes(const std::uint8_t* data, std::size_t length) {
    if (m_bStopped) {
        return;
    }
    m_pending.insert(m_pending.end(), data, data + length);
    Match();
}

void SessionReplay::Match() {
    // One read can complete several PC entries, so this goes on until the bytes run out, an entry
    // is still incomplete or the replay has stopped.
    while (!m_pending.empty() && !m_bStopped) {
        if (m_next >= m_entries.size()) {
            Mismatch();  // the record has nothing more for the PC
            continue;
        }
        const std::vector<std::uint8_t>& expected = m_entries[m_next].bytes;
        if (!OnePrefixOfOther(m_pending, expected)) {
            Mismatch();
            continue;
        }
        if (m_pending.size() < expected.size()) {
            return;  // the rest of the entry is still to come
        }
        // The entry's last bytes are reported as the command, whatever stands before them.
        if (expected.size() >= protocol::kKeywordLength) {
            m_session.ReportReplayedCommand(
                std::string(expected.end() - protocol::kKeywordLength, expected.end()));
        }
        m_pending.erase(m_pending.begin(),
                        m_pending.begin() + static_cast<std::ptrdiff_t>(expected.size()));
        // Kept before m_next moves on: the gaps of the answer are measured from this entry's t.
        const double at = m_entries[m_next].t;
        ++m_next;
        SendFrom(m_next, at);
        while (m_next < m_entries.size() && !m_entries[m_next].fromPc) {
            ++m_next;
        }
    }
}

// Strict mode ignores what the PC sends from here on, though device entries already queued still
// go out. Lenient mode keeps the pending bytes if a later PC entry fits, and Match then tries them
// again there; the device entries skipped on the way are not sent. Either the bytes fit at the new
// place or they are cleared, so the loop in Match cannot repeat the same mismatch.
void SessionReplay::Mismatch() {
    const std::string expected = m_next < m_entries.size() ? HexOf(m_entries[m_next].bytes.data(),
                                                                   m_entries[m_next].bytes.size())
                                                           : std::string();
    const std::string received = HexOf(m_pending.data(), m_pending.size());
    if (m_err != nullptr) {
        std::fprintf(m_err, "replay: the PC sent %s where the record has %s%s\n", received.c_str(),
                     expected.empty() ? "nothing more" : expected.c_str(),
                     m_mode == Mode::kStrict ? "; the replay stops answering" : "; skipping ahead");
        std::fflush(m_err);
    }
    m_session.ReportReplayMismatch(expected, received);
    if (m_mode == Mode::kStrict) {
        m_bStopped = true;
        m_pending.clear();
        return;
    }
    // Lenient: the next PC entry these bytes fit, else they are dropped.
    for (std::size_t k = m_next + 1; k < m_entries.size(); ++k) {
        if (m_entries[k].fromPc && OnePrefixOfOther(m_pending, m_entries[k].bytes)) {
            m_next = k;
            return;
        }
    }
    m_pending.clear();
}
