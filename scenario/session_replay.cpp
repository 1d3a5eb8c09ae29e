#include "session_replay.h"

#include <algorithm>
#include <chrono>
#include <cmath>
#include <utility>

#include "json_lines.h"

#include "command_responder.h"

namespace {

constexpr std::size_t kReplayMaxBytes = std::size_t{64} << 20;
// Received bytes kept while a "pc" entry is still being made up; a record's
// entry is at most this long too.
constexpr std::size_t kPendingMax = 64 * 1024;

int HexDigit(char c) {
    if (c >= '0' && c <= '9') {
        return c - '0';
    }
    if (c >= 'a' && c <= 'f') {
        return c - 'a' + 10;
    }
    if (c >= 'A' && c <= 'F') {
        return c - 'A' + 10;
    }
    return -1;
}

bool FromHex(const std::string& text, std::vector<std::uint8_t>& out) {
    if (text.size() % 2 != 0) {
        return false;
    }
    for (std::size_t i = 0; i < text.size(); i += 2) {
        const int high = HexDigit(text[i]);
        const int low = HexDigit(text[i + 1]);
        if (high < 0 || low < 0) {
            return false;
        }
        out.push_back(static_cast<std::uint8_t>(high * 16 + low));
    }
    return true;
}

// Whether a begins with b, or b with a.
bool OnePrefixOfOther(const std::vector<std::uint8_t>& a, const std::vector<std::uint8_t>& b) {
    const std::size_t n = std::min(a.size(), b.size());
    return std::equal(a.begin(), a.begin() + static_cast<std::ptrdiff_t>(n), b.begin());
}

}  // namespace

std::string HexOf(const std::uint8_t* data, std::size_t length) {
    static constexpr char kDigits[] = "0123456789abcdef";
    std::string text;
    text.reserve(length * 2);
    for (std::size_t i = 0; i < length; ++i) {
        text.push_back(kDigits[data[i] >> 4]);
        text.push_back(kDigits[data[i] & 15]);
    }
    return text;
}

std::optional<std::vector<ReplayEntry>> ParseReplay(const std::string& text,
                                                    const std::string& name, std::string* error) {
    std::vector<ReplayEntry> entries;
    auto take = [&entries](int /*number*/, ControlJson& json) -> std::string {
        // A mark tells of the line (noise) and carries no bytes to replay.
        if (json.contains("mark")) {
            return {};
        }
        const auto dir = json.find("dir");
        const auto t = json.find("t");
        const auto hex = json.find("hex");
        if (dir == json.end() || !dir->is_string() || (*dir != "pc" && *dir != "device")) {
            return "dir: expected \"pc\" or \"device\"";
        }
        if (t == json.end() || !t->is_number() || !std::isfinite(t->get<double>()) ||
            t->get<double>() < 0 || t->get<double>() > kReplayMaxT) {
            return "t: expected seconds from 0 to 315360000";
        }
        const auto lost = json.find("lost");
        if (lost != json.end() && (!lost->is_boolean() || (*dir == "pc" && lost->get<bool>()))) {
            return "lost: expected true or false, and only on a device entry";
        }
        if (lost != json.end() && lost->get<bool>()) {
            return {};  // never on the line: nothing to send
        }
        ReplayEntry entry;
        entry.fromPc = *dir == "pc";
        entry.t = t->get<double>();
        if (hex == json.end() || !hex->is_string() ||
            !FromHex(hex->get<std::string>(), entry.bytes) || entry.bytes.empty() ||
            entry.bytes.size() > kPendingMax) {
            return "hex: expected bytes as pairs of hex digits";
        }
        if (!entries.empty() && entry.t < entries.back().t) {
            return "t: earlier than the entry before";
        }
        entries.push_back(std::move(entry));
        return {};
    };
    if (!ForEachJsonLine(text, name, take, error)) {
        return std::nullopt;
    }
    return entries;
}

std::optional<std::vector<ReplayEntry>> LoadReplay(const std::string& path, std::string* error) {
    const std::optional<std::string> text = ReadJsonLinesFile(path, kReplayMaxBytes, error);
    if (!text) {
        return std::nullopt;
    }
    return ParseReplay(*text, path, error);
}

SessionReplay::SessionReplay(DeviceSession& session, std::vector<ReplayEntry> entries, Mode mode,
                             std::FILE* err)
    : m_session(session), m_entries(std::move(entries)), m_mode(mode), m_err(err) {
    m_session.SetReceiveHandler(this);
}

SessionReplay::~SessionReplay() {
    *m_alive = false;
    m_session.SetReceiveHandler(nullptr);
}

void SessionReplay::Start() {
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
        m_sends.push_back(Due{i, now + gap});
    }
    Pump();
}

void SessionReplay::Pump() {
    while (!m_bSendWaiting && !m_sends.empty()) {
        const auto now = Clock::now();
        const Due next = m_sends.front();
        if (next.at > now) {
            m_bSendWaiting = true;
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
        if (expected.size() >= protocol::kKeywordLength) {
            m_session.ReportReplayedCommand(
                std::string(expected.end() - protocol::kKeywordLength, expected.end()));
        }
        m_pending.erase(m_pending.begin(),
                        m_pending.begin() + static_cast<std::ptrdiff_t>(expected.size()));
        const double at = m_entries[m_next].t;
        ++m_next;
        SendFrom(m_next, at);
        while (m_next < m_entries.size() && !m_entries[m_next].fromPc) {
            ++m_next;
        }
    }
}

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
