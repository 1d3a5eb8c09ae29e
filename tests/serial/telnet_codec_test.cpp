/*
 * Feeds hand-built Telnet bytes to a TelnetCodec and checks what comes out on each side: replies
 * for the PC, data for the device, notes and the PC's line settings. Small helpers build the wire
 * bytes, tables of cases drive the parameterised tests, and single tests cover behaviour that
 * spans several reads. The codec keeps state from one read to the next (options agreed, settings,
 * a half-read command), so what was fed earlier decides the answer to the same bytes later. A
 * Result is appended to by each Feed of the codec, so halves of a cut stream collect in one
 * Result.
 */
#include "telnet_codec.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <string>
#include <vector>

namespace {

using Bytes = std::vector<std::uint8_t>;

// IAC introduces a command, so a data byte of 255 has to travel doubled. The expected wire bytes
// below depend on this.
constexpr std::uint8_t IAC = 255;
constexpr std::uint8_t DONT = 254;
constexpr std::uint8_t DO = 253;
constexpr std::uint8_t WONT = 252;
constexpr std::uint8_t WILL = 251;
constexpr std::uint8_t SB = 250;
constexpr std::uint8_t SE = 240;
constexpr std::uint8_t BINARY = 0;
constexpr std::uint8_t ECHO = 1;
constexpr std::uint8_t SGA = 3;
constexpr std::uint8_t LINEMODE = 34;
constexpr std::uint8_t COMPORT = 44;

constexpr char kSignature[] = "hmg-simulator 9.8.7";

// Joins the parts in order with nothing between them, so a single read can carry several commands
// and data.
Bytes Cat(std::initializer_list<Bytes> parts) {
    Bytes all;
    for (const Bytes& part : parts) {
        all.insert(all.end(), part.begin(), part.end());
    }
    return all;
}

// The bytes of the text without a closing NUL. A literal also ends at its first NUL, so rows that
// need a zero byte add it as a separate {0} part.
Bytes Text(const std::string& text) {
    return Bytes(text.begin(), text.end());
}

// Starts from an empty Result, so what comes back belongs to this read alone. Tests that cut a
// stream call codec.Feed themselves to gather two reads in one Result.
TelnetCodec::Result Feed(TelnetCodec& codec, const Bytes& input) {
    TelnetCodec::Result result;
    codec.Feed(input.data(), input.size(), result);
    return result;
}

// One string to search and to print when a check fails. The newline keeps a searched phrase from
// matching across the end of one note and the start of the next.
std::string AllNotes(const TelnetCodec::Result& result) {
    std::string all;
    for (const std::string& note : result.notes) {
        all += note + "\n";
    }
    return all;
}

// --- Negotiation -----------------------------------------------------------------------------

struct NegotiationCase {
    // Becomes part of the test's name through the lambda at the end of the table, so it must be
    // unique there and hold only letters, digits and underscores.
    const char* name;
    bool greeted;  // the server's own requests went out first
    Bytes input;
    Bytes reply;
};

class TelnetNegotiation : public testing::TestWithParam<NegotiationCase> {};

// An acknowledgement must not be acknowledged, or two Telnet sides would answer each other without
// end. So a request that leaves an option as it was gets silence, and one that changes it or is
// refused gets a single reply.
TEST_P(TelnetNegotiation, AnswersOnlyWhatChangesAState) {
    TelnetCodec codec(kSignature);
    if (GetParam().greeted) {
        // Called for its effect on the codec; the bytes it returns are not needed. With its own
        // requests noted as sent, the codec takes the PC's DO or WILL as the answer to them.
        // Without this call DO BINARY would be a new request and draw WILL BINARY.
        codec.Greeting();
    }
    const TelnetCodec::Result result = Feed(codec, GetParam().input);
    // Compares the whole reply, so a surplus answer fails as surely as a missing one.
    EXPECT_EQ(result.toPc, GetParam().reply);
    EXPECT_TRUE(result.toDevice.empty());
}

// WILL is answered with DO or DONT, and DO with WILL or WONT. In PcTurnsBinaryOff the DO only
// confirms the greeting and draws nothing; the DONT then changes the state, so WONT BINARY is the
// entire reply. The modem state goes out as 107, command 7 plus 100, and only with the first of
// the two COMPORT agreements.
INSTANTIATE_TEST_SUITE_P(
    Options, TelnetNegotiation,
    testing::Values(
        NegotiationCase{"PcOffersBinary", false, {IAC, WILL, BINARY}, {IAC, DO, BINARY}},
        NegotiationCase{"PcAsksForBinary", false, {IAC, DO, BINARY}, {IAC, WILL, BINARY}},
        // Agreed, the port is up: its modem lines as a null-modem shows them, DSR and
        // DCD just risen (0xAA).
        NegotiationCase{"PcOffersComPort",
                        false,
                        {IAC, WILL, COMPORT},
                        {IAC, DO, COMPORT, IAC, SB, COMPORT, 107, 0xAA, IAC, SE}},
        NegotiationCase{"PcAsksForComPort",
                        false,
                        {IAC, DO, COMPORT},
                        {IAC, WILL, COMPORT, IAC, SB, COMPORT, 107, 0xAA, IAC, SE}},
        NegotiationCase{
            "ModemStateToldOnceForBothWays",
            false,
            {IAC, WILL, COMPORT, IAC, DO, COMPORT},
            {IAC, DO, COMPORT, IAC, SB, COMPORT, 107, 0xAA, IAC, SE, IAC, WILL, COMPORT}},
        NegotiationCase{"PcAsksForSga", false, {IAC, DO, SGA}, {IAC, WILL, SGA}},
        NegotiationCase{"EchoRefused", false, {IAC, DO, ECHO}, {IAC, WONT, ECHO}},
        NegotiationCase{"LinemodeRefused", false, {IAC, WILL, LINEMODE}, {IAC, DONT, LINEMODE}},
        NegotiationCase{"AnswerToOurRequestIsNotAnswered",
                        true,
                        {IAC, DO, BINARY, IAC, WILL, BINARY, IAC, DO, SGA, IAC, WILL, SGA},
                        {}},
        NegotiationCase{"RepeatedOfferIsNotAnsweredAgain",
                        false,
                        {IAC, WILL, BINARY, IAC, WILL, BINARY},
                        {IAC, DO, BINARY}},
        NegotiationCase{
            "PcTurnsBinaryOff", true, {IAC, DO, BINARY, IAC, DONT, BINARY}, {IAC, WONT, BINARY}},
        NegotiationCase{"RefusalOfWhatIsOffIsNotAnswered", false, {IAC, WONT, ECHO}, {}}),
    [](const testing::TestParamInfo<NegotiationCase>& param) { return param.param.name; });

// Telnet agrees each direction separately: WILL speaks for what the server sends, DO for what the
// PC sends. The exact comparison fixes the order of the four requests too.
TEST(TelnetCodec, GreetingAsksForBinaryAndSuppressGoAheadBothWays) {
    TelnetCodec codec(kSignature);
    EXPECT_EQ(codec.Greeting(),
              (Bytes{IAC, WILL, BINARY, IAC, DO, BINARY, IAC, WILL, SGA, IAC, DO, SGA}));
}

// --- COM-PORT-OPTION -------------------------------------------------------------------------

Bytes Sub(std::uint8_t command, const Bytes& value) {
    Bytes out{IAC, SB, COMPORT, command};
    for (const std::uint8_t b : value) {
        out.push_back(b);
        if (b == IAC) {
            out.push_back(IAC);
        }
    }
    out.insert(out.end(), {IAC, SE});
    return out;
}

// The server answers under the command's number plus 100, so SET-BAUDRATE, 1, comes back as 101.
// The framing and doubling are those of Sub.
Bytes Answer(std::uint8_t command, const Bytes& value) {
    return Sub(static_cast<std::uint8_t>(command + 100), value);
}

struct ComPortCase {
    const char* name;
    Bytes input;
    Bytes reply;
    std::string settings;  // PcSettings() afterwards; "" for none
    const char* note;      // part of a note expected, or nullptr for none
};

class TelnetComPort : public testing::TestWithParam<ComPortCase> {};

// Each row has a new codec, so queries and refusals show the defaults: 19200 baud (0x4B00), 8 data
// bits, no parity, one stop bit.
TEST_P(TelnetComPort, AnswersWithTheValueInForce) {
    TelnetCodec codec(kSignature);
    const TelnetCodec::Result result = Feed(codec, GetParam().input);
    EXPECT_EQ(result.toPc, GetParam().reply);
    // PcSettings() is empty until a set command is accepted; a query or a refusal leaves it so.
    // Mapping empty to "" lets one comparison cover both cases.
    EXPECT_EQ(codec.PcSettings() ? codec.PcSettings()->Text() : "", GetParam().settings);
    if (GetParam().note != nullptr) {
        EXPECT_NE(AllNotes(result).find(GetParam().note), std::string::npos) << AllNotes(result);
    }
    EXPECT_TRUE(result.toDevice.empty());
}

INSTANTIATE_TEST_SUITE_P(
    Commands, TelnetComPort,
    testing::Values(
        ComPortCase{"BaudRate9600", Sub(1, {0, 0, 0x25, 0x80}), Answer(1, {0, 0, 0x25, 0x80}),
                    "9600 8N1", nullptr},
        ComPortCase{"BaudRateQueryBeforeAnySet", Sub(1, {0, 0, 0, 0}),
                    Answer(1, {0, 0, 0x4B, 0x00}), "", nullptr},
        // 0xFF in a value is doubled both ways.
        ComPortCase{"BaudRateWithIacBytes", Sub(1, {0, 0, 0xFF, 0xFF}),
                    Answer(1, {0, 0, 0xFF, 0xFF}), "65535 8N1", nullptr},
        ComPortCase{"BaudRateOfThreeBytesRefused", Sub(1, {0, 0x25, 0x80}),
                    Answer(1, {0, 0, 0x4B, 0x00}), "", "SET-BAUDRATE refused"},
        ComPortCase{"DataSizeSeven", Sub(2, {7}), Answer(2, {7}), "19200 7N1", nullptr},
        ComPortCase{"DataSizeQuery", Sub(2, {0}), Answer(2, {8}), "", nullptr},
        ComPortCase{"DataSizeNineRefused", Sub(2, {9}), Answer(2, {8}), "",
                    "SET-DATASIZE refused: value 9"},
        ComPortCase{"ParityEven", Sub(3, {3}), Answer(3, {3}), "19200 8E1", nullptr},
        ComPortCase{"ParitySpace", Sub(3, {5}), Answer(3, {5}), "19200 8S1", nullptr},
        ComPortCase{"ParitySixRefused", Sub(3, {6}), Answer(3, {1}), "", "SET-PARITY refused"},
        ComPortCase{"StopBitsTwo", Sub(4, {2}), Answer(4, {2}), "19200 8N2", nullptr},
        ComPortCase{"StopBitsOneAndHalf", Sub(4, {3}), Answer(4, {3}), "19200 8N1.5", nullptr},
        ComPortCase{"StopBitsFourRefused", Sub(4, {4}), Answer(4, {1}), "", "SET-STOPSIZE refused"},
        ComPortCase{
            "SevenEvenOneAtNineSixHundred",
            Cat({Sub(1, {0, 0, 0x25, 0x80}), Sub(2, {7}), Sub(3, {3}), Sub(4, {1})}),
            Cat({Answer(1, {0, 0, 0x25, 0x80}), Answer(2, {7}), Answer(3, {3}), Answer(4, {1})}),
            "9600 7E1", nullptr},
        ComPortCase{"DtrOn", Sub(5, {8}), Answer(5, {8}), "", "DTR on"},
        ComPortCase{"DtrQuery", Sub(5, {7}), Answer(5, {8}), "", nullptr},
        ComPortCase{"RtsOffThenQuery", Cat({Sub(5, {12}), Sub(5, {10})}),
                    Cat({Answer(5, {12}), Answer(5, {12})}), "", "RTS off"},
        ComPortCase{"HardwareFlowControl", Sub(5, {3}), Answer(5, {3}), "",
                    "hardware flow control"},
        ComPortCase{"BreakOn", Sub(5, {5}), Answer(5, {5}), "", "BREAK on"},
        ComPortCase{"ControlValueUnknown", Sub(5, {99}), {}, "", "SET-CONTROL refused"},
        ComPortCase{"SignatureAsked", Sub(0, {}), Answer(0, Text(kSignature)), "", nullptr},
        ComPortCase{
            "SignatureTold", Sub(0, Text("pc tool 1.0")), {}, "", "PC signature: pc tool 1.0"},
        ComPortCase{"LineStateMask", Sub(10, {0x0F}), Answer(10, {0x0F}), "", nullptr},
        ComPortCase{"ModemStateMask", Sub(11, {0xFF}), Cat({Answer(11, {0xFF}), Answer(7, {0xA0})}),
                    "", nullptr},
        ComPortCase{"ModemStateMaskOfDsrOnly", Sub(11, {0x20}),
                    Cat({Answer(11, {0x20}), Answer(7, {0x20})}), "", nullptr},
        ComPortCase{"ModemStatePoll", Sub(7, {}), Answer(7, {0xA0}), "", nullptr},
        ComPortCase{"PurgeBoth", Sub(12, {3}), Answer(12, {3}), "", nullptr},
        ComPortCase{"PurgeFourRefused", Sub(12, {4}), {}, "", "PURGE-DATA refused"}),
    [](const testing::TestParamInfo<ComPortCase>& param) { return param.param.name; });

TEST(TelnetCodec, SettingsChangeIsReportedOnlyWhenTheyChange) {
    // One codec for all five reads, since the flag compares each read with what the earlier ones
    // left. Setting 19200 counts as a change the first time although it equals the default,
    // because the PC had set nothing before.
    TelnetCodec codec(kSignature);
    EXPECT_TRUE(Feed(codec, Sub(1, {0, 0, 0x4B, 0x00})).settingsChanged);  // first: now known
    EXPECT_FALSE(Feed(codec, Sub(1, {0, 0, 0x4B, 0x00})).settingsChanged);
    EXPECT_FALSE(Feed(codec, Sub(2, {0})).settingsChanged);  // a query
    EXPECT_TRUE(Feed(codec, Sub(1, {0, 0, 0x25, 0x80})).settingsChanged);
    EXPECT_FALSE(Feed(codec, Sub(2, {9})).settingsChanged);  // refused
}

TEST(TelnetCodec, PurgeNamesTheDirection) {
    struct Case {
        std::uint8_t value;
        bool toPc;
        bool toDevice;
    };
    // The server's receive buffer holds the device's bytes for the PC.
    for (const Case c : {Case{1, true, false}, Case{2, false, true}, Case{3, true, true}}) {
        // The cast makes the trace print a number; a uint8_t would be printed as a character.
        SCOPED_TRACE(static_cast<int>(c.value));
        TelnetCodec codec(kSignature);
        // Data before the purge in the same read is purged with the rest; data after it is not.
        const TelnetCodec::Result result =
            Feed(codec, Cat({Text("gethmgid"), Sub(12, {c.value}), Text("getmdata")}));
        EXPECT_EQ(result.purgeToPc, c.toPc);
        EXPECT_EQ(result.purgeToDevice, c.toDevice);
        // A purge towards the device also drops what the codec had decoded earlier in this read:
        // values 2 and 3 leave only "getmdata", while value 1 leaves both commands in place.
        EXPECT_EQ(result.toDevice, c.toDevice ? Text("getmdata") : Text("gethmgidgetmdata"));
    }
}

TEST(TelnetCodec, FlowControlSuspendHoldsTheDataUntilResumed) {
    TelnetCodec codec(kSignature);
    TelnetCodec::Result result = Feed(codec, Sub(8, {}));
    // The Result tells what this read asked for, while Suspended() is the codec's own state and
    // lasts until command 9.
    EXPECT_EQ(result.suspend, std::optional<bool>(true));
    EXPECT_TRUE(codec.Suspended());
    EXPECT_TRUE(result.toPc.empty());
    result = Feed(codec, Sub(9, {}));
    EXPECT_EQ(result.suspend, std::optional<bool>(false));
    EXPECT_FALSE(codec.Suspended());
}

// --- Data ------------------------------------------------------------------------------------

TEST(TelnetCodec, EveryByteValueCrossesBothWaysIntact) {
    Bytes all;
    // The counter is an int because a uint8_t would wrap from 255 to 0 and the loop would never
    // end.
    for (int b = 0; b < 256; ++b) {
        all.push_back(static_cast<std::uint8_t>(b));
    }
    Bytes wire;
    TelnetCodec::EncodeData(all.data(), all.size(), wire);
    // 256 bytes plus one extra 0xFF. The count also shows that EncodeData adds no NUL after the CR
    // among them.
    EXPECT_EQ(wire.size(), 257u);  // only 0xFF doubled
    TelnetCodec codec(kSignature);
    // The codec is not in binary mode here, yet nothing is lost: the CR (13) is followed by 14, so
    // there is no CR NUL pair to shorten.
    EXPECT_EQ(Feed(codec, wire).toDevice, all);
}

// Outside binary mode a bare CR travels as CR NUL (the network virtual
// terminal's rule); plain Telnet clients refuse BINARY and speak it.
struct NvtCase {
    const char* name;
    bool binary;     // BINARY agreed both ways
    Bytes fromPc;    // on the wire
    Bytes toDevice;  // what the device must get
    Bytes fromDevice;
    Bytes toPc;  // on the wire
};

class TelnetNvt : public testing::TestWithParam<NvtCase> {};

TEST_P(TelnetNvt, CarriesABareCrAsTheModeAsks) {
    const NvtCase& c = GetParam();
    TelnetCodec codec(kSignature);
    // Only asks for BINARY; the mode stays off until the PC agrees. Rows with binary false leave
    // the requests unanswered.
    codec.Greeting();
    if (c.binary) {
        // DO BINARY settles the direction to the PC, WILL BINARY the one from it.
        Feed(codec, {IAC, DO, BINARY, IAC, WILL, BINARY});
    }
    ASSERT_EQ(codec.BinaryFromPc(), c.binary);
    ASSERT_EQ(codec.BinaryToPc(), c.binary);
    // Also cut after every byte: a CR at the end of one read and its NUL in the next.
    for (std::size_t cut = 0; cut <= c.fromPc.size(); ++cut) {
        SCOPED_TRACE(cut);
        // The Result is new for each cut but the codec is not, so a row's input must not end
        // halfway through a command: a lone IAC at the end would swallow the first byte of the
        // next pass.
        TelnetCodec::Result result;
        codec.Feed(c.fromPc.data(), cut, result);
        codec.Feed(c.fromPc.data() + cut, c.fromPc.size() - cut, result);
        EXPECT_EQ(result.toDevice, c.toDevice);
        EXPECT_TRUE(result.notes.empty());
    }
    Bytes wire;
    // Encode follows the mode agreed on this codec, unlike the static EncodeData, which knows no
    // mode.
    codec.Encode(c.fromDevice.data(), c.fromDevice.size(), wire);
    EXPECT_EQ(wire, c.toPc);
}

// Outside binary mode each CR from the device gets a NUL, even before LF, so "\r\n" leaves as CR
// NUL LF. From the PC only a NUL directly after CR is removed: in CR IAC IAC 0 the escaped 0xFF
// comes between, so the 0 is data.
INSTANTIATE_TEST_SUITE_P(
    Cases, TelnetNvt,
    testing::Values(NvtCase{"PlainClientsCrNulIsABareCr", false, Cat({Text("gethmgid\r"), {0}}),
                            Text("gethmgid\r"), Text("a\rb"), Cat({Text("a\r"), {0}, Text("b")})},
                    NvtCase{"PlainClientsCrLfStaysCrLf", false, Text("x\r\n"), Text("x\r\n"),
                            Text("\r\n"), Cat({Text("\r"), {0}, Text("\n")})},
                    NvtCase{"PlainClientsNulElsewhereIsData",
                            false,
                            {0, 'a', 0},
                            {0, 'a', 0},
                            {0xFF, 0},
                            {IAC, IAC, 0}},
                    NvtCase{"PlainClientsCrThenEscapedIac",
                            false,
                            {'\r', IAC, IAC, 0},
                            {'\r', 0xFF, 0},
                            {'\r', 0xFF},
                            {'\r', 0, IAC, IAC}},
                    NvtCase{"BinaryCrNulIsTwoBytes", true, Cat({Text("\r"), {0}}),
                            Cat({Text("\r"), {0}}), Text("\r"), Text("\r")}),
    [](const testing::TestParamInfo<NvtCase>& param) { return param.param.name; });

// A stream of every kind of element, cut in two at every place: the halves
// read one after the other give what the whole gives.
TEST(TelnetCodec, AStreamCutAnywhereReadsAsTheWhole) {
    // The baud rate 0xFF00 holds a doubled byte, so some cuts fall between the two IACs inside a
    // suboption as well as in plain data.
    const Bytes stream = Cat({Text("geth"),
                              {IAC, IAC},
                              {IAC, WILL, BINARY},
                              Text("mgid"),
                              Sub(1, {0, 0, 0xFF, 0x00}),
                              {IAC, DO, ECHO},
                              Text("x"),
                              {IAC, 241},
                              Sub(0, {}),
                              {0xFF, 0xFF, 0x01}});
    TelnetCodec whole(kSignature);
    const TelnetCodec::Result expected = Feed(whole, stream);
    for (std::size_t cut = 0; cut <= stream.size(); ++cut) {
        SCOPED_TRACE(cut);
        // A new codec for each cut: one that had already agreed to BINARY would not answer the
        // offer again, and toPc would differ from the whole.
        TelnetCodec codec(kSignature);
        TelnetCodec::Result result;
        codec.Feed(stream.data(), cut, result);
        codec.Feed(stream.data() + cut, stream.size() - cut, result);
        EXPECT_EQ(result.toDevice, expected.toDevice);
        EXPECT_EQ(result.toPc, expected.toPc);
        EXPECT_EQ(codec.PcSettings(), whole.PcSettings());
    }
    // The loop only shows that halves and whole agree. This fixes the bytes themselves: each IAC
    // pair becomes one 0xFF, and the commands leave nothing in the data.
    EXPECT_EQ(expected.toDevice, Cat({Text("geth"), {IAC}, Text("mgidx"), {IAC, 1}}));
}

// --- Bad input -------------------------------------------------------------------------------

struct MalformedCase {
    const char* name;
    Bytes input;
    const char* note;
};

class TelnetMalformed : public testing::TestWithParam<MalformedCase> {};

// A clear note, no reply, no setting changed, and the data after it arrives.
TEST_P(TelnetMalformed, IsDroppedWithANoteAndTheLineGoesOn) {
    TelnetCodec codec(kSignature);
    // The text behind the bad input shows that the codec is back to reading data; if it were still
    // inside the suboption, these bytes would vanish.
    const Bytes input = Cat({GetParam().input, Text("gethmgid")});
    const TelnetCodec::Result result = Feed(codec, input);
    EXPECT_NE(AllNotes(result).find(GetParam().note), std::string::npos) << AllNotes(result);
    EXPECT_EQ(result.toDevice, Text("gethmgid"));
    EXPECT_TRUE(result.toPc.empty());
    EXPECT_FALSE(codec.PcSettings().has_value());
    EXPECT_FALSE(result.purgeToPc || result.purgeToDevice || result.settingsChanged);
}

// The length counts only the filler. The option and command bytes add two, so 255 makes 257, one
// more than the 256 allowed, and 64 * 1024 makes 65538. The filler is not IAC, so nothing needs
// doubling.
Bytes LongSuboption(std::size_t length) {
    Bytes out{IAC, SB, COMPORT, 1};
    out.insert(out.end(), length, 0x25);
    out.insert(out.end(), {IAC, SE});
    return out;
}

// SuboptionWithoutSe carries a complete 9600 baud value, yet it must not take effect: a suboption
// counts only once IAC SE closes it.
INSTANTIATE_TEST_SUITE_P(
    Inputs, TelnetMalformed,
    testing::Values(
        MalformedCase{"SuboptionOf64KiB", LongSuboption(64 * 1024),
                      "suboption of 65538 bytes dropped (at most 256)"},
        MalformedCase{"SuboptionOneBeyondTheBound", LongSuboption(255),
                      "suboption of 257 bytes dropped"},
        MalformedCase{"SuboptionForAnotherOption",
                      {IAC, SB, 24, 0, 'x', IAC, SE},
                      "suboption for option 24 ignored"},
        MalformedCase{"UnknownComPortCommand", Sub(77, {1}), "COM-PORT-OPTION command 77 unknown"},
        MalformedCase{"SuboptionWithoutCommand", {IAC, SB, COMPORT, IAC, SE}, "without a command"},
        MalformedCase{"EmptySuboption", {IAC, SB, IAC, SE}, "empty Telnet suboption"},
        // The next command ends it: the rest is read as usual.
        MalformedCase{"SuboptionWithoutSe",
                      {IAC, SB, COMPORT, 1, 0, 0, 0x25, 0x80, IAC, 241},
                      "suboption not ended by IAC SE"},
        MalformedCase{"StrayCommand", {IAC, 246}, "Telnet command 246 ignored"}),
    [](const testing::TestParamInfo<MalformedCase>& param) { return param.param.name; });

TEST(TelnetCodec, IacAtTheEndOfAReadWaitsForItsSecondByte) {
    TelnetCodec codec(kSignature);
    TelnetCodec::Result result;
    const Bytes first = {'a', IAC};
    codec.Feed(first.data(), first.size(), result);
    // The data before the IAC is handed on at once; only the IAC is held back, since it may begin
    // a command or be half of a doubled 0xFF.
    EXPECT_EQ(result.toDevice, Text("a"));
    EXPECT_TRUE(result.notes.empty());
    const Bytes second = {IAC, 'b'};
    codec.Feed(second.data(), second.size(), result);
    // The first byte of the second read completes the pair, giving one 0xFF, and the Result still
    // holds the "a" of the first read.
    EXPECT_EQ(result.toDevice, (Bytes{'a', IAC, 'b'}));
}

}  // namespace
