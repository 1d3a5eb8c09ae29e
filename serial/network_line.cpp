#include "network_line.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <linux/sockios.h>
#include <netdb.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <pty.h>
#include <sys/epoll.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <termios.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <ctime>

#include "telnet_codec.h"
#include "uart_model.h"

namespace {

using SteadyClock = std::chrono::steady_clock;
using namespace std::chrono_literals;

// Replies and data in Telnet form waiting for the socket; while more wait,
// the PC is not read, so that a PC that only asks and never reads cannot
// grow it.
constexpr std::size_t kMaxSendBuffer = 64 * 1024;
// Second look at an end that stopped taking bytes, should its wake-up be missed.
constexpr auto kBlockedRecheck = 100ms;
// How often a cut that waits for delivery, and the end, look again.
constexpr auto kDrainRecheck = 10ms;

std::string ErrnoText(const std::string& what, int err = errno) {
    return what + ": " + std::strerror(err);
}

bool SlaveHeld(int master) {
    pollfd p{master, 0, 0};
    int rc;
    do {
        rc = ::poll(&p, 1, 0);
    } while (rc < 0 && errno == EINTR);
    return rc >= 0 && (p.revents & POLLHUP) == 0;
}

// The device's end: a pair whose slave is raw 19200 8N1 and closed again, so
// that the device's channel opens it as it would a port. The master stays here.
bool OpenDevicePair(int& master, std::string& slavePath, std::string* error) {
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
    if (ok) {
        const int fl = ::fcntl(master, F_GETFL);
        ok = fl >= 0 && ::fcntl(master, F_SETFL, fl | O_NONBLOCK) == 0 &&
             ::fcntl(master, F_SETFD, FD_CLOEXEC) == 0;
    }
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

timespec ToTimespec(SteadyClock::duration d) {
    const auto ns =
        std::max<std::int64_t>(0, std::chrono::duration_cast<std::chrono::nanoseconds>(d).count());
    return timespec{static_cast<time_t>(ns / 1'000'000'000), static_cast<long>(ns % 1'000'000'000)};
}

std::string PeerText(const sockaddr_storage& peer) {
    char host[INET6_ADDRSTRLEN] = {};
    std::uint16_t port = 0;
    if (peer.ss_family == AF_INET) {
        const auto* in = reinterpret_cast<const sockaddr_in*>(&peer);
        ::inet_ntop(AF_INET, &in->sin_addr, host, sizeof host);
        port = ntohs(in->sin_port);
        return std::string(host) + ":" + std::to_string(port);
    }
    if (peer.ss_family == AF_INET6) {
        const auto* in = reinterpret_cast<const sockaddr_in6*>(&peer);
        ::inet_ntop(AF_INET6, &in->sin6_addr, host, sizeof host);
        port = ntohs(in->sin6_port);
        return "[" + std::string(host) + "]:" + std::to_string(port);
    }
    return "an unknown address";
}

// Bytes sent on the socket that the PC's system has not yet acknowledged.
int Unacknowledged(int socket) {
    int count = 0;
    return ::ioctl(socket, SIOCOUTQ, &count) == 0 ? count : 0;
}

}  // namespace

bool IsLoopbackHost(const std::string& host) {
    in_addr v4{};
    if (::inet_pton(AF_INET, host.c_str(), &v4) == 1) {
        return (ntohl(v4.s_addr) >> 24) == 127;
    }
    in6_addr v6{};
    return ::inet_pton(AF_INET6, host.c_str(), &v6) == 1 &&
           std::memcmp(&v6, &in6addr_loopback, sizeof v6) == 0;
}

std::optional<ListenOption> ParseListenOption(const std::string& text, bool allowRemote,
                                              std::string* error) {
    auto fail = [&](const std::string& why) -> std::optional<ListenOption> {
        if (error != nullptr) {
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
    constexpr char kExpected[] = "expected COMn=tcp:HOST:PORT or COMn=rfc2217:HOST:PORT";
    if (eq == std::string::npos) {
        return fail(kExpected);
    }
    ListenOption option;
    option.number = name[3] - '0';
    std::string rest = text.substr(eq + 1);
    if (rest.rfind("tcp:", 0) == 0) {
        option.kind = ListenOption::Kind::kRaw;
        rest = rest.substr(4);
    } else if (rest.rfind("rfc2217:", 0) == 0) {
        option.kind = ListenOption::Kind::kRfc2217;
        rest = rest.substr(8);
    } else {
        return fail(kExpected);
    }
    std::string portText;
    if (!rest.empty() && rest[0] == '[') {
        const auto close = rest.find(']');
        if (close == std::string::npos || close + 1 >= rest.size() || rest[close + 1] != ':') {
            return fail(kExpected);
        }
        option.host = rest.substr(1, close - 1);
        portText = rest.substr(close + 2);
    } else {
        const auto colon = rest.rfind(':');
        if (colon == std::string::npos) {
            return fail(kExpected);
        }
        option.host = rest.substr(0, colon);
        portText = rest.substr(colon + 1);
    }
    if (portText.empty() || portText.size() > 5 ||
        portText.find_first_not_of("0123456789") != std::string::npos ||
        std::stoul(portText) > 65535) {
        return fail("PORT must be a number from 0 (any free port) to 65535, got \"" + portText +
                    "\"");
    }
    option.port = static_cast<std::uint16_t>(std::stoul(portText));
    in_addr v4{};
    in6_addr v6{};
    if (::inet_pton(AF_INET, option.host.c_str(), &v4) != 1 &&
        ::inet_pton(AF_INET6, option.host.c_str(), &v6) != 1) {
        return fail("HOST must be an IP address such as 127.0.0.1 or ::1, got \"" + option.host +
                    "\"");
    }
    if (!allowRemote && !IsLoopbackHost(option.host)) {
        return fail(
            "listens on a loopback address (127.0.0.1 or ::1) only; give --allow-remote "
            "to let other machines reach the device at " +
            option.host);
    }
    return option;
}

NetworkLine::~NetworkLine() {
    Stop();
}

void NetworkLine::SetPcEndObserver(std::function<void(bool open)> observer) {
    if (!IsRunning()) {
        m_pcEndObserver = std::move(observer);
    }
}

void NetworkLine::SetCutObserver(std::function<void(bool cut)> observer) {
    if (!IsRunning()) {
        m_cutObserver = std::move(observer);
    }
}

void NetworkLine::SetNoiseObserver(std::function<void(const NoiseReport&)> observer) {
    if (!IsRunning()) {
        m_noiseObserver = std::move(observer);
    }
}

void NetworkLine::SetNoteObserver(std::function<void(const std::string&)> observer) {
    if (!IsRunning()) {
        m_noteObserver = std::move(observer);
    }
}

void NetworkLine::SetLineSettingsObserver(std::function<void(const LineSettings&)> observer) {
    if (!IsRunning()) {
        m_settingsObserver = std::move(observer);
    }
}

bool NetworkLine::PcEndHeld() const {
    return m_bPcConnected.load();
}

void NetworkLine::SetLineCheck(LineCheck check) {
    if (!IsRunning()) {
        m_lineCheck = check;
    }
}

std::chrono::nanoseconds NetworkLine::StartByteTime() const {
    return m_speed == LineSpeed::kWire ? VirtualCable::kByteTime : std::chrono::nanoseconds(0);
}

bool NetworkLine::Start(const ListenOption& option, LineSpeed speed, std::string signature,
                        std::string* error) {
    auto fail = [&](const std::string& why) {
        if (error != nullptr) {
            *error = why;
        }
        CloseAll();
        return false;
    };
    if (IsRunning()) {
        return fail("the line is already running");
    }
    m_option = option;
    m_speed = speed;
    m_signature = std::move(signature);
    m_byteTimeNs = StartByteTime().count();
    m_bStop = false;
    std::string why;
    if (!OpenDevicePair(m_masterDevice, m_strDevicePath, &why)) {
        return fail(why);
    }
    addrinfo hints{};
    hints.ai_socktype = SOCK_STREAM;
    hints.ai_flags = AI_NUMERICHOST | AI_NUMERICSERV | AI_PASSIVE;
    addrinfo* found = nullptr;
    const std::string portText = std::to_string(option.port);
    if (const int rc = ::getaddrinfo(option.host.c_str(), portText.c_str(), &hints, &found);
        rc != 0 || found == nullptr) {
        return fail("cannot use address " + option.host + ": " + ::gai_strerror(rc));
    }
    const int family = found->ai_family;
    m_listener = ::socket(family, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
    if (m_listener < 0) {
        ::freeaddrinfo(found);
        return fail(ErrnoText("cannot create a socket"));
    }
    const int one = 1;
    ::setsockopt(m_listener, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
    if (family == AF_INET6) {
        ::setsockopt(m_listener, IPPROTO_IPV6, IPV6_V6ONLY, &one, sizeof one);
    }
    const bool bound = ::bind(m_listener, found->ai_addr, found->ai_addrlen) == 0;
    const int bindErr = errno;
    ::freeaddrinfo(found);
    const std::string where = family == AF_INET6 ? "[" + option.host + "]" : option.host;
    if (!bound) {
        return fail(ErrnoText("cannot listen on " + where + ":" + portText, bindErr));
    }
    if (::listen(m_listener, 4) != 0) {
        return fail(ErrnoText("cannot listen on " + where + ":" + portText));
    }
    sockaddr_storage local{};
    socklen_t localLength = sizeof local;
    if (::getsockname(m_listener, reinterpret_cast<sockaddr*>(&local), &localLength) != 0) {
        return fail(ErrnoText("cannot learn the port listened on"));
    }
    m_port =
        ntohs(local.ss_family == AF_INET6 ? reinterpret_cast<const sockaddr_in6*>(&local)->sin6_port
                                          : reinterpret_cast<const sockaddr_in*>(&local)->sin_port);
    m_strUrl = std::string(option.kind == ListenOption::Kind::kRfc2217 ? "rfc2217" : "socket") +
               "://" + where + ":" + std::to_string(m_port);
    if (::pipe2(m_wakePipe, O_NONBLOCK | O_CLOEXEC) != 0) {
        return fail(ErrnoText("cannot create a pipe"));
    }
    // Edge-triggered, as on the cable: a master whose slave nobody holds
    // reports hang-up for as long as that lasts.
    m_epoll = ::epoll_create1(EPOLL_CLOEXEC);
    if (m_epoll < 0) {
        return fail(ErrnoText("cannot create an epoll set"));
    }
    epoll_event ev{};
    ev.events = EPOLLIN | EPOLLOUT | EPOLLET;
    ev.data.fd = m_masterDevice;
    if (::epoll_ctl(m_epoll, EPOLL_CTL_ADD, m_masterDevice, &ev) != 0) {
        return fail(ErrnoText("cannot watch a pseudo-terminal"));
    }
    try {
        m_relay = std::thread(&NetworkLine::Relay, this);
    } catch (const std::system_error& e) {
        return fail(std::string("cannot start the relay thread: ") + e.what());
    }
    return true;
}

void NetworkLine::Stop() {
    if (m_relay.joinable()) {
        m_bStop = true;
        Wake();
        m_relay.join();
    }
    CloseAll();
}

void NetworkLine::Wake() {
    const char wake = 1;
    [[maybe_unused]] const ssize_t n = ::write(m_wakePipe[1], &wake, 1);
}

void NetworkLine::CloseAll() {
    for (int* fd : {&m_masterDevice, &m_listener, &m_wakePipe[0], &m_wakePipe[1], &m_epoll}) {
        if (*fd >= 0) {
            ::close(*fd);
            *fd = -1;
        }
    }
    std::lock_guard<std::mutex> lock(m_orderLock);
    m_orders = Orders();
    m_pc.reset();
    m_bCut = false;
}

std::optional<LineSettings> NetworkLine::PcSettings() const {
    std::lock_guard<std::mutex> lock(m_orderLock);
    return m_pc;
}

NetworkLine::Stats NetworkLine::GetStats() const {
    return Stats{
        m_toPc.load(),        m_toDevice.load(), m_droppedToPc.load(), m_droppedToDevice.load(),
        m_connections.load(), m_refused.load(),  m_cuts.load(),        m_noiseFlips.load()};
}

bool NetworkLine::Cut(std::uint32_t ms, bool afterDelivered, std::string* error) {
    if (!IsRunning()) {
        *error = "the line is not running";
        return false;
    }
    std::lock_guard<std::mutex> lock(m_orderLock);
    if (m_bCut) {
        *error = "the cable is already cut";
        return false;
    }
    m_orders.cut = true;
    m_orders.cutMs = ms;
    m_orders.afterDelivered = afterDelivered;
    m_bCut = true;
    Wake();
    return true;
}

void NetworkLine::Restore() {
    std::lock_guard<std::mutex> lock(m_orderLock);
    if (!m_bCut) {
        return;
    }
    if (m_orders.cut) {
        m_orders.cut = false;  // not begun yet: it never falls
    } else {
        m_orders.restore = true;
    }
    m_bCut = false;
    Wake();
}

void NetworkLine::SetSlowLine(std::uint32_t baud) {
    const std::chrono::nanoseconds byteTime =
        baud == 0
            ? StartByteTime()
            : std::chrono::nanoseconds(std::chrono::nanoseconds(std::chrono::seconds(1)).count() *
                                       VirtualCable::kBitsPerByte / baud);
    std::lock_guard<std::mutex> lock(m_orderLock);
    m_orders.paceChanged = true;
    m_orders.byteTime = byteTime;
    m_byteTimeNs = byteTime.count();
    Wake();
}

void NetworkLine::SetNoise(double ber, std::uint64_t seed) {
    std::lock_guard<std::mutex> lock(m_orderLock);
    m_orders.noiseChanged = true;
    m_orders.ber = ber;
    m_orders.seed = seed;
    Wake();
}

void NetworkLine::ClearLine() {
    Restore();
    SetSlowLine(0);
    SetNoise(0, 0);
}

double NetworkLine::SecondsPerByte() const {
    return static_cast<double>(m_byteTimeNs.load()) * 1e-9;
}

void NetworkLine::Relay() {
    const bool telnet = m_option.kind == ListenOption::Kind::kRfc2217;
    std::chrono::nanoseconds byteTime = StartByteTime();
    int client = -1;
    std::optional<TelnetCodec> codec;
    std::vector<std::uint8_t> toPc;      // device bytes on the way, at most kMaxQueue
    std::vector<std::uint8_t> sendBuf;   // in the socket's form, waiting for it
    std::vector<std::uint8_t> toDevice;  // PC bytes on the way, at most kMaxQueue
    SteadyClock::time_point pcTxStart{};
    SteadyClock::time_point deviceTxStart{};
    bool pcBlocked = false;
    bool deviceBlocked = false;
    bool deviceFull = false;  // stopped reading the device with bytes possibly left
    bool suspended = false;
    bool cut = false;
    std::optional<SteadyClock::time_point> restoreAt;
    std::optional<SteadyClock::time_point> cutWaitFrom;
    std::uint32_t cutMs = 0;
    std::optional<SteadyClock::time_point> stopFrom;
    LineNoise lineNoise;

    auto note = [&](const std::string& text) {
        if (m_noteObserver) {
            m_noteObserver(text);
        }
    };
    auto noise = [&](LineNoise::Direction direction, std::uint8_t* data, std::size_t n) {
        m_noiseFlips += lineNoise.Apply(direction, data, n, SteadyClock::now());
    };
    auto tellNoise = [&](bool all) {
        for (const NoiseReport& report : lineNoise.TakeReports(SteadyClock::now(), all)) {
            if (m_noiseObserver) {
                m_noiseObserver(report);
            }
        }
    };
    // The PC's settings while they differ from the device's under the device
    // check: bytes then cross as the other side's UART hears them.
    std::optional<LineSettings> heardAs;
    auto setPcSettings = [&](std::optional<LineSettings> settings) {
        {
            std::lock_guard<std::mutex> lock(m_orderLock);
            m_pc = settings;
        }
        heardAs.reset();
        if (settings && m_lineCheck == LineCheck::kDevice && *settings != kDeviceLineSettings) {
            heardAs = settings;
        }
        if (settings && m_settingsObserver) {
            m_settingsObserver(*settings);
        }
    };
    auto disconnect = [&](const std::string& why) {
        if (client < 0) {
            return;
        }
        ::close(client);
        client = -1;
        m_bPcConnected = false;
        codec.reset();
        sendBuf.clear();
        if (!toPc.empty()) {
            m_droppedToPc += toPc.size();
            note(std::to_string(toPc.size()) + " bytes from the device lost: " + why);
            toPc.clear();
        }
        suspended = false;
        pcBlocked = false;
        setPcSettings(std::nullopt);
        note("PC connection closed: " + why);
        if (m_pcEndObserver) {
            m_pcEndObserver(false);
        }
    };
    auto fallCut = [&](SteadyClock::time_point now) {
        cutWaitFrom.reset();
        disconnect("the cable is cut");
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
            m_bCut = false;
        }
        if (m_cutObserver) {
            m_cutObserver(false);
        }
    };
    auto takeOrders = [&](SteadyClock::time_point now) {
        Orders orders;
        {
            std::lock_guard<std::mutex> lock(m_orderLock);
            orders = m_orders;
            m_orders = Orders();
        }
        if (orders.paceChanged) {
            byteTime = orders.byteTime;
        }
        if (orders.noiseChanged) {
            lineNoise.Set(orders.ber, orders.seed);
        }
        if (orders.restore) {
            if (cut) {
                endCut();
            }
            cutWaitFrom.reset();
        }
        if (orders.cut) {
            cutMs = orders.cutMs;
            if (orders.afterDelivered && client >= 0) {
                cutWaitFrom = now;
            } else {
                fallCut(now);
            }
        }
    };
    auto adopt = [&](int socket, const std::string& peer, SteadyClock::time_point now) {
        client = socket;
        // Each paced byte goes out when it is due, not gathered up.
        const int one = 1;
        ::setsockopt(client, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
        toPc.clear();
        sendBuf.clear();
        pcTxStart = now;
        if (telnet) {
            codec.emplace(m_signature);
            sendBuf = codec->Greeting();
        }
        ++m_connections;
        m_bPcConnected = true;
        note("PC connected from " + peer);
        if (m_pcEndObserver) {
            m_pcEndObserver(true);
        }
    };
    auto acceptAll = [&](SteadyClock::time_point now) {
        for (;;) {
            sockaddr_storage peer{};
            socklen_t peerLength = sizeof peer;
            const int socket = ::accept4(m_listener, reinterpret_cast<sockaddr*>(&peer),
                                         &peerLength, SOCK_NONBLOCK | SOCK_CLOEXEC);
            if (socket < 0) {
                if (errno == EINTR || errno == ECONNABORTED) {
                    continue;
                }
                return;  // EAGAIN; or out of descriptors: the next wake-up tries again
            }
            if (client >= 0 || cut || m_bStop) {
                ::close(socket);
                ++m_refused;
                note("PC connection from " + PeerText(peer) + " refused: " +
                     (cut       ? "the cable is cut"
                      : m_bStop ? "the simulator is ending"
                                : "a PC is already connected (one at a time)"));
                continue;
            }
            adopt(socket, PeerText(peer), now);
        }
    };
    auto readDevice = [&](SteadyClock::time_point now) {
        std::uint8_t buf[kMaxQueue];
        deviceFull = false;
        for (;;) {
            if (toPc.size() >= kMaxQueue) {
                deviceFull = true;
                return;
            }
            const ssize_t n = ::read(m_masterDevice, buf, kMaxQueue - toPc.size());
            if (n < 0 && errno == EINTR) {
                continue;
            }
            if (n <= 0) {
                return;  // EAGAIN, or EIO while the device does not hold its end
            }
            const auto count = static_cast<std::size_t>(n);
            if (client < 0) {
                m_droppedToPc += count;
                note(std::to_string(count) + " bytes from the device lost: " +
                     (cut ? std::string("the cable is cut") : std::string("no PC connected")));
                continue;
            }
            noise(LineNoise::kToPc, buf, count);
            if (toPc.empty()) {
                pcTxStart = std::max(pcTxStart, now);
            }
            if (heardAs) {
                const uart::Heard heard = uart::Hear(buf, count, kDeviceLineSettings, *heardAs);
                toPc.insert(toPc.end(), heard.bytes.begin(), heard.bytes.end());
                continue;
            }
            toPc.insert(toPc.end(), buf, buf + count);
        }
    };
    auto readPc = [&](SteadyClock::time_point now) {
        std::uint8_t buf[kMaxQueue];
        while (client >= 0 && toDevice.size() < kMaxQueue && sendBuf.size() < kMaxSendBuffer) {
            // Telnet never makes more bytes than it reads: the room is enough.
            const ssize_t n = ::recv(client, buf, kMaxQueue - toDevice.size(), 0);
            if (n < 0 && errno == EINTR) {
                continue;
            }
            if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) {
                return;
            }
            if (n <= 0) {
                disconnect(n == 0 ? "the PC disconnected" : ErrnoText("the connection failed"));
                return;
            }
            const auto count = static_cast<std::size_t>(n);
            TelnetCodec::Result result;
            if (codec) {
                codec->Feed(buf, count, result);
            } else {
                result.toDevice.assign(buf, buf + count);
            }
            for (const std::string& text : result.notes) {
                note(text);
            }
            if (result.purgeToPc) {
                toPc.clear();
            }
            if (result.purgeToDevice) {
                toDevice.clear();
            }
            if (result.suspend) {
                suspended = *result.suspend;
            }
            if (result.settingsChanged) {
                setPcSettings(codec->PcSettings());
                note("PC line settings now " + codec->PcSettings()->Text());
            }
            sendBuf.insert(sendBuf.end(), result.toPc.begin(), result.toPc.end());
            if (!result.toDevice.empty()) {
                noise(LineNoise::kToDevice, result.toDevice.data(), result.toDevice.size());
                if (toDevice.empty()) {
                    deviceTxStart = std::max(deviceTxStart, now);
                }
                if (heardAs) {
                    const uart::Heard heard =
                        uart::Hear(result.toDevice.data(), result.toDevice.size(), *heardAs,
                                   kDeviceLineSettings);
                    toDevice.insert(toDevice.end(), heard.bytes.begin(), heard.bytes.end());
                } else {
                    toDevice.insert(toDevice.end(), result.toDevice.begin(), result.toDevice.end());
                }
            }
        }
    };
    auto due = [&](const std::vector<std::uint8_t>& pending, SteadyClock::time_point txStart,
                   SteadyClock::time_point now) -> std::size_t {
        if (byteTime.count() <= 0) {
            return pending.size();
        }
        const auto elapsed = now - txStart;
        return elapsed < SteadyClock::duration::zero()
                   ? 0
                   : std::min<std::size_t>(pending.size(),
                                           static_cast<std::size_t>(elapsed / byteTime));
    };
    auto deliverDevice = [&](SteadyClock::time_point now) {
        deviceBlocked = false;
        if (toDevice.empty()) {
            return;
        }
        if (!SlaveHeld(m_masterDevice)) {
            m_droppedToDevice += toDevice.size();
            note(std::to_string(toDevice.size()) +
                 " bytes from the PC lost: the device's port is closed");
            toDevice.clear();
            return;
        }
        const std::size_t count = due(toDevice, deviceTxStart, now);
        if (count == 0) {
            return;
        }
        ssize_t n;
        do {
            n = ::write(m_masterDevice, toDevice.data(), count);
        } while (n < 0 && errno == EINTR);
        const auto written = static_cast<std::size_t>(std::max<ssize_t>(n, 0));
        toDevice.erase(toDevice.begin(), toDevice.begin() + static_cast<std::ptrdiff_t>(written));
        m_toDevice += written;
        deviceTxStart = byteTime.count() > 0
                            ? deviceTxStart + static_cast<std::int64_t>(written) * byteTime
                            : now;
        if (written < count) {
            deviceBlocked = true;
            deviceTxStart = std::max(deviceTxStart, now);
        }
    };
    auto deliverPc = [&](SteadyClock::time_point now) {
        if (client < 0) {
            return;
        }
        if (sendBuf.empty() && !toPc.empty() && !suspended) {
            if (pcBlocked) {
                // The PC read nothing for a while: go on at line pace from now.
                pcTxStart = std::max(pcTxStart, now);
                pcBlocked = false;
            }
            const std::size_t count = due(toPc, pcTxStart, now);
            if (count > 0) {
                if (codec) {
                    TelnetCodec::EncodeData(toPc.data(), count, sendBuf);
                } else {
                    sendBuf.assign(toPc.begin(), toPc.begin() + static_cast<std::ptrdiff_t>(count));
                }
                toPc.erase(toPc.begin(), toPc.begin() + static_cast<std::ptrdiff_t>(count));
                m_toPc += count;
                pcTxStart = byteTime.count() > 0
                                ? pcTxStart + static_cast<std::int64_t>(count) * byteTime
                                : now;
            }
        }
        if (sendBuf.empty()) {
            return;
        }
        ssize_t n;
        do {
            n = ::send(client, sendBuf.data(), sendBuf.size(), MSG_NOSIGNAL);
        } while (n < 0 && errno == EINTR);
        if (n < 0 && errno != EAGAIN && errno != EWOULDBLOCK) {
            disconnect(ErrnoText("the connection failed"));
            return;
        }
        const auto written = static_cast<std::size_t>(std::max<ssize_t>(n, 0));
        sendBuf.erase(sendBuf.begin(), sendBuf.begin() + static_cast<std::ptrdiff_t>(written));
        pcBlocked = !sendBuf.empty();
    };

    // What the last wake-up found ready; at first everything is looked at.
    // Sparing the calls that would only say "nothing" keeps a round trip short.
    bool listenerReady = true;
    bool deviceReady = true;
    bool clientReady = true;
    for (;;) {
        const auto now = SteadyClock::now();
        takeOrders(now);
        if (listenerReady) {
            acceptAll(now);
        }
        if (deviceReady || deviceFull) {
            readDevice(now);
        }
        if (clientReady) {
            readPc(now);
        }
        deliverDevice(now);
        deliverPc(now);
        tellNoise(false);
        if (cutWaitFrom &&
            (client < 0 || (toPc.empty() && sendBuf.empty() && Unacknowledged(client) == 0) ||
             now - *cutWaitFrom >= kDeliverMax || suspended)) {
            fallCut(now);
        }
        if (cut && restoreAt && now >= *restoreAt) {
            endCut();
        }
        if (m_bStop) {
            if (!stopFrom) {
                stopFrom = now;
            }
            const bool moving = client >= 0 && !suspended && (!toPc.empty() || !sendBuf.empty());
            if (!moving || now - *stopFrom >= kDeliverMax) {
                break;
            }
        }

        std::optional<SteadyClock::time_point> wakeAt;
        auto earlier = [&](SteadyClock::time_point t) {
            if (!wakeAt || t < *wakeAt) {
                wakeAt = t;
            }
        };
        if (deviceFull && toPc.size() < kMaxQueue) {
            earlier(now);
        }
        if (client >= 0 && !toPc.empty() && sendBuf.empty() && !suspended) {
            earlier(byteTime.count() > 0 ? pcTxStart + byteTime : now);
        }
        if (!toDevice.empty()) {
            earlier(deviceBlocked ? now + kBlockedRecheck
                                  : (byteTime.count() > 0 ? deviceTxStart + byteTime : now));
        }
        if (pcBlocked) {
            earlier(now + kBlockedRecheck);
        }
        if (cutWaitFrom || m_bStop) {
            earlier(now + kDrainRecheck);
        }
        if (restoreAt) {
            earlier(*restoreAt);
        }
        if (const auto noiseDue = lineNoise.NextDue()) {
            earlier(*noiseDue);
        }
        timespec ts{};
        timespec* timeout = nullptr;
        if (wakeAt) {
            ts = ToTimespec(*wakeAt - SteadyClock::now());
            timeout = &ts;
        }
        short clientEvents = 0;
        if (client >= 0) {
            if (toDevice.size() < kMaxQueue && sendBuf.size() < kMaxSendBuffer) {
                clientEvents |= POLLIN;
            }
            if (!sendBuf.empty()) {
                clientEvents |= POLLOUT;
            }
        }
        pollfd fds[4] = {{m_wakePipe[0], POLLIN, 0},
                         {m_epoll, POLLIN, 0},
                         {m_listener, POLLIN, 0},
                         {client, clientEvents, 0}};
        const int ready = ::ppoll(fds, 4, timeout, nullptr);
        listenerReady = ready > 0 && (fds[2].revents & POLLIN) != 0;
        deviceReady = ready > 0 && (fds[1].revents & POLLIN) != 0;
        clientReady = ready > 0 && (fds[3].revents & (POLLIN | POLLERR | POLLHUP)) != 0;
        if (ready < 0 && errno == EINTR) {
            listenerReady = deviceReady = clientReady = true;
        }
        if (ready > 0) {
            if (fds[0].revents & POLLIN) {
                char drain[64];
                while (::read(m_wakePipe[0], drain, sizeof drain) > 0) {
                }
            }
            if (fds[1].revents & POLLIN) {
                epoll_event events[4];
                while (::epoll_wait(m_epoll, events, 4, 0) == 4) {
                }
            }
            if (client >= 0 && (fds[3].revents & (POLLERR | POLLHUP)) != 0 &&
                (fds[3].revents & POLLIN) == 0) {
                disconnect("the connection failed");
            }
        }
    }
    tellNoise(true);
    if (client >= 0) {
        ::shutdown(client, SHUT_WR);
        ::close(client);
    }
}
