// Faults on purpose: the device misbehaves on the line exactly when a test
// asks for it. A fault is armed from text ("--fault crc,on=putmdata,mode=zero"
// or the control command "fault"), fires on the messages it names, and changes
// what the PC receives -- never the recogniser's state or status.
//
// Message faults change one outgoing message; cable faults act on a virtual
// cable and are carried out by the front end that owns the cable.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <optional>
#include <random>
#include <string>
#include <utility>
#include <vector>

#include "cable_faults.h"

enum class FaultKind {
    kDelay,
    kSilence,
    kCrc,
    kCorrupt,
    kDrop,
    kDuplicate,
    kTruncate,
    kSplit,
    kJunk,
    kWrongAnswer,
    kCableCut,
    kSlowLine,
    kNoise,
};

const char* FaultKindName(FaultKind kind);
// The length of a message as built: the dump, the identity, or a keyword alone.
std::size_t MessageLength(const std::string& name);
// cable_cut, slow_line and noise: only on a virtual cable.
bool IsCableFault(FaultKind kind);

enum class CrcMode { kFlip, kZero, kSwap };
const char* CrcModeName(CrcMode mode);

struct FaultRequest {
    FaultKind kind = FaultKind::kDelay;
    std::string on = "any";  // putddata, putmdata, puthmgid, menotify, swhmgoff or any
    bool onGiven = false;
    std::uint32_t count = 1;            // how many matching messages it acts on
    std::optional<double> probability;  // instead of count: a chance per message
    std::uint64_t seed = 0;             // of the probability, or of noise
    std::uint32_t ms = 0;               // delay; cable_cut (0: until restored)
    CrcMode crcMode = CrcMode::kFlip;   // crc
    std::size_t at = 0;                 // corrupt, drop, duplicate, split
    std::uint8_t xorMask = 0xFF;        // corrupt
    std::size_t dropCount = 1;          // drop: bytes taken out
    std::size_t after = 0;              // truncate; cable_cut with on
    std::uint32_t gapMs = 0;            // split
    std::vector<std::uint8_t> junk;     // junk
    std::string as;                     // wrong_answer
    std::uint32_t baud = 0;             // slow_line
    double ber = 0;                     // noise
    std::vector<std::pair<std::string, std::string>> given;  // as armed, for listings
};

// key=value pairs as given; a bad kind, key or value yields nullopt and a
// one-line reason naming it. Nothing is armed on failure.
std::optional<FaultRequest> ParseFault(
    const std::string& kind, const std::vector<std::pair<std::string, std::string>>& params,
    std::string* error);
// "cable_cut on putmdata after=1000 ms=2000": the kind, its message when
// named, and the other parameters as given; for listings and the trace.
std::string DescribeFault(const FaultRequest& request);
// "KIND[,key=value]..." as on the command line.
std::optional<FaultRequest> ParseFaultOption(const std::string& text, std::string* error);

// One message on its way to the PC, after the faults: pieces written in turn,
// each after its pause.
struct OutgoingPiece {
    std::uint32_t delayMs = 0;
    std::vector<std::uint8_t> bytes;
    bool cutAfter = false;      // cable_cut with on: the cable is cut once this is written
    std::uint32_t cutMs = 0;    // and for how long (0: until restored)
    std::vector<int> faultIds;  // the faults that acted on the message, for the record
};

struct FiredFault {
    int id = 0;
    FaultRequest request;
    std::string on;  // the message it acted on
    // The bytes it changed: offsets in the message as built, and how many.
    std::size_t from = 0;
    std::size_t length = 0;
    // crc: the mode that acted; flip where the asked one would have left the
    // checksum sound.
    CrcMode crcMode = CrcMode::kFlip;
};

class FaultInjector {
public:
    static constexpr std::size_t kMaxArmed = 256;

    // The id, or 0 when too many are armed.
    int Arm(FaultRequest request);
    // For a fault that acts at once and is not kept: the id it gets, and
    // taking it, so that the next fault gets the one after.
    int NextId() const { return m_nextId; }
    int TakeId() { return m_nextId++; }
    void ClearAll() { m_armed.clear(); }
    bool Clear(int id);  // false: no such fault armed

    struct Armed {
        int id = 0;
        FaultRequest request;
        std::uint32_t left = 0;  // with count
        std::mt19937_64 random;
    };
    const std::vector<Armed>& List() const { return m_armed; }

    // The message faults that fire on this message, in the order armed; spent
    // ones are taken away. Cable faults fire only as cable_cut with `on`.
    std::vector<FiredFault> Take(const std::string& message);
    // The cable faults without `on`, waiting for a port with a cable; taken away.
    std::vector<Armed> TakeCableFaults();

private:
    std::vector<Armed> m_armed;
    int m_nextId = 1;
};

// One crc fault on a checksum's two bytes (low, high); sound is the checksum as
// built. Always leaves a checksum other than its input and the sound one; the
// mode that acted is returned.
CrcMode ApplyCrcFault(std::uint8_t& low, std::uint8_t& high, CrcMode mode,
                      const std::array<std::uint8_t, 2>& sound);

// Applies fired faults to a message's bytes. answerAs builds the bytes of
// another message for wrong_answer. Fills each fault's from/length.
std::vector<OutgoingPiece> ApplyFaults(
    std::vector<std::uint8_t> message, std::vector<FiredFault>& fired,
    const std::function<std::vector<std::uint8_t>(const std::string&)>& answerAs);
