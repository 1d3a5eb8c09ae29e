/*
 * Flips bits at random in bytes passing along a line and gathers the flips into reports. Apply
 * changes the bytes in place and adds to the open burst of its direction; Finish moves a closed
 * burst to a waiting list shared by both directions, and TakeReports hands that list over. NextDue
 * tells the caller when it is worth asking again. Nothing here locks, so callers on several
 * threads have to take turns.
 */
#include "line_noise.h"

#include <algorithm>

namespace {

// Each direction draws its noise apart, so the flips one way do not depend
// on how much went the other way.
constexpr std::uint64_t kSalt[2] = {0, 0x9E3779B97F4A7C15ULL};

// Uniform in [0, 1) from the generator, the same on every platform.
double Draw(std::mt19937_64& random) {
    // The top 53 bits, as many as a double holds exactly, scaled by 2 to the power -53. The
    // standard fixes this generator's output but not that of its distributions, hence the
    // arithmetic by hand.
    return static_cast<double>(random() >> 11) * (1.0 / 9007199254740992.0);
}

}  // namespace

std::string NoiseReport::Text() const {
    std::string text = "noise flipped " + std::to_string(bits) + (bits == 1 ? " bit" : " bits") +
                       " in the " + (fromPc ? "PC's" : "device's") + " bytes at ";
    // A trace note is one short line: the first offsets only.
    const std::size_t shown = std::min<std::size_t>(offsets.size(), kTextOffsets);
    for (std::size_t i = 0; i < shown; ++i) {
        text += (i == 0 ? "" : ", ") + std::to_string(offsets[i]);
    }
    // Counted from bytes, not from offsets, whose length is capped: 100 changed bytes show 16
    // offsets and "and 84 more".
    if (bytes > shown) {
        text += " and " + std::to_string(bytes - shown) + " more";
    }
    return text;
}

void LineNoise::Set(double ber, std::uint64_t seed) {
    for (int i = 0; i < 2; ++i) {
        Lane& lane = m_lanes[i];
        // Closed before the offset restarts, so no report mixes offsets from two settings.
        Finish(lane);
        lane.random.seed(seed ^ kSalt[i]);
        lane.offset = 0;
    }
    m_ber = ber;
}

std::uint64_t LineNoise::Apply(Direction direction, std::uint8_t* data, std::size_t n,
                               Clock::time_point now) {
    if (m_ber <= 0) {
        return 0;
    }
    Lane& lane = m_lanes[direction];
    if (lane.burst && now - lane.lastIn > kQuietGap) {
        Finish(lane);
    }
    std::uint64_t flipped = 0;
    for (std::size_t i = 0; i < n; ++i, ++lane.offset) {
        int bits = 0;
        for (int bit = 0; bit < 8; ++bit) {
            // Eight draws for each byte, flipped or not, so the same seed and the same number of
            // bytes give the same flips however the bytes are split over calls.
            if (Draw(lane.random) < m_ber) {
                data[i] ^= static_cast<std::uint8_t>(1u << bit);
                ++bits;
            }
        }
        if (bits == 0) {
            continue;
        }
        if (!lane.burst) {
            lane.burst = NoiseReport{};
            lane.burst->fromPc = direction == kToDevice;
        }
        NoiseReport& burst = *lane.burst;
        burst.bits += static_cast<std::uint64_t>(bits);
        ++burst.bytes;
        if (burst.offsets.size() < kMaxOffsets) {
            burst.offsets.push_back(lane.offset);
        }
        burst.last = now;
        flipped += static_cast<std::uint64_t>(bits);
    }
    // Unchanged bytes count too: a burst stays open as long as bytes keep coming, even if none of
    // them is flipped.
    lane.lastIn = now;
    return flipped;
}

void LineNoise::Finish(Lane& lane) {
    if (!lane.burst) {
        return;
    }
    if (m_waiting.size() < kMaxWaiting) {
        m_waiting.push_back(std::move(*lane.burst));
    }
    // Moving the report out leaves the optional still holding a value; without the reset the burst
    // would count as open.
    lane.burst.reset();
}

std::vector<NoiseReport> LineNoise::TakeReports(Clock::time_point now, bool all) {
    for (Lane& lane : m_lanes) {
        // With all set, open bursts are closed without waiting for the quiet gap.
        if (lane.burst && (all || now - lane.lastIn >= kQuietGap)) {
            Finish(lane);
        }
    }
    std::vector<NoiseReport> reports;
    reports.swap(m_waiting);
    return reports;
}

std::optional<LineNoise::Clock::time_point> LineNoise::NextDue() const {
    std::optional<Clock::time_point> due;
    for (const Lane& lane : m_lanes) {
        if (lane.burst && (!due || lane.lastIn + kQuietGap < *due)) {
            due = lane.lastIn + kQuietGap;
        }
    }
    if (!m_waiting.empty()) {
        // Finished reports need no waiting, so the earliest possible time makes them due at once.
        due = Clock::time_point::min();
    }
    return due;
}
