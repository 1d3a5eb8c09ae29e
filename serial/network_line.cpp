/*
 * Carries bytes between a device's port and one PC connected over TCP, and reads and prints the
 * options that say where such a line listens. Start opens the device's end, then the listener, and
 * last starts the thread that runs Relay. Each pass of Relay takes up orders, accepts or refuses
 * connections, reads both sides into bounded queues, writes out what the pace allows, and then
 * waits for readiness, the next due moment or a Wake. Cut and Restore only leave orders under
 * m_orderLock and wake that thread, which carries them out and calls the observers. Stop joins the
 * thread before it closes anything the thread uses.
 */
#include "network_line.h"

#include <algorithm>
#include <utility>

#include "network_line_io.h"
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
}  // namespace

bool IsLoopbackHost(const std::string& host) {
    return netline::ClassifyHost(host) == netline::HostKind::kLoopback;
}

namespace {

std::string UrlHost(const std::string& host) {
    return host.find(':') != std::string::npos ? "[" + host + "]" : host;
}

// Takes host as it is to appear, so callers bracket an IPv6 address first; PcEndText passes a
// plain word in its place.
std::string UrlOf(const ListenOption& option, const std::string& host, std::uint16_t port) {
    return std::string(option.kind == ListenOption::Kind::kRfc2217 ? "rfc2217" : "socket") + "://" +
           host + ":" + std::to_string(port);
}

}  // namespace

std::string ListenUrl(const ListenOption& option, std::uint16_t port) {
    return UrlOf(option, UrlHost(option.host), port);
}

std::string PcEndText(const ListenOption& option, std::uint16_t port) {
    const bool everywhere = option.host.find_first_not_of("0.") == std::string::npos ||
                            option.host.find_first_not_of("0:") == std::string::npos;
    if (!everywhere) {
        return ListenUrl(option, port);
    }
    return UrlOf(option, "ADDRESS", port) + " (listening on " + UrlHost(option.host) +
           ": ADDRESS is any address of this machine that the PC reaches)";
}

// Checks from left to right and stops at the first error, so the message names the leftmost thing
// that is wrong. For "COM3=rfc2217:[::1]:7001" it takes number 3, kind kRfc2217, host "::1"
// without brackets and port 7001. error may be null; then only the nullopt tells of the failure.
std::optional<ListenOption> ParseListenOption(const std::string& text, bool allowRemote,
                                              std::string* error) {
    auto fail = [&](const std::string& why) -> std::optional<ListenOption> {
        if (error != nullptr) {
            *error = why;
        }
        return std::nullopt;
    };
    const auto eq = text.find('=');
    // Without a '=' eq is npos and name is the whole text. The name is therefore judged first:
    // "COM9" is told as a bad name, while a bare "COM1" passes and gets the message about the
    // form.
    const std::string name = text.substr(0, eq);
    // The size test must stay first, as it guards the four indexed reads after it. Letters may be
    // in either case, and the digit range 1 to 8 makes the subtraction of '0' below valid.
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
    // rfind with position 0 matches at the start only. The lengths cut off, 4 here and 8 below,
    // are those of the prefixes and must change with them.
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
        // The size test keeps the read after the bracket inside the string, so "[::1]" without a
        // port is refused here. "[::1]:" gets through with an empty portText and is refused by the
        // port check.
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
    // The order matters: std::stoul throws on empty or non-numeric text, so it is reached only
    // with one to five digits. Five digits are at most 99999, which cannot overflow it, and the
    // last test then turns away a value such as 70000 before the cast to 16 bits.
    if (portText.empty() || portText.size() > 5 ||
        portText.find_first_not_of("0123456789") != std::string::npos ||
        std::stoul(portText) > 65535) {
        return fail("PORT must be a number from 0 (any free port) to 65535, got \"" + portText +
                    "\"");
    }
    option.port = static_cast<std::uint16_t>(std::stoul(portText));
    if (netline::ClassifyHost(option.host) == netline::HostKind::kNotAnAddress) {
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

// Does nothing, and tells nobody so, while the line runs: the relay thread reads the observer
// without a lock, so replacing it then would be a data race. The other setters here keep the same
// rule.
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

// The order of the steps counts: the URL is built after Listen, because option.port may be 0 and
// m_port then holds the port really bound.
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
    SetStartSpeed(speed);
    m_signature = std::move(signature);
    m_bStop = false;
    std::string why;
    if (!m_io) {
        m_io = netline::MakeLineIo();  // kept after Stop, so that a late Wake finds it
    }
    if (!m_io->OpenDeviceEnd(option.number, m_strDevicePath, &why)) {
        return fail(why);
    }
    const std::string where = UrlHost(option.host);
    if (!m_io->Listen(option.host, where, option.port, m_port, &why)) {
        return fail(why);
    }
    m_strUrl = ListenUrl(option, m_port);
    if (!m_io->PrepareWaits(&why)) {
        return fail(why);
    }
    // The thread comes last, since Relay reads m_option, m_signature, m_io and the observers
    // without a lock; all of them must be in place before it exists.
    try {
        m_relay = std::thread(&NetworkLine::Relay, this);
    } catch (const std::system_error& e) {
        return fail(std::string("cannot start the relay thread: ") + e.what());
    }
    return true;
}

// m_bStop is set before Wake so that the woken relay finds it, and the join comes before CloseAll
// because the relay uses m_io to its end. An observer must not call this: it runs on the relay
// thread, which cannot join itself. The call can last about kDeliverMax while bytes are still on
// their way to the PC.
void NetworkLine::Stop() {
    if (m_relay.joinable()) {
        m_bStop = true;
        Wake();
        m_relay.join();
    }
    CloseAll();
}

void NetworkLine::Wake() {
    if (m_io) {
        m_io->Wake();
    }
}

// Clears the orders too, so that a cut or restore that was never taken up does not strike the line
// after the next Start. m_io itself stays; only what it holds open is closed.
void NetworkLine::CloseAll() {
    if (m_io) {
        m_io->Close();
    }
    std::lock_guard<std::mutex> lock(m_orderLock);
    m_orders = Orders();
    m_paceOrders = PaceOrders();
    m_pc.reset();
    m_bCut = false;
}

std::optional<LineSettings> NetworkLine::PcSettings() const {
    std::lock_guard<std::mutex> lock(m_orderLock);
    return m_pc;
}

// The values are matched to the fields of Stats by position, so a new counter must go in at the
// same place in both. Each is loaded on its own: while the relay runs, the set may mix moments
// that lie slightly apart.
NetworkLine::Stats NetworkLine::GetStats() const {
    return Stats{
        m_toPc.load(),        m_toDevice.load(), m_droppedToPc.load(), m_droppedToDevice.load(),
        m_connections.load(), m_refused.load(),  m_cuts.load(),        m_noiseFlips.load()};
}

// m_bCut is set here, when the cut is ordered, not when it falls. So a second Cut is refused even
// while the first still waits for delivery. With ms 0 the cut has no end of its own and lasts
// until Restore.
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
        // The relay has already taken the cut up. It may have fallen or may still wait for
        // delivery, and takeOrders handles both: it ends the one and calls off the other.
        m_orders.restore = true;
    }
    m_bCut = false;
    Wake();
}

// The queues, the client and the flags below belong to this thread alone and need no lock. The
// lambdas share them, and disconnect may run inside several of the others, so client has to be
// looked at again after any call that can end the connection.
void NetworkLine::Relay() {
    const bool telnet = m_option.kind == ListenOption::Kind::kRfc2217;
    std::chrono::nanoseconds byteTime = StartByteTime();
    netline::Socket client = netline::kNoSocket;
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
    // A cut after delivery takes in what the device wrote before it was
    // ordered, whether or not the wait has told of those bytes yet.
    bool readForCut = false;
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
    // The PC's settings while they differ from the device's under the device
    // check: bytes then cross as the other side's UART hears them.
    std::optional<LineSettings> heardAs;
    // Only m_pc is read by other threads, so the lock covers just that; the observer is called
    // with it free and may itself call PcSettings or Cut. An empty settings value, given on
    // disconnect, clears the state without telling the observer.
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
    // The early return makes it harmless to call twice, so a connection is told as closed only
    // once. Bytes in sendBuf are not counted as dropped: deliverPc counted their device bytes in
    // m_toPc when it moved them there.
    auto disconnect = [&](const std::string& why) {
        if (client < 0) {
            return;
        }
        m_io->CloseSocket(client, false);
        client = netline::kNoSocket;
        m_bPcConnected = false;
        codec.reset();
        sendBuf.clear();
        if (!toPc.empty()) {
            m_droppedToPc += toPc.size();
            note(std::to_string(toPc.size()) + " bytes from the device lost: " + why);
            toPc.clear();
        }
        // What the PC sent and the device has not read leaves with it: the
        // next PC finds a fresh port.
        if (!toDevice.empty()) {
            m_droppedToDevice += toDevice.size();
            note(std::to_string(toDevice.size()) + " bytes from the PC dropped: " + why);
            toDevice.clear();
        }
        m_io->DropTowardsDevice();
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
    // The orders are swapped out under the lock and carried out after it is released, because
    // endCut takes the same mutex and the observers may call back into the line. Restore goes
    // before cut: when both wait, the cut was ordered after the restore and must be the one that
    // remains.
    auto takeOrders = [&](SteadyClock::time_point now) {
        Orders orders;
        PaceOrders pace;
        {
            std::lock_guard<std::mutex> lock(m_orderLock);
            orders = std::exchange(m_orders, Orders());
            pace = std::exchange(m_paceOrders, PaceOrders());
        }
        TakeUp(pace, byteTime, lineNoise);
        if (orders.restore) {
            if (cut) {
                endCut();
            }
            cutWaitFrom.reset();
        }
        if (orders.cut) {
            cutMs = orders.cutMs;
            // Without a PC there is nothing to deliver, so the cut falls at once even when it was
            // asked to wait.
            if (orders.afterDelivered && client >= 0) {
                cutWaitFrom = now;
                readForCut = true;
            } else {
                fallCut(now);
            }
        }
    };
    // toDevice needs no clearing here, since disconnect emptied it when the last PC left. The
    // greeting is put in sendBuf first, and deliverPc moves device bytes there only when it is
    // empty, so the greeting goes out ahead of them.
    auto adopt = [&](netline::Socket socket, const std::string& peer, SteadyClock::time_point now) {
        client = socket;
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
    // Takes every waiting connection, so that the ones beyond the first are closed at once and not
    // left hanging in the listener's backlog.
    auto acceptAll = [&](SteadyClock::time_point now) {
        for (;;) {
            std::string peer;
            const netline::Socket socket = m_io->Accept(peer);
            if (socket == netline::kNoSocket) {
                return;
            }
            // A PC that closed its side has left, though its close may not
            // have been read yet: the one that comes after it is the next PC.
            if (client >= 0 && m_io->PeerClosed(client)) {
                disconnect("the PC disconnected");
            }
            if (client >= 0 || cut || m_bStop) {
                m_io->CloseSocket(socket, false);
                ++m_refused;
                note("PC connection from " + peer + " refused: " +
                     (cut       ? "the cable is cut"
                      : m_bStop ? "the simulator is ending"
                                : "a PC is already connected (one at a time)"));
                continue;
            }
            adopt(socket, peer, now);
        }
    };
    auto readDevice = [&] {
        std::uint8_t buf[kMaxQueue];
        deviceFull = false;
        for (;;) {
            if (toPc.size() >= kMaxQueue) {
                deviceFull = true;
                return;
            }
            const std::size_t asked = kMaxQueue - toPc.size();
            const std::size_t count = m_io->ReadDevice(buf, asked);
            if (count == 0) {
                return;
            }
            // A short read took all there was: asking again would only cost a call
            // (new bytes wake the next wait).
            const bool more = count == asked;
            // With no PC the device is still read and the bytes are thrown away, so that its port
            // does not fill up. Noise and pacing are skipped, as these bytes never enter the line.
            if (client < 0) {
                m_droppedToPc += count;
                note(std::to_string(count) + " bytes from the device lost: " +
                     (cut ? std::string("the cable is cut") : std::string("no PC connected")));
            } else {
                noise(LineNoise::kToPc, buf, count);
                if (toPc.empty()) {
                    // Not the wake-up's time: the bytes may have been written
                    // after it, while this pass was still on its way here.
                    pcTxStart = std::max(pcTxStart, SteadyClock::now());
                }
                if (heardAs) {
                    // The first settings are the sender's and the second the listener's, so readPc
                    // passes them the other way round. Noise has been applied before this, on the
                    // bytes as sent; the number of bytes heard may differ from count.
                    const uart::Heard heard = uart::Hear(buf, count, kDeviceLineSettings, *heardAs);
                    toPc.insert(toPc.end(), heard.bytes.begin(), heard.bytes.end());
                } else {
                    toPc.insert(toPc.end(), buf, buf + count);
                }
            }
            if (!more) {
                return;
            }
        }
    };
    auto readPc = [&] {
        std::uint8_t buf[kMaxQueue];
        // The queue limits hold back the PC by leaving its bytes in the socket. client is tested
        // each time round because disconnect may have ended the connection.
        while (client >= 0 && toDevice.size() < kMaxQueue && sendBuf.size() < kMaxSendBuffer) {
            // Telnet never makes more bytes than it reads: the room is enough.
            std::string why;
            const std::size_t asked = kMaxQueue - toDevice.size();
            const long n = m_io->Receive(client, buf, asked, why);
            if (n == netline::kNothingYet) {
                return;
            }
            if (n <= 0) {
                disconnect(n == netline::kPcClosed ? "the PC disconnected" : why);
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
            // Both the queue here and what the system holds for the device must go. This comes
            // before the data of the same read is appended below, so that data survives the purge.
            if (result.purgeToDevice) {
                toDevice.clear();
                m_io->DropTowardsDevice();
            }
            if (result.suspend) {
                suspended = *result.suspend;
            }
            // Only the codec can report a change, so it is set here. The new settings take effect
            // before the data of this read is passed through uart::Hear below.
            if (result.settingsChanged) {
                setPcSettings(codec->PcSettings());
                note("PC line settings now " + codec->PcSettings()->Text());
            }
            sendBuf.insert(sendBuf.end(), result.toPc.begin(), result.toPc.end());
            if (!result.toDevice.empty()) {
                noise(LineNoise::kToDevice, result.toDevice.data(), result.toDevice.size());
                if (toDevice.empty()) {
                    deviceTxStart = std::max(deviceTxStart, SteadyClock::now());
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
            if (count < asked) {
                return;  // all there was; the socket wakes the next wait when more comes
            }
        }
    };
    // Counts the whole bytes the wire could have carried since txStart. With a byteTime of 500 us,
    // 1.6 ms elapsed and 10 bytes pending, 3 are due. txStart can lie after now, because the
    // readers set it from a fresh clock later in the same pass; that gives 0, not a huge count. A
    // byteTime of 0 means no pacing.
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
        if (!m_io->DeviceHeld()) {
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
        const std::size_t written = m_io->WriteDevice(toDevice.data(), count);
        toDevice.erase(toDevice.begin(), toDevice.begin() + static_cast<std::ptrdiff_t>(written));
        m_toDevice += written;
        // Moves on by the time of the bytes written, not to now, so the fraction of a byte left
        // over counts for the next pass. In the example of 3 bytes at 500 us after 1.6 ms, the
        // start moves 1.5 ms and 0.1 ms is kept; setting it to now would slow the line a little on
        // every pass.
        deviceTxStart = byteTime.count() > 0
                            ? deviceTxStart + static_cast<std::int64_t>(written) * byteTime
                            : now;
        // The time spent blocked must not be saved up, or the line would send a burst far above
        // its pace once the device reads again.
        if (written < count) {
            deviceBlocked = true;
            deviceTxStart = std::max(deviceTxStart, now);
        }
    };
    auto deliverPc = [&](SteadyClock::time_point now) {
        if (client < 0) {
            return;
        }
        // Bytes are put into the socket's form only when the earlier ones are all gone, so at most
        // one batch waits there and the rest stays in toPc, where its limit holds back the device.
        // A suspended PC gets no data, but Telnet replies already in sendBuf still go out.
        if (sendBuf.empty() && !toPc.empty() && !suspended) {
            if (pcBlocked) {
                // The PC read nothing for a while: go on at line pace from now.
                pcTxStart = std::max(pcTxStart, now);
                pcBlocked = false;
            }
            const std::size_t count = due(toPc, pcTxStart, now);
            if (count > 0) {
                if (codec) {
                    codec->Encode(toPc.data(), count, sendBuf);
                } else {
                    sendBuf.assign(toPc.begin(), toPc.begin() + static_cast<std::ptrdiff_t>(count));
                }
                toPc.erase(toPc.begin(), toPc.begin() + static_cast<std::ptrdiff_t>(count));
                m_toPc += count;
                // The pace counts device bytes, not the encoded ones, so any bytes Telnet adds
                // cost no line time.
                pcTxStart = byteTime.count() > 0
                                ? pcTxStart + static_cast<std::int64_t>(count) * byteTime
                                : now;
            }
        }
        if (sendBuf.empty()) {
            return;
        }
        std::string why;
        const long n = m_io->Send(client, sendBuf.data(), sendBuf.size(), why);
        if (n < 0) {
            disconnect(why);
            return;
        }
        const auto written = static_cast<std::size_t>(n);
        sendBuf.erase(sendBuf.begin(), sendBuf.begin() + static_cast<std::ptrdiff_t>(written));
        pcBlocked = !sendBuf.empty();
    };

    // What the last wake-up found ready; at first everything is looked at.
    // Sparing the calls that would only say "nothing" keeps a round trip short.
    bool listenerReady = true;
    bool deviceReady = true;
    bool clientReady = true;
    for (;;) {
        // One time serves the whole pass. Accepting comes before reading the device, so that bytes
        // already waiting there go to a PC that has just connected and are not thrown away.
        const auto now = SteadyClock::now();
        takeOrders(now);
        if (listenerReady) {
            acceptAll(now);
        }
        if (deviceReady || deviceFull || readForCut) {
            readDevice();
            readForCut = false;
        }
        if (clientReady) {
            readPc();
        }
        // While its bytes are not read (the line towards the device is full), a
        // PC that leaves is seen by its close alone.
        if (client >= 0 && toDevice.size() >= kMaxQueue && m_io->PeerClosed(client)) {
            disconnect("the PC disconnected");
        }
        deliverDevice(now);
        deliverPc(now);
        TellNoise(lineNoise, SteadyClock::now(), false);
        // The waiting cut falls when the PC has gone, when everything was sent and acknowledged,
        // when kDeliverMax has passed, or when the PC suspended the flow and so would take nothing
        // more. With nothing on the way it falls in the same pass in which it was ordered.
        if (cutWaitFrom &&
            (client < 0 || (toPc.empty() && sendBuf.empty() && m_io->Unacknowledged(client) == 0) ||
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
            // Only bytes towards a PC that takes them hold up the end; those towards the device
            // are not waited for. The limit runs from the first pass that saw m_bStop.
            const bool moving = client >= 0 && !suspended && (!toPc.empty() || !sendBuf.empty());
            if (!moving || now - *stopFrom >= kDeliverMax) {
                break;
            }
        }

        std::optional<SteadyClock::time_point> wakeAt;
        // Keeps the earliest of the moments below. A state that needs a timed look must add its
        // own here, or the wait may sleep past it.
        auto earlier = [&](SteadyClock::time_point t) {
            if (!wakeAt || t < *wakeAt) {
                wakeAt = t;
            }
        };
        // deviceFull means the last read stopped early, so no new wake-up may come for the bytes
        // left behind. Asking for now makes the next pass read them at once.
        if (deviceFull && toPc.size() < kMaxQueue) {
            earlier(now);
        }
        // While sendBuf holds bytes no time is set here: wantWrite then wakes the loop when the
        // socket takes more.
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
        // Must match the loop condition of readPc. If it asked for reading while readPc declines
        // to read, a readable socket could end each wait at once and the loop would spin.
        const bool wantRead =
            client >= 0 && toDevice.size() < kMaxQueue && sendBuf.size() < kMaxSendBuffer;
        const bool wantWrite = client >= 0 && !sendBuf.empty();
        const netline::Readiness ready =
            m_io->Wait(wakeAt, client, wantRead, wantWrite, deviceBlocked);
        listenerReady = ready.listener;
        deviceReady = ready.device;
        clientReady = ready.client;
        if (ready.clientFailed) {
            disconnect("the connection failed");
        }
    }
    TellNoise(lineNoise, SteadyClock::now(), true);
    if (client >= 0) {
        m_io->CloseSocket(client, true);
    }
}
