// The recogniser and its answers, driven through a fake byte source and sink.
#include <gtest/gtest.h>

#include <climits>
#include <cstdint>
#include <deque>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include "command_responder.h"
#include "measurement_memory.h"
#include "reference_crc.h"

using namespace std::string_literals;

namespace {

// Plays the channel: bytes queued by the test, every Write recorded as one
// piece together with the link state at that moment.
class FakeLink final : public IByteSource, public IByteSink {
public:
    // Keeps a reference to the link state, not a copy, so that each Write sees the value of that
    // moment. The state must outlive this object.
    explicit FakeLink(const std::int32_t& linkState) : m_linkState(linkState) {}

    void Queue(const std::string& bytes) { m_rx.insert(m_rx.end(), bytes.begin(), bytes.end()); }
    std::size_t GetReceivedCount() const override { return m_rx.size(); }
    // Takes bytes from the front in the order they were queued. On an empty queue it returns false
    // and leaves the caller's byte untouched.
    bool TakeByte(std::uint8_t& byte) override {
        if (m_rx.empty()) {
            return false;
        }
        // Plain char may be signed; the cast turns 0xFF into 255 and not into a negative number.
        byte = static_cast<std::uint8_t>(m_rx.front());
        m_rx.pop_front();
        return true;
    }
    bool Write(const void* data, std::uint32_t length) override {
        // Taken before the piece is added, so the first write has index 0. Clearing pieces
        // therefore also restarts the numbering that failingWrites refers to.
        const std::size_t index = pieces.size();
        pieces.emplace_back(static_cast<const char*>(data), length);
        statesAtWrite.push_back(m_linkState);
        // The piece has been recorded even when failure is reported, which lets a test see that
        // writing was attempted.
        return failingWrites.count(index) == 0;
    }

    std::vector<std::string> pieces;
    std::vector<std::int32_t> statesAtWrite;
    std::set<std::size_t> failingWrites;  // indexes of writes that report failure

private:
    const std::int32_t& m_linkState;
    std::deque<char> m_rx;
};

class ResponderTest : public ::testing::Test {
protected:
    // The context holds pointers to the fixture's members, so tests can change memory, window or
    // state directly and the next call sees it. One FakeLink serves as both source and sink.
    ResponderTest() {
        context.source = &link;
        context.sink = &link;
        context.memory = &memory;
        context.commandWindow = &window;
        context.linkState = &state;
        // Stores each text with the link state at that moment, which makes the order of state
        // change and status text visible to the tests.
        context.setStatusText = [this](const std::string& text) {
            statuses.emplace_back(text, state);
        };
    }

    // One notification: queue the bytes, run the handler once, return what it wrote.
    std::string Deliver(const std::string& bytes) {
        link.Queue(bytes);
        // Remembers where this call's output starts; link.pieces keeps growing over several calls,
        // but just the new pieces are returned.
        const std::size_t before = link.pieces.size();
        RespondToReceivedBytes(context);
        std::string written;
        for (std::size_t i = before; i < link.pieces.size(); ++i) {
            written += link.pieces[i];
        }
        return written;
    }

    // Sets only what the dump tests vary. The measurement's number is given by the memory when it
    // is added.
    static CMeasurement Measurement(std::uint8_t status, std::uint16_t lactate, std::int64_t time) {
        CMeasurement m;
        m.m_nStatus = status;
        m.m_nLactate = lactate;
        m.m_time = time;
        return m;
    }

    CMeasurementMemory memory;
    std::string window;
    // Starts ready, since commands are not compared while the link is in error.
    std::int32_t state = LINK_READY;
    std::vector<std::pair<std::string, std::int32_t>> statuses;  // text, link state when set
    FakeLink link{state};
    ResponderContext context;
};

// Total length of an answer including its keyword, with 0 for no answer. A keyword other than the
// two longer ones stands alone.
std::size_t AnswerLength(const std::string& keyword) {
    if (keyword == protocol::kPutMData) {
        return protocol::kMDataAnswerLength;
    }
    if (keyword == protocol::kPutHmgId) {
        return protocol::kHmgIdAnswerLength;
    }
    return keyword.empty() ? 0 : protocol::kKeywordLength;
}

// One notification of a scenario: the bytes that arrived, the answer keyword
// expected from that call ("" for none) and the bytes left queued after it.
struct Step {
    std::string bytes;
    std::string answer;
    // Left at 0, the step expects the call to have taken the whole queue.
    std::size_t leftQueued = 0;
};

struct Scenario {
    const char* name;
    std::vector<Step> steps;
};

// Joins the responder fixture with a parameter, so that scenarios can use Deliver and the shared
// members.
class ResponderRecognitionTest : public ResponderTest,
                                 public ::testing::WithParamInterface<Scenario> {};

TEST_P(ResponderRecognitionTest, AnswersOnlyWhereACommandEnds) {
    int call = 0;
    for (const Step& step : GetParam().steps) {
        SCOPED_TRACE("call " + std::to_string(++call));
        const std::string written = Deliver(step.bytes);
        // The length is checked first and stops the test on a mismatch, so later steps do not run
        // on a wrong state. The content beyond the keyword is left to the dump and identity tests.
        ASSERT_EQ(written.size(), AnswerLength(step.answer));
        EXPECT_EQ(written.substr(0, protocol::kKeywordLength), step.answer);
        EXPECT_EQ(link.GetReceivedCount(), step.leftQueued);
        EXPECT_EQ(state, LINK_READY);
    }
}

// A call stops at the first command it completes. With "getddatagetmdata" the first call takes
// eight bytes, answers and leaves eight. After "z" is queued, the second takes eight of the nine
// and leaves one, and the third finds nothing to answer. Literals with the s suffix keep their
// zero bytes, where a plain C string would end at the first. The literal with 0xFF is split
// because the "da" of "data" would be read as further hex digits.
INSTANTIATE_TEST_SUITE_P(
    Windows, ResponderRecognitionTest,
    ::testing::Values(
        Scenario{"InTwoPiecesWithAPause", {{"getd", ""}, {"", ""}, {"data", "putddata"}}},
        Scenario{"StrayBytesBefore", {{"\x01Zgetmdata", "putmdata"}}},
        Scenario{"HalfACommandBefore", {{"gethm", ""}, {"gethmgid", "puthmgid"}}},
        Scenario{"UpperCase", {{"GETMDATA", ""}, {"getmDATA", ""}}},
        Scenario{"FirstSevenLettersAlone", {{"getmdat", ""}, {"", ""}, {"x", ""}}},
        Scenario{"TwoCommandsInOneBatch",
                 {{"getddatagetmdata", "putddata", 8}, {"z", "putmdata", 1}, {"", ""}}},
        Scenario{"CommandAfterItsAnswer", {{"gethmgid", "puthmgid"}, {"gethmgid", "puthmgid"}}},
        Scenario{"FollowingBytesDoNotRepeatTheAnswer",
                 {{"getddata", "putddata"}, {"a", ""}, {"getddat", ""}, {"a", "putddata"}}},
        Scenario{"ZeroByteInsideTheWindow", {{"getd\0data"s, ""}, {"getddat\0"s, ""}}},
        Scenario{"ZeroByteShiftedOut", {{"\0getddata"s, "putddata"}}},
        Scenario{"EveryByteValueEntersTheWindow",
                 {{"getd\xFF"
                   "data",
                   ""}}},
        Scenario{"CommandSpanningThreeCalls", {{"ge", ""}, {"tmd", ""}, {"ata", "putmdata"}}}),
    [](const ::testing::TestParamInfo<Scenario>& p) { return std::string(p.param.name); });

TEST_F(ResponderTest, CommandWindowKeepsTheLastEightBytes) {
    // Twelve bytes go in and the oldest four drop out, leaving "456789ab".
    Deliver("0123456789ab");
    EXPECT_EQ(window, "456789ab");
    Deliver("getddata");
    EXPECT_EQ(window, "getddata");  // not emptied by an answer
    Deliver("x");
    EXPECT_EQ(window, "etddatax");
}

TEST_F(ResponderTest, LinkErrorTakesOneByteAndComparesNothing) {
    state = LINK_ERROR;
    link.Queue("getddata");
    // Each call takes a single byte while the link is in error, so a queue of eight needs eight
    // calls. The window fills all the same, from "g" up to "getddata".
    for (std::size_t taken = 1; taken <= 8; ++taken) {
        RespondToReceivedBytes(context);
        EXPECT_EQ(link.GetReceivedCount(), 8 - taken);
        EXPECT_EQ(window, std::string("getddata").substr(0, taken));
    }
    EXPECT_TRUE(link.pieces.empty());
    EXPECT_TRUE(statuses.empty());
    EXPECT_EQ(state, LINK_ERROR);

    // The bytes taken meanwhile still count once the link is ready again.
    state = LINK_READY;
    // The window already holds the full "getddata", yet no answer comes from that: bytes are
    // compared after a new one has been taken, and by then the window has shifted. The command has
    // to end anew with the "a" below.
    EXPECT_EQ(Deliver("getddat"), "");
    EXPECT_EQ(Deliver("a"), "putddata");
}

TEST_F(ResponderTest, WithoutASourceNothingIsTaken) {
    link.Queue("getddata");
    // A missing source ends the call early. The bytes stay in the fake's queue and the window
    // stays empty.
    context.source = nullptr;
    RespondToReceivedBytes(context);
    EXPECT_EQ(link.GetReceivedCount(), 8U);
    EXPECT_TRUE(window.empty());
    EXPECT_TRUE(link.pieces.empty());
}

TEST_F(ResponderTest, DDataAnswerIsTheKeywordAlone) {
    EXPECT_EQ(Deliver("getddata"), "putddata");
    EXPECT_EQ(link.pieces, std::vector<std::string>{"putddata"});
}

TEST_F(ResponderTest, ReferenceCrcMatchesTheCheckValue) {
    const std::string check = "123456789";
    // Checks the reference function itself against the known check value of CRC-16/ARC. The dump
    // tests compare with this function, so an error in it would make them meaningless.
    EXPECT_EQ(test_support::ReferenceCrc16Arc(reinterpret_cast<const std::uint8_t*>(check.data()),
                                              check.size()),
              0xBB3D);
}

TEST_F(ResponderTest, EmptyMemoryDumpsZeroBlockAndZeroCrc) {
    Deliver("getmdata");
    // A dump goes out as three writes: the keyword, the memory block and a four-byte CRC field.
    // This CRC starts from zero, so a block of zeros gives a CRC of zero.
    ASSERT_EQ(link.pieces.size(), 3U);
    EXPECT_EQ(link.pieces[0], "putmdata");
    EXPECT_EQ(link.pieces[1], std::string(MEMORY_BLOCK_SIZE, '\0'));
    EXPECT_EQ(link.pieces[2], std::string(4, '\0'));
}

TEST_F(ResponderTest, DumpCarriesTheCurrentMemoryAndItsCrc) {
    memory.Add(Measurement(MESSWERT, 25, 1719835200));
    memory.Add(Measurement(ERR_HIGH_VAL, 0x1234, 1704067199));

    // Checks the dump that is currently the sole content of link.pieces. An ASSERT in here leaves
    // the lambda and not the whole test.
    const auto checkDump = [this](std::size_t records) {
        ASSERT_EQ(link.pieces.size(), 3U);
        const std::string& block = link.pieces[1];
        ASSERT_EQ(block.size(), MEMORY_BLOCK_SIZE);
        const auto* bytes = reinterpret_cast<const std::uint8_t*>(block.data());
        const std::uint16_t crc = test_support::ReferenceCrc16Arc(bytes, block.size());
        // A zero CRC would also match an unfilled field, so the comparison below would prove
        // little.
        EXPECT_NE(crc, 0);
        // The low byte goes first, then the high byte, then two zeros: 0xBB3D would be sent as 3D
        // BB 00 00.
        EXPECT_EQ(link.pieces[2], std::string({static_cast<char>(crc & 0xFF),
                                               static_cast<char>(crc >> 8), '\0', '\0'}));
        // Records fill the block from the front without gaps, and the slots after them must be
        // entirely zero.
        for (std::size_t r = 0; r < MEMORY_SLOTS; ++r) {
            const bool used = block.substr(r * PACKED_MEASUREMENT_SIZE, PACKED_MEASUREMENT_SIZE) !=
                              std::string(PACKED_MEASUREMENT_SIZE, '\0');
            EXPECT_EQ(used, r < records) << "record " << r;
        }
        EXPECT_EQ(static_cast<std::uint8_t>(block[0]), 1);  // oldest first: number 1
    };

    Deliver("getmdata");
    checkDump(2);
    // Copied, because the pieces are cleared before the second dump.
    const std::string firstBlock = link.pieces[1];

    // Packed anew for each request: a measurement added since shows up.
    memory.Add(Measurement(MESSWERT, 40, 1719835200));
    // Without this the second dump would be added as pieces 3 to 5, and checkDump would fail on
    // the count.
    link.pieces.clear();
    Deliver("getmdata");
    checkDump(3);
    // The third measurement must not move or alter the first two records, so those bytes equal the
    // ones of the first dump.
    EXPECT_EQ(link.pieces[1].substr(0, 2 * PACKED_MEASUREMENT_SIZE),
              firstBlock.substr(0, 2 * PACKED_MEASUREMENT_SIZE));
}

struct IdentityCase {
    std::string hmgId;
    std::int32_t version;
    std::string idField;
    std::string versionField;
};

class ResponderIdentityTest : public ResponderTest,
                              public ::testing::WithParamInterface<IdentityCase> {};

TEST_P(ResponderIdentityTest, KeywordTenIdBytesThreeVersionCharacters) {
    const IdentityCase& c = GetParam();
    memory.m_strHmgId = c.hmgId;
    memory.m_nSwVersion = c.version;
    const std::string written = Deliver("gethmgid");
    // Eight keyword bytes, ten for the id and three for the version make 21. The strings may hold
    // zero bytes, which std::string compares like others.
    EXPECT_EQ(written, "puthmgid" + c.idField + c.versionField);
    EXPECT_EQ(written.size(), protocol::kHmgIdAnswerLength);
}

std::string IdentityCaseName(const ::testing::TestParamInfo<IdentityCase>& info) {
    // The names are matched to the cases by position. A new case needs its name at the same place
    // here, or the index runs past the array or names the wrong case.
    static const char* const kNames[] = {
        "Default",         "EmptyIdIsZeroFilled", "ShortIdIsZeroFilled",
        "LongIdIsCut",     "CodePageBytesKept",   "TenCharacters",
        "NegativeVersion", "SmallestVersion",     "LargestVersion"};
    return kNames[info.index];
}

// The id is cut to ten bytes or filled up with zero bytes, never with blanks. The version is
// padded with zeros to at least three characters and then cut to three, the minus sign included: 5
// gives "005", 1234 gives "123", -5 gives "-05" and -1234 gives "-12". INT_MIN and INT_MAX show
// that the longest numbers are cut the same way.
INSTANTIATE_TEST_SUITE_P(
    Identities, ResponderIdentityTest,
    ::testing::Values(IdentityCase{"0000102031", 106, "0000102031", "106"},
                      IdentityCase{"", 5, std::string(10, '\0'), "005"},
                      IdentityCase{"12345", 1234, "12345\0\0\0\0\0"s, "123"},
                      IdentityCase{"123456789012", -5, "1234567890", "-05"},
                      IdentityCase{"\xB0"
                                   "C-\xE4",
                                   0,
                                   "\xB0"
                                   "C-\xE4\0\0\0\0\0\0"s,
                                   "000"},
                      IdentityCase{"abcdefghij", 99, "abcdefghij", "099"},
                      IdentityCase{"x", -1234, "x\0\0\0\0\0\0\0\0\0"s, "-12"},
                      IdentityCase{"x", INT_MIN, "x\0\0\0\0\0\0\0\0\0"s, "-21"},
                      IdentityCase{"x", INT_MAX, "x\0\0\0\0\0\0\0\0\0"s, "214"}),
    IdentityCaseName);

struct StatusCase {
    std::string command;
    std::int32_t sendingState;
    std::string sendingText;
    std::size_t pieces;
};

class ResponderStatusTest : public ResponderTest,
                            public ::testing::WithParamInterface<StatusCase> {};

TEST_P(ResponderStatusTest, SendingStateWhileWritingThenReadyAndOk) {
    const StatusCase& c = GetParam();
    Deliver(c.command);
    ASSERT_EQ(link.statesAtWrite.size(), c.pieces);
    // Each piece must go out while the sending state is still set, the last one included.
    for (std::int32_t s : link.statesAtWrite) {
        EXPECT_EQ(s, c.sendingState);
    }
    // Exactly two status texts are expected. The recorded states show that the link state changes
    // before its text is set, both at the start and at the "ok".
    const std::vector<std::pair<std::string, std::int32_t>> expected = {
        {c.sendingText, c.sendingState}, {"ok", LINK_READY}};
    EXPECT_EQ(statuses, expected);
    EXPECT_EQ(state, LINK_READY);
}

// Every piece of an answer fails in turn; the rest must still go out.
TEST_P(ResponderStatusTest, FailedWriteDoesNotStopTheAnswer) {
    const StatusCase& c = GetParam();
    for (std::size_t failing = 0; failing < c.pieces; ++failing) {
        SCOPED_TRACE("failing piece " + std::to_string(failing));
        // The recorder must be emptied before each round, because the failing index counts from
        // the start of pieces.
        link.pieces.clear();
        link.statesAtWrite.clear();
        statuses.clear();
        link.failingWrites = {failing};
        Deliver(c.command);
        EXPECT_EQ(link.pieces.size(), c.pieces);
        EXPECT_EQ(state, LINK_READY);
        ASSERT_FALSE(statuses.empty());
        EXPECT_EQ(statuses.back().first, "ok");
    }
    link.pieces.clear();
    // The longest answer has three pieces, so these indexes make all writes fail; for shorter
    // answers the surplus ones have no effect.
    link.failingWrites = {0, 1, 2};
    Deliver(c.command);
    EXPECT_EQ(link.pieces.size(), c.pieces);
    EXPECT_EQ(statuses.back().first, "ok");
}

// The piece counts differ by command: getddata is answered by the keyword alone, getmdata by
// keyword, block and CRC, and gethmgid by keyword, id and version.
INSTANTIATE_TEST_SUITE_P(Commands, ResponderStatusTest,
                         ::testing::Values(StatusCase{"getddata", LINK_SEND_DDATA, "Send DData", 1},
                                           StatusCase{"getmdata", LINK_SEND_MDATA, "Send MData", 3},
                                           StatusCase{"gethmgid", LINK_SEND_ID, "Send HMG-ID", 3}),
                         [](const ::testing::TestParamInfo<StatusCase>& p) {
                             // The command doubles as the test's name, which works because it
                             // consists of letters only.
                             return p.param.command;
                         });

TEST_F(ResponderTest, WithoutASinkTheAnswerStillEndsReady) {
    // With no sink nothing can be written, but the state must still return to ready, or the
    // responder would stay in its sending state.
    context.sink = nullptr;
    Deliver("getmdata");
    EXPECT_EQ(state, LINK_READY);
    ASSERT_EQ(statuses.size(), 2U);
    EXPECT_EQ(statuses.back().first, "ok");
}

TEST_F(ResponderTest, AnnouncementsAreTheirKeywordsAndTouchNothingElse) {
    // The announcements get just the sink and no context, so they are sent without a change of
    // link state or a status text.
    SendMeasurementNotify(&link);
    SendSwitchOff(&link);
    EXPECT_EQ(link.pieces, (std::vector<std::string>{"menotify", "swhmgoff"}));
    EXPECT_EQ(state, LINK_READY);
    EXPECT_TRUE(statuses.empty());
    EXPECT_TRUE(window.empty());

    SendMeasurementNotify(nullptr);  // no channel: nothing to write to, no failure
    SendSwitchOff(nullptr);
    EXPECT_EQ(link.pieces.size(), 2U);
}

}  // namespace
