/*
 * Checks a trace that turns the bytes passing between a PC and a device into lines of text, burst
 * by burst. The fake-clock tests hand timed steps to a trace over a temporary file, read the lines
 * back and compare them with fixture files or with expected text given as test parameters. The
 * tests on the real clock use threads, a named file or a pipe that nobody reads, and check that
 * bytes are kept or their loss counted, and that a stalled output does not hold up the caller.
 * Destroying a trace writes out what it still holds, so tests that want the complete output end
 * the trace before they read.
 */
#include "traffic_trace.h"

#include <fcntl.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <fstream>
#include <functional>
#include <memory>
#include <mutex>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "measurement_memory.h"

namespace {

using namespace std::chrono_literals;
using Bytes = std::vector<std::uint8_t>;
using TimePoint = std::chrono::system_clock::time_point;

// 2026-07-14 10:00:00.000 in Berlin (summer time).
const TimePoint kBase = std::chrono::system_clock::from_time_t(1784016000);

// A literal passed here ends at its first zero byte, because it becomes a std::string through a
// char pointer. Test data with zero bytes is therefore built as Bytes and joined with Concat.
Bytes B(const std::string& text) {
    return Bytes(text.begin(), text.end());
}

// The newline that ends the text adds no empty last line, and empty text gives no lines at all, so
// the size of the result is the number of lines written.
std::vector<std::string> Lines(const std::string& text) {
    std::vector<std::string> lines;
    std::istringstream in(text);
    for (std::string line; std::getline(in, line);) {
        lines.push_back(line);
    }
    return lines;
}

// The whole answer to "getmdata" for a memory holding `records` measurements.
Bytes MDataAnswer(int records) {
    // The block starts out all zero, so the slots after the last record stay empty. The caller
    // must keep records * PACKED_MEASUREMENT_SIZE within the block, since the loop does not check
    // it.
    std::array<std::uint8_t, MEMORY_BLOCK_SIZE> block{};
    for (int i = 0; i < records; ++i) {
        std::uint8_t* r = block.data() + i * PACKED_MEASUREMENT_SIZE;
        r[packed_offset::kNumber] = static_cast<std::uint8_t>(i + 1);
        r[packed_offset::kStageLength] = 180;
        r[packed_offset::kKind] = 0xC1;
        r[packed_offset::kLactate] = static_cast<std::uint8_t>(12 + 3 * i);
        r[packed_offset::kTemperature] = 23;
        r[packed_offset::kMinute] = static_cast<std::uint8_t>(0x30 + i);
        r[packed_offset::kHour] = 0x09;
        r[packed_offset::kDay] = 0x14;
        r[packed_offset::kMonth] = 0x07;
        r[packed_offset::kYear] = 0x26;
    }
    // The checksum covers the whole block, unused slots included, but not the keyword in front of
    // it.
    const std::uint16_t crc = Crc16Arc(block.data(), block.size());
    Bytes answer = B("putmdata");
    answer.insert(answer.end(), block.begin(), block.end());
    // The low byte goes first, then the high byte and two zeros. With the 8-byte keyword and a
    // 3500-byte block the answer is 3512 bytes long, and the checksum sits at offsets 3508 and
    // 3509, where Crc() reads it.
    answer.insert(answer.end(), {static_cast<std::uint8_t>(crc & 0xFF),
                                 static_cast<std::uint8_t>(crc >> 8), 0, 0});
    return answer;
}

// The trace is seen from the device's side: Play passes kPc bytes to OnReceived and kDevice bytes
// to OnSent.
enum Dir { kPc, kDevice };  // who sends
struct Step {
    int atMs;  // from kBase
    Dir from;
    Bytes bytes;
};

class TrafficTraceTest : public ::testing::Test {
protected:
    // The trace prints local times, so the zone is fixed before any trace exists; tzset makes the
    // C library take the new value. kBase then reads 10:00:00.000 whatever zone the machine is in.
    void SetUp() override {
        ::setenv("TZ", "Europe/Berlin", 1);
        ::tzset();
        out_ = std::tmpfile();
        ASSERT_NE(out_, nullptr);
    }
    void TearDown() override { std::fclose(out_); }

    // Plays the steps through a trace on the fake clock; returns its lines.
    std::vector<std::string> Play(const std::vector<Step>& steps, int endMs = -1,
                                  TrafficTrace::Layout layout = TrafficTrace::Layout::kSummary) {
        {
            // The trace asks the lambda for the time, so setting now_ before a call decides when
            // those bytes arrived. The false leaves out the idle watcher: without it a burst is
            // closed by a later step, by FlushIdle or by the end of the trace, which keeps the
            // result repeatable.
            TrafficTrace trace(
                out_, [this] { return now_; }, false, layout);
            for (const Step& step : steps) {
                now_ = kBase + std::chrono::milliseconds(step.atMs);
                step.from == kPc ? trace.OnReceived(step.bytes.data(), step.bytes.size())
                                 : trace.OnSent(step.bytes.data(), step.bytes.size());
            }
            // With an end time the lines are read while the trace is still alive, so they show
            // what FlushIdle wrote and not what the destructor would add. Without one, the inner
            // scope closes first and the destructor writes the rest before Written() runs.
            if (endMs >= 0) {
                now_ = kBase + std::chrono::milliseconds(endMs);
                trace.FlushIdle();
                return Lines(Written());
            }
        }
        return Lines(Written());
    }

    std::string Written() {
        // The trace writes to this same stream, so it is flushed and rewound before the switch
        // from writing to reading. Each call starts at the beginning and returns everything
        // written so far, not just what is new.
        std::fflush(out_);
        std::rewind(out_);
        std::string text;
        char buf[4096];
        for (std::size_t n; (n = std::fread(buf, 1, sizeof buf, out_)) > 0;) {
            text.append(buf, n);
        }
        return text;
    }

    std::FILE* out_ = nullptr;
    TimePoint now_ = kBase;
};

// The bytes written in hex on a trace line, header or continuation.
Bytes HexOf(const std::string& line) {
    // The arrow takes one column on screen but three bytes in UTF-8, so byte positions after it
    // are two higher than the columns. Only the first line of a burst has an arrow.
    const std::string arrow = "→";
    const bool header = line.find(arrow) != std::string::npos;
    // Time, gap and direction, or the indented offset of a continuation line, fill 25 columns, and
    // two spaces follow. The hex therefore starts at byte 27 on a continuation line and at 25 + 3
    // - 1 + 2 = 29 on a header. This fits the hex dump layout only, as the summary puts the length
    // in between.
    const std::size_t at = header ? 25 + arrow.size() - 1 + 2 : 25 + 2;
    // Sixteen bytes take 16 * 3 - 1 = 47 characters, so the cut keeps the description on a header
    // line from being parsed as hex. A shorter line simply gives fewer tokens.
    std::istringstream in(line.substr(at, 47));
    Bytes bytes;
    for (std::string token; in >> token;) {
        bytes.push_back(static_cast<std::uint8_t>(std::stoul(token, nullptr, 16)));
    }
    return bytes;
}

bool EndsWith(const std::string& text, const std::string& tail) {
    // The length is compared first because the subtraction is unsigned and would wrap around for a
    // text shorter than the tail.
    return text.size() >= tail.size() &&
           text.compare(text.size() - tail.size(), tail.size(), tail) == 0;
}

// One session is played once per layout; fixture is a file name inside the HMG_TRAFFIC_FIXTURES
// directory.
struct LayoutCase {
    const char* name;
    TrafficTrace::Layout layout;
    const char* fixture;
};

// GoogleTest finds this overload by the argument's type and prints the case name in its messages
// instead of the raw bytes of the struct.
void PrintTo(const LayoutCase& c, std::ostream* os) {
    *os << c.name;
}

class TrafficTraceSessionTest : public TrafficTraceTest,
                                public ::testing::WithParamInterface<LayoutCase> {};

TEST_P(TrafficTraceSessionTest, MatchesTheFixtureLineByLine) {
    const Bytes dump = MDataAnswer(7);
    // The session mixes the ways bytes can arrive: noise, a command in two pieces 300 ms or 10 ms
    // apart, an identity in three pieces, and a dump whose last four bytes come 1829 ms after its
    // block. Changing a time or a byte here means changing both fixtures.
    const std::vector<Step> session = {
        {0, kPc, {0x00, 0xFF, '~', 'x'}},
        {1000, kPc, B("getd")},
        {1300, kPc, B("data")},
        {1320, kDevice, B("putddata")},
        {2000, kPc, B("gethmgid")},
        {2010, kDevice, B("puthmgid")},
        {2011, kDevice, B("0000102031")},
        {2012, kDevice, B("106")},
        {3000, kPc, B("getm")},
        {3010, kPc, B("data")},
        {3020, kDevice, B("putmdata")},
        {3021, kDevice, Bytes(dump.begin() + 8, dump.end() - 4)},
        {4850, kDevice, Bytes(dump.end() - 4, dump.end())},  // after a long block write
        {6000, kDevice, B("menotify")},
        {7000, kDevice, B("swhmgoff")},
    };
    const std::vector<std::string> got = Play(session, -1, GetParam().layout);

    std::ifstream fixture(std::string(HMG_TRAFFIC_FIXTURES "/") + GetParam().fixture);
    ASSERT_TRUE(fixture);
    std::vector<std::string> want;
    for (std::string line; std::getline(fixture, line);) {
        want.push_back(line);
    }
    // Running to the longer of the two lists reports a missing or surplus line as such, where
    // stopping at the shorter one would pass a truncated trace. The first difference ends the
    // test.
    for (std::size_t i = 0; i < std::max(got.size(), want.size()); ++i) {
        ASSERT_EQ(i < got.size() ? got[i] : "(missing)", i < want.size() ? want[i] : "(extra)")
            << "line " << i + 1;
    }
}

INSTANTIATE_TEST_SUITE_P(
    Layouts, TrafficTraceSessionTest,
    ::testing::Values(LayoutCase{"OneLinePerBurst", TrafficTrace::Layout::kSummary,
                                 "trace_session_summary.txt"},
                      LayoutCase{"HexDump", TrafficTrace::Layout::kHexDump, "trace_session.txt"}),
    [](const auto& param_info) { return std::string(param_info.param.name); });

struct DescriptionCase {
    const char* name;
    std::vector<Step> steps;
    std::vector<std::string> descriptions;  // the end of each burst's first line
};

void PrintTo(const DescriptionCase& c, std::ostream* os) {
    *os << c.name;
}

class TrafficTraceDescriptionTest : public TrafficTraceTest,
                                    public ::testing::WithParamInterface<DescriptionCase> {};

TEST_P(TrafficTraceDescriptionTest, SaysWhatTheBytesAre) {
    std::vector<std::string> headers;
    // Play uses the summary layout here, and only lines with an arrow start a burst, so there must
    // be as many of them as expected descriptions.
    for (const std::string& line : Play(GetParam().steps)) {
        if (line.find("→") != std::string::npos) {
            headers.push_back(line);
        }
    }
    ASSERT_EQ(headers.size(), GetParam().descriptions.size());
    for (std::size_t i = 0; i < headers.size(); ++i) {
        // The two spaces in front tie the match to the start of the description column. Without
        // them "command getddata" would also match a line that says "end of command getddata".
        EXPECT_TRUE(EndsWith(headers[i], "  " + GetParam().descriptions[i])) << headers[i];
    }
}

Bytes WithBadCrc() {
    Bytes answer = MDataAnswer(1);
    // Offset 3512 - 4 = 3508 is the low checksum byte. Flipping all its bits makes it differ for
    // certain, while the block stays as it was.
    answer[answer.size() - 4] ^= 0xFF;
    return answer;
}

Bytes Concat(const Bytes& a, const Bytes& b) {
    Bytes out = a;
    out.insert(out.end(), b.begin(), b.end());
    return out;
}

// The caller must not ask for more bytes than there are; n is not checked against the size.
Bytes Prefix(const Bytes& bytes, std::size_t n) {
    return Bytes(bytes.begin(), bytes.begin() + static_cast<std::ptrdiff_t>(n));
}

// Takes the checksum out of a complete answer, low byte first, in the form the descriptions use.
// The answer must reach at least to offset 3509.
std::string Crc(const Bytes& answer) {
    char buf[16];
    std::snprintf(buf, sizeof buf, "0x%04X", answer[3508] | (answer[3509] << 8));
    return buf;
}

// The times carry meaning. Bytes 30 ms apart form one burst, while a gap of 70 ms starts a new
// one, so xx and yy give 4 bytes and zz stands alone. A command is still recognised across such
// gaps and across traffic the other way. An identity is the 8-byte keyword, 10 bytes of id padded
// with zeros and 3 of version. For the empty memory, 3504 zeros stand for block, checksum and
// tail, because CRC-16/ARC over zeros is 0.
INSTANTIATE_TEST_SUITE_P(
    Bursts, TrafficTraceDescriptionTest,
    ::testing::Values(
        DescriptionCase{"UpperCaseIsNoCommand", {{0, kPc, B("GETMDATA")}}, {"noise (8 bytes)"}},
        DescriptionCase{"SevenLettersStartACommand",
                        {{0, kPc, B("getmdat")}},
                        {"start of a command (\"getmdat\")"}},
        DescriptionCase{"NoiseBeforeACommand",
                        {{0, kPc, B("\x01xgetmdata")}},
                        {"noise (2 bytes), command getmdata"}},
        DescriptionCase{"TwoCommandsInOneBurst",
                        {{0, kPc, B("gethmgidgetddataz")}},
                        {"command gethmgid, command getddata, noise (1 byte)"}},
        DescriptionCase{"CommandOverThreeBursts",
                        {{0, kPc, B("ge")}, {100, kPc, B("t")}, {200, kPc, B("hmgid")}},
                        {"start of a command (\"ge\")", "start of a command (\"get\")",
                         "end of command gethmgid"}},
        DescriptionCase{
            "PiecesSplitByTheDevice",
            {{0, kPc, B("getd")}, {5, kDevice, B("menotify")}, {10, kPc, B("data")}},
            {"start of a command (\"getd\")", "announcement menotify", "end of command getddata"}},
        DescriptionCase{"NoiseAroundAnAnnouncement",
                        {{0, kDevice, B("xymenotifyz")}},
                        {"noise (2 bytes), announcement menotify, noise (1 byte)"}},
        DescriptionCase{
            "IdentityWithShortIdAndVersion",
            {{0, kDevice, Concat(B("puthmgid12345"), Bytes{0, 0, 0, 0, 0, '0', '0', '5'})}},
            {"answer puthmgid: id 12345, version 005"}},
        DescriptionCase{"IdentityWithEmptyId",
                        {{0, kDevice, Concat(B("puthmgid"), Concat(Bytes(10, 0), B("106")))}},
                        {"answer puthmgid: id (empty), version 106"}},
        DescriptionCase{"EmptyMemory",
                        {{0, kDevice, Concat(B("putmdata"), Bytes(3504, 0))}},
                        {"answer putmdata: 0 records, CRC 0x0000"}},
        DescriptionCase{"CrcThatDoesNotMatch",
                        {{0, kDevice, WithBadCrc()}},
                        {"answer putmdata: 1 record, CRC " + Crc(WithBadCrc()) +
                         " does not match the block (" + Crc(MDataAnswer(1)) + ")"}},
        DescriptionCase{"AnswerCutShort",
                        {{0, kDevice, Prefix(MDataAnswer(2), 1000)}},
                        {"answer putmdata, incomplete: 1000 of 3512 bytes"}},
        DescriptionCase{"AnswerAbandonedThenNewBurst",
                        {{0, kDevice, B("putmdata")}, {6000, kDevice, B("putddata")}},
                        {"answer putmdata, incomplete: 8 of 3512 bytes", "answer putddata"}},
        DescriptionCase{"QuietGapSplitsBursts",
                        {{0, kPc, B("xx")}, {30, kPc, B("yy")}, {100, kPc, B("zz")}},
                        {"noise (4 bytes)", "noise (2 bytes)"}}),
    [](const auto& param_info) { return std::string(param_info.param.name); });

TEST_F(TrafficTraceTest, FoldsLongBurstsWithoutLosingAByte) {
    Bytes noise(40);
    for (std::size_t i = 0; i < noise.size(); ++i) {
        // The values run from 0xF0 over 0xFF to 0x17, so each of the 40 bytes is different and a
        // lost or swapped one shows. None of them is a letter, which keeps the burst plain noise.
        noise[i] = static_cast<std::uint8_t>(0xF0 + i);
    }
    const auto lines = Play({{0, kDevice, noise}}, -1, TrafficTrace::Layout::kHexDump);
    // At 16 bytes a line, 40 bytes fold into 16 + 16 + 8. The continuation lines are marked with
    // the offset of their first byte, +16 and +32.
    ASSERT_EQ(lines.size(), 3u);
    EXPECT_TRUE(EndsWith(lines[0], "noise (40 bytes)"));
    EXPECT_EQ(lines[1].substr(0, 25), std::string(22, ' ') + "+16");
    EXPECT_EQ(lines[2].substr(0, 25), std::string(22, ' ') + "+32");
    Bytes back;
    for (const auto& line : lines) {
        const Bytes part = HexOf(line);
        back.insert(back.end(), part.begin(), part.end());
    }
    EXPECT_EQ(back, noise);
}

// One line per burst however long: the length, and the bytes whole up to twelve, else the
// first eight and the last four.
struct SummaryCase {
    const char* name;
    std::size_t length;
    std::string line;  // after the time and direction
};

void PrintTo(const SummaryCase& c, std::ostream* os) {
    *os << c.name;
}

class TrafficTraceSummaryTest : public TrafficTraceTest,
                                public ::testing::WithParamInterface<SummaryCase> {};

// The whole line is compared, column padding included. Twelve bytes take 35 columns, and thirteen
// shown by their ends take 23 + 4 + 11 = 38 with only A8 left out, so the shorter form is padded
// for the descriptions to line up.
TEST_P(TrafficTraceSummaryTest, ShowsTheLengthAndTheEndsOnOneLine) {
    Bytes noise(GetParam().length);
    for (std::size_t i = 0; i < noise.size(); ++i) {
        noise[i] = static_cast<std::uint8_t>(0xA0 + i);
    }
    const auto lines = Play({{0, kDevice, noise}});
    ASSERT_EQ(lines.size(), 1u);
    EXPECT_EQ(lines[0], "10:00:00.000  device → PC  " + GetParam().line);
}

INSTANTIATE_TEST_SUITE_P(
    Lengths, TrafficTraceSummaryTest,
    ::testing::Values(
        SummaryCase{"OneByte", 1,
                    "    1 byte   A0                                      noise (1 byte)"},
        SummaryCase{"TwelveBytesWhole", 12,
                    "   12 bytes  A0 A1 A2 A3 A4 A5 A6 A7 A8 A9 AA AB     noise (12 bytes)"},
        SummaryCase{"ThirteenBytesByTheirEnds", 13,
                    "   13 bytes  A0 A1 A2 A3 A4 A5 A6 A7 .. A9 AA AB AC  noise (13 bytes)"},
        SummaryCase{"FortyBytesByTheirEnds", 40,
                    "   40 bytes  A0 A1 A2 A3 A4 A5 A6 A7 .. C4 C5 C6 C7  noise (40 bytes)"}),
    [](const auto& param_info) { return std::string(param_info.param.name); });

// The answer's first bytes end the command's burst, so that one is written. At 2000 ms the line
// has been quiet for 1990 ms, yet the lone putmdata must not appear, since its block may still
// come.
TEST_F(TrafficTraceTest, AnUnfinishedAnswerWaitsWhileAFinishedBurstIsWrittenWhenQuiet) {
    // The keyword alone after a long pause is still waiting for the block.
    auto lines = Play({{0, kPc, B("getmdata")}, {10, kDevice, B("putmdata")}}, 2000);
    ASSERT_EQ(lines.size(), 1u);
    EXPECT_TRUE(EndsWith(lines[0], "command getmdata"));
}

TEST_F(TrafficTraceTest, ReaderAndWriterThreadsLoseNoByte) {
    constexpr int kChunks = 500;
    {
        // The real clock and the idle watcher.
        TrafficTrace trace(out_, nullptr, true, TrafficTrace::Layout::kHexDump);
        auto send = [&](bool fromPc) {
            for (int i = 0; i < kChunks; ++i) {
                // The counter wraps after 255, and the two fixed bytes stop neighbouring chunks
                // from ever spelling a keyword, so everything is traced as noise.
                const std::uint8_t chunk[3] = {static_cast<std::uint8_t>(i), 0xAA, 0x55};
                fromPc ? trace.OnReceived(chunk, 3) : trace.OnSent(chunk, 3);
                // A short pause every 50 chunks lets the two directions mix instead of one thread
                // running through before the other starts.
                if (i % 50 == 0) {
                    std::this_thread::sleep_for(1ms);
                }
            }
        };
        std::thread reader(send, true);
        std::thread writer(send, false);
        reader.join();
        writer.join();
    }
    std::size_t counted[2] = {0, 0};
    // Continuation lines name no direction and belong to the last header, so dir carries over from
    // line to line. The -1 catches bytes that appear before any header.
    int dir = -1;
    for (const auto& line : Lines(Written())) {
        if (line.find("PC → device") != std::string::npos) {
            dir = 0;
        } else if (line.find("device → PC") != std::string::npos) {
            dir = 1;
        }
        ASSERT_GE(dir, 0) << line;
        counted[dir] += HexOf(line).size();
    }
    // How the threads interleave differs from run to run, so only the totals are checked: 500
    // chunks of 3 bytes make 1500 for each direction.
    EXPECT_EQ(counted[0], 3u * kChunks);
    EXPECT_EQ(counted[1], 3u * kChunks);
}

TEST_F(TrafficTraceTest, WatcherWritesAQuietBurstWithoutFurtherTraffic) {
    TrafficTrace trace(out_);
    trace.OnReceived(B("getddata").data(), 8);
    const auto deadline = std::chrono::steady_clock::now() + 5s;
    std::string text;
    // The trace stays alive and gets nothing more, so only its watcher can write the burst.
    // Polling up to a deadline lets a slow machine pass without making a fast one wait.
    while ((text = Written()).empty() && std::chrono::steady_clock::now() < deadline) {
        std::this_thread::sleep_for(5ms);
    }
    EXPECT_TRUE(EndsWith(text, "command getddata\n")) << text;
}

TEST(TrafficTraceFile, WritesToTheNamedFileAndRefusesAnUnwritableOne) {
    // mkdtemp writes the chosen name over the X characters, so this has to be a writable array and
    // not a pointer to a literal.
    char folder[] = "/tmp/trace-test-XXXXXX";
    ASSERT_NE(::mkdtemp(folder), nullptr);
    const std::string path = std::string(folder) + "/trace.txt";
    std::string error;
    {
        auto trace = TrafficTrace::Open(path, &error);
        ASSERT_TRUE(trace) << error;
        trace->OnSent(B("swhmgoff").data(), 8);
    }  // written out at the end, nothing lost
    std::ifstream in(path);
    std::string line;
    ASSERT_TRUE(std::getline(in, line));
    EXPECT_TRUE(EndsWith(line, "announcement swhmgoff")) << line;

    // The folder "missing" does not exist, so the file cannot be created there. Open must then
    // return nothing and name the path in the error.
    EXPECT_FALSE(TrafficTrace::Open(std::string(folder) + "/missing/trace.txt", &error));
    EXPECT_NE(error.find("missing/trace.txt"), std::string::npos) << error;
    // The file has to go first, as rmdir removes only an empty directory.
    std::remove(path.c_str());
    ::rmdir(folder);
}

// The trace's output is a pipe whose reading the test controls: nobody reads it until Drain().
class TrafficTracePipe : public ::testing::Test {
protected:
    void SetUp() override {
        int fds[2];
        ASSERT_EQ(::pipe2(fds, O_CLOEXEC), 0);
        readEnd_ = fds[0];
        // From here on the stream owns the write end, and fclose closes it. The read end remains a
        // plain descriptor that TearDown closes.
        out_ = ::fdopen(fds[1], "w");
        ASSERT_NE(out_, nullptr);
    }
    void TearDown() override {
        // The order matters: the drainer stops when the last write end is closed, so joining it
        // first would wait forever, and the read end may be closed only once no thread reads from
        // it.
        CloseOutput();
        if (drainer_.joinable()) {
            drainer_.join();
        }
        if (readEnd_ >= 0) {
            ::close(readEnd_);
        }
    }

    void CloseOutput() {
        // A test may close the output itself; the null pointer then keeps TearDown from closing
        // the stream twice.
        if (out_ != nullptr) {
            std::fclose(out_);
            out_ = nullptr;
        }
    }

    // Reads the pipe from now on, until every write end is closed.
    void Drain() {
        // Must not be called while a drainer is still joinable, because assigning over a running
        // std::thread ends the program. A read of 0 bytes means that no write end is left; an
        // interrupted read is tried again, and any other error ends the loop.
        drainer_ = std::thread([this] {
            char buf[4096];
            for (ssize_t n; (n = ::read(readEnd_, buf, sizeof buf)) != 0;) {
                if (n > 0) {
                    std::lock_guard lock(textLock_);
                    text_.append(buf, static_cast<std::size_t>(n));
                } else if (errno != EINTR) {
                    break;
                }
            }
        });
    }
    std::string Text() {
        std::lock_guard lock(textLock_);
        return text_;
    }

    // Runs work on a thread of its own and waits for it until the deadline. When it is still
    // busy then, the pipe is read so that it can end, and false says it was held up.
    bool FinishesWithin(std::chrono::seconds deadline, const std::function<void()>& work) {
        std::atomic<bool> done{false};
        std::thread worker([&] {
            work();
            done = true;
        });
        const auto until = std::chrono::steady_clock::now() + deadline;
        while (!done && std::chrono::steady_clock::now() < until) {
            std::this_thread::sleep_for(10ms);
        }
        // The verdict is taken before the pipe is drained, so work that ends only thanks to the
        // draining still counts as held up.
        const bool inTime = done;
        if (!inTime && !drainer_.joinable()) {
            Drain();
        }
        // The worker uses done and work by reference, so it must have ended before this function
        // returns.
        worker.join();
        return inTime;
    }

    // Bursts of 40 bytes, three lines each in the hex dump, in turns from the PC and the device:
    // each one ends the one before.
    static constexpr int kBurstLines = 3;
    static void SendBursts(TrafficTrace& trace, int count) {
        Bytes noise(40, 0xEE);
        for (int i = 0; i < count; ++i) {
            // The first byte numbers the bursts modulo 256; the rest is 0xEE, which forms no
            // keyword.
            noise[0] = static_cast<std::uint8_t>(i);
            i % 2 == 0 ? trace.OnReceived(noise.data(), noise.size())
                       : trace.OnSent(noise.data(), noise.size());
        }
    }

    std::FILE* out_ = nullptr;
    int readEnd_ = -1;
    std::thread drainer_;
    std::mutex textLock_;
    std::string text_;
};

// Many times what the pipe and the trace's queue hold together.
constexpr int kManyBursts = 6000;

TEST_F(TrafficTracePipe, NobodyReadingHoldsUpNoBurstAndTheDropsAreCounted) {
    auto trace =
        std::make_unique<TrafficTrace>(out_, nullptr, false, TrafficTrace::Layout::kHexDump);
    ASSERT_TRUE(FinishesWithin(30s, [&] { SendBursts(*trace, kManyBursts); }))
        << "the trace held up the line while nobody read its output";

    Drain();
    const std::string note = "dropped, the output did not keep up";
    // The note has to come once the output moves again, with no further bytes sent to prompt it,
    // so the trace is kept alive while the test waits.
    const auto until = std::chrono::steady_clock::now() + 20s;
    while (Text().find(note) == std::string::npos && std::chrono::steady_clock::now() < until) {
        std::this_thread::sleep_for(10ms);
    }
    EXPECT_NE(Text().find(note), std::string::npos) << "no note once the output was read";
    // The trace goes before the stream it writes to. Closing the stream then ends the drainer, and
    // only after the join is the text complete and ready to be counted.
    trace.reset();
    CloseOutput();
    drainer_.join();

    // Every line is either written or counted as dropped, and only whole bursts are dropped.
    std::size_t written = 0;
    std::size_t headers = 0;
    std::size_t dropped = 0;
    for (const std::string& line : Lines(Text())) {
        const std::size_t at = line.find("  trace: ");
        if (at != std::string::npos) {
            std::size_t count = 0;
            // sscanf returns 1 as soon as the number is read, so "line" and "lines" both pass.
            // There may be several notes, and their counts are added up.
            ASSERT_EQ(std::sscanf(line.c_str() + at, "  trace: %zu line", &count), 1) << line;
            EXPECT_TRUE(EndsWith(line, note)) << line;
            dropped += count;
            continue;
        }
        ++written;
        headers += line.find("→") != std::string::npos ? 1 : 0;
    }
    EXPECT_GT(dropped, 0u);
    EXPECT_GT(written, 0u);
    // Three lines for each header show that no burst was written in part. With the dropped lines
    // the sum must be 6000 * 3 = 18000, so nothing vanished without being counted.
    EXPECT_EQ(written, headers * kBurstLines);
    EXPECT_EQ(written + dropped, std::size_t{kManyBursts} * kBurstLines);
}

TEST_F(TrafficTracePipe, FlushAndDestructionEndWhileNobodyReads) {
    auto trace = std::make_unique<TrafficTrace>(out_);
    ASSERT_TRUE(FinishesWithin(30s, [&] { SendBursts(*trace, kManyBursts); }))
        << "the trace held up the line while nobody read its output";
    // Each waits about TrafficTrace::kWriteGrace for the output; far less than this.
    EXPECT_TRUE(FinishesWithin(10s, [&] {
        trace->Flush();
        trace.reset();
    })) << "the trace kept waiting for an output that took nothing";
}

TEST_F(TrafficTracePipe, AReaderThatWentAwayEndsNothing) {
    auto trace = std::make_unique<TrafficTrace>(out_, nullptr, false);
    ::close(readEnd_);
    // Marks the descriptor as closed, so that TearDown does not close the number again after it
    // may have been given to something else.
    readEnd_ = -1;
    SendBursts(*trace, 10);
    trace->Flush();
    trace.reset();
    // Writing to a pipe without a reader raises SIGPIPE, which by default ends the process.
    // Reaching this line is therefore the whole check.
    SUCCEED() << "still running after writes into a pipe without a reader";
}

}  // namespace
