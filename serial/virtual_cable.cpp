#include "virtual_cable.h"

#include <fcntl.h>
#include <poll.h>
#include <pty.h>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <termios.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <optional>
#include <vector>

namespace {

using SteadyClock = std::chrono::steady_clock;
using namespace std::chrono_literals;

constexpr std::size_t kMaxPending = 4096;  // per direction, like a UART's driver buffer
constexpr auto kIdleRecheck = 10ms;        // how often an end that nobody holds is looked at
// At Stop: deliver what is on the way and give its reader a moment to take
// it (closing a master discards what its slave has not read), but give up
// after kDrainMax.
constexpr auto kDrainMin = 30ms;
constexpr auto kDrainQuiet = 20ms;
constexpr auto kDrainUnread = 500ms;
constexpr auto kDrainMax = 3s;

std::string ErrnoText(const std::string& what) {
    return what + ": " + std::strerror(errno);
}

// True while some program has the slave of this master open.
bool SlaveHeld(int master) {
    pollfd p{master, 0, 0};
    if (::poll(&p, 1, 0) < 0) {
        return false;
    }
    return (p.revents & POLLHUP) == 0;
}

bool SetFdFlags(int fd) {
    const int fl = ::fcntl(fd, F_GETFL);
    return fl >= 0 && ::fcntl(fd, F_SETFL, fl | O_NONBLOCK) == 0 &&
           ::fcntl(fd, F_SETFD, FD_CLOEXEC) == 0;
}

// A pair whose slave is raw 19200 8N1 and closed again, so that the first real
// opener finds the end free. The master stays with the cable.
bool OpenRawPair(int& master, std::string& slavePath, std::string* error) {
    int slave = -1;
    if (::openpty(&master, &slave, nullptr, nullptr, nullptr) != 0) {
        *error = ErrnoText("cannot create a pseudo-terminal");
        master = -1;
        return false;
    }
    char name[128] = {};
    bool ok = ::ptsname_r(master, name, sizeof name) == 0;
    if (ok) {
        slavePath = name;
        termios t{};
        ok = ::tcgetattr(slave, &t) == 0;
        if (ok) {
            ::cfmakeraw(&t);
            ::cfsetispeed(&t, B19200);
            ::cfsetospeed(&t, B19200);
            t.c_cflag |= CLOCAL | CREAD;
            t.c_cflag &= ~static_cast<tcflag_t>(CRTSCTS);
            ok = ::tcsetattr(slave, TCSANOW, &t) == 0;
        }
    }
    ok = ok && SetFdFlags(master);
    if (!ok) {
        *error = ErrnoText("cannot set up a pseudo-terminal");
    }
    ::close(slave);
    if (!ok) {
        ::close(master);
        master = -1;
    }
    return ok;
}

// Drops what the last holder of a slave left unread, so the next opener
// starts clean. Opening it ourselves for a moment is the only way to reach
// the slave's input queue.
void ClearStaleInput(const std::string& slavePath) {
    const int fd = ::open(slavePath.c_str(), O_RDWR | O_NOCTTY | O_NONBLOCK | O_CLOEXEC);
    if (fd >= 0) {
        ::tcflush(fd, TCIFLUSH);
        ::close(fd);
    }
}

// Bytes waiting unread at a slave; nullopt when that cannot be seen (another
// holder may have the end for itself).
std::optional<int> UnreadAt(const std::string& slavePath) {
    const int fd = ::open(slavePath.c_str(), O_RDWR | O_NOCTTY | O_NONBLOCK | O_CLOEXEC);
    if (fd < 0) {
        return std::nullopt;
    }
    int count = 0;
    const bool ok = ::ioctl(fd, FIONREAD, &count) == 0;
    ::close(fd);
    return ok ? std::optional<int>(count) : std::nullopt;
}

std::string ParentOf(const std::string& path) {
    const auto slash = path.find_last_of('/');
    if (slash == std::string::npos) {
        return ".";
    }
    return slash == 0 ? "/" : path.substr(0, slash);
}

std::string PrivateTmpFolder() {
    return "/tmp/hmg-simulator-" + std::to_string(::geteuid());
}

// Creates the missing folders of dir, each 0700.
bool EnsureFolder(const std::string& dir, std::string* error) {
    for (std::size_t pos = 1; pos <= dir.size(); ++pos) {
        if (pos < dir.size() && dir[pos] != '/') {
            continue;
        }
        const std::string prefix = dir.substr(0, pos);
        if (::mkdir(prefix.c_str(), 0700) != 0 && errno != EEXIST) {
            *error = ErrnoText("cannot create folder " + prefix);
            return false;
        }
    }
    struct stat st {};
    if (::stat(dir.c_str(), &st) != 0 || !S_ISDIR(st.st_mode)) {
        *error = dir + " is not a folder";
        return false;
    }
    // Anyone can create the fallback under /tmp first; use it only if it is ours alone.
    if (dir == PrivateTmpFolder()) {
        if (::lstat(dir.c_str(), &st) != 0 || !S_ISDIR(st.st_mode) || st.st_uid != ::geteuid() ||
            (st.st_mode & 077) != 0) {
            *error = dir + " is not a private folder of this user";
            return false;
        }
    }
    return true;
}

std::optional<std::string> ReadLink(const std::string& path) {
    std::vector<char> buf(4096);
    const ssize_t n = ::readlink(path.c_str(), buf.data(), buf.size() - 1);
    if (n < 0) {
        return std::nullopt;
    }
    return std::string(buf.data(), static_cast<std::size_t>(n));
}

// Points linkPath at target, replacing a link left by an earlier run in one
// step; any other kind of file there is not ours to delete.
bool PublishLink(const std::string& linkPath, const std::string& target, std::string* error) {
    struct stat st {};
    if (::lstat(linkPath.c_str(), &st) == 0 && !S_ISLNK(st.st_mode)) {
        *error = linkPath + " exists and is not a link; it is left alone";
        return false;
    }
    const std::string dir = ParentOf(linkPath);
    const std::string base = linkPath.substr(linkPath.find_last_of('/') + 1);
    const std::string tmp = dir + "/." + base + "." + std::to_string(::getpid()) + ".tmp";
    ::unlink(tmp.c_str());
    if (::symlink(target.c_str(), tmp.c_str()) != 0) {
        *error = ErrnoText("cannot create link " + tmp);
        return false;
    }
    if (::rename(tmp.c_str(), linkPath.c_str()) != 0) {
        *error = ErrnoText("cannot publish link " + linkPath);
        ::unlink(tmp.c_str());
        return false;
    }
    return true;
}

timespec ToTimespec(SteadyClock::duration d) {
    const auto ns =
        std::max<std::int64_t>(0, std::chrono::duration_cast<std::chrono::nanoseconds>(d).count());
    return timespec{static_cast<time_t>(ns / 1'000'000'000), static_cast<long>(ns % 1'000'000'000)};
}

}  // namespace

std::optional<LineSpeed> ParseLineSpeed(const std::string& text) {
    if (text == "wire") {
        return LineSpeed::kWire;
    }
    if (text == "fast") {
        return LineSpeed::kFast;
    }
    return std::nullopt;
}

std::optional<VirtualPortOption> ParseVirtualPortOption(const std::string& text,
                                                        std::string* error) {
    auto fail = [&](const std::string& why) -> std::optional<VirtualPortOption> {
        if (error) {
            *error = why;
        }
        return std::nullopt;
    };
    const auto eq = text.find('=');
    const std::string name = text.substr(0, eq);
    if (name.size() != 4 || (name[0] != 'C' && name[0] != 'c') ||
        (name[1] != 'O' && name[1] != 'o') || (name[2] != 'M' && name[2] != 'm') || name[3] < '1' ||
        name[3] > '8') {
        return fail("expected COM1 to COM8, got \"" + name + "\"");
    }
    VirtualPortOption option;
    option.number = name[3] - '0';
    if (eq != std::string::npos) {
        option.linkPath = text.substr(eq + 1);
        if (option.linkPath.empty()) {
            return fail("empty path after \"" + name + "=\"");
        }
    }
    return option;
}

std::string DefaultVirtualLinkPath(int number) {
    const char* runtime = std::getenv("XDG_RUNTIME_DIR");
    const std::string leaf = "/COM" + std::to_string(number);
    if (runtime != nullptr && runtime[0] == '/') {
        return std::string(runtime) + "/hmg-simulator" + leaf;
    }
    return PrivateTmpFolder() + leaf;
}

// One direction of the cable: bytes read from one master, waiting to be
// written to the other at the pace of the line.
struct VirtualCable::Lane {
    int from = -1;
    int to = -1;
    const std::string* toSlavePath = nullptr;
    std::atomic<std::uint64_t>* carried = nullptr;
    std::atomic<std::uint64_t>* dropped = nullptr;
    std::atomic<std::uint64_t>* releases = nullptr;  // of the end this lane writes to
    std::vector<std::uint8_t> pending;
    SteadyClock::time_point txStart{};  // when the first pending byte starts on the line
    bool toHeld = false;
    bool writeBlocked = false;

    void Drop() {
        *dropped += pending.size();
        pending.clear();
    }

    // Returns true when bytes came in.
    bool Read(SteadyClock::time_point now) {
        bool got = false;
        std::uint8_t buf[kMaxPending];
        while (pending.size() < kMaxPending) {
            const ssize_t n = ::read(from, buf, kMaxPending - pending.size());
            if (n < 0 && errno == EINTR) {
                continue;
            }
            if (n <= 0) {
                break;  // EAGAIN, or EIO while nobody holds the source end
            }
            got = true;
            if (!toHeld) {
                *dropped += static_cast<std::uint64_t>(n);
                continue;
            }
            if (pending.empty()) {
                txStart = std::max(txStart, now);
            }
            pending.insert(pending.end(), buf, buf + n);
        }
        return got;
    }

    void Deliver(SteadyClock::time_point now, bool paced) {
        writeBlocked = false;
        if (pending.empty()) {
            return;
        }
        if (!toHeld) {
            Drop();
            return;
        }
        std::size_t due = pending.size();
        if (paced) {
            const auto elapsed = now - txStart;
            due = elapsed < SteadyClock::duration::zero()
                      ? 0
                      : std::min<std::size_t>(due, static_cast<std::size_t>(elapsed / kByteTime));
        }
        if (due == 0) {
            return;
        }
        ssize_t n;
        do {
            n = ::write(to, pending.data(), due);
        } while (n < 0 && errno == EINTR);
        if (n < 0 && errno != EAGAIN) {
            Drop();  // the end went away under us
            return;
        }
        const auto written = static_cast<std::size_t>(std::max<ssize_t>(n, 0));
        pending.erase(pending.begin(), pending.begin() + static_cast<std::ptrdiff_t>(written));
        *carried += written;
        txStart += written * kByteTime;
        if (written < due) {
            // The PC end is not reading; carry on at line pace once it does.
            writeBlocked = true;
            txStart = std::max(txStart, now);
        }
    }

    // Next time a paced byte is due, if any.
    std::optional<SteadyClock::time_point> NextDue(bool paced) const {
        if (pending.empty() || !toHeld || writeBlocked) {
            return std::nullopt;
        }
        return paced ? txStart + kByteTime : SteadyClock::time_point{};
    }
};

VirtualCable::~VirtualCable() {
    Stop();
}

bool VirtualCable::Start(const std::string& linkPath, LineSpeed speed, std::string* error) {
    std::string why;
    auto fail = [&](const std::string& reason) {
        if (error) {
            *error = reason;
        }
        CloseAll();
        return false;
    };
    if (IsRunning()) {
        if (error) {
            *error = "the cable is already laid";
        }
        return false;
    }
    if (linkPath.empty() || linkPath.back() == '/') {
        return fail("no path for the PC end");
    }
    m_speed = speed;
    m_bStop = false;
    if (!OpenRawPair(m_masterDevice, m_strDevicePath, &why) ||
        !OpenRawPair(m_masterPc, m_strPcPath, &why)) {
        return fail(why);
    }
    if (!EnsureFolder(ParentOf(linkPath), &why) || !PublishLink(linkPath, m_strPcPath, &why)) {
        return fail(why);
    }
    m_strLinkPath = linkPath;
    m_bLinkPublished = true;
    if (::pipe2(m_wakePipe, O_NONBLOCK | O_CLOEXEC) != 0) {
        return fail(ErrnoText("cannot create a pipe"));
    }
    try {
        m_relay = std::thread(&VirtualCable::Relay, this);
    } catch (const std::system_error& e) {
        return fail(std::string("cannot start the relay thread: ") + e.what());
    }
    return true;
}

void VirtualCable::Stop() {
    if (m_relay.joinable()) {
        m_bStop = true;
        const char wake = 1;
        [[maybe_unused]] const ssize_t n = ::write(m_wakePipe[1], &wake, 1);
        m_relay.join();
    }
    CloseAll();
}

void VirtualCable::CloseAll() {
    for (int* fd : {&m_masterDevice, &m_masterPc, &m_wakePipe[0], &m_wakePipe[1]}) {
        if (*fd >= 0) {
            ::close(*fd);
            *fd = -1;
        }
    }
    // Another run may have taken the path over since; leave its link alone.
    if (m_bLinkPublished && ReadLink(m_strLinkPath) == m_strPcPath) {
        ::unlink(m_strLinkPath.c_str());
    }
    m_bLinkPublished = false;
}

VirtualCable::Stats VirtualCable::GetStats() const {
    return Stats{m_toPc.load(),          m_toDevice.load(),
                 m_droppedToPc.load(),   m_droppedToDevice.load(),
                 m_pcEndReleases.load(), m_deviceEndReleases.load()};
}

void VirtualCable::Relay() {
    const bool paced = m_speed == LineSpeed::kWire;
    Lane lanes[2];
    lanes[0].from = m_masterDevice;
    lanes[0].to = m_masterPc;
    lanes[0].toSlavePath = &m_strPcPath;
    lanes[0].carried = &m_toPc;
    lanes[0].dropped = &m_droppedToPc;
    lanes[0].releases = &m_pcEndReleases;
    lanes[1].from = m_masterPc;
    lanes[1].to = m_masterDevice;
    lanes[1].toSlavePath = &m_strDevicePath;
    lanes[1].carried = &m_toDevice;
    lanes[1].dropped = &m_droppedToDevice;
    lanes[1].releases = &m_deviceEndReleases;

    std::optional<SteadyClock::time_point> stopAt;
    std::optional<SteadyClock::time_point> idleSince;
    auto lastRead = SteadyClock::now();
    for (;;) {
        const auto now = SteadyClock::now();
        for (Lane& lane : lanes) {
            const bool held = SlaveHeld(lane.to);
            if (lane.toHeld && !held) {
                // The far end was let go: what is still on the way, and what
                // its holder did not read, must not reach the next opener.
                lane.Drop();
                ClearStaleInput(*lane.toSlavePath);
                ++*lane.releases;
            }
            lane.toHeld = held;
        }
        m_bPcEndHeld = lanes[0].toHeld;
        for (Lane& lane : lanes) {
            if (lane.Read(now)) {
                lastRead = now;
            }
        }
        for (Lane& lane : lanes) {
            lane.Deliver(now, paced);
        }

        if (m_bStop) {
            if (!stopAt) {
                stopAt = now;
            }
            const bool idle = lanes[0].pending.empty() && lanes[1].pending.empty();
            if (!idle) {
                idleSince.reset();
            } else if (!idleSince) {
                idleSince = now;
            }
            bool taken = true;
            for (const Lane& lane : lanes) {
                if (lane.toHeld && UnreadAt(*lane.toSlavePath).value_or(0) > 0) {
                    taken = false;
                }
            }
            if ((idle && now - *stopAt >= kDrainMin && now - lastRead >= kDrainQuiet &&
                 (taken || now - *idleSince >= kDrainUnread)) ||
                now - *stopAt >= kDrainMax) {
                break;
            }
        }

        // Wait for input, room to write, the next paced byte, or a look at an
        // end that nobody holds (its master reports hang-up at once, so it is
        // left out of the poll rather than spun on).
        std::optional<SteadyClock::time_point> wakeAt;
        auto earlier = [&](SteadyClock::time_point t) {
            if (!wakeAt || t < *wakeAt) {
                wakeAt = t;
            }
        };
        pollfd fds[3] = {{m_wakePipe[0], POLLIN, 0}, {-1, 0, 0}, {-1, 0, 0}};
        for (int i = 0; i < 2; ++i) {
            Lane& out = lanes[i];     // reads from this master
            Lane& in = lanes[1 - i];  // writes to this master
            if (!in.toHeld) {
                earlier(now + kIdleRecheck);
                continue;
            }
            fds[i + 1].fd = out.from;
            fds[i + 1].events = static_cast<short>((out.pending.size() < kMaxPending ? POLLIN : 0) |
                                                   (in.writeBlocked ? POLLOUT : 0));
        }
        for (const Lane& lane : lanes) {
            if (const auto due = lane.NextDue(paced)) {
                earlier(*due);
            }
        }
        if (m_bStop) {
            earlier(now + kIdleRecheck);
        }
        timespec ts{};
        timespec* timeout = nullptr;
        if (wakeAt) {
            ts = ToTimespec(*wakeAt - SteadyClock::now());
            timeout = &ts;
        }
        if (::ppoll(fds, 3, timeout, nullptr) > 0 && (fds[0].revents & POLLIN)) {
            char drain[64];
            while (::read(m_wakePipe[0], drain, sizeof drain) > 0) {
            }
        }
    }
}
