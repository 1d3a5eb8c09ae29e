// A network line on Windows: the device's end is a named pipe that the port
// calls open as a COM port, and a PC connects over loopback TCP. The relay is
// the one every system has; what is looked at here is the pipe and Winsock.
#include <winsock2.h>
#include <ws2tcpip.h>

#include <windows.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <functional>
#include <string>
#include <thread>

#include <gtest/gtest.h>

#include "network_line.h"
#include "serial_platform.h"

namespace {

using namespace std::chrono_literals;

// Polls every 5 ms and checks once more after the deadline, so a condition that came true during
// the last sleep still counts. The condition may have side effects: it is not called again once it
// has returned true.
bool WaitUntil(const std::function<bool()>& condition, std::chrono::milliseconds limit = 10s) {
    const auto deadline = std::chrono::steady_clock::now() + limit;
    while (std::chrono::steady_clock::now() < deadline) {
        if (condition()) {
            return true;
        }
        std::this_thread::sleep_for(5ms);
    }
    return condition();
}

// The device's side, through the same calls the channel makes.
std::string DeviceRead(tty::PortHandle port, std::size_t count) {
    std::string got;
    // Gathers until count bytes are in or the limit passes, then returns what came, so a shortfall
    // shows in the caller's comparison. Each pass may ask for count bytes again, not just the
    // rest, so the result can be longer than count.
    WaitUntil([&] {
        char buffer[256];
        const long waiting = tty::PortBytesWaiting(port, nullptr);
        if (waiting > 0) {
            const long n = tty::PortRead(port, buffer, std::min<std::size_t>(sizeof buffer, count),
                                         15, 250, nullptr);
            // A negative result from a failed read is taken as 0; cast to size_t it would become a
            // huge length.
            got.append(buffer, static_cast<std::size_t>(std::max(n, 0L)));
        }
        return got.size() >= count;
    });
    return got;
}

bool DeviceWrite(tty::PortHandle port, const std::string& text) {
    return tty::PortWrite(port, text.data(), text.size(), 1000, nullptr) == text.size();
}

// The PC: one loopback connection.
class Pc {
public:
    explicit Pc(std::uint16_t port) {
        socket_ = ::socket(AF_INET, SOCK_STREAM, IPPROTO_TCP);
        sockaddr_in address{};
        address.sin_family = AF_INET;
        address.sin_port = htons(port);
        address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        if (::connect(socket_, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0) {
            Close();
        }
        // Winsock takes this time-out as a DWORD in milliseconds, not as a timeval. Without it a
        // recv for bytes that never come would block the test for good.
        const DWORD timeoutMs = 5000;
        ::setsockopt(socket_, SOL_SOCKET, SO_RCVTIMEO, reinterpret_cast<const char*>(&timeoutMs),
                     sizeof timeoutMs);
    }
    ~Pc() { Close(); }
    Pc(const Pc&) = delete;
    Pc& operator=(const Pc&) = delete;

    bool IsOpen() const { return socket_ != INVALID_SOCKET; }
    void Close() {
        if (socket_ != INVALID_SOCKET) {
            ::closesocket(socket_);
            socket_ = INVALID_SOCKET;
        }
    }
    bool Write(const std::string& text) {
        return ::send(socket_, text.data(), static_cast<int>(text.size()), 0) ==
               static_cast<int>(text.size());
    }
    // Never takes more than count bytes off the socket, so a later Read starts at the next one. A
    // close, an error or the time-out ends it early with a shorter string.
    std::string Read(std::size_t count) {
        std::string got;
        while (got.size() < count) {
            char buffer[256];
            const int n = ::recv(socket_, buffer,
                                 static_cast<int>(std::min(sizeof buffer, count - got.size())), 0);
            if (n <= 0) {
                break;
            }
            got.append(buffer, static_cast<std::size_t>(n));
        }
        return got;
    }
    // The other side closed the connection: a read ends (or is reset).
    bool Closed() {
        // Silence until the time-out gives another error code and so counts as not closed, as does
        // a byte that arrives, which is then lost to later reads.
        char byte = 0;
        const int n = ::recv(socket_, &byte, 1, 0);
        return n == 0 || (n < 0 && ::WSAGetLastError() == WSAECONNRESET);
    }

private:
    SOCKET socket_ = INVALID_SOCKET;
};

class NetworkLineWindows : public testing::Test {
protected:
    void SetUp() override {
        WSADATA data{};
        ASSERT_EQ(::WSAStartup(MAKEWORD(2, 2), &data), 0);
        // Set before Start, so that no connection can come in unobserved.
        line_.SetPcEndObserver([this](bool open) { pcOpen_ = open; });
        std::string error;
        // Port 0 lets the system pick a free port; the tests ask line_.Port() for the real one.
        ASSERT_TRUE(line_.Start(ListenOption{3, ListenOption::Kind::kRaw, "127.0.0.1", 0},
                                LineSpeed::kFast, "test 1.0", &error))
            << error;
        device_ = Open();
        ASSERT_NE(device_, tty::kNoPort);
    }
    // Winsock goes last, after the line that uses it; the Pc objects are locals of the test bodies
    // and are closed by then. Stop must bear a second call, since one test has already stopped the
    // line.
    void TearDown() override {
        tty::PortClose(device_);
        line_.Stop();
        ::WSACleanup();
    }

    tty::PortHandle Open(tty::TtyError* error = nullptr) {
        return tty::PortOpen(line_.DeviceEnd(), error);
    }

    NetworkLine line_;
    // Atomic, so the observer may set it on another thread while a test polls it.
    std::atomic<bool> pcOpen_{false};
    tty::PortHandle device_ = tty::kNoPort;
};

TEST_F(NetworkLineWindows, TheDevicesEndIsAPipeNamedForThePort) {
    // Finding the prefix with rfind at position 0 means the name starts with it.
    EXPECT_EQ(line_.DeviceEnd().rfind("\\\\.\\pipe\\hmg-simulator-", 0), 0u) << line_.DeviceEnd();
    EXPECT_EQ(line_.DeviceEnd().substr(line_.DeviceEnd().size() - 5), "-COM3");
    EXPECT_EQ(line_.PcEnd(), "socket://127.0.0.1:" + std::to_string(line_.Port()));
}

TEST_F(NetworkLineWindows, BytesCrossBothWays) {
    Pc pc(line_.Port());
    ASSERT_TRUE(pc.IsOpen());
    // A connect can succeed before the line has taken the connection up, so the test waits for the
    // observer.
    ASSERT_TRUE(WaitUntil([&] { return pcOpen_.load(); }));
    ASSERT_TRUE(pc.Write("gethmgid"));
    EXPECT_EQ(DeviceRead(device_, 8), "gethmgid");
    // The length is given because the text holds a zero byte: without it the string would end
    // after two bytes.
    const std::string answer("p\xFF\0q", 4);
    ASSERT_TRUE(DeviceWrite(device_, answer));
    EXPECT_EQ(pc.Read(4), answer);
}

TEST_F(NetworkLineWindows, ThePortIsTheDevicesAlone) {
    tty::TtyError error;
    EXPECT_EQ(Open(&error), tty::kNoPort);
    EXPECT_EQ(error.code, EBUSY) << error.Text();
}

TEST_F(NetworkLineWindows, SecondPcIsRefusedAndTheFirstGoesOn) {
    Pc first(line_.Port());
    // The first PC must be in place before the second connects, or it would be open which of them
    // is refused.
    ASSERT_TRUE(WaitUntil([&] { return pcOpen_.load(); }));
    Pc second(line_.Port());
    EXPECT_TRUE(second.Closed());
    EXPECT_TRUE(WaitUntil([&] { return line_.GetStats().refused == 1; }));
    ASSERT_TRUE(first.Write("x"));
    EXPECT_EQ(DeviceRead(device_, 1), "x");
}

TEST_F(NetworkLineWindows, DeviceThatClosesItsPortOpensItAgain) {
    Pc pc(line_.Port());
    ASSERT_TRUE(WaitUntil([&] { return pcOpen_.load(); }));
    tty::PortClose(device_);
    device_ = tty::kNoPort;
    // The PC's bytes meet a closed port and are lost, as on a port nobody opened.
    ASSERT_TRUE(pc.Write("lost"));
    // Waiting for all four bytes of "lost" to be counted as dropped keeps them from turning up
    // ahead of the next command once the port is open again.
    EXPECT_TRUE(WaitUntil([&] { return line_.GetStats().droppedToDevice == 4; }));
    // Opening is retried, as the pipe need not be ready at once after a close. The first handle
    // that opens stays in device_ for TearDown to close.
    ASSERT_TRUE(WaitUntil([&] {
        device_ = Open();
        return device_ != tty::kNoPort;
    }));
    ASSERT_TRUE(pc.Write("gethmgid"));
    EXPECT_EQ(DeviceRead(device_, 8), "gethmgid");
    ASSERT_TRUE(DeviceWrite(device_, "swhmgoff"));
    EXPECT_EQ(pc.Read(8), "swhmgoff");
}

// The device still holds its handle when the line stops. It must see a failed count and a hang-up,
// not a wait that merely times out.
TEST_F(NetworkLineWindows, StopHangsUpTheDevicesPort) {
    line_.Stop();
    EXPECT_LT(tty::PortBytesWaiting(device_, nullptr), 0);
    EXPECT_EQ(tty::PortWaitReadable(device_, nullptr, 1000), tty::WaitResult::kHangUp);
}

}  // namespace
