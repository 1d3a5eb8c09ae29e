#include "uart_model.h"

#include <bitset>

namespace uart {

namespace {

// Time is counted in ticks of 1 / (2 * sender baud * receiver baud) s, so that
// half a bit of either side is a whole number of ticks: the sender's half bit
// is `receiver baud` ticks, the receiver's `sender baud` ticks.
using Ticks = std::int64_t;

bool Usable(const LineSettings& s) {
    return s.baud > 0 && s.dataBits >= 5 && s.dataBits <= 8;
}

bool HasParity(const LineSettings& s) {
    return s.parity != LineSettings::Parity::kNone;
}

int StopHalfBits(const LineSettings& s) {
    switch (s.stopBits) {
        case LineSettings::StopBits::kOne:
            return 2;
        case LineSettings::StopBits::kOneAndHalf:
            return 3;
        case LineSettings::StopBits::kTwo:
            break;
    }
    return 4;
}

// The parity bit that goes with these data bits.
bool ParityBit(std::uint8_t data, const LineSettings& s) {
    const bool odd = std::bitset<8>(data).count() % 2 == 1;
    switch (s.parity) {
        case LineSettings::Parity::kEven:
            return odd;
        case LineSettings::Parity::kOdd:
            return !odd;
        case LineSettings::Parity::kMark:
            return true;
        case LineSettings::Parity::kSpace:
        case LineSettings::Parity::kNone:
            break;
    }
    return false;
}

std::uint8_t DataMask(const LineSettings& s) {
    return static_cast<std::uint8_t>((1u << s.dataBits) - 1u);
}

// The level on the line as the sender drives it: true is high.
class Line {
public:
    Line(const std::uint8_t* data, std::size_t length, const LineSettings& sender, Ticks halfBit)
        : m_data(data), m_sender(sender), m_halfBit(halfBit) {
        const int bitsBeforeStop = 1 + sender.dataBits + (HasParity(sender) ? 1 : 0);
        m_bitsBeforeStop = bitsBeforeStop;
        m_frame = (2 * bitsBeforeStop + StopHalfBits(sender)) * halfBit;
        m_end = static_cast<Ticks>(length) * m_frame;
    }

    Ticks End() const { return m_end; }
    Ticks HalfBit() const { return m_halfBit; }

    // A sample that falls on an edge sees the level after it: a real
    // receiver notices a start bit a little after its edge, so its samples
    // fall a little after the ideal middle.
    bool High(Ticks t) const {
        if (t < 0 || t >= m_end) {
            return true;  // idle
        }
        const Ticks frame = t / m_frame;
        const int bit = static_cast<int>((t % m_frame) / (2 * m_halfBit));
        if (bit == 0) {
            return false;  // start bit
        }
        if (bit >= m_bitsBeforeStop) {
            return true;  // stop bits
        }
        const std::uint8_t byte = m_data[frame] & DataMask(m_sender);
        if (bit <= m_sender.dataBits) {
            return ((byte >> (bit - 1)) & 1u) != 0;
        }
        return ParityBit(byte, m_sender);
    }

    // The first moment from t on at which the line is low; -1 when it stays high.
    Ticks NextLow(Ticks t) const {
        while (t < m_end) {
            if (!High(t)) {
                return t;
            }
            t = NextEdge(t);
        }
        return -1;
    }

    // The first moment from t on at which the line is high (at the latest
    // the end, where it idles).
    Ticks NextHigh(Ticks t) const {
        while (t < m_end && !High(t)) {
            t = NextEdge(t);
        }
        return t;
    }

    // Levels change only on the sender's half-bit edges.
    Ticks NextEdge(Ticks t) const { return (t / m_halfBit + 1) * m_halfBit; }

private:
    const std::uint8_t* m_data;
    const LineSettings& m_sender;
    Ticks m_halfBit;
    int m_bitsBeforeStop = 0;
    Ticks m_frame = 0;
    Ticks m_end = 0;
};

}  // namespace

Heard Hear(const std::uint8_t* data, std::size_t length, const LineSettings& sender,
           const LineSettings& receiver) {
    Heard heard;
    if (length == 0 || !Usable(sender) || !Usable(receiver)) {
        return heard;
    }
    const Line line(data, length, sender, static_cast<Ticks>(receiver.baud));
    const Ticks half = static_cast<Ticks>(sender.baud);  // the receiver's half bit
    const Ticks bit = 2 * half;
    // From one start bit to the first stop bit's middle, where the next
    // start bit may already begin.
    const Ticks frame = half + bit * (receiver.dataBits + (HasParity(receiver) ? 1 : 0) + 1);
    for (Ticks t = 0;;) {
        Ticks start = line.NextLow(t);
        if (start < 0) {
            break;
        }
        // A receiver much faster than the sender meets long low runs: every
        // frame that ends inside one is lost alike, so they are counted at
        // once rather than one by one.
        const Ticks lowUntil = line.NextHigh(start);
        const Ticks lost = (lowUntil - start - 1) / frame;
        if (lost > 0) {
            heard.framingErrors += static_cast<std::size_t>(lost);
            start += lost * frame;
        }
        Ticks sample = start + half;
        if (line.High(sample)) {
            t = sample;  // a glitch, not a start bit
            continue;
        }
        std::uint8_t byte = 0;
        for (int k = 0; k < receiver.dataBits; ++k) {
            sample += bit;
            if (line.High(sample)) {
                byte = static_cast<std::uint8_t>(byte | (1u << k));
            }
        }
        bool parityOk = true;
        if (HasParity(receiver)) {
            sample += bit;
            parityOk = line.High(sample) == ParityBit(byte, receiver);
        }
        sample += bit;  // the first stop bit; a receiver checks no more
        if (!line.High(sample)) {
            ++heard.framingErrors;
        } else if (!parityOk) {
            ++heard.parityErrors;
        } else {
            heard.bytes.push_back(byte);
        }
        t = sample;
    }
    return heard;
}

bool CarriesIntact(const LineSettings& a, const LineSettings& b) {
    return Usable(a) && a.baud == b.baud && a.dataBits == b.dataBits && a.parity == b.parity;
}

}  // namespace uart
