// What a UART hears of bytes sent by another whose settings differ.
//
// The sender puts each byte on the line as a frame at its own speed: a start
// bit (low), its data bits least significant first, the parity bit if it uses
// one, its stop bits (high); the line idles high after the last frame. The
// receiver knows only its own settings: it takes the first low level as a
// start bit and samples the line in the middle of each of its own bit times.
// A start bit that is high again at its middle was a glitch and is passed
// over. A byte whose (first) stop bit is low is lost (a framing error), and so
// is a byte whose parity bit is wrong (a parity error): the receiver's program
// never sees either. After the middle of the stop bit the receiver looks for
// the next start bit at once, so after a framing error a low stop bit becomes
// the next start bit, as a real UART resynchronises.
//
// Bytes handed over together count as sent back to back; each call starts
// and ends with an idle line. At equal settings every byte arrives unchanged.
// A receiver can hear at most five bytes from one frame (one per low run of
// it), so what comes out is bounded by five times what went in.
#pragma once

#include <cstddef>
#include <cstdint>
#include <vector>

#include "line_settings.h"

namespace uart {

struct Heard {
    std::vector<std::uint8_t> bytes;  // what the receiver's program reads
    std::size_t framingErrors = 0;    // bytes lost for a low stop bit
    std::size_t parityErrors = 0;     // bytes dropped for a wrong parity bit
};

// The bytes a receiver at `receiver` hears of `data` sent at `sender`. A side
// at 0 baud, or with other than 5 to 8 data bits, carries nothing.
Heard Hear(const std::uint8_t* data, std::size_t length, const LineSettings& sender,
           const LineSettings& receiver);

// True when bytes cross intact both ways between the two: the same speed,
// data bits and parity. Stop bits may differ, as a receiver checks only the first.
bool CarriesIntact(const LineSettings& a, const LineSettings& b);

}  // namespace uart
