#include "virtual_cable.h"

#include <fcntl.h>
#include <grp.h>
#include <poll.h>
#include <pwd.h>
#include <sys/epoll.h>
#include <sys/file.h>
#include <sys/inotify.h>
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
#include <utility>
#include <vector>

#include "raw_pty.h"
#include "tty_line_settings.h"
#include "uart_model.h"

namespace {

using SteadyClock = std::chrono::steady_clock;
using namespace std::chrono_literals;

constexpr std::size_t kMaxPending = 4096;  // per direction, like a UART's driver buffer
// A master tells nothing when a program opens its slave; for the PC end's
// observer the opening is watched with inotify, or, where that is not to be
// had, looked for this often. Bytes never depend on it: every wake-up looks
// at both ends afresh.
constexpr auto kPresenceRecheck = 1s;
// Second look at a PC end that stopped taking bytes, should its wake-up be missed.
constexpr auto kBlockedRecheck = 100ms;
// At Stop: how long the device's side must be quiet before what it sent
// counts as all read, how often the drain looks again, and the most time that
// delivering what is on the way may take (4096 bytes at wire pace need 2.1 s).
constexpr auto kDrainQuiet = 20ms;
constexpr auto kDrainRecheck = 10ms;
constexpr auto kDeliverMax = 3s;

std::string ErrnoText(const std::string& what, int err = errno) {
    return what + ": " + std::strerror(err);
}

// Hands a PC end's pseudo-terminal to its owner, read and write for the
// owner and the group.
bool GiveTo(const std::optional<PcEndOwner>& owner, const std::string& slavePath,
            std::string* error) {
    if (!owner) {
        return true;
    }
    if (::chown(slavePath.c_str(), owner->uid, owner->gid) != 0 ||
        ::chmod(slavePath.c_str(), 0660) != 0) {
        *error = ErrnoText("cannot hand " + slavePath + " to the --pc-owner");
        return false;
    }
    return true;
}

// Drops what the last holder of a slave left unread, so the next opener
// starts clean. Opening it ourselves for a moment is the only way to reach
// the slave's input queue.
// peek: held while the end is open here, so that PcEndHeld, which takes it
// too, never mistakes this brief opening for a PC's.
void ClearStaleInput(const std::string& slavePath, std::mutex& peek) {
    std::lock_guard<std::mutex> lock(peek);
    const int fd = ::open(slavePath.c_str(), O_RDWR | O_NOCTTY | O_NONBLOCK | O_CLOEXEC);
    if (fd >= 0) {
        ::tcflush(fd, TCIFLUSH);
        ::close(fd);
    }
}

// Bytes waiting unread at a slave. Only an open slave tells (FIONREAD; the
// master's TIOCOUTQ is always 0 on Linux), so it is opened for a moment;
// nullopt when that is refused, as it is to others while a holder has the
// end for itself (TIOCEXCL). FIONREAD alone misses bytes the kernel has not
// yet moved into the slave's queue; a poll finding the queue empty moves them
// first, so a zero is exact (a count above zero may be short, never wrongly
// zero).
std::optional<int> UnreadAt(const std::string& slavePath, std::mutex& peek) {
    std::lock_guard<std::mutex> lock(peek);
    const int fd = ::open(slavePath.c_str(), O_RDWR | O_NOCTTY | O_NONBLOCK | O_CLOEXEC);
    if (fd < 0) {
        return std::nullopt;
    }
    pollfd p{fd, POLLIN, 0};
    int count = 0;
    const bool ok = ::poll(&p, 1, 0) >= 0 && ::ioctl(fd, FIONREAD, &count) == 0;
    ::close(fd);
    return ok ? std::optional<int>(count) : std::nullopt;
}

std::string ParentOf(std::string path) {
    while (path.size() > 1 && path.back() == '/') {
        path.pop_back();
    }
    auto slash = path.find_last_of('/');
    if (slash == std::string::npos) {
        return ".";
    }
    while (slash > 0 && path[slash - 1] == '/') {
        --slash;
    }
    return slash == 0 ? "/" : path.substr(0, slash);
}

std::string PrivateTmpFolder() {
    return "/tmp/hmg-simulator-" + std::to_string(::geteuid());
}

bool IsFolder(const std::string& path) {
    struct stat st {};
    return ::stat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
}

struct PathFailure {
    CableStartError kind;
    int err;  // 0: refused by the cable's own rule
    std::string why;
};

// Makes sure dir is a folder: only its last part is created (0700) when
// missing, so that a mistyped path does not grow a tree of folders.
std::optional<PathFailure> PrepareFolder(const std::string& dir, bool* created) {
    *created = false;
    if (!IsFolder(dir)) {
        struct stat st {};
        if (::lstat(dir.c_str(), &st) == 0) {
            return PathFailure{CableStartError::kRefusedPath, ENOTDIR, dir + " is not a folder"};
        }
        const std::string parent = ParentOf(dir);
        if (!IsFolder(parent)) {
            return PathFailure{CableStartError::kRefusedPath, ENOENT,
                               "cannot create folder " + dir + ": folder " + parent +
                                   " does not exist (only the last folder of the path is "
                                   "created)"};
        }
        if (::mkdir(dir.c_str(), 0700) == 0) {
            *created = true;
        } else if (errno != EEXIST) {
            const int err = errno;
            return PathFailure{err == EACCES || err == EROFS ? CableStartError::kRefusedPath
                                                             : CableStartError::kSystem,
                               err, ErrnoText("cannot create folder " + dir, err)};
        }
        if (!IsFolder(dir)) {
            return PathFailure{CableStartError::kRefusedPath, ENOTDIR, dir + " is not a folder"};
        }
    }
    // Anyone can create the fallback under /tmp first; use it only if it is ours alone.
    if (dir == PrivateTmpFolder()) {
        struct stat st {};
        if (::lstat(dir.c_str(), &st) != 0 || !S_ISDIR(st.st_mode) || st.st_uid != ::geteuid() ||
            (st.st_mode & 077) != 0) {
            return PathFailure{CableStartError::kRefusedPath, 0,
                               dir + " is not a private folder of this user"};
        }
    }
    return std::nullopt;
}

bool SameFile(int fd, const std::string& path) {
    struct stat a {};
    struct stat b {};
    return ::fstat(fd, &a) == 0 && ::lstat(path.c_str(), &b) == 0 && a.st_dev == b.st_dev &&
           a.st_ino == b.st_ino;
}

// Takes the lock beside a link: an exclusive flock on a file that stays in
// place while its owner runs. Its last owner removes the file while still
// holding the lock, so a lock taken on a file that is no longer at the path
// is worthless and taken again on the new one.
int TakeLockFile(const std::string& lockPath, int* err) {
    for (int attempt = 0; attempt < 5; ++attempt) {
        const int fd =
            ::open(lockPath.c_str(), O_RDWR | O_CREAT | O_NOFOLLOW | O_NOCTTY | O_CLOEXEC, 0600);
        if (fd < 0) {
            *err = errno;
            return -1;
        }
        int rc;
        do {
            rc = ::flock(fd, LOCK_EX | LOCK_NB);
        } while (rc != 0 && errno == EINTR);
        if (rc != 0) {
            *err = errno;
            ::close(fd);
            return -1;
        }
        if (SameFile(fd, lockPath)) {
            return fd;
        }
        ::close(fd);
    }
    *err = EAGAIN;
    return -1;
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
std::optional<PathFailure> PublishLink(const std::string& linkPath, const std::string& target,
                                       const std::optional<PcEndOwner>& owner) {
    struct stat st {};
    if (::lstat(linkPath.c_str(), &st) == 0 && !S_ISLNK(st.st_mode)) {
        return PathFailure{CableStartError::kRefusedPath, EEXIST,
                           linkPath + " exists and is not a link; it is left alone"};
    }
    const std::string dir = ParentOf(linkPath);
    const std::string base = linkPath.substr(linkPath.find_last_of('/') + 1);
    const std::string tmp = dir + "/." + base + "." + std::to_string(::getpid()) + ".tmp";
    ::unlink(tmp.c_str());
    if (::symlink(target.c_str(), tmp.c_str()) != 0) {
        const int err = errno;
        return PathFailure{CableStartError::kSystem, err, ErrnoText("cannot create link " + tmp)};
    }
    if (owner && ::lchown(tmp.c_str(), owner->uid, owner->gid) != 0) {
        const int err = errno;
        ::unlink(tmp.c_str());
        return PathFailure{CableStartError::kSystem, err,
                           ErrnoText("cannot hand link " + linkPath + " to the --pc-owner", err)};
    }
    if (::rename(tmp.c_str(), linkPath.c_str()) != 0) {
        const int err = errno;
        ::unlink(tmp.c_str());
        return PathFailure{err == EISDIR ? CableStartError::kRefusedPath : CableStartError::kSystem,
                           err, ErrnoText("cannot publish link " + linkPath, err)};
    }
    return std::nullopt;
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

namespace {

// A user or group id from its name, or from its number when no name matches.
template <typename Lookup>
std::optional<unsigned> IdOf(const std::string& text, Lookup lookup) {
    if (text.empty()) {
        return std::nullopt;
    }
    if (const std::optional<unsigned> id = lookup(text)) {
        return id;
    }
    if (text.size() > 9 || text.find_first_not_of("0123456789") != std::string::npos) {
        return std::nullopt;
    }
    return static_cast<unsigned>(std::stoul(text));
}

}  // namespace

std::optional<PcEndOwner> ParsePcEndOwner(const std::string& text, std::string* error) {
    const std::size_t colon = text.find(':');
    const std::string user = text.substr(0, colon);
    if (user.empty()) {
        if (error != nullptr) {
            *error = "expected USER[:GROUP]";
        }
        return std::nullopt;
    }
    std::vector<char> buffer(16384);
    std::optional<unsigned> userGroup;
    const std::optional<unsigned> uid =
        IdOf(user, [&](const std::string& name) -> std::optional<unsigned> {
            passwd entry{};
            passwd* found = nullptr;
            if (::getpwnam_r(name.c_str(), &entry, buffer.data(), buffer.size(), &found) != 0 ||
                found == nullptr) {
                return std::nullopt;
            }
            userGroup = found->pw_gid;
            return found->pw_uid;
        });
    if (!uid) {
        if (error != nullptr) {
            *error = "unknown user " + user;
        }
        return std::nullopt;
    }
    PcEndOwner owner;
    owner.uid = *uid;
    if (colon == std::string::npos) {
        if (!userGroup) {
            passwd entry{};
            passwd* found = nullptr;
            if (::getpwuid_r(*uid, &entry, buffer.data(), buffer.size(), &found) != 0 ||
                found == nullptr) {
                if (error != nullptr) {
                    *error = "user " + user + " has no group of its own; name one (USER:GROUP)";
                }
                return std::nullopt;
            }
            userGroup = found->pw_gid;
        }
        owner.gid = *userGroup;
        return owner;
    }
    const std::string group = text.substr(colon + 1);
    const std::optional<unsigned> gid =
        IdOf(group, [&](const std::string& name) -> std::optional<unsigned> {
            struct group entry {};
            struct group* found = nullptr;
            if (::getgrnam_r(name.c_str(), &entry, buffer.data(), buffer.size(), &found) != 0 ||
                found == nullptr) {
                return std::nullopt;
            }
            return found->gr_gid;
        });
    if (!gid) {
        if (error != nullptr) {
            *error = "unknown group " + group;
        }
        return std::nullopt;
    }
    owner.gid = *gid;
    return owner;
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
// written to the other at the pace of the line. Bytes enter the line only in
// Accept and leave it only in Deliver; a per-direction fault on the line
// (bytes changed, held back or cut) belongs between the two.
struct VirtualCable::Lane {
    int from = -1;
    int to = -1;
    const std::string* toSlavePath = nullptr;
    std::atomic<std::uint64_t>* carried = nullptr;
    std::atomic<std::uint64_t>* dropped = nullptr;
    std::atomic<std::uint64_t>* releases = nullptr;  // of the end this lane writes to
    std::atomic<std::uint64_t>* flips = nullptr;     // bits flipped by noise
    LineNoise* noise = nullptr;                      // the relay's, both lanes'
    LineNoise::Direction noiseDirection = LineNoise::kToPc;
    const std::function<void(bool)>* presence = nullptr;  // told when `to` is opened or let go
    std::mutex* peekLock = nullptr;  // held while the relay opens `to`'s slave itself
    std::vector<std::uint8_t> pending;
    SteadyClock::time_point txStart{};  // when the first pending byte starts on the line
    SteadyClock::time_point lastRead{};
    bool toHeld = false;
    bool writeBlocked = false;
    bool sourceFull = false;  // stopped reading with bytes possibly left at the source
    // --line-check device with settings that differ: the receiving end hears
    // frames sent at sentAs with a UART set to heardAs.
    bool heardByUart = false;
    LineSettings sentAs;
    LineSettings heardAs;

    void Drop() {
        *dropped += pending.size();
        pending.clear();
    }

    // Takes note of whether the end this lane writes to is held, as just seen.
    void SetHeld(bool held) {
        if (held == toHeld) {
            return;
        }
        toHeld = held;
        if (!held) {
            // The far end was let go: what is still on the way, and what
            // its holder did not read, must not reach the next opener.
            Drop();
            ClearStaleInput(*toSlavePath, *peekLock);
            ++*releases;
        }
        if (presence && *presence) {
            (*presence)(held);
        }
    }

    void Accept(std::uint8_t* data, std::size_t n) {
        if (!toHeld) {
            // The far end may have been opened since it was looked at; bytes
            // sent after that are its holder's.
            SetHeld(SlaveHeld(to));
            if (!toHeld) {
                *dropped += n;
                return;
            }
        }
        *flips += noise->Apply(noiseDirection, data, n, SteadyClock::now());
        if (pending.empty()) {
            // Not before it was read: the relay may have been held up since
            // its wake-up.
            txStart = std::max(txStart, SteadyClock::now());
        }
        if (heardByUart) {
            // At most five bytes heard for one sent: the queue stays bounded.
            const uart::Heard heard = uart::Hear(data, n, sentAs, heardAs);
            pending.insert(pending.end(), heard.bytes.begin(), heard.bytes.end());
            return;
        }
        pending.insert(pending.end(), data, data + n);
    }

    // Returns true when bytes came in. The masters are watched edge-triggered,
    // so the source is read until it has nothing more, or the line is full.
    // beforeAccept runs between reading and accepting each batch: orders
    // given before the bytes were written then act on them.
    template <typename F>
    bool Read(SteadyClock::time_point now, F&& beforeAccept) {
        bool got = false;
        std::uint8_t buf[kMaxPending];
        sourceFull = false;
        while (from >= 0) {
            if (pending.size() >= kMaxPending) {
                sourceFull = true;
                break;
            }
            const ssize_t n = ::read(from, buf, kMaxPending - pending.size());
            if (n < 0 && errno == EINTR) {
                continue;
            }
            if (n <= 0) {
                break;  // EAGAIN, or EIO while nobody holds the source end
            }
            got = true;
            beforeAccept();
            Accept(buf, static_cast<std::size_t>(n));
        }
        if (got) {
            lastRead = now;
        }
        return got;
    }

    // byteTime: how long one byte takes on the line; zero: not paced.
    void Deliver(SteadyClock::time_point now, std::chrono::nanoseconds byteTime) {
        writeBlocked = false;
        if (pending.empty()) {
            return;
        }
        if (!toHeld) {
            Drop();
            return;
        }
        std::size_t due = pending.size();
        if (byteTime.count() > 0) {
            const auto elapsed = now - txStart;
            due = elapsed < SteadyClock::duration::zero()
                      ? 0
                      : std::min<std::size_t>(due, static_cast<std::size_t>(elapsed / byteTime));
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
        txStart += written * byteTime;
        if (byteTime.count() == 0) {
            txStart = now;
        }
        if (written < due) {
            // The far end is not reading; carry on at line pace once it does.
            writeBlocked = true;
            txStart = std::max(txStart, now);
        }
    }

    // When the relay must look at this lane again without an event, if ever.
    std::optional<SteadyClock::time_point> NextDue(SteadyClock::time_point now,
                                                   std::chrono::nanoseconds byteTime) const {
        if (sourceFull && pending.size() < kMaxPending) {
            return now;  // room again, and no new edge will come for what is waiting
        }
        if (pending.empty() || !toHeld) {
            return std::nullopt;
        }
        if (writeBlocked) {
            return now + kBlockedRecheck;
        }
        return byteTime.count() > 0 ? txStart + byteTime : now;
    }

    // True while bytes are on the way and can still move.
    bool Moving() const { return !pending.empty() && toHeld && !writeBlocked; }
};

// Waits, without holding up the relay, until what was sent towards the PC has
// reached it and been read: first while bytes still move (at most
// kDeliverMax), then while the PC holds them unread (at most kUnreadWaitMax),
// since closing the PC's end discards what it has not read.
struct VirtualCable::DrainWait {
    SteadyClock::time_point from;
    std::optional<SteadyClock::time_point> unreadFrom;
    SteadyClock::time_point nextLook{};

    bool Done(SteadyClock::time_point now, bool moving, const Lane& toPc,
              const std::string& pcSlavePath) {
        if (moving && now - from < kDeliverMax) {
            return false;
        }
        if (!unreadFrom) {
            unreadFrom = now;
        }
        // Looking opens the PC's end, which can wake the relay again
        // (inotify): hence at most once per kDrainRecheck.
        bool taken = !toPc.toHeld;
        if (!taken && toPc.pending.empty() && now >= nextLook) {
            nextLook = now + kDrainRecheck;
            taken = UnreadAt(pcSlavePath, *toPc.peekLock) == std::optional<int>(0);
        }
        return taken || now - *unreadFrom >= kUnreadWaitMax;
    }
};

VirtualCable::~VirtualCable() {
    Stop();
}

void VirtualCable::SetPcEndObserver(std::function<void(bool open)> observer) {
    if (!IsRunning()) {
        m_pcEndObserver = std::move(observer);
    }
}

// Makes the link's folder and takes the lock beside the link. Another run
// may remove the folder it created between the two; then both are done again.
bool VirtualCable::TakePath(const std::string& linkPath, std::string* error) {
    const std::string dir = ParentOf(linkPath);
    m_strLockPath = linkPath + ".lock";
    for (int attempt = 0; attempt < 3; ++attempt) {
        bool created = false;
        if (const auto failure = PrepareFolder(dir, &created)) {
            m_lastError = failure->kind;
            m_lastErrno = failure->err;
            *error = failure->why;
            return false;
        }
        if (created) {
            m_strCreatedFolder = dir;
        }
        int err = 0;
        m_lockFd = TakeLockFile(m_strLockPath, &err);
        if (m_lockFd >= 0) {
            return true;
        }
        m_lastErrno = err;
        if (err == EWOULDBLOCK) {
            m_lastError = CableStartError::kInUse;
            *error = linkPath + " is in use by another running simulator";
            return false;
        }
        if (err != ENOENT) {
            m_lastError = err == ELOOP || err == EISDIR || err == EACCES
                              ? CableStartError::kRefusedPath
                              : CableStartError::kSystem;
            *error = ErrnoText("cannot lock " + m_strLockPath, err);
            return false;
        }
    }
    m_lastError = CableStartError::kSystem;
    *error = ErrnoText("cannot lock " + m_strLockPath, ENOENT);
    return false;
}

bool VirtualCable::Start(const std::string& linkPath, LineSpeed speed, std::string* error) {
    std::string why;
    auto fail = [&](CableStartError kind, int err, const std::string& reason) {
        m_lastError = kind;
        m_lastErrno = err;
        if (error) {
            *error = reason;
        }
        CloseAll();
        return false;
    };
    if (IsRunning()) {
        return fail(CableStartError::kSystem, EBUSY, "the cable is already laid");
    }
    m_lastError = CableStartError::kNone;
    m_lastErrno = 0;
    if (linkPath.empty() || linkPath.back() == '/') {
        return fail(CableStartError::kRefusedPath, 0, "no path for the PC end");
    }
    SetStartSpeed(speed);
    m_bStop = false;
    if (!TakePath(linkPath, &why)) {
        return fail(m_lastError, m_lastErrno, why);
    }
    if (!OpenRawPair(m_masterDevice, m_strDevicePath, &why) ||
        !OpenRawPair(m_masterPc, m_strPcPath, &why)) {
        return fail(CableStartError::kSystem, errno, why);
    }
    if (!GiveTo(m_owner, m_strPcPath, &why)) {
        return fail(CableStartError::kSystem, errno, why);
    }
    if (!m_strCreatedFolder.empty() && m_owner &&
        ::chown(m_strCreatedFolder.c_str(), m_owner->uid, m_owner->gid) != 0) {
        return fail(CableStartError::kSystem, errno,
                    ErrnoText("cannot hand " + m_strCreatedFolder + " to the --pc-owner"));
    }
    if (const auto failure = PublishLink(linkPath, m_strPcPath, m_owner)) {
        return fail(failure->kind, failure->err, failure->why);
    }
    m_strLinkPath = linkPath;
    m_bLinkPublished = true;
    if (::pipe2(m_wakePipe, O_NONBLOCK | O_CLOEXEC) != 0) {
        return fail(CableStartError::kSystem, errno, ErrnoText("cannot create a pipe"));
    }
    // Edge-triggered: a master whose slave nobody holds reports hang-up for
    // as long as that lasts, and must not keep the relay awake.
    m_epoll = ::epoll_create1(EPOLL_CLOEXEC);
    if (m_epoll < 0) {
        return fail(CableStartError::kSystem, errno, ErrnoText("cannot create an epoll set"));
    }
    for (const int master : {m_masterDevice, m_masterPc}) {
        epoll_event ev{};
        ev.events = EPOLLIN | EPOLLOUT | EPOLLET;
        ev.data.fd = master;
        if (::epoll_ctl(m_epoll, EPOLL_CTL_ADD, master, &ev) != 0) {
            return fail(CableStartError::kSystem, errno,
                        ErrnoText("cannot watch a pseudo-terminal"));
        }
    }
    try {
        m_relay = std::thread(&VirtualCable::Relay, this);
    } catch (const std::system_error& e) {
        return fail(CableStartError::kSystem, e.code().value(),
                    std::string("cannot start the relay thread: ") + e.what());
    }
    return true;
}

void VirtualCable::Stop() {
    if (m_relay.joinable()) {
        m_bStop = true;
        Wake();
        m_relay.join();
    }
    CloseAll();
}

void VirtualCable::Wake() {
    m_bOrdersPending = true;
    const char wake = 1;
    [[maybe_unused]] const ssize_t n = ::write(m_wakePipe[1], &wake, 1);
}

void VirtualCable::CloseAll() {
    for (int* fd : {&m_masterDevice, &m_masterPc, &m_wakePipe[0], &m_wakePipe[1], &m_epoll,
                    &m_spareMaster, &m_orders.spareMaster}) {
        if (*fd >= 0) {
            ::close(*fd);
            *fd = -1;
        }
    }
    m_orders = Orders();
    m_paceOrders = PaceOrders();
    m_bCut = false;
    // Another run may have taken the path over since; leave its link alone.
    if (m_bLinkPublished && ReadLink(m_strLinkPath) == m_strPcPath) {
        ::unlink(m_strLinkPath.c_str());
    }
    m_bLinkPublished = false;
    if (m_lockFd >= 0) {
        // Removed while still locked, so that nobody holds a lock on a file
        // that is about to vanish (see TakeLockFile).
        if (SameFile(m_lockFd, m_strLockPath)) {
            ::unlink(m_strLockPath.c_str());
        }
        ::close(m_lockFd);
        m_lockFd = -1;
    }
    if (!m_strCreatedFolder.empty()) {
        ::rmdir(m_strCreatedFolder.c_str());  // only if empty: other links may live there
        m_strCreatedFolder.clear();
    }
}

VirtualCable::Stats VirtualCable::GetStats() const {
    return Stats{m_toPc.load(),          m_toDevice.load(),
                 m_droppedToPc.load(),   m_droppedToDevice.load(),
                 m_pcEndReleases.load(), m_deviceEndReleases.load(),
                 m_cuts.load(),          m_noiseFlips.load()};
}

std::string VirtualCable::PcEndTarget() const {
    std::lock_guard<std::mutex> lock(m_orderLock);
    return m_strPcPath;
}

void VirtualCable::SetNoiseObserver(std::function<void(const NoiseReport&)> observer) {
    if (!IsRunning()) {
        m_noiseObserver = std::move(observer);
    }
}

void VirtualCable::SetCutObserver(std::function<void(bool cut)> observer) {
    if (!IsRunning()) {
        m_cutObserver = std::move(observer);
    }
}

void VirtualCable::SetLineSettingsObserver(std::function<void(const LineSettings&)> observer) {
    if (!IsRunning()) {
        m_settingsObserver = std::move(observer);
    }
}

LineSettings VirtualCable::PcLineSettings() const {
    std::lock_guard<std::mutex> lock(m_settingsLock);
    return m_pcSettings;
}

std::optional<LineSettings> VirtualCable::PcLineSettingsNow() const {
    std::lock_guard<std::mutex> lock(m_orderLock);  // the PC end is replaced under it
    if (m_masterPc < 0) {
        return std::nullopt;
    }
    return TtyLineSettings(m_masterPc);
}

bool VirtualCable::Cut(std::uint32_t ms, bool afterDelivered, std::string* error) {
    if (!IsRunning()) {
        *error = "the cable is not laid";
        return false;
    }
    std::lock_guard<std::mutex> lock(m_orderLock);
    if (m_bCut) {
        *error = "the cable is already cut";
        return false;
    }
    int spare = -1;
    std::string sparePath;
    if (!OpenRawPair(spare, sparePath, error)) {
        return false;
    }
    if (!GiveTo(m_owner, sparePath, error)) {
        ::close(spare);
        return false;
    }
    m_orders.cut = true;
    m_orders.cutMs = ms;
    m_orders.afterDelivered = afterDelivered;
    m_orders.spareMaster = spare;
    m_orders.sparePath = std::move(sparePath);
    m_bCut = true;
    Wake();
    return true;
}

void VirtualCable::Restore() {
    std::unique_lock<std::mutex> lock(m_orderLock);
    if (!m_bCut) {
        return;
    }
    m_bCut = false;
    if (m_orders.cut) {
        // Not begun yet: it never falls.
        ::close(m_orders.spareMaster);
        m_orders.spareMaster = -1;
        m_orders.cut = false;
        Wake();
        return;
    }
    m_orders.restore = true;
    const std::uint64_t ticket = ++m_restoreTickets;
    m_orders.restoreTicket = ticket;
    Wake();
    m_restored.wait_for(lock, kRestoreWaitMax, [&] { return m_restoresDone >= ticket; });
}

bool VirtualCable::PcEndHeld() const {
    // Under the lock: the relay swaps the PC's master at a cut and its end.
    std::lock_guard<std::mutex> lock(m_orderLock);
    return IsRunning() && SlaveHeld(m_masterPc);
}

void VirtualCable::Relay() {
    std::chrono::nanoseconds byteTime = StartByteTime();
    LineNoise noise;
    Lane lanes[2];
    Lane& toPc = lanes[0];
    toPc.from = m_masterDevice;
    toPc.to = m_masterPc;
    toPc.toSlavePath = &m_strPcPath;
    toPc.carried = &m_toPc;
    toPc.dropped = &m_droppedToPc;
    toPc.releases = &m_pcEndReleases;
    toPc.flips = &m_noiseFlips;
    toPc.noise = &noise;
    toPc.noiseDirection = LineNoise::kToPc;
    toPc.presence = &m_pcEndObserver;
    toPc.peekLock = &m_orderLock;
    Lane& toDevice = lanes[1];
    toDevice.from = m_masterPc;
    toDevice.to = m_masterDevice;
    toDevice.toSlavePath = &m_strDevicePath;
    toDevice.carried = &m_toDevice;
    toDevice.dropped = &m_droppedToDevice;
    toDevice.releases = &m_deviceEndReleases;
    toDevice.flips = &m_noiseFlips;
    toDevice.noise = &noise;
    toDevice.noiseDirection = LineNoise::kToDevice;
    toDevice.peekLock = &m_orderLock;
    // Only an observer needs to hear of openings.
    int openings = -1;
    int openingsWatch = -1;
    if (m_pcEndObserver) {
        openings = ::inotify_init1(IN_NONBLOCK | IN_CLOEXEC);
        if (openings >= 0) {
            openingsWatch = ::inotify_add_watch(openings, m_strPcPath.c_str(), IN_OPEN);
            if (openingsWatch < 0) {
                ::close(openings);
                openings = -1;
            }
        }
    }
    const bool pollPresence = m_pcEndObserver && openings < 0;

    // The PC's settings as last read; a fresh end is laid at the device's.
    LineSettings pcSettings = kDeviceLineSettings;
    {
        std::lock_guard<std::mutex> lock(m_settingsLock);
        m_pcSettings = pcSettings;
    }
    bool pcHeld = false;
    auto lookAtPcSettings = [&] {
        if (m_masterPc < 0) {
            return;  // cut
        }
        const std::optional<LineSettings> seen = TtyLineSettings(m_masterPc);
        if (!seen || *seen == pcSettings) {
            return;
        }
        pcSettings = *seen;
        {
            std::lock_guard<std::mutex> lock(m_settingsLock);
            m_pcSettings = pcSettings;
        }
        const bool heard = m_lineCheck == LineCheck::kDevice && pcSettings != kDeviceLineSettings;
        for (Lane& lane : lanes) {
            lane.heardByUart = heard;
        }
        toPc.sentAs = kDeviceLineSettings;
        toPc.heardAs = pcSettings;
        toDevice.sentAs = pcSettings;
        toDevice.heardAs = kDeviceLineSettings;
        if (m_settingsObserver) {
            m_settingsObserver(pcSettings);
        }
    };

    // A cut that waits for what was sent to be read, one that has fallen,
    // and when it ends by itself.
    std::optional<DrainWait> cutWait;
    std::uint32_t cutMs = 0;
    bool cut = false;
    std::optional<SteadyClock::time_point> restoreAt;

    auto fallCut = [&](SteadyClock::time_point now) {
        // The PC end is gone with all it held: nothing reaches it, nothing
        // comes from it, and the link that led to it is taken away.
        // The link goes first, so that a PC that hears the hang-up finds nothing to reopen.
        if (m_bLinkPublished && ReadLink(m_strLinkPath) == m_strPcPath) {
            ::unlink(m_strLinkPath.c_str());
        }
        m_bLinkPublished = false;
        toPc.SetHeld(false);
        ::epoll_ctl(m_epoll, EPOLL_CTL_DEL, m_masterPc, nullptr);
        if (openingsWatch >= 0) {
            ::inotify_rm_watch(openings, openingsWatch);
            openingsWatch = -1;
        }
        {
            std::lock_guard<std::mutex> lock(m_orderLock);
            ::close(m_masterPc);
            m_masterPc = -1;
        }
        toPc.to = -1;
        toDevice.from = -1;
        cut = true;
        restoreAt.reset();
        if (cutMs > 0) {
            restoreAt = now + std::chrono::milliseconds(cutMs);
        }
        ++m_cuts;
        if (m_cutObserver) {
            m_cutObserver(true);
        }
    };
    auto endCut = [&] {
        cut = false;
        restoreAt.reset();
        {
            std::lock_guard<std::mutex> lock(m_orderLock);
            m_masterPc = m_spareMaster;
            m_strPcPath = m_strSparePath;
            m_bCut = false;
        }
        m_spareMaster = -1;
        m_strSparePath.clear();
        toPc.to = m_masterPc;
        toDevice.from = m_masterPc;
        epoll_event ev{};
        ev.events = EPOLLIN | EPOLLOUT | EPOLLET;
        ev.data.fd = m_masterPc;
        ::epoll_ctl(m_epoll, EPOLL_CTL_ADD, m_masterPc, &ev);
        if (openings >= 0) {
            openingsWatch = ::inotify_add_watch(openings, m_strPcPath.c_str(), IN_OPEN);
        }
        // The PC finds its end again where it was.
        m_bLinkPublished = !PublishLink(m_strLinkPath, m_strPcPath, m_owner).has_value();
        if (m_cutObserver) {
            m_cutObserver(false);
        }
    };
    auto takeOrders = [&](SteadyClock::time_point now) {
        if (!m_bOrdersPending.exchange(false)) {
            return;
        }
        Orders orders;
        PaceOrders pace;
        {
            std::lock_guard<std::mutex> lock(m_orderLock);
            orders = std::exchange(m_orders, Orders());
            pace = std::exchange(m_paceOrders, PaceOrders());
        }
        TakeUp(pace, byteTime, noise);
        if (orders.restore) {
            if (cut) {
                // What the device sent during the cut is lost with it, not
                // left for the fresh end (a read takes in all written so far).
                toPc.Read(now, [] {});
                endCut();
            } else if (cutWait) {
                cutWait.reset();  // it had not fallen yet
                ::close(m_spareMaster);
                m_spareMaster = -1;
            }
            {
                std::lock_guard<std::mutex> lock(m_orderLock);
                m_restoresDone = std::max(m_restoresDone, orders.restoreTicket);
            }
            m_restored.notify_all();
        }
        if (orders.cut) {
            m_spareMaster = orders.spareMaster;
            m_strSparePath = std::move(orders.sparePath);
            cutMs = orders.cutMs;
            if (orders.afterDelivered) {
                cutWait = DrainWait{now, std::nullopt, {}};
            } else {
                fallCut(now);
            }
        }
    };

    std::optional<DrainWait> stopWait;
    auto lastRead = SteadyClock::now();
    for (;;) {
        const auto now = SteadyClock::now();
        // Both ends are looked at on every wake-up, so what comes in is
        // carried or dropped by how the ends are held now.
        for (Lane& lane : lanes) {
            lane.SetHeld(SlaveHeld(lane.to));
        }
        takeOrders(now);
        if (toPc.toHeld != pcHeld) {
            pcHeld = toPc.toHeld;
            if (pcHeld) {
                lookAtPcSettings();  // the PC opened its end
            } else {
                // What the PC sent and the device has not read leaves with it.
                toDevice.Read(now, [] {});
                toDevice.Drop();
                ::tcflush(m_masterDevice, TCOFLUSH);
            }
        }
        for (Lane& lane : lanes) {
            // Bytes cross at the settings in force when they were read.
            if (lane.Read(now, [&] {
                    takeOrders(now);
                    lookAtPcSettings();
                })) {
                lastRead = now;
            }
        }
        for (Lane& lane : lanes) {
            lane.Deliver(now, byteTime);
        }
        TellNoise(noise, SteadyClock::now(), false);
        if (cutWait) {
            // The first bytes of the message it cuts must have been read by
            // the PC: the kernel moves bytes from the device's end a moment
            // after they were written, hence the quiet time.
            const bool moving =
                toPc.Moving() || now - std::max(toPc.lastRead, cutWait->from) < kDrainQuiet;
            if (cutWait->Done(now, moving, toPc, m_strPcPath)) {
                cutWait.reset();
                fallCut(now);
            }
        }
        if (cut && restoreAt && now >= *restoreAt) {
            endCut();
        }

        if (m_bStop) {
            if (!stopWait) {
                stopWait = DrainWait{now, std::nullopt, {}};
            }
            // With nobody at the PC's end there is no one to deliver to: whatever
            // is still on the way would be dropped, so the quiet time is not waited.
            const bool moving =
                toPc.toHeld && (toPc.Moving() || toDevice.Moving() || now - lastRead < kDrainQuiet);
            if (stopWait->Done(now, moving, toPc, m_strPcPath)) {
                break;
            }
        }

        // Sleep until an end has news, the next paced byte is due, or one of
        // the few things the kernel gives no event for is to be looked at.
        std::optional<SteadyClock::time_point> wakeAt;
        auto earlier = [&](SteadyClock::time_point t) {
            if (!wakeAt || t < *wakeAt) {
                wakeAt = t;
            }
        };
        for (const Lane& lane : lanes) {
            if (const auto due = lane.NextDue(now, byteTime)) {
                earlier(*due);
            }
        }
        if (pollPresence && !toPc.toHeld && !cut) {
            earlier(now + kPresenceRecheck);
        }
        if (m_bStop || cutWait) {
            earlier(now + kDrainRecheck);
        }
        if (restoreAt) {
            earlier(*restoreAt);
        }
        if (const auto noiseDue = noise.NextDue()) {
            earlier(*noiseDue);
        }
        timespec ts{};
        timespec* timeout = nullptr;
        if (wakeAt) {
            ts = ToTimespec(*wakeAt - SteadyClock::now());
            timeout = &ts;
        }
        pollfd fds[3] = {{m_wakePipe[0], POLLIN, 0}, {m_epoll, POLLIN, 0}, {openings, POLLIN, 0}};
        if (::ppoll(fds, 3, timeout, nullptr) > 0) {
            if (fds[0].revents & POLLIN) {
                char drain[64];
                while (::read(m_wakePipe[0], drain, sizeof drain) > 0) {
                }
            }
            if (fds[1].revents & POLLIN) {
                // Only clears the ready list; every wake-up looks at everything.
                epoll_event events[4];
                while (::epoll_wait(m_epoll, events, 4, 0) == 4) {
                }
            }
            if (fds[2].revents & POLLIN) {
                alignas(inotify_event) char drain[1024];
                while (::read(openings, drain, sizeof drain) > 0) {
                }
            }
        }
    }
    TellNoise(noise, SteadyClock::now(), true);
    if (openings >= 0) {
        ::close(openings);
    }
}
