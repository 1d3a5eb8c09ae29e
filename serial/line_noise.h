// Noise on a line: each bit of the bytes entering it flipped with probability
// ber, each direction by its own draws from one seed, the same on every
// platform. Shared by the virtual cable and the network line, which call it on
// their relay threads.
//
// The flips are told in batches, one report per burst: a direction's burst
// ends once no byte has entered it for kQuietGap. Offsets count the bytes
// that entered the line in that direction since the noise was set, the first
// being 0; they are the bytes as sent, before a mismatched UART hears them.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <random>
#include <string>
#include <vector>

// The flips of one burst.
struct NoiseReport {
    bool fromPc = false;                 // the PC's bytes, on their way to the device
    std::uint64_t bits = 0;              // bits flipped, every one
    std::uint64_t bytes = 0;             // bytes changed, every one
    std::vector<std::uint64_t> offsets;  // the first LineNoise::kMaxOffsets changed, ascending
    // When the burst's last changed byte entered the line.
    std::chrono::steady_clock::time_point last;

    // "pc" or "device", as the record names a direction.
    const char* DirectionName() const { return fromPc ? "pc" : "device"; }
    // "noise flipped 2 bits in the device's bytes at 17, 230" for the trace,
    // with at most kTextOffsets offsets.
    static constexpr std::size_t kTextOffsets = 16;
    std::string Text() const;
};

class LineNoise {
public:
    using Clock = std::chrono::steady_clock;
    enum Direction { kToPc = 0, kToDevice = 1 };
    static constexpr std::size_t kMaxOffsets = 64;
    static constexpr std::chrono::milliseconds kQuietGap{50};
    // Finished reports waiting for TakeReports; beyond this they are dropped.
    static constexpr std::size_t kMaxWaiting = 16;

    // ber 0: no noise. The offsets count afresh; a burst still open is finished.
    void Set(double ber, std::uint64_t seed);
    bool On() const { return m_ber > 0; }

    // Flips bits of the bytes entering the line; returns how many. Nothing
    // happens while the noise is off.
    std::uint64_t Apply(Direction direction, std::uint8_t* data, std::size_t n,
                        Clock::time_point now);

    // The reports of bursts that are over by now; every one with all.
    std::vector<NoiseReport> TakeReports(Clock::time_point now, bool all = false);
    // When the next open burst is over, if one is open.
    std::optional<Clock::time_point> NextDue() const;

private:
    struct Lane {
        std::mt19937_64 random;
        std::uint64_t offset = 0;  // of the next byte
        std::optional<NoiseReport> burst;
        Clock::time_point lastIn{};  // the last byte in, flipped or not
    };
    void Finish(Lane& lane);

    double m_ber = 0;
    Lane m_lanes[2];
    std::vector<NoiseReport> m_waiting;
};
