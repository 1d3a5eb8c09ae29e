/*
 * Turns textual fault descriptions into armed faults, picks the ones that fire on an outgoing
 * message, and rewrites that message's bytes accordingly. ParseFaultOption splits command-line
 * text and passes it to ParseFault, which yields a checked FaultRequest or a reason. Arm keeps the
 * request with its own counter and random generator; Take later copies out the requests that match
 * a message and removes the spent ones. ApplyFaults then turns those copies and the message into
 * timed pieces, noting in each copy which bytes it touched. Cable faults without a message follow
 * another path and leave through TakeCableFaults.
 */
#include "fault_injector.h"

#include <algorithm>
#include <array>
#include <charconv>
#include <cmath>

#include "command_responder.h"

namespace {

// One row per fault kind. ParseFault looks rows up by name and checks parameters against keys;
// FaultKindName looks them up by kind, so the order of the rows does not matter.
struct KindInfo {
    FaultKind kind;
    const char* name;
    std::vector<const char*> keys;  // beyond on, count, probability, seed
};

const std::vector<KindInfo>& Kinds() {
    // Built on first use and kept for the whole run, so references to rows stay valid. A new kind
    // needs a row here and also a place in the hand-written list of names in ParseFault's error
    // text.
    static const std::vector<KindInfo> kinds = {
        {FaultKind::kDelay, "delay", {"ms"}},
        {FaultKind::kSilence, "silence", {}},
        {FaultKind::kCrc, "crc", {"mode"}},
        {FaultKind::kCorrupt, "corrupt", {"at", "xor"}},
        {FaultKind::kDrop, "drop", {"at"}},  // its count is the bytes taken out
        {FaultKind::kDuplicate, "duplicate", {"at"}},
        {FaultKind::kTruncate, "truncate", {"after"}},
        {FaultKind::kSplit, "split", {"at", "gap_ms"}},
        {FaultKind::kJunk, "junk", {"hex"}},
        {FaultKind::kWrongAnswer, "wrong_answer", {"as"}},
        {FaultKind::kCableCut, "cable_cut", {"ms", "after"}},
        {FaultKind::kSlowLine, "slow_line", {"baud"}},
        {FaultKind::kNoise, "noise", {"ber"}},
    };
    return kinds;
}

// The accepted names for on and as. The error texts in ParseFault repeat them by hand, so both
// have to change together.
constexpr std::array<const char*, 5> kMessages = {"putddata", "putmdata", "puthmgid", "menotify",
                                                  "swhmgoff"};
// The millisecond and count limits are far below 2^32, which is why U32 can narrow checked values
// without losing anything.
constexpr std::uint64_t kMsMax = 600000;        // ten minutes
constexpr std::uint64_t kOffsetMax = 1u << 20;  // far beyond the longest answer
constexpr std::uint64_t kCountMax = 1000000;
constexpr std::size_t kJunkMax = 256;

// Carries a one-line reason from the value readers up to ParseFault, which catches it and hands
// the text to the caller. It does not derive from std::exception, so a catch for that type would
// miss it.
struct ParseError {
    std::string text;
};

// Reads decimal, or hex after 0x: "0x1F" gives 31. Signs, spaces and trailing text such as "12ms"
// are refused, because from_chars takes no sign for unsigned types and must stop exactly at the
// end.
std::uint64_t Unsigned(const std::string& key, const std::string& value, std::uint64_t max) {
    std::uint64_t number = 0;
    int base = 10;
    std::size_t skip = 0;
    // A bare "0x" is too short for the hex branch; it is read as decimal, stops at the x and is
    // refused.
    if (value.size() > 2 && value[0] == '0' && (value[1] == 'x' || value[1] == 'X')) {
        base = 16;
        skip = 2;
    }
    const char* begin = value.data() + skip;
    const char* end = value.data() + value.size();
    const auto result = std::from_chars(begin, end, number, base);
    // A number too big for 64 bits is caught by result.ec, so a max of UINT64_MAX still refuses
    // overflow although number > max can then never hold.
    if (value.empty() || result.ec != std::errc() || result.ptr != end || number > max) {
        throw ParseError{key + ": expected a whole number from 0 to " + std::to_string(max)};
    }
    return number;
}

double Fraction(const std::string& key, const std::string& value) {
    double number = -1;
    const char* end = value.data() + value.size();
    const auto result = std::from_chars(value.data(), end, number);
    // from_chars accepts "nan", and every comparison with NaN is false. Written as !(number >= 0),
    // the test refuses it, where number < 0 would let it through.
    if (value.empty() || result.ec != std::errc() || result.ptr != end || !(number >= 0) ||
        number > 1) {
        throw ParseError{key + ": expected a number from 0 to 1"};
    }
    return number;
}

// Spaces and colons are dropped wherever they stand, so "DE:AD", "DE AD" and "DEAD" all give the
// two bytes 0xDE 0xAD.
std::vector<std::uint8_t> Hex(const std::string& value) {
    std::vector<std::uint8_t> bytes;
    std::string digits;
    for (char c : value) {
        if (c != ' ' && c != ':') {
            digits.push_back(c);
        }
    }
    // Checked before converting: an even number of digits guarantees that the loop below can read
    // two at a time. The 256 in both error texts is kJunkMax written out.
    if (digits.empty() || digits.size() % 2 != 0 || digits.size() / 2 > kJunkMax) {
        throw ParseError{"hex: expected 1 to 256 bytes as pairs of hex digits"};
    }
    for (std::size_t i = 0; i < digits.size(); i += 2) {
        std::uint8_t byte = 0;
        const auto result = std::from_chars(digits.data() + i, digits.data() + i + 2, byte, 16);
        // The end check catches a pair with only one good digit: "1g" converts to 1 but stops at
        // the g.
        if (result.ec != std::errc() || result.ptr != digits.data() + i + 2) {
            throw ParseError{"hex: expected 1 to 256 bytes as pairs of hex digits"};
        }
        bytes.push_back(byte);
    }
    return bytes;
}

bool IsMessage(const std::string& name) {
    // Compares contents, not pointers, since name is a std::string. The match is case-sensitive,
    // and "any" is not in the list, so callers that allow it test for it themselves.
    return std::find(kMessages.begin(), kMessages.end(), name) != kMessages.end();
}

// The offset a byte fault acts at; nullopt for the faults that have none.
std::optional<std::size_t> ActsAt(const FaultRequest& request) {
    switch (request.kind) {
        case FaultKind::kCorrupt:
        case FaultKind::kDrop:
        case FaultKind::kDuplicate:
        case FaultKind::kSplit:
            return request.at;
        case FaultKind::kTruncate:
            return request.after;
        // cable_cut lands here although it has an after: ApplyFaults clamps that offset to the
        // message length, so no message is too short for it.
        default:
            return std::nullopt;
    }
}

// A fault refused when armed because no message it names could ever show it;
// empty when it can act.
std::string NeverActs(const FaultRequest& request) {
    if (request.kind == FaultKind::kCrc && request.on != "any" && request.on != "putmdata") {
        return "on: crc acts only on putmdata, the one message with a checksum";
    }
    const std::optional<std::size_t> at = ActsAt(request);
    if (!at) {
        return {};
    }
    const char* key = request.kind == FaultKind::kTruncate ? "after" : "at";
    // With any it acts on the first message long enough; the dump is the longest.
    const std::string message = request.on == "any" ? "putmdata" : request.on;
    const std::size_t length = MessageLength(message);
    // Offsets count from 0, so the last usable one is length - 1 and an offset equal to the length
    // is already refused.
    if (*at >= length) {
        return std::string(key) + ": " + std::to_string(*at) + " is at or past the end of " +
               message + " (" + std::to_string(length) + " bytes" +
               (request.on == "any" ? ", the longest message)" : ")");
    }
    return {};
}

std::uint32_t U32(std::uint64_t value) {
    return static_cast<std::uint32_t>(value);
}

// Uniform in [0, 1) from the fault's own generator, the same on every platform.
double Draw(std::mt19937_64& random) {
    // The shift keeps the top 53 bits, as many as a double holds exactly, and the factor is 1 /
    // 2^53. The largest result is (2^53 - 1) / 2^53, just below 1, so a probability of 1 fires on
    // every draw and 0 on none. The standard distributions are not used because their results may
    // differ between libraries.
    return static_cast<double>(random() >> 11) * (1.0 / 9007199254740992.0);
}

}  // namespace

const char* FaultKindName(FaultKind kind) {
    for (const KindInfo& info : Kinds()) {
        if (info.kind == kind) {
            return info.name;
        }
    }
    // Reached only for a value without a row in Kinds().
    return "?";
}

const char* CrcModeName(CrcMode mode) {
    switch (mode) {
        case CrcMode::kZero:
            return "zero";
        case CrcMode::kSwap:
            return "swap";
        case CrcMode::kFlip:
            break;
    }
    return "flip";
}

std::size_t MessageLength(const std::string& name) {
    if (name == protocol::kPutMData) {
        return protocol::kMDataAnswerLength;
    }
    if (name == protocol::kPutHmgId) {
        return protocol::kHmgIdAnswerLength;
    }
    // Any other name ends up here too, including an unknown one; the function does not report it.
    return protocol::kKeywordLength;  // putddata and the announcements: the keyword alone
}

// Decides which route a fault takes: ParseFault uses it to refuse message-only parameters, and
// Take and TakeCableFaults use it to divide the armed faults between them.
bool IsCableFault(FaultKind kind) {
    return kind == FaultKind::kCableCut || kind == FaultKind::kSlowLine ||
           kind == FaultKind::kNoise;
}

// Walks the parameters in order, so a key given twice keeps its last value, then makes the checks
// that need the whole request. Each failure is thrown as ParseError and ends in the one catch
// below; error may be null and is left untouched on success.
std::optional<FaultRequest> ParseFault(
    const std::string& kind, const std::vector<std::pair<std::string, std::string>>& params,
    std::string* error) {
    const auto& kinds = Kinds();
    const auto info =
        std::find_if(kinds.begin(), kinds.end(), [&](const KindInfo& k) { return kind == k.name; });
    try {
        if (info == kinds.end()) {
            throw ParseError{"kind: no such fault \"" + kind +
                             "\" (delay, silence, crc, corrupt, drop, duplicate, truncate, "
                             "split, junk, wrong_answer, cable_cut, slow_line, noise)"};
        }
        FaultRequest request;
        request.kind = info->kind;
        request.given = params;
        bool countGiven = false;
        // Each flag marks a parameter that the kind cannot do without and is cleared when that
        // parameter is read. ms is required for delay only; cable_cut may leave it at 0.
        bool needAs = request.kind == FaultKind::kWrongAnswer;
        bool needHex = request.kind == FaultKind::kJunk;
        bool needBaud = request.kind == FaultKind::kSlowLine;
        bool needBer = request.kind == FaultKind::kNoise;
        bool needMs = request.kind == FaultKind::kDelay;
        for (const auto& [key, value] : params) {
            // By reference under a name of its own: clang before 16 cannot capture a
            // structured binding.
            const std::string& name = key;
            const bool own = std::any_of(info->keys.begin(), info->keys.end(),
                                         [&name](const char* k) { return name == k; });
            const bool cable = IsCableFault(request.kind);
            // The shared keys come first, each guarded by the kinds that allow it. A shared key
            // that its guard turns away falls through to the !own test and is refused there, as
            // with on for noise.
            if (key == "on" && request.kind != FaultKind::kSlowLine &&
                request.kind != FaultKind::kNoise) {
                if (value != "any" && !IsMessage(value)) {
                    throw ParseError{
                        "on: expected putddata, putmdata, puthmgid, menotify, swhmgoff or any"};
                }
                request.on = value;
                // Kept apart from the value because on=any equals the default: a cable_cut with
                // on=any waits for a message, while one without on goes to TakeCableFaults.
                request.onGiven = true;
            } else if (key == "count" && request.kind == FaultKind::kDrop) {
                // For drop, count is a number of bytes and countGiven stays false. The fault
                // therefore still fires on one message by default, and count may be combined with
                // probability.
                request.dropCount = Unsigned(key, value, kOffsetMax);
            } else if (key == "count" && !cable) {
                request.count = U32(Unsigned(key, value, kCountMax));
                countGiven = true;
            } else if (key == "probability" && !cable) {
                request.probability = Fraction(key, value);
            } else if (key == "seed" && (!cable || request.kind == FaultKind::kNoise)) {
                request.seed = Unsigned(key, value, UINT64_MAX);
            } else if (!own) {
                // Past this point the key is known to belong to the kind, so the branches below
                // test the key alone.
                throw ParseError{key + ": not a parameter of " + kind};
            } else if (key == "ms") {
                request.ms = U32(Unsigned(key, value, kMsMax));
                needMs = false;
            } else if (key == "mode") {
                if (value == "flip") {
                    request.crcMode = CrcMode::kFlip;
                } else if (value == "zero") {
                    request.crcMode = CrcMode::kZero;
                } else if (value == "swap") {
                    request.crcMode = CrcMode::kSwap;
                } else {
                    throw ParseError{"mode: expected flip, zero or swap"};
                }
            } else if (key == "at") {
                request.at = Unsigned(key, value, kOffsetMax);
            } else if (key == "xor") {
                request.xorMask = static_cast<std::uint8_t>(Unsigned(key, value, 0xFF));
                if (request.xorMask == 0) {
                    throw ParseError{"xor: expected a mask from 1 to 255 (0 changes nothing)"};
                }
            } else if (key == "after") {
                request.after = Unsigned(key, value, kOffsetMax);
            } else if (key == "gap_ms") {
                request.gapMs = U32(Unsigned(key, value, kMsMax));
            } else if (key == "hex") {
                request.junk = Hex(value);
                needHex = false;
            } else if (key == "as") {
                if (!IsMessage(value)) {
                    throw ParseError{
                        "as: expected putddata, putmdata, puthmgid, menotify or swhmgoff"};
                }
                request.as = value;
                needAs = false;
            } else if (key == "baud") {
                request.baud = U32(Unsigned(key, value, 19200));
                // The upper limit was applied by Unsigned; the lower one needs its own test
                // because Unsigned always starts its range at 0.
                if (request.baud < 50) {
                    throw ParseError{"baud: expected a rate from 50 to 19200"};
                }
                needBaud = false;
            } else if (key == "ber") {
                request.ber = Fraction(key, value);
                needBer = false;
            }
        }
        if (needMs || needAs || needHex || needBaud || needBer) {
            const char* missing = needMs     ? "ms"
                                  : needAs   ? "as"
                                  : needHex  ? "hex"
                                  : needBaud ? "baud"
                                             : "ber";
            throw ParseError{std::string(missing) + ": missing"};
        }
        if (countGiven && request.probability) {
            throw ParseError{"probability: give count or probability, not both"};
        }
        // The default is 1, so only an explicit count=0 gets here. It must not pass: Take
        // decrements the counter before testing it for zero, and an unsigned 0 would wrap to
        // 4294967295.
        if (request.count == 0) {
            throw ParseError{"count: expected a whole number from 1 to 1000000"};
        }
        // Comes last because it needs kind, on and the offset together, and the parameters may
        // arrive in any order.
        if (const std::string why = NeverActs(request); !why.empty()) {
            throw ParseError{why};
        }
        return request;
    } catch (const ParseError& e) {
        if (error != nullptr) {
            *error = e.text;
        }
        return std::nullopt;
    }
}

std::string DescribeFault(const FaultRequest& request) {
    std::string text = FaultKindName(request.kind);
    if (request.onGiven) {
        text += " on " + request.on;
    }
    // Values are repeated as typed, so xor=0x0F is not turned into 15. on is skipped because it
    // was already written in front.
    for (const auto& [key, value] : request.given) {
        if (key != "on") {
            text += " " + key + "=" + value;
        }
    }
    return text;
}

// "crc,on=putmdata,mode=zero" becomes the kind "crc" and the pairs on/putmdata and mode/zero.
// Since every comma separates, a value cannot contain one; hex bytes are parted by spaces or
// colons instead.
std::optional<FaultRequest> ParseFaultOption(const std::string& text, std::string* error) {
    std::vector<std::string> parts;
    std::size_t start = 0;
    for (;;) {
        const std::size_t comma = text.find(',', start);
        // After the last comma, comma is npos and the length is huge; substr cuts it to what
        // remains. At least one part is always stored, so parts[0] exists even for empty text,
        // which ParseFault then refuses as an unknown kind.
        parts.push_back(text.substr(start, comma - start));
        if (comma == std::string::npos) {
            break;
        }
        start = comma + 1;
    }
    std::vector<std::pair<std::string, std::string>> params;
    for (std::size_t i = 1; i < parts.size(); ++i) {
        const std::size_t eq = parts[i].find('=');
        // Refuses a part without a key as well as one without an equals sign, so a trailing comma
        // is an error. Only the first equals sign separates; later ones stay in the value.
        if (eq == std::string::npos || eq == 0) {
            if (error != nullptr) {
                *error = "\"" + parts[i] + "\": expected key=value";
            }
            return std::nullopt;
        }
        params.emplace_back(parts[i].substr(0, eq), parts[i].substr(eq + 1));
    }
    return ParseFault(parts[0], params, error);
}

int FaultInjector::Arm(FaultRequest request) {
    if (m_armed.size() >= kMaxArmed) {
        // Ids start at 1, so 0 cannot be mistaken for a fault. No id is used up when the list is
        // full.
        return 0;
    }
    Armed armed;
    armed.id = m_nextId++;
    // The counter and the seed are read before request is moved from; the move has to stay last.
    armed.left = request.count;
    armed.random.seed(request.seed);
    armed.request = std::move(request);
    m_armed.push_back(std::move(armed));
    return m_armed.back().id;
}

bool FaultInjector::Clear(int id) {
    const auto it =
        std::find_if(m_armed.begin(), m_armed.end(), [id](const Armed& a) { return a.id == id; });
    if (it == m_armed.end()) {
        return false;
    }
    // Erasing keeps the others in the order they were armed, which is the order in which Take
    // reports them and ApplyFaults applies them.
    m_armed.erase(it);
    return true;
}

std::vector<FaultInjector::Armed> FaultInjector::TakeCableFaults() {
    std::vector<Armed> taken;
    for (auto it = m_armed.begin(); it != m_armed.end();) {
        if (IsCableFault(it->request.kind) && !it->request.onGiven) {
            taken.push_back(std::move(*it));
            it = m_armed.erase(it);
        } else {
            ++it;
        }
    }
    return taken;
}

// Decides which faults fire and updates their counters, but touches no bytes. Each FiredFault
// holds its own copy of the request, so it stays valid after the armed entry is gone.
std::vector<FiredFault> FaultInjector::Take(const std::string& message) {
    std::vector<FiredFault> fired;
    for (auto it = m_armed.begin(); it != m_armed.end();) {
        const FaultRequest& request = it->request;
        const bool messageFault = !IsCableFault(request.kind) ||
                                  (request.kind == FaultKind::kCableCut && request.onGiven);
        // A checksum exists only in the dump; with any, an offset waits for a
        // message long enough to have it.
        const std::optional<std::size_t> at = ActsAt(request);
        const bool applies = (request.on == "any" || request.on == message) &&
                             (request.kind != FaultKind::kCrc || message == "putmdata") &&
                             (!at || *at < MessageLength(message));
        if (!messageFault || !applies) {
            ++it;
            continue;
        }
        if (request.probability) {
            // One number is drawn per matching message and none for the others, so the same seed
            // and the same sequence of matching messages give the same firings. Such a fault is
            // never spent; it stays until it is cleared.
            if (Draw(it->random) < *request.probability) {
                fired.push_back(FiredFault{it->id, request, message, 0, 0});
            }
            ++it;
            continue;
        }
        // The copy must be made before the erase below, because request refers into the entry that
        // is removed.
        fired.push_back(FiredFault{it->id, request, message, 0, 0});
        if (--it->left == 0) {
            it = m_armed.erase(it);
        } else {
            ++it;
        }
    }
    return fired;
}

CrcMode ApplyCrcFault(std::uint8_t& low, std::uint8_t& high, CrcMode mode,
                      const std::array<std::uint8_t, 2>& sound) {
    const std::array<std::uint8_t, 2> before = {low, high};
    std::array<std::uint8_t, 2> after = before;
    if (mode == CrcMode::kZero) {
        after = {0, 0};
    } else if (mode == CrcMode::kSwap) {
        // 12 34 becomes 34 12. With equal bytes such as 34 34 nothing would change, and a second
        // swap would bring the sound checksum back; both cases go to the flip below.
        after = {before[1], before[0]};
    }
    // A checksum that would stay as it is, or come back to the sound one,
    // gets its lowest bit flipped instead (the next bit if that restores it).
    if (mode == CrcMode::kFlip || after == before || after == sound) {
        mode = CrcMode::kFlip;
        after = before;
        after[0] ^= 0x01;
        if (after == sound) {
            // Undoes the first flip and flips the next bit: with a sound low byte of 0x10 and an
            // input of 0x11, the first flip gives 0x10 and this gives 0x13, which differs from
            // both.
            after[0] ^= 0x03;
        }
    }
    low = after[0];
    high = after[1];
    return mode;
}

// Works in a fixed order: whole-message replacement, then the faults in the order given, then junk
// in front, then the cut, then the split. Offsets of byte faults refer to the message as earlier
// faults left it. Several delays add up, while for several splits or cuts the last one counts.
std::vector<OutgoingPiece> ApplyFaults(
    std::vector<std::uint8_t> message, std::vector<FiredFault>& fired,
    const std::function<std::vector<std::uint8_t>(const std::string&)>& answerAs) {
    // The whole message is replaced first, so that the byte faults act on what is sent.
    for (FiredFault& f : fired) {
        // With several wrong answers the last one is sent. Without an answerAs the message stays
        // as it is, and the fault's from and length stay 0.
        if (f.request.kind == FaultKind::kWrongAnswer && answerAs) {
            message = answerAs(f.request.as);
            f.from = 0;
            f.length = message.size();
        }
    }
    std::uint32_t delay = 0;
    std::size_t splitAt = 0;
    std::uint32_t gap = 0;
    bool split = false;
    bool silent = false;
    std::optional<std::size_t> cutAfter;
    std::uint32_t cutMs = 0;
    std::vector<std::uint8_t> prefix;
    std::optional<std::array<std::uint8_t, 2>> soundCrc;  // as built, before any crc fault
    for (FiredFault& f : fired) {
        const FaultRequest& s = f.request;
        switch (s.kind) {
            case FaultKind::kDelay:
                delay += s.ms;
                break;
            case FaultKind::kSilence:
                silent = true;
                f.length = message.size();
                break;
            case FaultKind::kCrc: {
                // The checksum follows the keyword and the block: low byte, high byte.
                if (message.size() < 4) {
                    break;
                }
                // Counted from the end, so bytes taken out or added in front of the checksum by an
                // earlier fault do not shift the position.
                const std::size_t low = message.size() - 4;
                if (!soundCrc) {
                    soundCrc = {message[low], message[low + 1]};
                }
                f.crcMode = ApplyCrcFault(message[low], message[low + 1], s.crcMode, *soundCrc);
                f.from = low;
                f.length = f.crcMode == CrcMode::kFlip ? 1 : 2;
                break;
            }
            case FaultKind::kCorrupt:
                // Take compared the offset with the normal length, but an earlier drop, truncate
                // or wrong answer may have left fewer bytes. The fault then changes nothing and
                // its length stays 0.
                if (s.at < message.size()) {
                    message[s.at] ^= s.xorMask;
                    f.from = s.at;
                    f.length = 1;
                }
                break;
            case FaultKind::kDrop:
                if (s.at < message.size()) {
                    // Clamps to the bytes that are left: count=100 at offset 10 of a 16-byte
                    // message takes out 6.
                    const std::size_t n = std::min(s.dropCount, message.size() - s.at);
                    message.erase(message.begin() + static_cast<std::ptrdiff_t>(s.at),
                                  message.begin() + static_cast<std::ptrdiff_t>(s.at + n));
                    f.from = s.at;
                    f.length = n;
                }
                break;
            case FaultKind::kDuplicate:
                if (s.at < message.size()) {
                    // The copy goes in front of the original, so the new byte stands at s.at and
                    // everything from there on moves up by one.
                    message.insert(message.begin() + static_cast<std::ptrdiff_t>(s.at),
                                   message[s.at]);
                    f.from = s.at;
                    f.length = 1;
                }
                break;
            case FaultKind::kTruncate:
                if (s.after < message.size()) {
                    f.from = s.after;
                    f.length = message.size() - s.after;
                    message.resize(s.after);
                }
                break;
            case FaultKind::kSplit:
                split = true;
                splitAt = s.at;
                gap = s.gapMs;
                f.from = s.at;
                break;
            case FaultKind::kJunk:
                // Collected apart and put in front only after the loop, so the offsets of the
                // other faults do not count the junk.
                prefix.insert(prefix.end(), s.junk.begin(), s.junk.end());
                f.length = s.junk.size();
                break;
            case FaultKind::kCableCut:
                cutAfter = std::min(s.after, message.size());
                cutMs = s.ms;
                f.from = *cutAfter;
                f.length = message.size() - *cutAfter;
                break;
            case FaultKind::kWrongAnswer:
            case FaultKind::kSlowLine:
            case FaultKind::kNoise:
                break;
        }
    }
    std::vector<OutgoingPiece> pieces;
    if (silent) {
        // Silence outweighs the rest: with no piece there is also no delay to wait for and no cut
        // to carry out.
        return pieces;
    }
    const std::size_t junkLength = prefix.size();
    message.insert(message.begin(), prefix.begin(), prefix.end());
    // A cut counts the message's own bytes; a split counts what the PC sees.
    if (cutAfter) {
        // With 2 junk bytes and a cut after 3, the first 5 bytes go out. The limit is needed again
        // because a later fault in the loop may have shortened the message after cutAfter was set.
        const std::size_t end = std::min(*cutAfter + junkLength, message.size());
        message.resize(end);
    }
    // A split that would leave one side empty is not made: the message goes out whole after delay,
    // and the gap is dropped. The cut has already shortened the message, so a split beyond it has
    // no effect either.
    if (split && splitAt > 0 && splitAt < message.size()) {
        pieces.push_back({delay,
                          {message.begin(), message.begin() + static_cast<std::ptrdiff_t>(splitAt)},
                          false,
                          0,
                          {}});
        pieces.push_back({gap,
                          {message.begin() + static_cast<std::ptrdiff_t>(splitAt), message.end()},
                          false,
                          0,
                          {}});
    } else {
        pieces.push_back({delay, std::move(message), false, 0, {}});
    }
    if (cutAfter) {
        // Set on the last piece, so that with a split both parts are written before the cable is
        // cut.
        pieces.back().cutAfter = true;
        pieces.back().cutMs = cutMs;
    }
    // The record marks what is sent with every fault that acted on it, a
    // pause as well as changed bytes.
    std::vector<int> ids;
    for (const FiredFault& f : fired) {
        ids.push_back(f.id);
    }
    for (OutgoingPiece& piece : pieces) {
        piece.faultIds = ids;
    }
    return pieces;
}
