// The pieces every transport shares: framing, the bounded output queue, the
// option and the socket's file.
#include <gtest/gtest.h>

#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <cstring>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "control_transport.h"

namespace {

// Checks how input is cut into lines, how output is queued under a limit, how the option text is
// parsed and how a socket file is made and removed. Received bytes pass through a framer to two
// callbacks, which collect into one vector, so the order of good and discarded lines can be
// compared. Queue tests play the writer: they read the bytes waiting, then consume as many as a
// write would have taken. The parser runs over a table of accepted and refused texts. The socket
// tests share a fresh temporary folder and look at the file system before and after the owner of
// the socket file goes out of scope.
struct Framed {
    std::vector<std::string> lines;  // "<too long>" for a discarded line
    void Feed(LineFramer& framer, const std::string& bytes) {
        framer.Feed(
            bytes.data(), bytes.size(), [this](std::string_view line) { lines.emplace_back(line); },
            [this] { lines.emplace_back("<too long>"); });
    }
};

TEST(LineFramer, LinesSplitAnyhowComeOutWhole) {
    LineFramer framer(64);
    Framed out;
    out.Feed(framer, "{\"a\":");
    // One feed ends a line begun earlier, brings a whole one and starts a third. The CR before the
    // newline is dropped, the bare newline yields an empty line rather than nothing, and the
    // unfinished rest is held until its newline comes.
    out.Feed(framer, "1}\r\n{\"b\":2}\n\n{\"c\"");
    EXPECT_EQ(out.lines, (std::vector<std::string>{"{\"a\":1}", "{\"b\":2}", ""}));
    out.Feed(framer, ":3}\n");
    EXPECT_EQ(out.lines.back(), "{\"c\":3}");
}

TEST(LineFramer, BoundIsExactAndALongLineIsDiscardedToItsEnd) {
    LineFramer framer(8);
    Framed out;
    out.Feed(framer, "12345678\n");    // exactly at the bound
    out.Feed(framer, "12345678\r\n");  // a CR before the end does not count
    out.Feed(framer, "1234");
    // 4 + 5 = 9 bytes pass the bound of 8. The 100 further bytes and "yy" belong to the same line,
    // so it is reported once, and "ok" after its newline is framed normally again.
    out.Feed(framer, "56789");  // over the bound, still without end
    out.Feed(framer, std::string(100, 'x'));
    out.Feed(framer, "yy\nok\n");
    out.Feed(framer, "123456789\n");
    EXPECT_EQ(out.lines,
              (std::vector<std::string>{"12345678", "12345678", "<too long>", "ok", "<too long>"}));
}

TEST(OutgoingQueue, PartialWritesAndTheHardLimit) {
    OutgoingQueue queue;
    ASSERT_TRUE(queue.Push("abc"));
    ASSERT_TRUE(queue.Push("de"));
    // Push adds a newline to each line and the count includes it: 4 + 3 = 7.
    EXPECT_EQ(queue.Bytes(), 7U);
    EXPECT_EQ(queue.Front(), "abc\n");
    // A write may stop inside a line; the front then starts at the first unsent byte.
    queue.Consume(2);
    EXPECT_EQ(queue.Front(), "c\n");
    queue.Consume(2);
    EXPECT_EQ(queue.Front(), "de\n");
    queue.Consume(3);
    EXPECT_TRUE(queue.Empty());

    const std::string big(1 << 20, 'x');
    std::size_t pushed = 0;
    // Push returns false once a line would take the queue over the hard limit. The queue is empty
    // here and each line costs 1048576 + 1 bytes, so the number accepted is the limit divided by
    // that, rounded down.
    while (queue.Push(big)) {
        ++pushed;
    }
    EXPECT_TRUE(queue.OverSoftLimit());
    EXPECT_LE(queue.Bytes(), OutgoingQueue::kHardLimit);
    EXPECT_EQ(pushed, OutgoingQueue::kHardLimit / (big.size() + 1));
}

TEST(OutgoingQueue, LinesThatCameMeanwhileLeaveTogether) {
    OutgoingQueue queue;
    ASSERT_TRUE(queue.Push("first"));
    const std::string_view writing = queue.Waiting();  // a write reads this meanwhile
    EXPECT_EQ(writing, "first\n");
    // Waiting returns a view, not a copy, so the bytes must stay at this address while lines are
    // pushed during a write.
    const char* const where = writing.data();
    std::string expected;
    // These lines come to 98890 bytes with their newlines, enough for a queue that moved its
    // storage on growth to show it.
    for (int i = 0; i < 5000; ++i) {
        const std::string line = "{\"id\":" + std::to_string(i) + ",\"ok\":{}}";
        ASSERT_TRUE(queue.Push(line));
        expected += line + "\n";
    }
    // The line being written has neither moved nor changed.
    EXPECT_EQ(queue.Waiting().data(), where);
    EXPECT_EQ(std::string_view(where, 6), "first\n");
    queue.Consume(6);

    // The rest leaves in pieces of many whole lines each, in order.
    std::string written;
    std::size_t writes = 0;
    while (!queue.Empty()) {
        const std::string_view piece = queue.Waiting();
        ASSERT_FALSE(piece.empty());
        // A piece ends at a line's end, so no line is split between two writes.
        ASSERT_EQ(piece.back(), '\n');
        written.append(piece);
        queue.Consume(piece.size());
        ++writes;
    }
    EXPECT_EQ(written, expected);
    // Fewer than ten writes for 5000 lines shows they are joined; one write a line would still
    // pass the comparison of the text.
    EXPECT_LT(writes, 10U);
    EXPECT_EQ(queue.Bytes(), 0U);
}

TEST(OutgoingQueue, ALongLineLeavesWholeAndTheLastWordIsCut) {
    OutgoingQueue queue;
    const std::string longLine(200000, 'x');
    ASSERT_TRUE(queue.Push("a"));
    ASSERT_TRUE(queue.Push("b"));
    ASSERT_TRUE(queue.Push(longLine));
    // The last line is cut to kLastLineMax characters, and its newline is added on top of that.
    queue.PushLast(std::string(1000, 'z'));
    EXPECT_EQ(queue.Bytes(), 2U + 2U + longLine.size() + 1 + OutgoingQueue::kLastLineMax + 1);
    std::vector<std::string> pieces;
    while (!queue.Empty()) {
        // The piece is copied before Consume, because the view points into the queue's own
        // storage.
        pieces.emplace_back(queue.Waiting());
        queue.Consume(pieces.back().size());
    }
    EXPECT_EQ(pieces,
              (std::vector<std::string>{"a\n", "b\n", longLine + "\n",
                                        std::string(OutgoingQueue::kLastLineMax, 'z') + "\n"}));
}

// For a row with ok false, kind, path and port are not compared; only an error text is required.
struct OptionCase {
    const char* name;
    const char* text;
    bool ok;
    ControlOption::Kind kind;
    const char* path;
    std::uint16_t port = 0;
};

class ControlOptionTest : public ::testing::TestWithParam<OptionCase> {};

TEST_P(ControlOptionTest, Parses) {
    std::string error;
    const std::optional<ControlOption> option = ParseControlOption(GetParam().text, &error);
    ASSERT_EQ(option.has_value(), GetParam().ok) << error;
    if (option) {
        EXPECT_EQ(option->kind, GetParam().kind);
        EXPECT_EQ(option->path, GetParam().path);
        EXPECT_EQ(option->port, GetParam().port);
    } else {
        EXPECT_FALSE(error.empty());
    }
}

// The path is 121 characters, more than the 108 bytes of sun_path on Linux. The table keeps only a
// pointer to this text, so the string has to outlive the tests.
const std::string kLongPath = "unix:/" + std::string(120, 'p');

INSTANTIATE_TEST_SUITE_P(
    Table, ControlOptionTest,
    ::testing::Values(
        OptionCase{"Stdio", "stdio", true, ControlOption::Kind::kStdio, ""},
        OptionCase{"Unix", "unix:/tmp/x.sock", true, ControlOption::Kind::kUnix, "/tmp/x.sock"},
        OptionCase{"UnixRelative", "unix:ctl", true, ControlOption::Kind::kUnix, "ctl"},
        OptionCase{"UnixEmpty", "unix:", false, ControlOption::Kind::kNone, ""},
        OptionCase{"UnixTooLong", kLongPath.c_str(), false, ControlOption::Kind::kNone, ""},
        OptionCase{"Tcp", "tcp:127.0.0.1:1234", true, ControlOption::Kind::kTcp, "", 1234},
        OptionCase{"TcpAnyPort", "tcp:127.0.0.1:0", true, ControlOption::Kind::kTcp, "", 0},
        OptionCase{"TcpHighestPort", "tcp:127.0.0.1:65535", true, ControlOption::Kind::kTcp, "",
                   65535},
        // No host is refused: listening on every address would let anyone drive the device.
        OptionCase{"TcpNoHost", "tcp:1234", false, ControlOption::Kind::kNone, ""},
        OptionCase{"TcpAnyAddress", "tcp:0.0.0.0:1234", false, ControlOption::Kind::kNone, ""},
        OptionCase{"TcpOtherHost", "tcp:192.168.1.5:1234", false, ControlOption::Kind::kNone, ""},
        OptionCase{"TcpHostName", "tcp:localhost:1234", false, ControlOption::Kind::kNone, ""},
        OptionCase{"TcpIpv6", "tcp:[::1]:1234", false, ControlOption::Kind::kNone, ""},
        OptionCase{"TcpPortTooBig", "tcp:127.0.0.1:65536", false, ControlOption::Kind::kNone, ""},
        OptionCase{"TcpPortEmpty", "tcp:127.0.0.1:", false, ControlOption::Kind::kNone, ""},
        OptionCase{"TcpPortSigned", "tcp:127.0.0.1:+80", false, ControlOption::Kind::kNone, ""},
        OptionCase{"TcpPortTrailing", "tcp:127.0.0.1:80x", false, ControlOption::Kind::kNone, ""},
        OptionCase{"Upper", "STDIO", false, ControlOption::Kind::kNone, ""}),
    [](const ::testing::TestParamInfo<OptionCase>& param) {
        // Becomes the end of the test's name, so names must be unique and hold only letters,
        // digits or underscores.
        return std::string(param.param.name);
    });

class SocketFileTest : public ::testing::Test {
protected:
    void SetUp() override {
        // mkdtemp writes the chosen name over the six X characters, so this has to be a writable
        // array.
        char pattern[] = "/tmp/control-test-XXXXXX";
        dir = ::mkdtemp(pattern);
        path = dir + "/ctl";
    }
    void TearDown() override { std::filesystem::remove_all(dir); }

    // A socket file whose listener has gone, as a killed simulator leaves it.
    void LeaveStaleSocket() {
        // Binding creates the file and closing the descriptor does not remove it, which leaves a
        // path that nobody answers on.
        const int fd = ::socket(AF_UNIX, SOCK_STREAM, 0);
        sockaddr_un address{};
        address.sun_family = AF_UNIX;
        std::strcpy(address.sun_path, path.c_str());
        ASSERT_EQ(::bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof address), 0);
        ::close(fd);
    }

    std::string dir;
    std::string path;
};

TEST_F(SocketFileTest, PrivateModeAndRemovedAtTheEnd) {
    int fd = -1;
    {
        // The inner block ends the owner's life, and its destructor removes the file. The
        // descriptor is the caller's and is closed separately.
        UnixSocketFile file;
        ASSERT_TRUE(file.Listen(path, &fd).ok());
        struct stat info {};
        ASSERT_EQ(::lstat(path.c_str(), &info), 0);
        EXPECT_TRUE(S_ISSOCK(info.st_mode));
        EXPECT_EQ(info.st_mode & 0777, 0600U);
    }
    ::close(fd);
    EXPECT_FALSE(std::filesystem::exists(path));
}

TEST_F(SocketFileTest, LiveSocketRefusedStaleOneReplaced) {
    int fd = -1;
    UnixSocketFile live;
    ASSERT_TRUE(live.Listen(path, &fd).ok());
    int second = -1;
    UnixSocketFile other;
    const Outcome refused = other.Listen(path, &second);
    EXPECT_EQ(refused.kind, FailureKind::kBusy);
    EXPECT_NE(refused.text.find("running"), std::string::npos) << refused.text;
    EXPECT_TRUE(std::filesystem::exists(path)) << "the live one keeps its file";
    // The path must be free before the stale socket is made, since bind fails on an existing file.
    live.Remove();
    ::close(fd);

    LeaveStaleSocket();
    UnixSocketFile fresh;
    EXPECT_TRUE(fresh.Listen(path, &fd).ok());
    ::close(fd);
}

TEST_F(SocketFileTest, SomethingElseAtThePathIsLeftAlone) {
    // A directory gives kInvalid, not the kBusy of a live socket, and is not replaced as a stale
    // socket would be.
    std::filesystem::create_directory(path);
    int fd = -1;
    UnixSocketFile file;
    EXPECT_EQ(file.Listen(path, &fd).kind, FailureKind::kInvalid);
    EXPECT_TRUE(std::filesystem::is_directory(path));
}

// As documented: --control unix:/tmp/t/hmg.sock with /tmp/t missing. The last
// folder is made private and goes with the socket; a folder that gained other
// files stays; a missing folder further up is named, and nothing is made.
TEST_F(SocketFileTest, AMissingLastFolderIsMadeAndRemovedAgain) {
    const std::string folder = dir + "/t";
    int fd = -1;
    {
        UnixSocketFile file;
        const Outcome listening = file.Listen(folder + "/hmg.sock", &fd);
        ASSERT_TRUE(listening.ok()) << listening.text;
        struct stat info {};
        ASSERT_EQ(::stat(folder.c_str(), &info), 0);
        EXPECT_EQ(info.st_mode & 0777, 0700U);
    }
    ::close(fd);
    EXPECT_FALSE(std::filesystem::exists(folder));

    {
        UnixSocketFile file;
        ASSERT_TRUE(file.Listen(folder + "/hmg.sock", &fd).ok());
        // The temporary stream creates an empty file and closes it at once. The folder is then not
        // empty, so only the socket may go when the owner does.
        std::ofstream(folder + "/someone-elses");
    }
    ::close(fd);
    EXPECT_TRUE(std::filesystem::exists(folder + "/someone-elses"));
    EXPECT_FALSE(std::filesystem::exists(folder + "/hmg.sock"));

    UnixSocketFile deeper;
    const Outcome refused = deeper.Listen(dir + "/a/b/hmg.sock", &fd);
    EXPECT_EQ(refused.kind, FailureKind::kInvalid);
    // The text names the first missing folder, "a", not "a/b", where the socket would lie.
    EXPECT_NE(refused.text.find("folder " + dir + "/a does not exist"), std::string::npos)
        << refused.text;
    EXPECT_FALSE(std::filesystem::exists(dir + "/a"));
}

TEST_F(SocketFileTest, AFileThatReplacedOursIsNotRemoved) {
    int fd = -1;
    {
        UnixSocketFile file;
        ASSERT_TRUE(file.Listen(path, &fd).ok());
        std::filesystem::remove(path);
        // The newcomer is also a socket at the same path, so neither name nor type tells it from
        // the owner's; the destructor has to recognise its own file.
        LeaveStaleSocket();  // another program's now
    }
    ::close(fd);
    EXPECT_TRUE(std::filesystem::exists(path));
}

}  // namespace
