// The channel against pseudo-terminal pairs: the channel opens the slave by its
// path, as it would a serial device, and the test plays the PC on the master.
#include "serial_port.h"

#include <fcntl.h>
#include <grp.h>
#include <poll.h>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <termios.h>
#include <time.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <cstring>
#include <filesystem>
#include <functional>
#include <mutex>
#include <numeric>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "posix_tty.h"
#include "pty_peer.h"

namespace {

using namespace std::chrono_literals;
using Bytes = std::vector<std::uint8_t>;

constexpr auto kDeadline = 5s;

bool WaitUntil(const std::function<bool()>& condition) {
    const auto deadline = std::chrono::steady_clock::now() + kDeadline;
    while (!condition()) {
        if (std::chrono::steady_clock::now() >= deadline) {
            return false;
        }
        std::this_thread::sleep_for(1ms);
    }
    return true;
}

int BytesWaiting(int fd) {
    int n = -1;
    return ::ioctl(fd, FIONREAD, &n) == 0 ? n : -1;
}

bool FarEndQuiet(int fd) {
    pollfd p{fd, POLLIN, 0};
    return ::poll(&p, 1, 50) == 0;
}

std::size_t ThreadCount() {
    // ThreadSanitizer starts a helper thread of its own at the process's first
    // thread creation; create and end one thread first so it is counted in
    // every figure, not only in those taken after the reader started.
    static const bool warmedUp = [] {
        std::thread([] {}).join();
        return true;
    }();
    (void)warmedUp;
    std::size_t n = 0;
    for ([[maybe_unused]] const auto& entry :
         std::filesystem::directory_iterator("/proc/self/task")) {
        ++n;
    }
    return n;
}

Bytes AllByteValues() {
    Bytes bytes(256);
    std::iota(bytes.begin(), bytes.end(), 0);
    return bytes;
}

bool WaitForQueued(const CSerialPort& port, std::size_t count) {
    return WaitUntil([&] { return port.GetReceivedCount() == count; });
}

Bytes TakeAll(CSerialPort& port) {
    Bytes out;
    std::uint8_t b = 0;
    while (port.TakeByte(b)) {
        out.push_back(b);
    }
    return out;
}

class RecordingOwner : public ISerialPortOwner {
public:
    void OnSerialDataQueued(std::uint32_t count) override {
        std::lock_guard<std::mutex> lock(m_mutex);
        m_counts.push_back(count);
        m_changed.notify_all();
    }
    // True once at least `notices` notifications came.
    bool WaitForNotices(std::size_t notices) {
        std::unique_lock<std::mutex> lock(m_mutex);
        return m_changed.wait_for(lock, kDeadline, [&] { return m_counts.size() >= notices; });
    }
    std::vector<std::uint32_t> Counts() {
        std::lock_guard<std::mutex> lock(m_mutex);
        return m_counts;
    }

private:
    std::mutex m_mutex;
    std::condition_variable m_changed;
    std::vector<std::uint32_t> m_counts;
};

class RecordingObserver : public ISerialTrafficObserver {
public:
    void OnReceived(const std::uint8_t* data, std::size_t length) override {
        std::lock_guard<std::mutex> lock(m_mutex);
        m_received.insert(m_received.end(), data, data + length);
    }
    void OnSent(const std::uint8_t* data, std::size_t length) override {
        std::lock_guard<std::mutex> lock(m_mutex);
        m_sent.insert(m_sent.end(), data, data + length);
    }
    Bytes Received() {
        std::lock_guard<std::mutex> lock(m_mutex);
        return m_received;
    }
    Bytes Sent() {
        std::lock_guard<std::mutex> lock(m_mutex);
        return m_sent;
    }

private:
    std::mutex m_mutex;
    Bytes m_received;
    Bytes m_sent;
};

class SerialPortTest : public ::testing::Test {
protected:
    void SetUp() override { ASSERT_TRUE(m_pty.IsOpen()) << m_pty.Error(); }
    void TearDown() override {
        EXPECT_TRUE(m_pty.CloseMaster()) << std::strerror(errno);
        EXPECT_TRUE(m_pty.CloseSlave()) << std::strerror(errno);
    }

    // Left as the kernel makes it: the channel must set the line up itself.
    PtyPair m_pty{PtyPair::kCooked};
    RecordingOwner m_owner;
};

// --- the line ---------------------------------------------------------------

TEST_F(SerialPortTest, FarEndSeesARaw19200Baud8N1LineWithoutFlowControl) {
    // Start from a cooked, slow, parity-checking terminal with flow control.
    termios t{};
    ASSERT_EQ(::tcgetattr(m_pty.slave, &t), 0);
    t.c_cflag = static_cast<tcflag_t>((t.c_cflag & ~CSIZE) | CS7 | PARENB | CSTOPB | CRTSCTS);
    t.c_iflag |= IXON | IXOFF | IXANY | ICRNL | INLCR | ISTRIP;
    t.c_oflag |= OPOST | ONLCR;
    t.c_lflag |= ECHO | ICANON | ISIG | IEXTEN;
    ASSERT_EQ(::cfsetispeed(&t, B9600), 0);
    ASSERT_EQ(::cfsetospeed(&t, B9600), 0);
    ASSERT_EQ(::tcsetattr(m_pty.slave, TCSANOW, &t), 0);

    CSerialPort port(&m_owner);
    ASSERT_TRUE(port.Open(m_pty.slavePath)) << port.LastError();

    termios seen{};
    ASSERT_EQ(::tcgetattr(m_pty.slave, &seen), 0);
    EXPECT_EQ(::cfgetispeed(&seen), static_cast<speed_t>(B19200));
    EXPECT_EQ(::cfgetospeed(&seen), static_cast<speed_t>(B19200));
    EXPECT_EQ(seen.c_cflag & CSIZE, static_cast<tcflag_t>(CS8));
    EXPECT_EQ(seen.c_cflag & (PARENB | CSTOPB | CRTSCTS), 0u);
    EXPECT_EQ(seen.c_cflag & (CREAD | CLOCAL), static_cast<tcflag_t>(CREAD | CLOCAL));
    EXPECT_EQ(seen.c_iflag & (IXON | IXOFF | IXANY | ICRNL | INLCR | IGNCR | ISTRIP | PARMRK), 0u);
    EXPECT_EQ(seen.c_oflag & OPOST, 0u);
    EXPECT_EQ(seen.c_lflag & (ECHO | ICANON | ISIG | IEXTEN), 0u);
    EXPECT_EQ(seen.c_cc[VMIN], 0);
    EXPECT_EQ(seen.c_cc[VTIME], 0);

    // The terminal is marked exclusive while open, and the mark goes with Close
    // even though another descriptor (ours) keeps the terminal open.
    int exclusive = -1;
    ASSERT_EQ(::ioctl(m_pty.slave, TIOCGEXCL, &exclusive), 0);
    EXPECT_EQ(exclusive, 1);
    ASSERT_TRUE(port.Close());
    ASSERT_EQ(::ioctl(m_pty.slave, TIOCGEXCL, &exclusive), 0);
    EXPECT_EQ(exclusive, 0);
}

TEST_F(SerialPortTest, EveryByteValuePassesUnchangedBothWays) {
    RecordingObserver observer;
    CSerialPort port(&m_owner);
    port.SetTrafficObserver(&observer);
    ASSERT_TRUE(port.Open(m_pty.slavePath)) << port.LastError();
    ASSERT_TRUE(port.StartReader());

    const Bytes all = AllByteValues();
    ASSERT_TRUE(port.Write(all.data(), static_cast<std::uint32_t>(all.size())));
    EXPECT_EQ(ReadExactly(m_pty.master, all.size()), all);
    EXPECT_TRUE(FarEndQuiet(m_pty.master)) << "bytes were added on the way out";
    EXPECT_EQ(observer.Sent(), all);

    ASSERT_TRUE(WriteAll(m_pty.master, all));
    ASSERT_TRUE(WaitForQueued(port, all.size()));
    EXPECT_TRUE(m_owner.WaitForNotices(1));
    EXPECT_EQ(TakeAll(port), all);
    EXPECT_EQ(observer.Received(), all);
}

// --- exclusive use ----------------------------------------------------------

enum class Contender { kSecondChannel, kOtherProcess, kOtherUnprivilegedProcess };

// Whether the contender could open the device; the child's exit code carries it.
bool ContenderOpens(Contender who, const std::string& path) {
    if (who == Contender::kSecondChannel) {
        CSerialPort second(nullptr);
        return second.Open(path);
    }
    const pid_t pid = ::fork();
    if (pid == 0) {
        if (who == Contender::kOtherUnprivilegedProcess && ::geteuid() == 0) {
            if (::setgroups(0, nullptr) != 0 || ::setgid(65534) != 0 || ::setuid(65534) != 0) {
                ::_exit(2);
            }
        }
        // Closed before leaving: a mark left behind by a program that ends
        // while the test still holds the terminal would lock everybody out.
        CSerialPort other(nullptr);
        const bool opened = other.Open(path);
        other.Close();
        ::_exit(opened ? 0 : 1);
    }
    EXPECT_GT(pid, 0) << std::strerror(errno);
    int status = 0;
    EXPECT_EQ(::waitpid(pid, &status, 0), pid);
    EXPECT_TRUE(WIFEXITED(status));
    EXPECT_NE(WEXITSTATUS(status), 2) << "could not drop privileges";
    return WIFEXITED(status) && WEXITSTATUS(status) == 0;
}

TEST_F(SerialPortTest, HeldDeviceIsRefusedToOthersUntilClosed) {
    // Let an unprivileged user reach the device at all; the channel must still refuse it.
    ASSERT_EQ(::fchmod(m_pty.slave, 0666), 0);
    struct Case {
        const char* what;
        Contender who;
    } const cases[] = {
        {"second channel in this process", Contender::kSecondChannel},
        {"another process", Contender::kOtherProcess},
        {"another process without privileges", Contender::kOtherUnprivilegedProcess},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        CSerialPort port(&m_owner);
        ASSERT_TRUE(port.Open(m_pty.slavePath)) << port.LastError();
        EXPECT_FALSE(ContenderOpens(c.who, m_pty.slavePath));
        // The refused attempt must not have disturbed the holder.
        const Bytes probe = {'o', 'k'};
        EXPECT_TRUE(port.Write(probe.data(), 2));
        EXPECT_EQ(ReadExactly(m_pty.master, 2), probe);

        ASSERT_TRUE(port.Close());
        EXPECT_TRUE(ContenderOpens(c.who, m_pty.slavePath));
        EXPECT_TRUE(port.Open(m_pty.slavePath)) << port.LastError();
    }
}

// Root gets past another program's exclusive mark, and closing would clear it
// for that program: a marked terminal is refused as the kernel refuses it to
// everybody else, and only the mark the channel set itself is cleared.
TEST_F(SerialPortTest, PortMarkedExclusiveByAnotherProgramIsRefusedAndKeepsItsMark) {
    const auto marked = [&] {
        int exclusive = -1;
        EXPECT_EQ(::ioctl(m_pty.slave, TIOCGEXCL, &exclusive), 0) << std::strerror(errno);
        return exclusive == 1;
    };
    ASSERT_EQ(::ioctl(m_pty.slave, TIOCEXCL), 0) << std::strerror(errno);

    CSerialPort port(&m_owner);
    EXPECT_FALSE(port.Open(m_pty.slavePath));
    EXPECT_FALSE(port.IsOpen());
    EXPECT_EQ(port.LastErrno(), EBUSY);
    EXPECT_NE(port.LastError().find("open: Device or resource busy"), std::string::npos)
        << port.LastError();
    EXPECT_TRUE(marked()) << "the refused open took the other program's mark away";

    // Once the other program lets go, the port is ours, and so is the mark we clear.
    ASSERT_EQ(::ioctl(m_pty.slave, TIOCNXCL), 0);
    ASSERT_TRUE(port.Open(m_pty.slavePath)) << port.LastError();
    EXPECT_EQ(port.LastErrno(), 0);
    EXPECT_TRUE(port.LastError().empty());
    EXPECT_TRUE(marked());
    ASSERT_TRUE(port.Close());
    EXPECT_FALSE(marked());
}

// --- states -----------------------------------------------------------------

TEST_F(SerialPortTest, StatesAndRefusals) {
    ComPortTable table;
    ASSERT_TRUE(table.Assign(2, m_pty.slavePath));
    CSerialPort port(&m_owner, table);
    const std::size_t threadsBefore = ThreadCount();
    const Bytes payload = {'x', 'y'};

    struct Step {
        const char* what;
        std::function<bool()> action;
        bool expected;
    };
    const Step steps[] = {
        {"Close on a new channel", [&] { return port.Close(); }, false},
        {"StopReader without a reader", [&] { return port.StopReader(); }, false},
        {"Write while closed", [&] { return port.Write(payload.data(), 2); }, false},
        {"IsOpen while closed", [&] { return port.IsOpen(); }, false},
        {"Open a COM port that is not named", [&] { return port.Open("COM1"); }, false},
        {"errno of the unnamed COM port", [&] { return port.LastErrno() == ENOENT; }, true},
        {"name of the refused COM port kept", [&] { return port.PortName() == "COM1"; }, true},
        {"Open a missing device", [&] { return port.Open("/dev/hmg-no-such-device"); }, false},
        {"errno of the missing device", [&] { return port.LastErrno() == ENOENT; }, true},
        {"name of the missing device kept",
         [&] { return port.PortName() == "/dev/hmg-no-such-device"; }, true},
        {"still closed", [&] { return port.IsOpen(); }, false},
        {"Open through the table", [&] { return port.Open("COM2"); }, true},
        {"no errno after opening", [&] { return port.LastErrno() == 0; }, true},
        {"no error text after opening", [&] { return port.LastError().empty(); }, true},
        {"IsOpen", [&] { return port.IsOpen(); }, true},
        {"Open on an open channel", [&] { return port.Open("COM2"); }, false},
        {"errno of the refused Open", [&] { return port.LastErrno() == EBUSY; }, true},
        {"Open of another device on an open channel", [&] { return port.Open("/dev/null"); },
         false},
        {"name unchanged by the refused Open", [&] { return port.PortName() == "COM2"; }, true},
        {"Write from a null pointer", [&] { return port.Write(nullptr, 2); }, true},
        {"no errno after a Write", [&] { return port.LastErrno() == 0; }, true},
        {"Write of length 0", [&] { return port.Write(payload.data(), 0); }, true},
        {"nothing sent by either", [&] { return FarEndQuiet(m_pty.master); }, true},
        {"StartReader", [&] { return port.StartReader(); }, true},
        {"StartReader again", [&] { return port.StartReader(); }, true},
        {"exactly one reader thread", [&] { return ThreadCount() == threadsBefore + 1; }, true},
        {"StopReader", [&] { return port.StopReader(); }, true},
        {"StopReader again", [&] { return port.StopReader(); }, false},
        {"no reader thread", [&] { return ThreadCount() == threadsBefore; }, true},
        {"Write while open", [&] { return port.Write(payload.data(), 2); }, true},
        {"far end got it", [&] { return ReadExactly(m_pty.master, 2) == payload; }, true},
        {"StartReader before Close", [&] { return port.StartReader(); }, true},
        {"Close with a running reader", [&] { return port.Close(); }, true},
        {"reader ended by Close", [&] { return ThreadCount() == threadsBefore; }, true},
        {"Close again", [&] { return port.Close(); }, false},
        {"IsOpen after Close", [&] { return port.IsOpen(); }, false},
        {"Write after Close", [&] { return port.Write(payload.data(), 2); }, false},
        {"errno of the Write after Close", [&] { return port.LastErrno() == EBADF; }, true},
        {"reopen", [&] { return port.Open("COM2"); }, true},
        {"Write after reopening", [&] { return port.Write(payload.data(), 2); }, true},
        {"far end got it again", [&] { return ReadExactly(m_pty.master, 2) == payload; }, true},
    };
    for (const Step& step : steps) {
        ASSERT_EQ(step.action(), step.expected)
            << step.what << "; last error: " << port.LastError();
    }
}

TEST_F(SerialPortTest, DestroyingAReadingChannelEndsTheReaderAndReleasesThePort) {
    const std::size_t threadsBefore = ThreadCount();
    {
        CSerialPort port(&m_owner);
        ASSERT_TRUE(port.Open(m_pty.slavePath)) << port.LastError();
        ASSERT_TRUE(port.StartReader());
        ASSERT_TRUE(WriteAll(m_pty.master, {'l', 'e', 'f', 't'}));
        ASSERT_TRUE(WaitForQueued(port, 4));
    }
    EXPECT_EQ(ThreadCount(), threadsBefore);
    CSerialPort next(nullptr);
    EXPECT_TRUE(next.Open(m_pty.slavePath)) << next.LastError();
}

// --- batches and the queue --------------------------------------------------

TEST_F(SerialPortTest, BytesWaitingAtAPassAreOneBatch) {
    CSerialPort port(&m_owner);
    ASSERT_TRUE(port.Open(m_pty.slavePath)) << port.LastError();
    const Bytes command = {'g', 'e', 't', 'm', 'd', 'a', 't', 'a'};
    ASSERT_TRUE(WriteAll(m_pty.master, command));
    ASSERT_TRUE(WaitUntil([&] { return BytesWaiting(m_pty.slave) == 8; }));

    ASSERT_TRUE(port.StartReader());
    ASSERT_TRUE(m_owner.WaitForNotices(1));
    EXPECT_EQ(m_owner.Counts(), std::vector<std::uint32_t>{8});
    EXPECT_EQ(port.GetReceivedCount(), 8u);
    EXPECT_EQ(TakeAll(port), command);
    std::uint8_t b = 0;
    EXPECT_FALSE(port.TakeByte(b));
}

// One notification stays outstanding until the owner takes a byte; whatever
// comes meanwhile is queued silently, and a new reader announces afresh.
TEST_F(SerialPortTest, NotificationsWaitForTheOwnerToTakeBytes) {
    CSerialPort port(&m_owner);
    ASSERT_TRUE(port.Open(m_pty.slavePath)) << port.LastError();
    ASSERT_TRUE(port.StartReader());

    ASSERT_TRUE(WriteAll(m_pty.master, {1, 2, 3}));
    ASSERT_TRUE(WaitForQueued(port, 3));
    ASSERT_TRUE(WriteAll(m_pty.master, {4, 5, 6, 7, 8}));
    ASSERT_TRUE(WaitForQueued(port, 8));
    std::uint8_t first = 0;
    ASSERT_TRUE(port.TakeByte(first));
    EXPECT_EQ(first, 1);
    ASSERT_TRUE(WriteAll(m_pty.master, {9}));
    ASSERT_TRUE(m_owner.WaitForNotices(2));
    ASSERT_TRUE(WriteAll(m_pty.master, {10}));
    ASSERT_TRUE(WaitForQueued(port, 9));
    ASSERT_TRUE(port.StopReader());  // joins the reader: every notification it gave is in
    EXPECT_EQ(m_owner.Counts(), (std::vector<std::uint32_t>{3, 8}));

    ASSERT_TRUE(port.StartReader());
    ASSERT_TRUE(WriteAll(m_pty.master, {11}));
    ASSERT_TRUE(m_owner.WaitForNotices(3));
    ASSERT_TRUE(port.StopReader());
    EXPECT_EQ(m_owner.Counts(), (std::vector<std::uint32_t>{3, 8, 10}));
    EXPECT_EQ(TakeAll(port), (Bytes{2, 3, 4, 5, 6, 7, 8, 9, 10, 11}));
}

TEST_F(SerialPortTest, QueueKeepsItsBytesAcrossCloseAndOpenOfAnotherPort) {
    PtyPair other(PtyPair::kCooked);
    ASSERT_TRUE(other.IsOpen()) << other.Error();
    CSerialPort port(&m_owner);
    ASSERT_TRUE(port.Open(m_pty.slavePath)) << port.LastError();
    ASSERT_TRUE(port.StartReader());
    ASSERT_TRUE(WriteAll(m_pty.master, {'a', 'b', 'c'}));
    ASSERT_TRUE(WaitForQueued(port, 3));

    ASSERT_TRUE(port.Close());
    EXPECT_EQ(port.GetReceivedCount(), 3u);
    ASSERT_TRUE(port.Open(other.slavePath)) << port.LastError();
    EXPECT_EQ(port.GetReceivedCount(), 3u);
    ASSERT_TRUE(port.StartReader());
    ASSERT_TRUE(WriteAll(other.master, {'d', 'e'}));
    ASSERT_TRUE(WaitForQueued(port, 5));
    // Nothing was taken, yet the new reader announced: an owner that dropped
    // the event during the change of port is told again.
    EXPECT_TRUE(m_owner.WaitForNotices(2));
    EXPECT_EQ(TakeAll(port), (Bytes{'a', 'b', 'c', 'd', 'e'}));
}

Bytes Pattern(std::size_t from, std::size_t count) {
    Bytes bytes(count);
    for (std::size_t i = 0; i < count; ++i) {
        // A prime period, so a lost or repeated block of any usual size shows.
        bytes[i] = static_cast<std::uint8_t>((from + i) % 251);
    }
    return bytes;
}

// A PC sending more than the queue holds: the queue stops at its capacity, the
// rest waits in the line, and every byte taken makes room for exactly one more.
TEST_F(SerialPortTest, AFullQueueLeavesTheRestInTheLineUntilBytesAreTaken) {
    constexpr std::size_t kCapacity = CSerialPort::kReceiveQueueCapacity;
    constexpr std::size_t kExtra = 1000;
    CSerialPort port(&m_owner);
    ASSERT_TRUE(port.Open(m_pty.slavePath)) << port.LastError();
    ASSERT_TRUE(port.StartReader());
    const Bytes sent = Pattern(0, kCapacity + kExtra);
    ASSERT_TRUE(WriteAll(m_pty.master, sent));
    ASSERT_TRUE(WaitUntil([&] {
        return port.GetReceivedCount() == kCapacity &&
               BytesWaiting(m_pty.slave) == static_cast<int>(kExtra);
    })) << port.GetReceivedCount()
        << " queued, " << BytesWaiting(m_pty.slave) << " in the line";

    Bytes got(sent.size() + 1, 0);
    EXPECT_EQ(port.TakeBytes(got.data(), 0), 0u);
    EXPECT_EQ(port.TakeBytes(nullptr, 10), 0u);
    ASSERT_EQ(port.TakeBytes(got.data(), 100), 100u);
    ASSERT_TRUE(port.TakeByte(got[100]));
    ASSERT_TRUE(WaitUntil([&] {
        return port.GetReceivedCount() == kCapacity &&
               BytesWaiting(m_pty.slave) == static_cast<int>(kExtra - 101);
    })) << port.GetReceivedCount()
        << " queued, " << BytesWaiting(m_pty.slave) << " in the line";

    // More asked than queued: the whole queue, across the ring's end.
    ASSERT_EQ(port.TakeBytes(got.data() + 101, got.size()), kCapacity);
    ASSERT_TRUE(WaitForQueued(port, kExtra - 101));
    ASSERT_EQ(port.TakeBytes(got.data() + 101 + kCapacity, got.size()), kExtra - 101);
    EXPECT_EQ(port.TakeBytes(got.data(), got.size()), 0u);
    got.pop_back();
    EXPECT_EQ(got, sent);
}

// Plays the device's loop: a thread of its own that handles one event at a time,
// takes at most one command's worth of bytes per event and re-posts itself while
// bytes remain, as the notification contract asks. A lost wake-up strands bytes.
class LoopOwner : public ISerialPortOwner {
public:
    static constexpr std::size_t kPerEvent = 8;

    // The loop holds the channel, so the loop ends before the channel goes.
    LoopOwner() {
        m_thread = std::thread([this] { Run(); });
    }
    ~LoopOwner() override {
        {
            std::lock_guard<std::mutex> lock(m_mutex);
            m_bStop = true;
        }
        m_wake.notify_one();
        m_thread.join();
    }

    CSerialPort& Port() { return m_port; }

    void OnSerialDataQueued(std::uint32_t /*count*/) override {
        m_notices.fetch_add(1);
        Post();
    }
    bool WaitForBytes(std::size_t count) {
        std::unique_lock<std::mutex> lock(m_mutex);
        return m_changed.wait_for(lock, 10s, [&] { return m_received.size() >= count; });
    }
    Bytes Received() {
        std::lock_guard<std::mutex> lock(m_mutex);
        return m_received;
    }
    std::size_t MostQueued() const { return m_mostQueued.load(); }
    std::size_t Notices() const { return m_notices.load(); }
    std::size_t Takes() const { return m_takes.load(); }

private:
    void Post() {
        {
            std::lock_guard<std::mutex> lock(m_mutex);
            ++m_events;
        }
        m_wake.notify_one();
    }
    void Run() {
        std::unique_lock<std::mutex> lock(m_mutex);
        bool oneByOne = false;
        for (;;) {
            m_wake.wait(lock, [this] { return m_bStop || m_events > 0; });
            if (m_bStop) {
                return;
            }
            --m_events;
            lock.unlock();
            CSerialPort& port = m_port;
            const std::size_t queued = port.GetReceivedCount();
            m_mostQueued.store(std::max(m_mostQueued.load(), queued));
            std::uint8_t buffer[kPerEvent];
            // Both ways of taking, one event each.
            const std::size_t n =
                oneByOne ? (port.TakeByte(buffer[0]) ? 1 : 0) : port.TakeBytes(buffer, kPerEvent);
            oneByOne = !oneByOne;
            if (n > 0) {
                m_takes.fetch_add(1);
            }
            const bool more = port.GetReceivedCount() > 0;
            lock.lock();
            m_received.insert(m_received.end(), buffer, buffer + n);
            m_changed.notify_all();
            if (more) {
                ++m_events;  // re-posted behind whatever else is waiting
            }
        }
    }

    std::mutex m_mutex;
    std::condition_variable m_wake;
    std::condition_variable m_changed;
    std::size_t m_events = 0;
    bool m_bStop = false;
    Bytes m_received;
    std::atomic<std::size_t> m_mostQueued{0};
    std::atomic<std::size_t> m_notices{0};
    std::atomic<std::size_t> m_takes{0};
    std::thread m_thread;
    CSerialPort m_port{this};  // last: destroyed first, its reader with it
};

// A PC flooding the line while the owner takes slowly: the queue stays within
// its capacity, the line holds the PC back, and afterwards every byte has
// arrived, in order.
TEST_F(SerialPortTest, FloodIsHeldBackByTheLineAndArrivesWhole) {
    constexpr auto kFlood = 1500ms;
    LoopOwner owner;
    CSerialPort& port = owner.Port();
    ASSERT_TRUE(port.Open(m_pty.slavePath)) << port.LastError();
    ASSERT_TRUE(port.StartReader());

    const int flags = ::fcntl(m_pty.master, F_GETFL);
    ASSERT_EQ(::fcntl(m_pty.master, F_SETFL, flags | O_NONBLOCK), 0);
    std::size_t written = 0;
    std::size_t heldBack = 0;
    std::size_t mostQueuedSeen = 0;
    const auto end = std::chrono::steady_clock::now() + kFlood;
    while (std::chrono::steady_clock::now() < end) {
        const Bytes chunk = Pattern(written, 4096);
        const ssize_t n = ::write(m_pty.master, chunk.data(), chunk.size());
        mostQueuedSeen = std::max(mostQueuedSeen, port.GetReceivedCount());
        if (n > 0) {
            written += static_cast<std::size_t>(n);
            continue;
        }
        ASSERT_TRUE(n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) << std::strerror(errno);
        ++heldBack;
        pollfd p{m_pty.master, POLLOUT, 0};
        ::poll(&p, 1, 20);
    }

    ASSERT_TRUE(owner.WaitForBytes(written))
        << owner.Received().size() << " of " << written << " bytes arrived";
    ASSERT_TRUE(port.StopReader());
    const Bytes received = owner.Received();
    ASSERT_EQ(received.size(), written);
    const auto mismatch =
        std::mismatch(received.begin(), received.end(), Pattern(0, written).begin());
    EXPECT_EQ(mismatch.first, received.end())
        << "first wrong byte at " << (mismatch.first - received.begin()) << " of " << written;

    EXPECT_GT(heldBack, 0u) << "the line never held the PC back";
    EXPECT_LE(mostQueuedSeen, CSerialPort::kReceiveQueueCapacity);
    EXPECT_EQ(owner.MostQueued(), CSerialPort::kReceiveQueueCapacity) << "the queue never filled";
    // One notification at a time: each one after the first needs a take before it.
    EXPECT_LE(owner.Notices(), owner.Takes() + 1);
    EXPECT_GT(owner.Notices(), 0u);
}

// --- the far end going away -------------------------------------------------

double CpuSecondsOfProcess() {
    timespec ts{};
    ::clock_gettime(CLOCK_PROCESS_CPUTIME_ID, &ts);
    return static_cast<double>(ts.tv_sec) + static_cast<double>(ts.tv_nsec) * 1e-9;
}

// Share of one core the process used over a wall-clock stretch while the test
// thread only waits: a reader that spins shows near 100 %.
double CpuShareWhileIdle() {
    const auto wallStart = std::chrono::steady_clock::now();
    const double cpuStart = CpuSecondsOfProcess();
    std::this_thread::sleep_for(300ms);
    const double cpu = CpuSecondsOfProcess() - cpuStart;
    const double wall =
        std::chrono::duration<double>(std::chrono::steady_clock::now() - wallStart).count();
    return cpu / wall;
}

short PollEvents(int fd) {
    pollfd p{fd, POLLIN, 0};
    return ::poll(&p, 1, 0) > 0 ? p.revents : 0;
}

// Descriptors of this process that are pseudo-terminal masters.
std::set<int> MasterDescriptors() {
    std::set<int> fds;
    for (const auto& entry : std::filesystem::directory_iterator("/proc/self/fd")) {
        std::error_code error;
        const auto target = std::filesystem::read_symlink(entry.path(), error);
        if (!error && target.filename() == "ptmx") {
            fds.insert(std::stoi(entry.path().filename().string()));
        }
    }
    return fds;
}

// The channel holds a pseudo-terminal master, and the PC opens and closes the
// slave: with no slave open the master reports a hang-up and fails its reads,
// and it works again as soon as the slave is opened again.
TEST_F(SerialPortTest, ReaderRidesOutAHangUpWithoutSpinningAndReceivesAfterTheFarEndReturns) {
    CSerialPort port(&m_owner);
    const std::set<int> before = MasterDescriptors();
    ASSERT_TRUE(port.Open("/dev/ptmx")) << port.LastError();
    std::vector<int> added;
    for (int fd : MasterDescriptors()) {
        if (before.count(fd) == 0) {
            added.push_back(fd);
        }
    }
    ASSERT_EQ(added.size(), 1u);
    const int master = added.front();  // the channel's descriptor, shared with this process
    ASSERT_EQ(::unlockpt(master), 0) << std::strerror(errno);
    char name[128] = {};
    ASSERT_EQ(::ptsname_r(master, name, sizeof name), 0);

    const auto openFarEnd = [&] { return ::open(name, O_RDWR | O_NOCTTY | O_CLOEXEC); };
    int farEnd = openFarEnd();
    ASSERT_GE(farEnd, 0) << std::strerror(errno);
    ASSERT_TRUE(port.StartReader());
    ASSERT_TRUE(WriteAll(farEnd, {'a', 'b'}));
    ASSERT_TRUE(WaitForQueued(port, 2));

    ASSERT_EQ(::close(farEnd), 0);
    ASSERT_TRUE(WaitUntil([&] { return (PollEvents(master) & POLLHUP) != 0; }));
    EXPECT_LT(CpuShareWhileIdle(), 0.3);

    farEnd = openFarEnd();
    ASSERT_GE(farEnd, 0) << std::strerror(errno);
    ASSERT_TRUE(WriteAll(farEnd, {'c', 'd'}));
    EXPECT_TRUE(WaitForQueued(port, 4));
    EXPECT_EQ(TakeAll(port), (Bytes{'a', 'b', 'c', 'd'}));
    EXPECT_TRUE(port.StopReader()) << "the reader ended on its own";
    ASSERT_EQ(::close(farEnd), 0);
}

// The usual set-up the other way round: the channel holds the slave and the PC
// end (the master) goes away for good. The reader must neither spin nor end.
TEST_F(SerialPortTest, ReaderKeepsPassingQuietlyWhenTheFarEndIsGoneForGood) {
    CSerialPort port(&m_owner);
    ASSERT_TRUE(port.Open(m_pty.slavePath)) << port.LastError();
    ASSERT_TRUE(port.StartReader());
    ASSERT_TRUE(m_pty.CloseMaster()) << std::strerror(errno);
    ASSERT_TRUE(WaitUntil([&] { return (PollEvents(m_pty.slave) & POLLHUP) != 0; }));

    EXPECT_LT(CpuShareWhileIdle(), 0.3);
    const Bytes payload = {'x'};
    EXPECT_FALSE(port.Write(payload.data(), 1));
    EXPECT_TRUE(port.StopReader()) << "the reader ended on its own";
    EXPECT_TRUE(port.Close());
}

// --- reads ------------------------------------------------------------------

TEST_F(SerialPortTest, BytesWaitingBeforeOpenAreNotReceived) {
    termios raw{};
    ASSERT_EQ(::tcgetattr(m_pty.slave, &raw), 0);
    ::cfmakeraw(&raw);  // a cooked line would count nothing before a line end
    ASSERT_EQ(::tcsetattr(m_pty.slave, TCSANOW, &raw), 0);
    ASSERT_TRUE(WriteAll(m_pty.master, {'o', 'l', 'd'}));
    ASSERT_TRUE(WaitUntil([&] { return BytesWaiting(m_pty.slave) == 3; }));
    CSerialPort port(&m_owner);
    ASSERT_TRUE(port.Open(m_pty.slavePath)) << port.LastError();
    ASSERT_TRUE(port.StartReader());
    ASSERT_TRUE(WriteAll(m_pty.master, {'n', 'e', 'w'}));
    ASSERT_TRUE(WaitForQueued(port, 3));
    EXPECT_EQ(TakeAll(port), (Bytes{'n', 'e', 'w'}));
}

// A read on the configured line waits for the rest of what it asked for until
// the pause between two bytes or the whole read takes too long.
TEST_F(SerialPortTest, ReadEndsOnItsIntervalAndTotalTimeOuts) {
    struct Case {
        const char* what;
        Bytes waiting;  // there before the read starts
        std::chrono::milliseconds pause;
        Bytes later;  // written after the pause
        int intervalMs, totalMs;
        std::size_t asked, want;
    };
    const Case cases[] = {
        {"everything waiting", {1, 2, 3, 4, 5, 6, 7, 8}, 0ms, {}, 15, 258, 8, 8},
        {"rest within the interval", {1, 2, 3}, 50ms, {4, 5, 6, 7, 8}, 2000, 5000, 8, 8},
        {"pause longer than the interval", {1, 2, 3}, 400ms, {4, 5}, 20, 5000, 5, 3},
        {"first byte late, within the total", {}, 50ms, {1, 2, 3, 4}, 15, 5000, 4, 4},
        {"nothing within the total", {}, 0ms, {}, 15, 100, 4, 0},
    };
    tty::TtyError error;
    const int fd = tty::TtyOpenExclusive(m_pty.slavePath, &error);
    ASSERT_GE(fd, 0) << error.Text();
    ASSERT_TRUE(tty::TtyConfigure(fd, &error)) << error.Text();
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        ASSERT_TRUE(WriteAll(m_pty.master, c.waiting));
        ASSERT_TRUE(
            WaitUntil([&] { return BytesWaiting(fd) == static_cast<int>(c.waiting.size()); }));
        std::thread writer([&] {
            std::this_thread::sleep_for(c.pause);
            WriteAll(m_pty.master, c.later);
        });
        Bytes got(c.asked, 0);
        const long n = tty::TtyRead(fd, got.data(), got.size(), c.intervalMs, c.totalMs, &error);
        writer.join();
        ASSERT_EQ(n, static_cast<long>(c.want));
        got.resize(c.want);
        Bytes sent = c.waiting;
        sent.insert(sent.end(), c.later.begin(), c.later.end());
        EXPECT_EQ(got, Bytes(sent.begin(), sent.begin() + static_cast<std::ptrdiff_t>(c.want)));
        // Whatever the read left is still there for the next one.
        const std::size_t left = sent.size() - c.want;
        ASSERT_TRUE(WaitUntil([&] { return BytesWaiting(fd) == static_cast<int>(left); }));
        Bytes rest(left, 0);
        ASSERT_EQ(tty::TtyRead(fd, rest.data(), rest.size(), 15, 258, &error),
                  static_cast<long>(left));
    }
    tty::TtyClose(fd);
}

TEST_F(SerialPortTest, ReadReturnsAtOnceAfterTheFarEndHungUp) {
    tty::TtyError error;
    const int fd = tty::TtyOpenExclusive(m_pty.slavePath, &error);
    ASSERT_GE(fd, 0) << error.Text();
    ASSERT_TRUE(tty::TtyConfigure(fd, &error)) << error.Text();
    ASSERT_TRUE(m_pty.CloseMaster()) << std::strerror(errno);
    ASSERT_TRUE(WaitUntil([&] { return (PollEvents(fd) & POLLHUP) != 0; }));

    std::uint8_t buffer[4] = {};
    const auto start = std::chrono::steady_clock::now();
    EXPECT_LE(tty::TtyRead(fd, buffer, sizeof buffer, 15, 3000, &error), 0);
    EXPECT_LT(std::chrono::steady_clock::now() - start, 1500ms) << "waited out the whole read";
    tty::TtyClose(fd);
}

// --- writes -----------------------------------------------------------------

// A PC that never reads: an answer that does not go out whole within its
// time-out fails, whether nothing or only part of it went out.
class SerialPortWriteTest : public ::testing::Test {
protected:
    static constexpr std::size_t kAnswer = 200;
    static constexpr std::size_t kMasterReadBuffer = 4095;  // the line discipline's, less one

    // A fresh pair with the channel open on it and its slave made non-blocking
    // for the test's own writes. The master's read buffer is filled first: the
    // kernel moves bytes into it in the background, which would free room at
    // times of its own; once it is full nothing moves.
    void Prepare(PtyPair& pty, CSerialPort& port) {
        ASSERT_TRUE(pty.IsOpen()) << pty.Error();
        ASSERT_TRUE(port.Open(pty.slavePath)) << port.LastError();
        const int flags = ::fcntl(pty.slave, F_GETFL);
        ASSERT_EQ(::fcntl(pty.slave, F_SETFL, flags | O_NONBLOCK), 0);
        ASSERT_TRUE(WriteAll(pty.slave, Bytes(kMasterReadBuffer + 1, 0x55)));
        ASSERT_TRUE(WaitUntil([&] {
            return BytesWaiting(pty.master) == static_cast<int>(kMasterReadBuffer);
        })) << BytesWaiting(pty.master);
    }
    // Writes answer-sized blocks until the way to the master is full; the count
    // of blocks that went whole. `last` is how much of the next one went.
    static std::size_t FillWithAnswerSizedBlocks(int slave, std::size_t maxBlocks,
                                                 std::size_t& last) {
        const Bytes block(kAnswer, 0x55);
        for (std::size_t whole = 0; whole < maxBlocks; ++whole) {
            const ssize_t n = ::write(slave, block.data(), block.size());
            if (n != static_cast<ssize_t>(block.size())) {
                last = n > 0 ? static_cast<std::size_t>(n) : 0;
                return whole;
            }
        }
        return maxBlocks;
    }
};

TEST_F(SerialPortWriteTest, WriteThatDoesNotGoOutWholeWithinItsTimeOutFails) {
    // The kernel counts the way's room in buffers, not bytes, so the room an
    // answer meets is found by filling a fresh pair the same way first.
    std::size_t whole = 0;
    std::size_t partOfNext = 0;
    {
        PtyPair scratch(PtyPair::kCooked);
        CSerialPort port(nullptr);
        ASSERT_NO_FATAL_FAILURE(Prepare(scratch, port));
        whole = FillWithAnswerSizedBlocks(scratch.slave, SIZE_MAX, partOfNext);
    }
    ASSERT_GT(partOfNext, 0u) << "the way filled on a block boundary";
    ASSERT_LT(partOfNext, kAnswer);

    struct Case {
        const char* what;
        bool fillUp;  // the test itself takes the room left after the whole blocks
        std::size_t goesOut;
    } const cases[] = {
        {"nothing goes out", true, 0},
        {"part goes out", false, partOfNext},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        PtyPair pty(PtyPair::kCooked);
        RecordingObserver observer;
        CSerialPort port(nullptr);
        port.SetTrafficObserver(&observer);
        ASSERT_NO_FATAL_FAILURE(Prepare(pty, port));
        std::size_t last = 0;
        ASSERT_EQ(FillWithAnswerSizedBlocks(pty.slave, whole, last), whole);
        if (c.fillUp) {
            ASSERT_EQ(FillWithAnswerSizedBlocks(pty.slave, 1, last), 0u);
            ASSERT_EQ(last, partOfNext);
        }

        const Bytes answer = Pattern(0, kAnswer);
        const auto start = std::chrono::steady_clock::now();
        EXPECT_FALSE(port.Write(answer.data(), static_cast<std::uint32_t>(answer.size())));
        const auto took = std::chrono::steady_clock::now() - start;
        EXPECT_GE(took, 440ms) << "gave up before 250 ms + 1 ms per byte";
        EXPECT_LT(took, 5s);
        EXPECT_EQ(port.LastErrno(), ETIMEDOUT);
        EXPECT_NE(port.LastError().find("timed out"), std::string::npos) << port.LastError();
        const Bytes sent = observer.Sent();
        EXPECT_EQ(sent.size(), c.goesOut);
        EXPECT_EQ(sent,
                  Bytes(answer.begin(), answer.begin() + static_cast<std::ptrdiff_t>(sent.size())));
        EXPECT_TRUE(port.IsOpen());
    }
}

}  // namespace
