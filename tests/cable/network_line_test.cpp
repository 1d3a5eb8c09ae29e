#include "network_line.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <mutex>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "cable_test_support.h"
#include "loopback_socket.h"

namespace {

using namespace std::chrono_literals;

// --- The option ------------------------------------------------------------------------------

struct OptionCase {
    // Becomes part of the test's name, so it has to be unique in the table and made of letters and
    // digits.
    const char* name;
    const char* text;
    bool allowRemote;
    bool ok;
    ListenOption::Kind kind;  // when ok
    const char* host;         // when ok; else a part of the reason
    int port;
};

class ListenOptionParsing : public testing::TestWithParam<OptionCase> {};

// An accepted text is compared part by part; for a refused one the host field holds a piece of the
// expected reason.
TEST_P(ListenOptionParsing, TakesLoopbackOrWhatIsAllowed) {
    const OptionCase& c = GetParam();
    std::string error;
    const auto option = ParseListenOption(c.text, c.allowRemote, &error);
    // Stops the test on a mismatch, so the branch below never reads an empty option.
    ASSERT_EQ(option.has_value(), c.ok) << error;
    if (c.ok) {
        EXPECT_EQ(option->kind, c.kind);
        EXPECT_EQ(option->host, c.host);
        EXPECT_EQ(option->port, c.port);
        // The digit after "COM" in either case: "com8=..." has '8' at index 3, and '8' - '0' is 8.
        EXPECT_EQ(option->number, c.text[3] - '0');
    } else {
        EXPECT_NE(error.find(c.host), std::string::npos) << error;
    }
}

constexpr auto kRaw = ListenOption::Kind::kRaw;
constexpr auto kTelnet = ListenOption::Kind::kRfc2217;

INSTANTIATE_TEST_SUITE_P(
    Options, ListenOptionParsing,
    testing::Values(
        OptionCase{"RawOnLoopback", "COM1=tcp:127.0.0.1:0", false, true, kRaw, "127.0.0.1", 0},
        OptionCase{"TelnetOnFixedPort", "com8=rfc2217:127.0.0.1:7001", false, true, kTelnet,
                   "127.0.0.1", 7001},
        OptionCase{"AnyLoopbackAddress", "COM2=tcp:127.5.6.7:65535", false, true, kRaw, "127.5.6.7",
                   65535},
        OptionCase{"Ipv6Loopback", "COM3=tcp:[::1]:4000", false, true, kRaw, "::1", 4000},
        OptionCase{"Ipv6LoopbackBare", "COM3=rfc2217:::1:4000", false, true, kTelnet, "::1", 4000},
        OptionCase{"AllInterfacesAllowed", "COM1=tcp:0.0.0.0:0", true, true, kRaw, "0.0.0.0", 0},
        OptionCase{"AllInterfacesRefused", "COM1=tcp:0.0.0.0:0", false, false, kRaw,
                   "--allow-remote", 0},
        OptionCase{"OtherHostRefused", "COM1=tcp:192.168.1.5:0", false, false, kRaw,
                   "loopback address (127.0.0.1 or ::1) only", 0},
        OptionCase{"HostName", "COM1=tcp:localhost:0", true, false, kRaw,
                   "HOST must be an IP address", 0},
        OptionCase{"PortTooBig", "COM1=tcp:127.0.0.1:65536", false, false, kRaw,
                   "PORT must be a number", 0},
        OptionCase{"PortMissing", "COM1=tcp:127.0.0.1:", false, false, kRaw,
                   "PORT must be a number", 0},
        OptionCase{"NoPort", "COM1=tcp:127.0.0.1", false, false, kRaw, "expected COMn=tcp", 0},
        OptionCase{"UnknownKind", "COM1=udp:127.0.0.1:0", false, false, kRaw,
                   "expected COMn=tcp:HOST:PORT", 0},
        OptionCase{"NoKind", "COM1", false, false, kRaw, "expected COMn=tcp:HOST:PORT", 0},
        OptionCase{"ComNine", "COM9=tcp:127.0.0.1:0", false, false, kRaw, "COM1 to COM8", 0},
        OptionCase{"BracketNotClosed", "COM1=tcp:[::1:0", false, false, kRaw, "expected", 0}),
    [](const testing::TestParamInfo<OptionCase>& param) { return param.param.name; });

// What the ready line names: an address a PC can open, or, for a line on every
// address, what to put in its place.
TEST(ListenOptionText, NamesWhatAPcOpens) {
    struct Case {
        const char* option;
        const char* text;
    } const cases[] = {
        {"COM1=tcp:127.0.0.1:0", "socket://127.0.0.1:7001"},
        {"COM1=rfc2217:::1:0", "rfc2217://[::1]:7001"},
        {"COM1=rfc2217:192.168.1.5:0", "rfc2217://192.168.1.5:7001"},
        {"COM1=tcp:0.0.0.0:0",
         "socket://ADDRESS:7001 (listening on 0.0.0.0: ADDRESS is any address of this machine "
         "that the PC reaches)"},
        {"COM1=rfc2217:[::]:0",
         "rfc2217://ADDRESS:7001 (listening on [::]: ADDRESS is any address of this machine "
         "that the PC reaches)"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.option);
        const auto option = ParseListenOption(c.option, true);
        ASSERT_TRUE(option.has_value());
        // The options ask for port 0, so the port to show is handed in separately; 7001 plays the
        // one the line got.
        EXPECT_EQ(PcEndText(*option, 7001), c.text);
    }
}

// --- The line --------------------------------------------------------------------------------

// The PC: one TCP connection.
class Pc {
public:
    explicit Pc(std::uint16_t port) : fd_(ConnectLoopback(port)) {}
    ~Pc() { Close(); }
    // Not copyable: two objects with one descriptor would both close it.
    Pc(const Pc&) = delete;
    Pc& operator=(const Pc&) = delete;

    bool IsOpen() const { return fd_ >= 0; }
    // May be called more than once. Setting fd_ to -1 keeps the destructor from closing a number
    // that the system may have given to another file since.
    void Close() {
        if (fd_ >= 0) {
            ::close(fd_);
            fd_ = -1;
        }
    }
    bool Write(const Bytes& bytes) { return WriteAll(fd_, bytes); }
    bool Write(const std::string& text) { return WriteAll(fd_, text.data(), text.size()); }
    // The result has the length of what arrived, so a short read shows up as a shorter string in
    // the comparison.
    std::string ReadText(std::size_t n) {
        const Bytes b = ReadExactly(fd_, n);
        return std::string(b.begin(), b.end());
    }
    // The other side closed the connection: a read ends (or is reset).
    bool Closed(std::chrono::milliseconds timeout = 5s) {
        pollfd p{fd_, POLLIN, 0};
        // Nothing happened within the timeout, or poll failed: the connection does not count as
        // closed.
        if (::poll(&p, 1, static_cast<int>(timeout.count())) <= 0) {
            return false;
        }
        char byte = 0;
        const ssize_t got = ::recv(fd_, &byte, 1, 0);
        // A read of 0 is the orderly end. If a data byte was waiting instead, the answer is false
        // and that byte is gone, so callers read what they expect first.
        return got == 0 || (got < 0 && errno == ECONNRESET);
    }

private:
    int fd_ = -1;
};

class NetworkLineTest : public testing::Test {
protected:
    // The observers are set before the line starts, so its first event is already noted. Port 0
    // lets the system choose a free one, which keeps tests that run side by side apart; Port()
    // tells which it is.
    void Start(ListenOption::Kind kind, LineSpeed speed = LineSpeed::kFast) {
        line_.SetPcEndObserver([this](bool open) { Note(open ? "pc open" : "pc closed"); });
        line_.SetCutObserver([this](bool cut) { Note(cut ? "cut" : "restored"); });
        line_.SetNoteObserver([this](const std::string& text) { Note(text); });
        std::string error;
        ASSERT_TRUE(line_.Start(ListenOption{1, kind, "127.0.0.1", 0}, speed, "test 1.0", &error))
            << error;
        // Opened only now, because the device end has a path to open once the line has started.
        device_ = std::make_unique<End>(line_.DeviceEnd());
        ASSERT_TRUE(device_->IsOpen());
    }

    // Called from the line's thread while the test counts in its own, hence the lock here and in
    // Count.
    void Note(const std::string& text) {
        std::lock_guard<std::mutex> lock(mutex_);
        notes_.push_back(text);
    }
    // How many notes so far contain part.
    int Count(const std::string& part) {
        // The lock is held for the whole loop, since a note added meanwhile could move the
        // vector's elements.
        std::lock_guard<std::mutex> lock(mutex_);
        int n = 0;
        for (const std::string& note : notes_) {
            n += note.find(part) != std::string::npos ? 1 : 0;
        }
        return n;
    }
    // Counts from the start of the test, not from the call: a test that connects a second time has
    // to wait for two "pc open" notes, or the first would satisfy it at once.
    bool WaitFor(const std::string& part, int times = 1) {
        return WaitUntil([&] { return Count(part) >= times; });
    }

    // The line goes first: its thread writes notes until it has stopped.
    std::mutex mutex_;
    std::vector<std::string> notes_;
    std::unique_ptr<End> device_;
    // Has to stay the last member, because members are destroyed in reverse order of declaration.
    NetworkLine line_;
};

TEST_F(NetworkLineTest, BytesCrossBothWaysAndTheUrlNamesThePort) {
    Start(kRaw);
    EXPECT_EQ(line_.PcEnd(), "socket://127.0.0.1:" + std::to_string(line_.Port()));
    Pc pc(line_.Port());
    ASSERT_TRUE(pc.IsOpen());
    // The connection may still be queued in the system at this point. Bytes the device sends
    // before the line has taken it up would count as lost.
    ASSERT_TRUE(WaitFor("pc open"));
    ASSERT_TRUE(pc.Write(std::string("gethmgid")));
    EXPECT_EQ(device_->ReadText(8), "gethmgid");
    // 0xFF and 0x00 cross a raw line as they are, with no telnet doubling. The expected string is
    // given its length of 4, as the zero byte would otherwise end it after two characters.
    ASSERT_TRUE(device_->Write(Bytes{'p', 0xFF, 0x00, 'q'}));
    EXPECT_EQ(pc.ReadText(4), std::string("p\xFF\0q", 4));
}

TEST_F(NetworkLineTest, SecondConnectionIsClosedAtOnceAndTheFirstGoesOn) {
    Start(kRaw);
    Pc first(line_.Port());
    ASSERT_TRUE(WaitFor("pc open"));
    // The connect itself goes through; the line then closes the connection, which is what Closed()
    // sees.
    Pc second(line_.Port());
    EXPECT_TRUE(second.Closed());
    EXPECT_TRUE(WaitFor("refused: a PC is already connected"));
    EXPECT_EQ(line_.GetStats().refused, 1u);
    ASSERT_TRUE(first.Write(std::string("x")));
    EXPECT_EQ(device_->ReadText(1), "x");
    // The refused connection was not announced as a PC.
    EXPECT_EQ(Count("pc open"), 1);
}

TEST_F(NetworkLineTest, DisconnectClosesThePcEndAndWhatTheDeviceSendsThenIsLost) {
    Start(kRaw);
    {
        Pc pc(line_.Port());
        ASSERT_TRUE(WaitFor("pc open"));
    }
    // The line has to have noticed the end first; until then it may still hand the device's bytes
    // to the old connection.
    ASSERT_TRUE(WaitFor("pc closed"));
    ASSERT_TRUE(device_->Write(std::string("menotify")));
    EXPECT_TRUE(WaitFor("8 bytes from the device lost: no PC connected"));
    EXPECT_EQ(line_.GetStats().droppedToPc, 8u);
    // The next PC finds a fresh port: nothing of that is waiting for it.
    Pc again(line_.Port());
    ASSERT_TRUE(WaitFor("pc open", 2));
    ASSERT_TRUE(device_->Write(std::string("swhmgoff")));
    EXPECT_EQ(again.ReadText(8), "swhmgoff");
}

TEST_F(NetworkLineTest, CutClosesTheConnectionAndRefusesNewOnesUntilRestored) {
    Start(kRaw);
    Pc pc(line_.Port());
    ASSERT_TRUE(WaitFor("pc open"));
    std::string error;
    // With 0 the cut lasts until Restore is called; the timed test below passes 50 and needs no
    // Restore.
    ASSERT_TRUE(line_.Cut(0, false, &error)) << error;
    EXPECT_FALSE(line_.Cut(0, false, &error));  // already cut
    EXPECT_TRUE(pc.Closed());
    EXPECT_TRUE(WaitFor("cut"));
    EXPECT_TRUE(WaitFor("pc closed"));
    Pc during(line_.Port());
    EXPECT_TRUE(during.Closed());
    EXPECT_TRUE(WaitFor("refused: the cable is cut"));
    line_.Restore();
    ASSERT_TRUE(WaitFor("restored"));
    Pc after(line_.Port());
    // The first of the two is the connection made before the cut.
    ASSERT_TRUE(WaitFor("pc open", 2));
    ASSERT_TRUE(after.Write(std::string("gethmgid")));
    EXPECT_EQ(device_->ReadText(8), "gethmgid");
}

TEST_F(NetworkLineTest, TimedCutEndsByItself) {
    Start(kRaw);
    std::string error;
    ASSERT_TRUE(line_.Cut(50, false, &error)) << error;
    EXPECT_TRUE(WaitFor("restored"));
    EXPECT_FALSE(line_.IsCut());
}

TEST_F(NetworkLineTest, TelnetSettingsAreOfferedWhileThePcIsConnected) {
    Start(kTelnet);
    EXPECT_EQ(line_.PcEnd().rfind("rfc2217://127.0.0.1:", 0), 0u);
    Pc pc(line_.Port());
    ASSERT_TRUE(WaitFor("pc open"));
    // Being connected is not enough: there are no settings until the PC has sent some.
    EXPECT_FALSE(line_.PcSettings().has_value());
    // Two telnet subnegotiations, each between 0xFF 0xFA and 0xFF 0xF0. The first carries the
    // speed as four bytes, high byte first: 0x25 * 256 + 0x80 = 9600. The second changes the
    // parity to even. Data and stop bits are not sent, so they stay at 8 and 1, which gives "9600
    // 8E1".
    ASSERT_TRUE(pc.Write(Bytes{0xFF, 0xFA, 44, 1, 0, 0, 0x25, 0x80, 0xFF, 0xF0,  //
                               0xFF, 0xFA, 44, 3, 3, 0xFF, 0xF0}));
    ASSERT_TRUE(WaitFor("PC line settings now 9600 8E1"));
    // value_or lets missing settings fail the comparison instead of reading an empty optional.
    EXPECT_EQ(line_.PcSettings().value_or(LineSettings{}).Text(), "9600 8E1");
    // Data between the commands reaches the device with 0xFF undoubled.
    ASSERT_TRUE(pc.Write(Bytes{'a', 0xFF, 0xFF, 'b'}));
    const Bytes got = device_->Read(3);
    EXPECT_EQ(got, (Bytes{'a', 0xFF, 'b'}));
    pc.Close();
    ASSERT_TRUE(WaitFor("pc closed"));
    EXPECT_FALSE(line_.PcSettings().has_value());  // the next PC starts afresh
}

TEST_F(NetworkLineTest, WireSpeedPacesTheDevicesBytes) {
    Start(kRaw, LineSpeed::kWire);
    Pc pc(line_.Port());
    ASSERT_TRUE(WaitFor("pc open"));
    // A byte takes 10 bits on the line with its start and stop bit, so 192 bytes are 1920 bits, a
    // tenth of a second's worth.
    const std::string burst(192, 'x');  // 100 ms at 19200 baud
    const auto start = std::chrono::steady_clock::now();
    ASSERT_TRUE(device_->Write(burst));
    EXPECT_EQ(pc.ReadText(burst.size()), burst);
    // One byte time less than the whole burst: 192 bytes have 191 gaps between them, and the first
    // byte may arrive without a wait.
    EXPECT_GE(std::chrono::steady_clock::now() - start, 191 * VirtualCable::kByteTime);
}

TEST_F(NetworkLineTest, StopDeliversWhatIsOnTheWayToAConnectedPc) {
    Start(kRaw, LineSpeed::kWire);
    Pc pc(line_.Port());
    ASSERT_TRUE(WaitFor("pc open"));
    // About 50 ms on the line, so most of it is still under way when Stop is called.
    const std::string burst(96, 'y');
    ASSERT_TRUE(device_->Write(burst));
    // The first byte arrived: the burst has left the device and is on the way.
    ASSERT_EQ(pc.ReadText(1), "y");
    device_->Close();
    line_.Stop();
    // The other 95 bytes are read after Stop has returned: they wait in the socket's receive
    // buffer, ahead of the end of the connection.
    EXPECT_EQ(pc.ReadText(burst.size() - 1), burst.substr(1));
    EXPECT_TRUE(pc.Closed());
}

}  // namespace
