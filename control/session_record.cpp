/*
 * Turns a recorded session back into data. ParseReplay checks the JSON lines into entries,
 * DeviceTurns joins the device's bytes between PC entries, and FindRecordedDevice searches those
 * turns from the last one back for a dump and an identity. A dump file may be such a record or a
 * bare answer, and the session is touched only after the whole file has been read and accepted.
 * Faults travel up as text through the error pointers until LoadMemoryDumpFile makes an Outcome of
 * them.
 */
#include "session_record.h"

#include <cmath>
#include <cstring>
#include <utility>

#include "command_responder.h"
#include "json_lines.h"

namespace {

constexpr std::size_t kReplayMaxBytes = std::size_t{64} << 20;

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

// Appends to out as it goes, so after a false return out may hold the pairs before the bad one;
// the caller drops the entry then. An empty text is true with no bytes, which ParseReplay refuses
// by itself.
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

}  // namespace

// Two lower-case digits a byte, high half first, as FromHex reads them: 79 is written "4f" and
// read back as 4 * 16 + 15.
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
    // Returns the line's fault, empty both for an entry kept and for a line passed over. The
    // return type is spelled out because the branches return {} and literals, which give no common
    // type.
    auto take = [&entries](int number, ControlJson& json) -> std::string {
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
        // The order matters: get<double>() throws on a value such as a string, so the type is
        // tested before the range.
        if (t == json.end() || !t->is_number() || !std::isfinite(t->get<double>()) ||
            t->get<double>() < 0 || t->get<double>() > kReplayMaxT) {
            return "t: expected seconds from 0 to 315360000";
        }
        const auto lost = json.find("lost");
        if (lost != json.end() && (!lost->is_boolean() || (*dir == "pc" && lost->get<bool>()))) {
            return "lost: expected true or false, and only on a device entry";
        }
        // Leaves before the checks below, so a lost entry's hex is not looked at and its t does
        // not count for the order of times.
        if (lost != json.end() && lost->get<bool>()) {
            return {};  // never on the line: nothing to send
        }
        ReplayEntry entry;
        entry.line = number;
        entry.fromPc = *dir == "pc";
        entry.faulted = json.contains("fault") || json.contains("faults");
        entry.t = t->get<double>();
        // FromHex has to run before the tests of entry.bytes, which it fills. The longest entry,
        // 65536 bytes, is 131072 digits.
        if (hex == json.end() || !hex->is_string() ||
            !FromHex(hex->get<std::string>(), entry.bytes) || entry.bytes.empty() ||
            entry.bytes.size() > kRecordEntryMax) {
            return "hex: expected bytes as pairs of hex digits";
        }
        // Compared with the last entry kept; equal times are accepted.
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

namespace {

// The device's bytes of one turn (from one PC entry to the next), joined: a
// slow line or a loaded machine may have cut an answer into several entries.
struct DeviceTurn {
    std::vector<std::uint8_t> bytes;
    int line = 0;          // of its first entry
    bool faulted = false;  // a fault of ours acted on some of it
};

// A PC entry only closes the turn and the next device entry opens a new one, so PC entries in a
// row make no empty turns. Example: pc, device 3 bytes, device 2 bytes, pc, device 4 bytes gives
// two turns, of 5 and 4 bytes.
std::vector<DeviceTurn> DeviceTurns(const std::vector<ReplayEntry>& entries) {
    std::vector<DeviceTurn> turns;
    bool open = false;
    for (const ReplayEntry& entry : entries) {
        if (entry.fromPc) {
            open = false;
            continue;
        }
        if (!open) {
            turns.push_back(DeviceTurn{{}, entry.line, false});
            open = true;
        }
        DeviceTurn& turn = turns.back();
        turn.bytes.insert(turn.bytes.end(), entry.bytes.begin(), entry.bytes.end());
        // One faulted entry marks the whole turn, since the joined bytes no longer show which part
        // it touched.
        turn.faulted = turn.faulted || entry.faulted;
    }
    return turns;
}

// Where the last answer of that keyword begins in bytes; npos when none does.
std::size_t FindLast(const std::vector<std::uint8_t>& bytes, const char* keyword) {
    const std::size_t n = protocol::kKeywordLength;
    // at is the end of the place tried, not its start, so the unsigned counter stops at n without
    // wrapping below 0. With 10 bytes and a keyword of 8 it tries the starts 2, 1 and 0; with
    // fewer bytes than a keyword the loop does not run.
    for (std::size_t at = bytes.size(); at >= n; --at) {
        if (std::memcmp(bytes.data() + at - n, keyword, n) == 0) {
            return at - n;
        }
    }
    return std::string::npos;
}

std::nullopt_t Fail(std::string* error, std::string text) {
    if (error != nullptr) {
        *error = std::move(text);
    }
    return std::nullopt;
}

}  // namespace

std::optional<RecordedDevice> FindRecordedDevice(const std::vector<ReplayEntry>& entries,
                                                 const std::string& name, std::string* error) {
    RecordedDevice found;
    bool dumpSeen = false;
    bool idSeen = false;
    const std::vector<DeviceTurn> turns = DeviceTurns(entries);
    // Going backwards makes the first complete answer found the latest one. The dump and the
    // identity are looked for separately and may come from different turns.
    for (auto turn = turns.rbegin(); turn != turns.rend() && !(dumpSeen && idSeen); ++turn) {
        if (turn->faulted) {
            continue;  // what our faults made of the device's answer is not the device's
        }
        const std::string where = name + ":" + std::to_string(turn->line) + ": ";
        const std::size_t dump = FindLast(turn->bytes, protocol::kPutMData);
        // An answer cut short is passed over, and an earlier turn may still supply a complete one.
        if (!dumpSeen && dump != std::string::npos &&
            turn->bytes.size() - dump >= protocol::kMDataAnswerLength) {
            std::string why;
            // Exactly one answer's length is handed over, so whatever the device sent after it in
            // the same turn plays no part.
            found.block =
                ReadMDataAnswer(turn->bytes.data() + dump, protocol::kMDataAnswerLength, &why);
            // A complete answer that cannot be read ends the search with an error; falling back to
            // an older dump would hide the damage.
            if (!found.block) {
                return Fail(error, where + "the dump: " + why);
            }
            dumpSeen = true;
        }
        const std::size_t id = FindLast(turn->bytes, protocol::kPutHmgId);
        if (!idSeen && id != std::string::npos &&
            turn->bytes.size() - id >= protocol::kHmgIdAnswerLength) {
            std::string why;
            found.identity =
                ReadHmgIdAnswer(turn->bytes.data() + id, protocol::kHmgIdAnswerLength, &why);
            if (!found.identity) {
                return Fail(error, where + "the identity: " + why);
            }
            idSeen = true;
        }
    }
    return found;
}

std::optional<RecordedDevice> ReadMemoryDumpFile(const std::string& path, std::string* error) {
    const std::optional<std::string> text = ReadJsonLinesFile(path, kReplayMaxBytes, error);
    if (!text) {
        return std::nullopt;
    }
    const auto* bytes = reinterpret_cast<const std::uint8_t*>(text->data());
    // No record can begin this way, as its first line would not be JSON. A text shorter than the
    // keyword compares unequal and is tried as a record.
    if (text->compare(0, protocol::kKeywordLength, protocol::kPutMData) == 0) {
        std::string why;
        RecordedDevice dump;
        // The whole file is passed, not a fixed length, so bytes beyond the answer count towards
        // the length being checked.
        dump.block = ReadMDataAnswer(bytes, text->size(), &why);
        if (!dump.block) {
            return Fail(error, path + ": " + why);
        }
        return dump;
    }
    // Kept apart from error so that the message below can say that neither reading of the file
    // worked.
    std::string fault;
    const std::optional<std::vector<ReplayEntry>> entries = ParseReplay(*text, path, &fault);
    if (!entries) {
        return Fail(error, path +
                               ": neither a dump (it does not begin with \"putmdata\") nor a "
                               "record (" +
                               fault + ")");
    }
    std::optional<RecordedDevice> device = FindRecordedDevice(*entries, path, error);
    // When device is empty, FindRecordedDevice has already written the error; only a record
    // without a dump still needs its own. A missing identity is accepted.
    if (device && !device->block) {
        return Fail(error, path + ": the record holds no complete \"putmdata\" answer");
    }
    return device;
}

Outcome LoadMemoryDumpFile(DeviceSession& session, const std::string& path, ChangeOrigin by,
                           bool* identity) {
    std::string error;
    const std::optional<RecordedDevice> dump = ReadMemoryDumpFile(path, &error);
    if (!dump) {
        return Outcome::Failure(FailureKind::kInvalid, error);
    }
    // block is set here, because ReadMemoryDumpFile returns no device without one. The identity
    // pointer leads into the local dump, which lives until this function returns.
    session.LoadDump(*dump->block, dump->identity ? &*dump->identity : nullptr, by);
    // Written on success only; after a failure the caller's value is as it was.
    if (identity != nullptr) {
        *identity = dump->identity.has_value();
    }
    return Outcome::Success();
}
