// The UART model: frames worked out by hand for receivers at other speeds
// or framings, and exact round trips wherever the two sides agree on all a
// receiver checks.
#include "uart_model.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <string>
#include <vector>

namespace {

using Bytes = std::vector<std::uint8_t>;
using Parity = LineSettings::Parity;
using StopBits = LineSettings::StopBits;

LineSettings Line(std::uint32_t baud, std::uint8_t dataBits = 8, Parity parity = Parity::kNone,
                  StopBits stopBits = StopBits::kOne) {
    LineSettings s;
    s.baud = baud;
    s.dataBits = dataBits;
    s.parity = parity;
    s.stopBits = stopBits;
    return s;
}

Bytes Of(const std::string& text) {
    return Bytes(text.begin(), text.end());
}

uart::Heard Hear(const Bytes& sent, const LineSettings& sender, const LineSettings& receiver) {
    return uart::Hear(sent.data(), sent.size(), sender, receiver);
}

struct FrameCase {
    const char* name;
    LineSettings sender;
    LineSettings receiver;
    Bytes sent;
    Bytes heard;
    std::size_t framingErrors;
    std::size_t parityErrors;
};

class UartFrames : public ::testing::TestWithParam<FrameCase> {};

// Each row's levels are drawn in bit times of the faster side (T: 1/19200 s):
//  "g" = 0x67 goes out least significant bit first as 1 1 1 0 0 1 1 0.
TEST_P(UartFrames, ReceiverHearsWhatTheLevelsSay) {
    const FrameCase& c = GetParam();
    const uart::Heard heard = Hear(c.sent, c.sender, c.receiver);
    EXPECT_EQ(heard.bytes, c.heard);
    EXPECT_EQ(heard.framingErrors, c.framingErrors);
    EXPECT_EQ(heard.parityErrors, c.parityErrors);
}

INSTANTIATE_TEST_SUITE_P(
    HandComputed, UartFrames,
    ::testing::Values(
        // Sent at 19200: start 0..T, then 1 1 1 0 0 1 1 0, stop 9T..10T. The
        // 9600 receiver finds the start bit high again at its middle (T): a
        // glitch. The next low level, data bit 3 at 4T, is still low at 5T:
        // a start bit. Its samples at 7T, 9T, 11T, ... read 1 (bit 6, the
        // stop bit, then the idle line): 0xFF, and its stop bit is high.
        FrameCase{"GAt19200HeardAt9600", Line(19200), Line(9600), Of("g"), {0xFF}, 0, 0},
        // "U" = 0x55 alternates every T: each low bit is high again at its
        // middle as the 9600 receiver sees it, so nothing is heard at all.
        FrameCase{"UAt19200HeardAt9600IsOnlyGlitches", Line(19200), Line(9600), Of("U"), {}, 0, 0},
        // Sent at 9600 (each bit 2T): samples at 1.5T, 2.5T, ... 8.5T read
        // 0 1 1 1 1 1 1 0 and the stop sample at 9.5T falls into data bit 3
        // (low): a framing error. That low level is the next start bit
        // (checked at 10T); samples at 11T ... 18T read 0 1 1 1 1 0 0 1 =
        // 0x9E, and the stop sample at 19T meets the real stop bit.
        FrameCase{"GAt9600HeardAt19200", Line(9600), Line(19200), Of("g"), {0x9E}, 1, 0},
        // Same speed, 7E1 receiver: "g" has five ones in its seven low bits,
        // so even parity wants a 1 where bit 7 (0) stands: dropped. "c" =
        // 0x63 has four: its bit 7 (0) is the right parity bit.
        FrameCase{"EvenParityReceiverDropsG",
                  Line(9600),
                  Line(9600, 7, Parity::kEven),
                  Of("g"),
                  {},
                  0,
                  1},
        FrameCase{"EvenParityReceiverTakesC",
                  Line(9600),
                  Line(9600, 7, Parity::kEven),
                  Of("c"),
                  {0x63},
                  0,
                  0},
        // 7E1 sender: seven data bits and the parity bit (1), read by an 8N1
        // receiver as the eighth data bit: 0x67 | 0x80.
        FrameCase{"SevenEvenSenderHeardAsEightBits",
                  Line(19200, 7, Parity::kEven),
                  Line(19200),
                  Of("g"),
                  {0xE7},
                  0,
                  0},
        // A receiver checks only its first stop bit: two against one carries.
        FrameCase{"TwoStopBitsSentOneChecked", Line(19200, 8, Parity::kNone, StopBits::kTwo),
                  Line(19200), Of("gethmgid"), Of("gethmgid"), 0, 0},
        FrameCase{"OneStopBitSentTwoExpected", Line(19200),
                  Line(19200, 8, Parity::kNone, StopBits::kTwo), Of("gethmgid"), Of("gethmgid"), 0,
                  0},
        // 0x00 at 19200 is low for 9T. A receiver ten times as fast loses
        // every frame whose stop sample falls in that (one each 0.95T:
        // nine); the tenth starts at 8.55T and reads 0 0 0 1 1 1 1 1 (at
        // 9T the stop bit begins): 0xF8.
        FrameCase{"NulAt19200HeardAt192000", Line(19200), Line(192000), Bytes{0x00}, {0xF8}, 9, 0},
        // A side at 0 baud has hung up: nothing crosses.
        FrameCase{"ZeroBaudSender", Line(0), Line(19200), Of("g"), {}, 0, 0},
        FrameCase{"ZeroBaudReceiver", Line(19200), Line(0), Of("g"), {}, 0, 0}),
    [](const ::testing::TestParamInfo<FrameCase>& param) { return std::string(param.param.name); });

struct RoundTripCase {
    const char* name;
    LineSettings line;
};

class UartRoundTrip : public ::testing::TestWithParam<RoundTripCase> {};

// Every byte value, back to back, arrives exactly (cut to the data bits).
TEST_P(UartRoundTrip, EqualSettingsCarryEveryByte) {
    const LineSettings& line = GetParam().line;
    Bytes all(256);
    Bytes expected(256);
    for (std::size_t i = 0; i < all.size(); ++i) {
        all[i] = static_cast<std::uint8_t>(i);
        expected[i] = static_cast<std::uint8_t>(i & ((1u << line.dataBits) - 1u));
    }
    const uart::Heard heard = Hear(all, line, line);
    EXPECT_EQ(heard.bytes, expected);
    EXPECT_EQ(heard.framingErrors, 0U);
    EXPECT_EQ(heard.parityErrors, 0U);
}

INSTANTIATE_TEST_SUITE_P(
    Settings, UartRoundTrip,
    ::testing::Values(RoundTripCase{"Device19200_8N1", Line(19200)},
                      RoundTripCase{"Pc9600_8N1", Line(9600)},
                      RoundTripCase{"Odd8O1", Line(115200, 8, Parity::kOdd)},
                      RoundTripCase{"Even7E1", Line(2400, 7, Parity::kEven)},
                      RoundTripCase{"Mark8M2", Line(4800, 8, Parity::kMark, StopBits::kTwo)},
                      RoundTripCase{"Space6S1", Line(1200, 6, Parity::kSpace)},
                      RoundTripCase{"Five5N1_5", Line(50, 5, Parity::kNone, StopBits::kOneAndHalf)},
                      RoundTripCase{"Even8E2At250000",
                                    Line(250000, 8, Parity::kEven, StopBits::kTwo)}),
    [](const ::testing::TestParamInfo<RoundTripCase>& param) {
        return std::string(param.param.name);
    });

// The cases the report calls harmless: only the stop bits differ.
TEST(UartCarriesIntact, OnlyStopBitsMayDiffer) {
    struct Case {
        const char* name;
        LineSettings pc;
        bool intact;
    };
    const Case cases[] = {
        {"TheDevicesOwn", Line(19200), true},
        {"TwoStopBits", Line(19200, 8, Parity::kNone, StopBits::kTwo), true},
        {"OneAndAHalfStopBits", Line(19200, 8, Parity::kNone, StopBits::kOneAndHalf), true},
        {"Speed", Line(9600), false},
        {"DataBits", Line(19200, 7), false},
        {"Parity", Line(19200, 8, Parity::kEven), false},
        {"HungUp", Line(0), false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(uart::CarriesIntact(c.pc, kDeviceLineSettings), c.intact);
        EXPECT_EQ(uart::CarriesIntact(kDeviceLineSettings, c.pc), c.intact);
    }
}

// Whatever the speeds, the command never crosses a mismatched line intact,
// and no more comes out than five bytes for each sent.
TEST(UartMismatch, CommandIsGarbledAndOutputBounded) {
    const Bytes command = Of("gethmgid");
    for (const std::uint32_t pc : {300u, 1200u, 2400u, 4800u, 9600u, 38400u, 57600u, 115200u}) {
        SCOPED_TRACE("PC at " + std::to_string(pc));
        const uart::Heard toDevice = Hear(command, Line(pc), kDeviceLineSettings);
        EXPECT_NE(toDevice.bytes, command);
        EXPECT_LE(toDevice.bytes.size(), 5 * command.size());
        const uart::Heard toPc = Hear(command, kDeviceLineSettings, Line(pc));
        EXPECT_NE(toPc.bytes, command);
        EXPECT_LE(toPc.bytes.size(), 5 * command.size());
    }
}

}  // namespace
