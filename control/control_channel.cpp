/*
 * Answers JSON requests from several clients about one simulated device and tells them its events.
 * A line is queued with the event number current at its receipt; Drain takes a client's lines in
 * order while it is not busy, and Handle picks the command. Device callbacks end in Emit, which
 * numbers, sends and stores an event and then completes the waits it matches. Write, Reply and
 * Fail go to the current client, so code entered from a timer, a callback or a loop over clients
 * must first make its client current with a Serving guard.
 */
#include "control_channel.h"

#include <algorithm>
#include <array>
#include <climits>
#include <cmath>
#include <cstdio>
#include <initializer_list>
#include <random>
#include <utility>

#include "cp1252.h"
#include "device_clock.h"
#include "device_identity.h"
#include "local_time.h"
#include "memory_image.h"
#include "number_text.h"
#include "session_record.h"

#ifndef HMG_VERSION
// Used when the build defines no version; the greeting then reports this text.
#define HMG_VERSION "0.0.0"
#endif

namespace {

using namespace std::chrono_literals;

// The status names of the window's list, in status order.
constexpr std::array<const char*, 8> kStatusNames = {
    "LEER",          "MESSWERT",           "MESSWERT+STOP",
    "DIAG_HARDWARE", "DIAG_CONNECTORTEST", "DIAG_SENSORTEST",
    "ERR_HIGH_VAL",  "ERR_LOW_VAL",
};
// The position is the value kept in m_nTestType, so the order is part of the data's meaning.
// CmdState and CmdStepTest index it with the step test phase too, where 0 means no test under way.
constexpr std::array<const char*, 4> kTypeNames = {"single", "preload", "mainload", "postload"};
// Indexed by the session's link state. CmdState sends a state outside the table as a bare number.
constexpr std::array<const char*, 5> kLinkStateNames = {"error", "ready", "send-ddata",
                                                        "send-mdata", "send-id"};

// The window's limits: the stage-length spin box and the fields of the record.
constexpr int kStageLengthMax = 600;
constexpr int kStageLengthDefault = 180;
constexpr int kTemperatureDefault = 22;
constexpr double kIntervalMax = 3600;
// One day, 86400000 ms; the error text in CmdWait repeats the number and has to change with it.
constexpr double kTimeoutMsMax = 24.0 * 3600 * 1000;
constexpr double kAdvanceMax = 3153600000.0;  // a century of seconds

// Thrown by the argument readers and the commands, and caught in Handle, which sends it with the
// request's id. A command must throw before it replies, or the request is answered twice. Code
// that runs later, from a timer or a device callback, has no such catch around it and calls Fail
// itself.
struct RequestError {
    std::string code;
    std::string text;
};

// Does not return, which is why callers may dereference an optional or a pointer right after the
// check without an else.
[[noreturn]] void BadArgument(const std::string& name, const std::string& text) {
    throw RequestError{"bad-argument", name + ": " + text};
}

// The arguments of one request; names it does not know are refused, so that a
// misspelt argument does not silently fall back to its default.
class Args {
public:
    // Keeps a reference to the request's arguments, so an Args object must not outlive them. The
    // first name not in the list throws, before a command has read a single value.
    Args(const ControlJson& args, std::initializer_list<const char*> known) : m_args(args) {
        for (const auto& item : args.items()) {
            const std::string& key = item.key();  // clang before 16 cannot capture a binding
            if (std::none_of(known.begin(), known.end(),
                             [&key](const char* k) { return key == k; })) {
                BadArgument(key, "unknown argument");
            }
        }
    }

    // Null means the argument is absent. An argument given as JSON null is found and then fails
    // the reader's type check, so null does not select a default.
    const ControlJson* Find(const char* name) const {
        const auto it = m_args.find(name);
        return it == m_args.end() ? nullptr : &*it;
    }

    const ControlJson& Need(const char* name) const {
        const ControlJson* value = Find(name);
        if (value == nullptr) {
            BadArgument(name, "missing");
        }
        return *value;
    }

private:
    const ControlJson& m_args;
};

// The constructor does the checking: with an empty list of known names, the first argument present
// throws. The result of Find is not used.
void NoArgs(const ControlJson& args) {
    const Args none(args, {});
    static_cast<void>(none.Find(""));
}

// Both bounds are included, and a wrong type and a wrong range give the same text, which names
// what was expected.
double NumberIn(const ControlJson& value, const char* name, double min, double max,
                const std::string& expected) {
    if (!value.is_number()) {
        BadArgument(name, expected);
    }
    const double number = value.get<double>();
    // Written as a negated "inside" test so that NaN is refused: its comparisons are false, and a
    // plain "outside" test would let it through.
    if (!(number >= min && number <= max)) {
        BadArgument(name, expected);
    }
    return number;
}

// Lactate as the window reads it: times ten in double precision, truncated.
std::uint16_t LactateTenths(const ControlJson& value, const char* name) {
    const std::string expected = "expected a number from 0 to 6553.5";
    // The bound lies above 6553.5 because later digits are cut off, not refused: 6553.59 gives
    // 65535.9 and is stored as 65535, while 6553.6 would need 65536 and is turned away.
    const double number = NumberIn(value, name, 0, 6553.59, expected);
    // Truncated, not rounded: 4.27 becomes 42.7 and then 42, which is later reported as 4.2.
    const double tenths = std::trunc(number * 10.0);
    // The cast to 16 bits below needs a value of at most 65535.
    if (tenths > 65535) {
        BadArgument(name, expected);
    }
    return static_cast<std::uint16_t>(tenths);
}

// The temperature field holds whole degrees; the window reads the integer part.
std::uint8_t Temperature(const Args& args) {
    const ControlJson* value = args.Find("temperature");
    if (value == nullptr) {
        return kTemperatureDefault;
    }
    // The range is checked before the fraction is dropped: 36.9 gives 36 and 255.5 gives 255, but
    // -0.5 is refused although it would truncate to 0.
    const double number =
        NumberIn(*value, "temperature", 0, 255.999, "expected a number from 0 to 255");
    return static_cast<std::uint8_t>(std::trunc(number));
}

std::uint16_t StageLength(const Args& args) {
    const ControlJson* value = args.Find("stage_length");
    if (value == nullptr) {
        return kStageLengthDefault;
    }
    const std::string expected = "expected a whole number from 0 to 600";
    const double number = NumberIn(*value, "stage_length", 0, kStageLengthMax, expected);
    if (number != std::trunc(number)) {
        BadArgument("stage_length", expected);
    }
    return static_cast<std::uint16_t>(number);
}

// The fallback is for an absent argument only; 0, 1 or the text "true" are refused, not converted.
bool Bool(const Args& args, const char* name, bool fallback) {
    const ControlJson* value = args.Find(name);
    if (value == nullptr) {
        return fallback;
    }
    if (!value->is_boolean()) {
        BadArgument(name, "expected true or false");
    }
    return value->get<bool>();
}

// The argument is required, but an empty text passes; a caller that cannot use one has to check
// for it.
std::string Text(const Args& args, const char* name) {
    const ControlJson& value = args.Need(name);
    if (!value.is_string()) {
        BadArgument(name, "expected a text");
    }
    return value.get<std::string>();
}

// The match is exact, with upper and lower case distinct. The position doubles as the stored
// status or type value, and as an 8-bit result it limits a table to 256 names.
template <std::size_t N>
std::optional<std::uint8_t> IndexOf(const std::array<const char*, N>& names,
                                    const std::string& text) {
    for (std::size_t i = 0; i < N; ++i) {
        if (text == names[i]) {
            return static_cast<std::uint8_t>(i);
        }
    }
    return std::nullopt;
}

// Bytes as the record writes them: lower-case hex pairs.
std::string HexText(const std::vector<std::uint8_t>& bytes) {
    static constexpr char kDigits[] = "0123456789abcdef";
    std::string text;
    text.reserve(bytes.size() * 2);
    for (const std::uint8_t byte : bytes) {
        // The high half comes first, so 0x2F is written as "2f".
        text.push_back(kDigits[byte >> 4]);
        text.push_back(kDigits[byte & 0x0F]);
    }
    return text;
}

// "YYYY-MM-DDTHH:MM:SS", local time; nullopt when malformed or outside the
// range the record can be given.
std::optional<std::int64_t> ParseIsoTime(const std::string& text) {
    // The length is tested first, so the fixed positions read here and in the loop below lie
    // inside the text.
    if (text.size() != 19 || text[4] != '-' || text[7] != '-' || text[10] != 'T' ||
        text[13] != ':' || text[16] != ':') {
        return std::nullopt;
    }
    int fields[6] = {};
    const int starts[6] = {0, 5, 8, 11, 14, 17};
    const int lengths[6] = {4, 2, 2, 2, 2, 2};
    for (int f = 0; f < 6; ++f) {
        for (int k = 0; k < lengths[f]; ++k) {
            const char c = text[static_cast<std::size_t>(starts[f] + k)];
            if (c < '0' || c > '9') {
                return std::nullopt;
            }
            // Builds the number from the left: "2024" goes 2, 20, 202, 2024. With at most four
            // digits a field cannot overflow.
            fields[f] = fields[f] * 10 + (c - '0');
        }
    }
    const LocalDateTime local{fields[0], fields[1], fields[2], fields[3], fields[4], fields[5]};
    // Only real calendar fields: FromLocal would carry a 31st of April into May.
    static constexpr int kDays[12] = {31, 29, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
    // The month is tested before it is used as an index into kDays. Only month and day need a
    // lower bound, since the fields were built from digits and cannot be negative.
    if (local.month < 1 || local.month > 12 || local.day < 1 ||
        local.day > kDays[local.month - 1] || local.hour > 23 || local.minute > 59 ||
        local.second > 59) {
        return std::nullopt;
    }
    const std::optional<std::int64_t> t = FromLocal(local);
    // Formatting the result back catches what the day table lets through: 2023-02-29 passes the
    // table, but carried over it would read 2023-03-01 and no longer equal the text given.
    if (!t || FormatLocalTimeText(*t) != text) {
        return std::nullopt;  // 29 February of a common year, or a time skipped by the clock change
    }
    return t;
}

// The software version from a JSON string or number (as written, so 1.15
// stays 1.15).
std::int32_t Version(const ControlJson& value) {
    std::string text;
    if (value.is_string()) {
        text = value.get<std::string>();
    } else if (value.is_number()) {
        // Going through text avoids binary rounding: 1.15 times 100 in double precision is just
        // under 115 and would truncate to 114.
        text = value.dump();
    } else {
        BadArgument("sw_version", kSwVersionExpected);
    }
    const std::optional<std::int32_t> hundredths = SwVersionFromText(text);
    if (!hundredths) {
        BadArgument("sw_version", kSwVersionExpected);
    }
    return *hundredths;
}

// A value without a name of its own falls out of the switch and is told as "device", so a newly
// added origin needs a case here or it is reported wrongly.
const char* OriginName(ChangeOrigin by) {
    switch (by) {
        case ChangeOrigin::kControl:
            return "control";
        case ChangeOrigin::kOperator:
            return "operator";
        case ChangeOrigin::kDevice:
            break;
    }
    return "device";
}

// As in OriginName, what has no case of its own is told as the last name, here "load".
const char* MemoryChangeName(MemoryChange reason) {
    switch (reason) {
        case MemoryChange::kAdd:
            return "add";
        case MemoryChange::kClear:
            return "clear";
        case MemoryChange::kLoad:
            break;
    }
    return "load";
}

// The slot is passed in because it is the measurement's place in memory, not a value read from it.
ControlJson MeasurementJson(const CMeasurement& m, int slot) {
    ControlJson out;
    out["slot"] = slot;
    out["number"] = m.m_nNumber;
    out["stage_length"] = m.m_nStageLength;
    // A type or status beyond its table becomes "unknown", so a stray code in memory cannot read
    // outside the array.
    out["type"] = m.m_nTestType < kTypeNames.size() ? kTypeNames[m.m_nTestType] : "unknown";
    out["first"] = m.m_bFirstMeasurement != 0;
    out["last"] = m.m_bLastMeasurement != 0;
    out["status"] = m.m_nStatus < kStatusNames.size() ? kStatusNames[m.m_nStatus] : "unknown";
    // The memory holds tenths: 42 is told as 4.2.
    out["lactate"] = m.m_nLactate / 10.0;
    out["temperature"] = m.m_nTemperature;
    out["time"] = FormatLocalTimeText(m.m_time);
    return out;
}

// Seconds rounded to the millisecond, so that events read well.
double Rounded(double seconds) {
    // For example, 1.23456 becomes 1.235.
    return std::round(seconds * 1000.0) / 1000.0;
}

}  // namespace

// The first call makes the id and the start time, and later calls return the same object, so
// greeting and state agree for as long as the program runs. A client can tell a restarted program
// by the changed id.
const ProgramInstance& ThisProgramInstance() {
    static const ProgramInstance instance = [] {
        ProgramInstance made;
        std::random_device random;
        // Eight hex digits and the closing zero of one 32-bit value.
        char digits[9];
        // Four values of eight digits give an id of 32 characters.
        for (int i = 0; i < 4; ++i) {
            std::snprintf(digits, sizeof digits, "%08x", static_cast<unsigned>(random()));
            made.id += digits;
        }
        using namespace std::chrono;
        // The clock is cut to whole seconds and then split into a day and the time within it. No
        // time zone is applied, hence the Z for UTC at the end of the text.
        const auto now = floor<seconds>(system_clock::now());
        const auto day = floor<days>(now);
        const year_month_day date{day};
        const hh_mm_ss time{now - day};
        char text[32];
        std::snprintf(text, sizeof text, "%04d-%02u-%02uT%02d:%02d:%02dZ",
                      static_cast<int>(date.year()), static_cast<unsigned>(date.month()),
                      static_cast<unsigned>(date.day()), static_cast<int>(time.hours().count()),
                      static_cast<int>(time.minutes().count()),
                      static_cast<int>(time.seconds().count()));
        made.started = text;
        return made;
    }();
    return instance;
}

// Gives the value that a wait's name argument is compared with: "name" if the event has one, else
// "port", else null. That lets a wait for noise or line_full choose its port. The pointer leads
// into the event and is good only as long as that event lives.
const ControlJson* EventSubject(const ControlJson& event) {
    for (const char* key : {"name", "port"}) {
        const auto it = event.find(key);
        if (it != event.end()) {
            return &*it;
        }
    }
    return nullptr;
}

ControlChannel::ControlChannel(DeviceSession& session, IControlHost& host)
    : m_session(session), m_host(host) {
    ThisProgramInstance();  // the start is now, not when a client first asks
    // The host is a client from the start, under its fixed id, so there is a current client before
    // a line has come in.
    m_clients[kHostClient].peer = &m_host;
    m_pCurrent = &m_clients[kHostClient];
    // Done last, as device callbacks may arrive from here on and Emit goes through the clients.
    m_session.AddObserver(this);
}

// Clears the flag that the callback of SaveBridgedImage shares, so that a dump arriving later
// finds the channel gone and leaves it alone. Leaving the observer list keeps the session from
// calling a destroyed object.
ControlChannel::~ControlChannel() {
    *m_pAlive = false;
    m_session.RemoveObserver(this);
}

// --- Greeting and clients ---

ControlJson ControlChannel::Greeting() const {
    ControlJson hello;
    hello["program"] = "hmg-simulator";
    hello["version"] = HMG_VERSION;
    hello["protocol"] = kProtocolVersion;
    const std::string open = m_session.OpenPortName();
    // JSON null, not an empty text, tells that no port is open.
    hello["port"] = open.empty() ? ControlJson() : ControlJson(open);
    // Made an object at once, so that without ports the member reads {} and not null.
    ControlJson ports = ControlJson::object();
    for (const auto& [number, device] : m_session.Ports().Ports()) {
        // The ports are kept by number but the virtual ones are looked up by name, so 3 has to
        // become "COM3" first.
        const std::string name = "COM" + std::to_string(number);
        ControlJson port;
        port["device"] = device;
        const auto it = m_lineInfo.virtualPorts.find(name);
        // The pc_end member is left out, not sent empty, when no PC end is known for the port.
        if (it != m_lineInfo.virtualPorts.end() && !it->second.pcEnd.empty()) {
            port["pc_end"] = it->second.pcEnd;
        }
        ports[name] = port;
    }
    hello["ports"] = ports;
    hello["line_speed"] = m_lineInfo.lineSpeed;
    hello["instance"] = ThisProgramInstance().id;
    hello["started"] = ThisProgramInstance().started;
    ControlJson message;
    message["hello"] = hello;
    return message;
}

void ControlChannel::DeviceReady() {
    if (m_bReady) {
        return;
    }
    // Must come before the greetings, because WriteTo drops what is written while the channel is
    // not ready. It also makes a second call do nothing.
    m_bReady = true;
    m_session.MarkStart();  // what `reset` goes back to
    const std::string hello = Greeting().dump();
    for (auto& [id, client] : m_clients) {
        WriteTo(client, hello);
    }
    // A separate loop, after the greetings: serving one client's requests can emit events to the
    // others, and these must not reach a client ahead of its greeting.
    for (auto& [id, client] : m_clients) {
        Drain(client);
    }
}

// Timers and callbacks hold a client's id and look it up here, since the client may have been
// erased in the meantime; null then means there is nothing left to do.
ControlChannel::Client* ControlChannel::Find(ClientId client) {
    const auto it = m_clients.find(client);
    return it == m_clients.end() ? nullptr : &it->second;
}

// Only the pointer is kept, so the peer must live until RemovePeer. The newcomer gets no output
// and is not counted until ClientConnected. Ids come from a running counter, so a late callback
// for an erased client does not hit a newer one.
ControlChannel::ClientId ControlChannel::AddPeer(IControlPeer& peer) {
    const ClientId id = m_nNextClient++;
    m_clients[id].peer = &peer;
    return id;
}

// The host's entry stays for the channel's whole life. For the others ClientGone comes first, as
// it still needs the entry and the peer to cancel the timer and to tell the remaining clients.
void ControlChannel::RemovePeer(ClientId client) {
    if (client == kHostClient || Find(client) == nullptr) {
        return;
    }
    ClientGone(client);
    m_clients.erase(client);
}

// Counts the connected clients, not the entries: a peer that was only added, or whose client has
// left, is not included.
std::size_t ControlChannel::ConnectedClients() const {
    return static_cast<std::size_t>(
        std::count_if(m_clients.begin(), m_clients.end(),
                      [](const auto& item) { return item.second.connected; }));
}

void ControlChannel::ClientConnected(ClientId id) {
    Client* client = Find(id);
    if (client == nullptr) {
        return;
    }
    ClientGone(id);  // whatever the last client left behind
    // Set before the greeting, which WriteTo would otherwise drop. Before DeviceReady no greeting
    // is sent here; that call sends it later.
    client->connected = true;
    if (m_bReady) {
        WriteTo(*client, Greeting().dump());
    }
    // After the greeting, so that the newcomer's first line is the greeting and not the event
    // about itself.
    NoteClients(true);
}

// Brings the client back to a blank state but keeps its entry, so that the same peer can connect
// again. It is also called for clients that were not connected, and then no event is sent. A
// pending wait or step test ends without a reply, and queued requests are dropped.
void ControlChannel::ClientGone(ClientId id) {
    Client* client = Find(id);
    if (client == nullptr) {
        return;
    }
    const bool was = client->connected;
    client->connected = false;
    client->wait.reset();
    client->stepTest.reset();
    // One timer serves the wait's limit, the next stage and the resumed queue, so cancelling it
    // covers whichever was running.
    if (client->timerUse != TimerUse::kNone) {
        client->peer->CancelTimer();
        client->timerUse = TimerUse::kNone;
    }
    client->queue.clear();
    client->queuedBytes = 0;
    // Input is opened again, or the peer's next client would not be read.
    if (client->inputPaused) {
        client->inputPaused = false;
        client->peer->PauseInput(false);
    }
    // The client is already marked as gone here, so it neither counts nor gets the event.
    if (was) {
        NoteClients(false);
    }
}

void ControlChannel::NoteClients(bool open) {
    // A lone client learns nothing of itself: its events stay as they were
    // when only one could connect.
    const std::size_t count = ConnectedClients();
    // The first to join makes a count of 1 and no event; the second makes 2 and is told. When one
    // of two leaves, the remaining client is told with a count of 1; when the last leaves, no
    // event number is used up.
    if (count > (open ? 1U : 0U)) {
        Emit({{"event", "client"}, {"open", open}, {"clients", count}});
    }
}

// --- Requests in order ---

void ControlChannel::OnLine(std::string_view line, ClientId id) {
    if (line.find_first_not_of(" \t\r") == std::string_view::npos) {
        return;  // blank lines are harmless
    }
    if (Client* client = Find(id)) {
        // The number of the last event is stored with the line, so that a wait also sees events
        // that came while it stood behind other requests.
        Enqueue(*client, Queued{std::string(line), false, m_nSeq});
    }
}

void ControlChannel::OnLineTooLong(ClientId id) {
    if (Client* client = Find(id)) {
        // The text is gone, but the entry keeps its place in the queue, so the error reply comes
        // in turn with the replies to the lines around it.
        Enqueue(*client, Queued{std::string(), true, m_nSeq});
    }
}

// Lines that arrive after quit are dropped without a reply.
void ControlChannel::Enqueue(Client& client, Queued item) {
    if (m_bQuitting) {
        return;
    }
    // The extra byte makes an entry without text count too; Drain must subtract the same amount,
    // or the total drifts and input stays paused or is never paused.
    client.queuedBytes += item.line.size() + 1;
    client.queue.push_back(std::move(item));
    // The line that passes the bound is still queued. The bound stops further reading, it does not
    // discard requests.
    if (!client.inputPaused && client.queuedBytes > kMaxQueuedBytes) {
        client.inputPaused = true;
        client.peer->PauseInput(true);
    }
    Drain(client);
}

// Runs the client's queued requests until the queue is empty, one of them leaves the client busy,
// or the program is quitting. It may be called at any time, since it does nothing where there is
// nothing to do.
void ControlChannel::Drain(Client& client) {
    // A request answered from inside a device callback must not run the next
    // one there; Finish() defers through the timer, and this guard keeps
    // nested calls flat.
    if (client.draining) {
        return;
    }
    const Serving serving(*this, client);
    client.draining = true;
    std::size_t handled = 0;
    // Tested again after each request, because a request can start a wait or a step test, or begin
    // the quit.
    while (!client.queue.empty() && !Busy(client) && !m_bQuitting) {
        // After kDrainBatch requests the rest is left to a timer of 0 ms, so that a client with a
        // long queue does not hold up the loop's other work. The next request stays in the queue,
        // and OnTimer calls Drain again.
        if (handled++ == kDrainBatch) {
            // Not Busy(): the timer is free.
            client.timerUse = TimerUse::kResume;
            client.peer->StartTimer(0ms);
            break;
        }
        // Taken out of the queue before it is handled, as handling it may clear the queue: quit
        // does.
        Queued item = std::move(client.queue.front());
        client.queue.pop_front();
        client.queuedBytes -= item.line.size() + 1;
        Handle(item);
    }
    client.draining = false;
    // Reading goes on only at half the bound; with one threshold for both, input would stop and
    // start with almost every line.
    if (client.inputPaused && client.queuedBytes <= kMaxQueuedBytes / 2) {
        client.inputPaused = false;
        client.peer->PauseInput(false);
    }
}

// Called after a request that had been left pending is answered, to get the client's queue moving
// again. The client's timer must be free by then, because it is taken here and a use still noted
// would be lost.
void ControlChannel::Finish() {
    Client& client = Cur();
    if (client.draining) {
        return;  // the running Drain() goes on by itself
    }
    // Possibly inside a device callback: continue from the loop instead.
    client.timerUse = TimerUse::kResume;
    client.peer->StartTimer(0ms);
}

// The timer tells only that it ran out; timerUse tells what for.
void ControlChannel::OnTimer(ClientId id) {
    Client* client = Find(id);
    if (client == nullptr) {
        return;
    }
    const Serving serving(*this, *client);
    // Cleared before the work starts, because AddNextStage may set the timer again for the stage
    // after this one and that must not be overwritten.
    const TimerUse use = std::exchange(client->timerUse, TimerUse::kNone);
    switch (use) {
        case TimerUse::kWaitTimeout:
            if (client->wait) {
                // Copied, since the reset on the next line destroys the wait that holds it.
                const ControlJson waitId = client->wait->id;
                client->wait.reset();
                Fail(waitId, "timeout", "no matching event came in time");
            }
            break;
        case TimerUse::kNextStage:
            AddNextStage();
            break;
        case TimerUse::kResume:
        case TimerUse::kNone:
            break;
    }
    Drain(*client);
}

// Checks a line's form, then hands it to its command. Commands reply before they return, except
// that wait, step_test with an interval and save_image on a bridged device may do so later.
void ControlChannel::Handle(const Queued& item) {
    if (item.tooLong) {
        // A line that could not be read as an object has no id to return, so its error carries
        // null.
        Fail(nullptr, "bad-request", "line longer than 1 MiB; discarded");
        return;
    }
    std::string fault;
    const std::optional<ControlJson> parsed = ParseJsonText(item.line, &fault);
    if (!parsed) {
        Fail(nullptr, "bad-request", fault);
        return;
    }
    const ControlJson& request = *parsed;
    if (!request.is_object()) {
        Fail(nullptr, "bad-request", "not a JSON object");
        return;
    }
    // Read before the other checks, so that errors about the request's members already carry the
    // id. It may be any JSON value and is sent back as it came; without one the reply has null.
    const auto idIt = request.find("id");
    const ControlJson id = idIt == request.end() ? ControlJson() : *idIt;
    try {
        // A misspelt member such as "arg" is refused, as it would otherwise run the command with
        // its defaults.
        for (const auto& [key, value] : request.items()) {
            if (key != "id" && key != "cmd" && key != "args") {
                throw RequestError{"bad-request", key + ": unknown member of a request"};
            }
        }
        const auto cmdIt = request.find("cmd");
        if (cmdIt == request.end() || !cmdIt->is_string()) {
            throw RequestError{"bad-request", "cmd: expected the command's name as text"};
        }
        const auto argsIt = request.find("args");
        // Stands in for absent arguments. It has to live as long as args, which is a reference to
        // it in that case.
        const ControlJson noArgs = ControlJson::object();
        if (argsIt != request.end() && !argsIt->is_object()) {
            throw RequestError{"bad-request", "args: expected an object"};
        }
        const ControlJson& args = argsIt == request.end() ? noArgs : *argsIt;
        const std::string cmd = cmdIt->get<std::string>();
        // Ahead of the dispatch, so on a bridged device such a command is refused before its
        // arguments are looked at.
        RefuseOnARealDevice(cmd);
        if (cmd == "state") {
            NoArgs(args);
            CmdState(id);
        } else if (cmd == "add_measurement") {
            CmdAddMeasurement(id, args);
        } else if (cmd == "step_test") {
            CmdStepTest(id, args);
        } else if (cmd == "clear") {
            NoArgs(args);
            CmdClear(id);
        } else if (cmd == "load_image" || cmd == "load_dump") {
            CmdLoadImage(id, args, cmd == "load_dump");
        } else if (cmd == "save_image") {
            CmdSaveImage(id, args);
        } else if (cmd == "set_identity") {
            CmdSetIdentity(id, args);
        } else if (cmd == "announce") {
            CmdAnnounce(id, args);
        } else if (cmd == "wait") {
            // Wait is the one command that needs to know when its line came in, not just when its
            // turn came.
            CmdWait(id, args, item.seqAtReceipt);
        } else if (cmd == "fault") {
            CmdFault(id, args);
        } else if (cmd == "clear_faults") {
            CmdClearFaults(id, args);
        } else if (cmd == "cable_restore") {
            CmdCableRestore(id, args);
        } else if (cmd == "clock") {
            CmdClock(id, args);
        } else if (cmd == "reset") {
            CmdReset(id, args);
        } else if (cmd == "quit") {
            CmdQuit(id, args);
        } else if (cmd == "flush_trace") {
            NoArgs(args);
            CmdFlushTrace(id);
        } else {
            throw RequestError{"unknown-command", cmd + ": no such command"};
        }
    } catch (const RequestError& error) {
        Fail(id, error.code, error.text);
    }
}

// Refuses the commands that change or speak for the simulated device while a real one is bridged.
// Others pass, so a new command of that sort must be added to the list.
void ControlChannel::RefuseOnARealDevice(const std::string& cmd) const {
    // save_image asks the real device for its memory instead (CmdSaveImage).
    static const char* const kSimulatorOnly[] = {"add_measurement", "step_test", "clear",
                                                 "load_image",      "load_dump", "set_identity",
                                                 "announce",        "clock"};
    // The search compares each name with a std::string, so it goes by the text and not by the
    // pointer.
    if (m_session.IsBridged() && std::find(std::begin(kSimulatorOnly), std::end(kSimulatorOnly),
                                           cmd) != std::end(kSimulatorOnly)) {
        throw RequestError{"bad-state", cmd + ": the device is real (bridged to " +
                                            m_session.BridgedPort() +
                                            "); its memory, identity and clock are its own"};
    }
}

// --- Output ---

namespace {

// Without indentation the output stays on one line, and line breaks inside texts are escaped, so
// one message is one line. Bytes that are not UTF-8 become the replacement character.
std::string LineOf(const ControlJson& message) {
    // Texts come from valid UTF-8 or from code page 1252 converted, but a
    // path read back from the system may hold anything: never throw here.
    return message.dump(-1, ' ', false, ControlJson::error_handler_t::replace);
}

}  // namespace

void ControlChannel::Write(const ControlJson& message) {
    WriteTo(Cur(), LineOf(message));
}

void ControlChannel::WriteTo(Client& client, const std::string& line) {
    // Nothing before the greeting; what happened meanwhile stays in the history.
    if (client.connected && m_bReady) {
        client.peer->WriteLine(line);
    }
}

// An empty result is sent as {} and not as null, so a successful reply has an object under "ok"
// whatever the command.
void ControlChannel::Reply(const ControlJson& id, ControlJson ok) {
    ControlJson message;
    message["id"] = id;
    message["ok"] = ok.is_null() ? ControlJson::object() : std::move(ok);
    Write(message);
}

// Only writes the error; it does not end the command, so the caller has to return by itself.
void ControlChannel::Fail(const ControlJson& id, const std::string& code, const std::string& text) {
    ControlJson message;
    message["id"] = id;
    message["error"] = ControlJson{{"code", code}, {"text", text}};
    Write(message);
}

// The one way an event reaches the clients. The given event is used up: its values are moved into
// a new message that adds the number and the time. The optional time is for events told later than
// they happened, or whose moment the caller has already taken.
void ControlChannel::Emit(ControlJson event, std::optional<double> at) {
    ++m_nSeq;
    ControlJson message;
    message["event"] = std::move(event["event"]);
    for (auto& [key, value] : event.items()) {
        if (key != "event") {
            message[key] = std::move(value);
        }
    }
    message["seq"] = m_nSeq;
    const double t = at ? *at : m_host.SecondsSinceStart();
    // Happened reads this, so that an event reported late is not dated before one already told.
    // The unrounded value is kept.
    m_lastT = std::max(m_lastT, t);
    message["t"] = Rounded(t);
    // Turned into text once and sent unchanged to every client, waiting or not.
    const std::string line = LineOf(message);
    for (auto& [clientId, client] : m_clients) {
        WriteTo(client, line);
    }
    // Stored even when nobody is connected, so a later wait with after_seq can find it. The
    // entries are consecutive numbers with the oldest in front, which CmdWait relies on.
    m_history.push_back(message);
    if (m_history.size() > kEventHistory) {
        m_history.pop_front();
    }
    const ControlJson* subject = EventSubject(message);
    for (auto& [clientId, client] : m_clients) {
        // A wait without a name takes the first event of its kind. With a name it needs an equal
        // subject, and an event without a subject does not match.
        if (client.wait && message["event"] == client.wait->event &&
            (!client.wait->name || (subject != nullptr && *subject == *client.wait->name))) {
            // The event may come from another client's request, so the waiting client must be made
            // current or the reply would go to the wrong one. By now it has had the event's own
            // line, so the reply follows it.
            const Serving serving(*this, client);
            const ControlJson id = client.wait->id;
            client.wait.reset();
            // Otherwise the time limit of the finished wait would still run. A wait without a
            // limit takes the same path.
            client.peer->CancelTimer();
            client.timerUse = TimerUse::kNone;
            Reply(id, message);
            // This may be deep inside a device callback, so the client's next request is not run
            // here.
            Finish();
        }
    }
}

// Reckons when bytes handed over now will have left the line, and reserves the line until then. A
// call is therefore to be made once per piece sent, in the order of sending.
double ControlChannel::LineDoneTime(double now, std::size_t bytes) {
    // The cable's pace now, a slow line's as well; a port without one is not paced.
    const ICableFaults* cable = m_session.OpenCable();
    const double perByte = cable != nullptr ? cable->SecondsPerByte() : 0;
    if (perByte <= 0) {
        return now;
    }
    // Starts when the line is free or now, whichever is later. At 1 ms per byte, 30 bytes at
    // 10.000 s with the line busy until 10.020 are done at 10.050; 10 more at 10.010 are done at
    // 10.060.
    m_lineBusyUntil = std::max(m_lineBusyUntil, now) + static_cast<double>(bytes) * perByte;
    return m_lineBusyUntil;
}

// --- Events from the device ---

void ControlChannel::OnCommand(const std::string& name) {
    Emit({{"event", "command"}, {"name", name}});
}

void ControlChannel::OnAnswer(const SentMessage& answer) {
    // One moment for t and done_t, so that an unpaced answer sent at once is
    // done when told; each piece is handed to the line after its pause.
    const double now = m_host.SecondsSinceStart();
    // Lost bytes never occupy the line.
    const bool lost = !m_session.PcEndHeld();
    double handed = now;
    double done = now;
    // Pauses add up from piece to piece. With 10 bytes at 2.000 s, 10 more after 50 ms and 1 ms
    // per byte, the first piece is done at 2.010, the second is handed over at 2.050 and done at
    // 2.060. Were they lost, the end would be 2.050 and the line's time would stay untouched.
    for (const SentMessage::Piece& piece : answer.pieces) {
        handed += piece.afterMs / 1000.0;
        done = lost ? handed : LineDoneTime(handed, piece.bytes);
    }
    Emit({{"event", "answer"},
          {"name", answer.name},
          {"bytes", answer.built},
          {"sent", HexText(answer.sent)},
          {"faults", answer.faults},
          {"lost", lost ? answer.sent.size() : 0},
          {"done_t", Rounded(done)}},
         now);
}

void ControlChannel::OnAnnouncement(const std::string& name) {
    // Without a channel there is no line to lose bytes on, so the event then reports 0 lost; with
    // one, the whole text is lost when the PC end is not held.
    const bool lost = m_session.Channel() != nullptr && !m_session.PcEndHeld();
    if (m_session.Channel() != nullptr && !lost) {
        LineDoneTime(m_host.SecondsSinceStart(), name.size());  // it occupies the line too
    }
    Emit({{"event", "announce"}, {"name", name}, {"lost", lost ? name.size() : 0}});
}

void ControlChannel::OnLineFull(const std::string& port, std::size_t bytes) {
    Emit({{"event", "line_full"}, {"port", port}, {"lost", bytes}});
}

void ControlChannel::OnMeasurementAdded(std::int32_t number, int slot, ChangeOrigin by) {
    Emit({{"event", "measurement_added"},
          {"number", number},
          {"slot", slot},
          {"by", OriginName(by)}});
}

void ControlChannel::OnMemoryChanged(MemoryChange reason, ChangeOrigin /*by*/) {
    Emit({{"event", "memory_changed"}, {"reason", MemoryChangeName(reason)}});
}

void ControlChannel::OnPort(const std::string& name, bool open, const Outcome& why) {
    // When the port opened or closed without a fault the status is the session's text, otherwise
    // the reason of the failure.
    Emit({{"event", "port"},
          {"name", name},
          {"open", open},
          {"status", why.ok() ? m_session.StatusText() : why.text}});
}

void ControlChannel::OnFault(const FiredFault& fault) {
    ControlJson event{
        {"event", "fault"}, {"id", fault.id}, {"kind", FaultKindName(fault.request.kind)}};
    if (!fault.on.empty()) {
        event["on"] = fault.on;  // a cable fault that acts at once has no message
    }
    // The range is told only where the fault touched bytes; a length of 0 leaves both members out.
    if (fault.length > 0) {
        event["from"] = fault.from;
        event["bytes"] = fault.length;
    }
    if (fault.request.kind == FaultKind::kCrc) {
        event["mode"] = CrcModeName(fault.crcMode);  // flip where the asked mode changed nothing
    }
    Emit(std::move(event));
}

void ControlChannel::OnReplayMismatch(const std::string& expected, const std::string& received) {
    Emit({{"event", "replay_mismatch"}, {"expected", expected}, {"received", received}});
}

void ControlChannel::OnUnanswered(const std::string& command) {
    Emit({{"event", "unanswered"}, {"name", command}});
}

void ControlChannel::OnLineSettings(const std::string& port, const LineSettings& pc, bool match) {
    Emit({{"event", "line_settings"},
          {"port", port},
          {"pc", pc.Text()},
          {"device", kDeviceLineSettings.Text()},
          {"match", match}});
}

// The time is given as seconds ago, since the change may be noticed after it happened; the same
// holds for NoteCable and NoteNoise.
void ControlChannel::NotePcEnd(const std::string& port, bool open, double ago) {
    Emit({{"event", "pc_end"}, {"name", port}, {"open", open}}, Happened(ago));
}

void ControlChannel::NoteCable(const std::string& port, bool cut, double ago) {
    Emit({{"event", "cable"}, {"name", port}, {"cut", cut}}, Happened(ago));
}

void ControlChannel::NoteNoise(const std::string& port, const NoiseReport& report, double ago) {
    Emit({{"event", "noise"},
          {"port", port},
          {"dir", report.DirectionName()},
          {"bits", report.bits},
          {"bytes", report.bytes},
          {"offsets", report.offsets}},
         Happened(ago));
}

// With the last event at 12.0 and now 12.5, something 2 seconds ago would be at 10.5 and is told
// as 12.0. A negative age counts as 0, so the time does not lie ahead either.
double ControlChannel::Happened(double ago) const {
    // Never before an event already told, so that t follows seq.
    return std::max(m_lastT, m_host.SecondsSinceStart() - std::max(ago, 0.0));
}

// --- Commands ---

void ControlChannel::CmdState(const ControlJson& id) {
    const CMeasurementMemory& memory = m_session.Memory();
    ControlJson ok;
    // The id is kept in code page 1252, while JSON needs UTF-8.
    ok["hmg_id"] = cp1252::ToUtf8(memory.m_strHmgId);
    ok["sw_version"] = numtext::FormatVersion(memory.m_nSwVersion);
    const std::string open = m_session.OpenPortName();
    ok["port"] = {{"name", open.empty() ? ControlJson() : ControlJson(open)},
                  {"open", !open.empty()},
                  {"status", m_session.StatusText()}};
    const std::int32_t link = m_session.LinkState();
    // Both ends of the range are tested, as the value is signed and serves as an index.
    ok["link_state"] = link >= 0 && link < static_cast<std::int32_t>(kLinkStateNames.size())
                           ? ControlJson(kLinkStateNames[static_cast<std::size_t>(link)])
                           : ControlJson(link);
    // Phase 0 would read "single" in the shared table, so it is excluded and told as "none", as is
    // a phase outside the table.
    const std::int32_t phase = memory.m_nStepTestPhase;
    ok["step_test_phase"] = phase > 0 && phase < static_cast<std::int32_t>(kTypeNames.size())
                                ? ControlJson(kTypeNames[static_cast<std::size_t>(phase)])
                                : ControlJson("none");
    ok["next_number"] = NextMeasurementNumber(memory.m_nLastNumber);
    ok["line_check"] = LineCheckName(m_session.GetLineCheck());
    ControlJson lines = ControlJson::object();
    for (const auto& [port, pc] : m_session.PcLineSettings()) {
        lines[port] = {{"pc", pc.Text()},
                       {"device", kDeviceLineSettings.Text()},
                       {"match", pc == kDeviceLineSettings}};
    }
    ok["line_settings"] = std::move(lines);
    ok["clock"] = ClockJson();
    ok["instance"] = ThisProgramInstance().id;
    ok["started"] = ThisProgramInstance().started;
    ok["seq"] = m_nSeq;  // where a client that joins now starts counting events
    ControlJson list = ControlJson::array();
    // The slots form a ring, so the list starts at the oldest: from slot 248 of 250 it goes 248,
    // 249, 0, 1 and on. A negative result means there is nothing to list.
    const int oldest = memory.FindOldest();
    for (int position = 0; position < MEMORY_SLOTS && oldest >= 0; ++position) {
        const int slot = (oldest + position) % MEMORY_SLOTS;
        const CMeasurement& m = memory.m_aSlots[static_cast<std::size_t>(slot)];
        // Empty slots are passed over, so a measurement's place in the list is not its slot; the
        // slot is told separately.
        if (m.m_nStatus != LEER) {
            list.push_back(MeasurementJson(m, slot));
        }
    }
    ok["measurements"] = std::move(list);
    ok["clients"] = ConnectedClients();
    Reply(id, std::move(ok));
}

// All arguments are read before the session is touched, so a refused request leaves the memory as
// it was. The measurement's number is not set here; the session returns the one it used, with the
// slot.
void ControlChannel::CmdAddMeasurement(const ControlJson& id, const ControlJson& argsJson) {
    const Args args(argsJson, {"lactate", "temperature", "status", "type", "last", "stage_length",
                               "time", "notify"});
    CMeasurement m;
    m.m_nLactate = LactateTenths(args.Need("lactate"), "lactate");
    m.m_nTemperature = Temperature(args);
    m.m_nStatus = MESSWERT;
    if (const ControlJson* status = args.Find("status")) {
        const std::optional<std::uint8_t> index =
            status->is_string() ? IndexOf(kStatusNames, status->get<std::string>()) : std::nullopt;
        // LEER is a known name but marks an empty slot: a measurement stored with it would be
        // missing from the list that state gives.
        if (!index || *index == LEER) {
            BadArgument("status",
                        "expected MESSWERT, MESSWERT+STOP, DIAG_HARDWARE, "
                        "DIAG_CONNECTORTEST, DIAG_SENSORTEST, ERR_HIGH_VAL or ERR_LOW_VAL");
        }
        m.m_nStatus = *index;
    }
    m.m_nTestType = TEST_SINGLE;
    if (const ControlJson* type = args.Find("type")) {
        const std::optional<std::uint8_t> index =
            type->is_string() ? IndexOf(kTypeNames, type->get<std::string>()) : std::nullopt;
        if (!index) {
            BadArgument("type", "expected single, preload, mainload or postload");
        }
        m.m_nTestType = *index;
    }
    m.m_bLastMeasurement = Bool(args, "last", false) ? 1 : 0;
    m.m_nStageLength = StageLength(args);
    // The device's own time, which the clock command may have set or stopped; the argument below
    // replaces it.
    m.m_time = m_session.Now();
    if (const ControlJson* time = args.Find("time")) {
        const std::optional<std::int64_t> t =
            time->is_string() ? ParseIsoTime(time->get<std::string>()) : std::nullopt;
        if (!t) {
            BadArgument("time", "expected local time as YYYY-MM-DDTHH:MM:SS from 1970 to 3000");
        }
        m.m_time = *t;
    }
    const bool notify = Bool(args, "notify", true);
    const DeviceSession::Added added = m_session.AddMeasurement(m, ChangeOrigin::kControl, notify);
    Reply(id, {{"number", added.number}, {"slot", added.slot}});
}

// Checks the whole test and works out its times before the first stage is added, so a bad value
// late in a list leaves nothing half done. The reply is sent by AddNextStage after the last stage.
void ControlChannel::CmdStepTest(const ControlJson& id, const ControlJson& argsJson) {
    const Args args(argsJson,
                    {"stage_length", "preload", "mainload", "postload", "temperature", "interval"});
    StepTest test;
    test.id = id;
    const std::uint16_t stageLength = StageLength(args);
    const std::uint8_t temperature = Temperature(args);
    double interval = 0;
    if (const ControlJson* value = args.Find("interval")) {
        interval = NumberIn(*value, "interval", 0, kIntervalMax, "expected seconds from 0 to 3600");
    }
    // Cut to whole milliseconds: 1.2345 seconds become 1234 ms.
    test.interval = std::chrono::milliseconds(static_cast<std::int64_t>(interval * 1000.0));
    const std::pair<const char*, TestType> phases[] = {
        {"preload", TEST_PRELOAD}, {"mainload", TEST_MAINLOAD}, {"postload", TEST_POSTLOAD}};
    // The stages follow the order of this table, whatever the order of the arguments in the
    // request.
    for (const auto& [name, type] : phases) {
        const ControlJson* list = args.Find(name);
        if (list == nullptr) {
            continue;
        }
        // Bounds one list before its values are copied; the sum is tested again below, as three
        // lists of 100 pass here but make 300 stages.
        if (!list->is_array() || list->size() > MEMORY_SLOTS) {
            BadArgument(name, "expected a list of at most 250 lactate values");
        }
        for (const ControlJson& value : *list) {
            CMeasurement m;
            m.m_nTestType = type;
            m.m_nStatus = MESSWERT;
            m.m_nLactate = LactateTenths(value, name);
            m.m_nTemperature = temperature;
            m.m_nStageLength = stageLength;
            test.stages.push_back(m);
        }
    }
    if (test.stages.empty()) {
        BadArgument("preload",
                    "a step test needs at least one stage (preload, mainload or "
                    "postload)");
    }
    if (test.stages.size() > MEMORY_SLOTS) {
        BadArgument("mainload", "a step test has at most 250 stages");
    }
    const std::int32_t phase = m_session.Memory().m_nStepTestPhase;
    // The phase lives in the device's memory, so this also catches a test begun by another client
    // or through add_measurement. The mask keeps the index within the four names, whatever the
    // phase.
    if (phase != 0) {
        throw RequestError{"bad-state", std::string("a step test is under way (phase ") +
                                            kTypeNames[static_cast<std::size_t>(phase & 3)] +
                                            "); end it with add_measurement and last: true"};
    }
    test.stages.back().m_bLastMeasurement = 1;
    // Stage times stage_length apart; the last is the moment it is added.
    const std::int64_t count = static_cast<std::int64_t>(test.stages.size());
    // The last stage is added after count - 1 intervals, taken in whole seconds, so an interval of
    // 500 ms adds nothing. With 3 stages, 60 s between them, a stage length of 180 and now at
    // 1000, the end is 1120 and the stages get 760, 940 and 1120.
    const std::int64_t end = m_session.Now() + (count - 1) * (test.interval.count() / 1000);
    for (std::int64_t k = 0; k < count; ++k) {
        test.stages[static_cast<std::size_t>(k)].m_time = end - (count - 1 - k) * stageLength;
    }
    // Kept with the client, not in this call, so that the timer can go on with it and a disconnect
    // or reset can end it.
    Cur().stepTest = std::move(test);
    AddNextStage();
}

// Adds stages until one has to wait for its interval or none is left. It is entered from
// CmdStepTest and again from OnTimer for the later ones; without an interval the loop adds them
// all in one call.
void ControlChannel::AddNextStage() {
    Client& client = Cur();
    std::optional<StepTest>& test = client.stepTest;
    while (test && test->next < test->stages.size()) {
        const CMeasurement& stage = test->stages[test->next++];
        const DeviceSession::Added added =
            m_session.AddMeasurement(stage, ChangeOrigin::kControl, true);
        if (!test) {
            return;  // the client went away meanwhile
        }
        test->numbers.push_back(added.number);
        // No pause follows the last stage, so the reply is not delayed by an interval.
        if (test->next < test->stages.size() && test->interval.count() > 0) {
            client.timerUse = TimerUse::kNextStage;
            client.peer->StartTimer(test->interval);
            return;
        }
    }
    if (test) {
        // Id and numbers are taken out before the test is reset, as both live in it.
        const ControlJson id = test->id;
        ControlJson numbers = std::move(test->numbers);
        test.reset();
        Reply(id, {{"numbers", std::move(numbers)}});
    }
}

void ControlChannel::CmdClear(const ControlJson& id) {
    m_session.ClearMemory(ChangeOrigin::kControl);
    Reply(id, nullptr);
}

// Shared by the load and save commands, so they take no argument but path. The file must be opened
// by the path returned, which is the one that was checked, and not by the request's text.
std::string ControlChannel::FilePath(const ControlJson& argsJson) {
    const Args args(argsJson, {"path"});
    std::string path;
    const Outcome allowed = ResolveControlPath(m_files, Text(args, "path"), &path);
    if (!allowed) {
        throw RequestError{"refused", allowed.text};
    }
    return path;
}

void ControlChannel::CmdLoadImage(const ControlJson& id, const ControlJson& argsJson, bool dump) {
    const std::string path = FilePath(argsJson);
    bool identity = false;
    // The two kinds of file have their own loaders; only the dump's reports through the flag
    // whether it brought an identity, and only its reply passes that on.
    const Outcome outcome =
        dump ? LoadMemoryDumpFile(m_session, path, ChangeOrigin::kControl, &identity)
             : m_session.LoadImage(path, ChangeOrigin::kControl);
    if (!outcome) {
        throw RequestError{"failed", path + ": " + outcome.text};
    }
    Reply(id, dump ? ControlJson{{"identity", identity}} : ControlJson(nullptr));
}

void ControlChannel::CmdSaveImage(const ControlJson& id, const ControlJson& argsJson) {
    const std::string path = FilePath(argsJson);
    // The path has been resolved by now, so one that is refused does not cost the real device a
    // request.
    if (m_session.IsBridged()) {
        SaveBridgedImage(id, path);
        return;
    }
    const Outcome outcome = m_session.SaveImage(path);
    if (!outcome) {
        throw RequestError{"failed", path + ": " + outcome.text};
    }
    Reply(id, nullptr);
}

// Asks the real device for its memory and writes the file when the answer comes, so the reply is
// sent from the callback. An error before that is thrown to Handle as usual.
void ControlChannel::SaveBridgedImage(const ControlJson& id, const std::string& path) {
    ClientId clientId = kHostClient;
    // The callback needs an id it can look up later, because a pointer to the client would dangle
    // once the client is erased. The current client is known by address, so its id is searched for
    // here.
    for (const auto& [key, client] : m_clients) {
        if (&client == m_pCurrent) {
            clientId = key;
        }
    }
    auto saved = [this, alive = m_pAlive, clientId, id, path](
                     const Outcome& got, const DeviceSession::BridgedDump& dump) {
        // Tested before a member is used, through a flag the callback shares, because the channel
        // may have been destroyed while the device was answering.
        if (!*alive) {
            return;
        }
        Client* client = Find(clientId);
        if (client == nullptr) {
            return;  // gone: nobody to tell, and nothing was saved for it
        }
        client->savingBridged = false;
        // The callback comes from the device and not from this client's queue, so the client has
        // to be made current for the replies and for Finish.
        const Serving serving(*this, *client);
        if (!got) {
            Fail(id, "failed", "save_image: " + got.text);
        } else {
            // A memory of its own, so that saving does not disturb the session's. Where the dump
            // has no identity, the file keeps the defaults of a new memory, and the reply tells so
            // with identity false.
            CMeasurementMemory memory;
            if (dump.identity) {
                memory.m_strHmgId = dump.identity->hmgId;
                memory.m_nSwVersion = dump.identity->swVersion;
            }
            LoadMemoryBlock(memory, dump.block);
            const Outcome written = SaveMemoryImage(memory, path);
            if (!written) {
                Fail(id, "failed", path + ": " + written.text);
            } else {
                Reply(id, ControlJson{{"identity", dump.identity.has_value()}});
            }
        }
        Finish();
    };
    const Outcome asked = m_session.AskBridgedDeviceForDump(std::move(saved));
    if (!asked) {
        // A busy device has its own code, so that a client can tell "try again later" from a real
        // failure.
        throw RequestError{asked.kind == FailureKind::kBusy ? "busy" : "failed",
                           "save_image: " + asked.text};
    }
    // Set only once the device has been asked, so a refusal leaves the client free. The callback
    // clears it, so it must run after this line and not from within the call above.
    Cur().savingBridged = true;
}

void ControlChannel::CmdSetIdentity(const ControlJson& id, const ControlJson& argsJson) {
    const Args args(argsJson, {"hmg_id", "sw_version"});
    const CMeasurementMemory& memory = m_session.Memory();
    // Starts from the present values, so that giving one of the two leaves the other as it is.
    std::string hmgId = memory.m_strHmgId;
    std::int32_t version = memory.m_nSwVersion;
    const ControlJson* idValue = args.Find("hmg_id");
    const ControlJson* versionValue = args.Find("sw_version");
    if (idValue == nullptr && versionValue == nullptr) {
        BadArgument("hmg_id", "missing (give hmg_id, sw_version or both)");
    }
    if (idValue != nullptr) {
        std::optional<std::string> bytes;
        if (idValue->is_string()) {
            // Converts the text to the bytes the device keeps; no value means it cannot be such an
            // id.
            bytes = HmgIdFromUtf8(idValue->get<std::string>());
        }
        if (!bytes) {
            BadArgument("hmg_id", kHmgIdExpected);
        }
        hmgId = *bytes;
    }
    if (versionValue != nullptr) {
        version = Version(*versionValue);
    }
    // Both values are set in one call, after both were checked, so a bad version does not leave a
    // new id behind.
    m_session.SetIdentity(hmgId, version, ChangeOrigin::kControl);
    Reply(id, nullptr);
}

void ControlChannel::CmdAnnounce(const ControlJson& id, const ControlJson& argsJson) {
    const Args args(argsJson, {"what"});
    const std::string what = Text(args, "what");
    if (what == "menotify") {
        m_session.SendMeasurementNotify();
    } else if (what == "swhmgoff") {
        m_session.SendSwitchOff();
    } else {
        BadArgument("what", "expected menotify or swhmgoff");
    }
    Reply(id, nullptr);
}

// Looks through the stored events first and waits only if none fits, so an event that came between
// two requests is not missed. The reply is the event itself.
void ControlChannel::CmdWait(const ControlJson& id, const ControlJson& argsJson,
                             std::uint64_t seqAtReceipt) {
    const Args args(argsJson, {"event", "name", "after_seq", "timeout_ms"});
    // Has to be kept in step with the names given to Emit: one that is not listed here cannot be
    // waited for.
    static constexpr std::array<const char*, 16> kEvents = {
        "command", "answer", "announce",  "measurement_added", "memory_changed", "port",
        "pc_end",  "cable",  "fault",     "replay_mismatch",   "line_settings",  "noise",
        "client",  "reset",  "line_full", "unanswered"};
    const std::string event = Text(args, "event");
    if (!IndexOf(kEvents, event)) {
        BadArgument("event",
                    "expected command, answer, announce, measurement_added, "
                    "memory_changed, port, pc_end, cable, fault, replay_mismatch, "
                    "line_settings, noise, client, reset, line_full or unanswered");
    }
    std::optional<std::string> name;
    if (args.Find("name") != nullptr) {
        name = Text(args, "name");
    }
    std::uint64_t after = seqAtReceipt;
    const ControlJson* afterSeq = args.Find("after_seq");
    if (afterSeq != nullptr) {
        if (!afterSeq->is_number_unsigned()) {
            BadArgument("after_seq", "expected a whole number from 0");
        }
        after = afterSeq->get<std::uint64_t>();
        // The number of the latest event is allowed and means "the next one"; a greater one is
        // refused, since it would pass over events still to come.
        if (after > m_nSeq) {
            BadArgument("after_seq", "no event has this seq yet (the last has seq " +
                                         std::to_string(m_nSeq) + ")");
        }
    }
    std::optional<std::chrono::milliseconds> timeout;
    // A limit of 0 is allowed: a stored event is still found, otherwise the timeout comes as soon
    // as the loop runs the timer. Without the argument the wait has no limit.
    if (const ControlJson* value = args.Find("timeout_ms")) {
        timeout = std::chrono::milliseconds(static_cast<std::int64_t>(NumberIn(
            *value, "timeout_ms", 0, kTimeoutMsMax, "expected milliseconds from 0 to 86400000")));
    }
    // With nothing stored, the next event to come counts as the oldest, which keeps the comparison
    // below valid.
    const std::uint64_t oldestKept =
        m_history.empty() ? m_nSeq + 1 : m_history.front().at("seq").get<std::uint64_t>();
    // The first event wanted is after + 1 and must still be there. If 101 is the oldest kept, 100
    // is accepted, but 99 is refused because event 100 might have been the match.
    if (after + 1 < oldestKept) {
        if (afterSeq != nullptr) {
            BadArgument("after_seq",
                        "events before seq " + std::to_string(oldestKept) + " are no longer kept");
        }
        // The default counts from when the wait was read; it stood in line too long.
        throw RequestError{"bad-state", "more than " + std::to_string(kEventHistory) +
                                            " events came while this wait stood in line, and the "
                                            "first of them are no longer kept; wait with "
                                            "after_seq from the last event read"};
    }
    // From the oldest on, so the earliest match is returned and a client can go on from its seq
    // without skipping one.
    for (const ControlJson& past : m_history) {
        const ControlJson* subject = EventSubject(past);
        if (past.at("seq").get<std::uint64_t>() > after && past.at("event") == event &&
            (!name || (subject != nullptr && *subject == *name))) {
            Reply(id, past);
            return;
        }
    }
    // Nothing is sent yet. Emit completes the wait, OnTimer ends it at its limit, and a disconnect
    // drops it.
    Cur().wait = Wait{id, event, name};
    if (timeout) {
        Cur().timerUse = TimerUse::kWaitTimeout;
        Cur().peer->StartTimer(*timeout);
    }
}

ControlJson ControlChannel::ClockJson() const {
    const DeviceClock& clock = m_session.Clock();
    return {{"time", FormatLocalTimeText(m_session.Now())},
            {"running", clock.Running()},
            {"set", clock.IsSet()}};
}

void ControlChannel::CmdClock(const ControlJson& id, const ControlJson& argsJson) {
    const Args args(argsJson, {"set", "run", "advance_s"});
    // Everything is checked before anything changes.
    std::optional<std::int64_t> set;
    if (const ControlJson* value = args.Find("set")) {
        std::string why = "expected local time as YYYY-MM-DDTHH:MM:SS from 1970 to 3000";
        if (value->is_string()) {
            set = ParseLocalTimeText(value->get<std::string>(), &why);
        }
        if (!set) {
            BadArgument("set", why);
        }
    }
    const ControlJson* runValue = args.Find("run");
    // Kept apart from false: an absent argument leaves the clock running or stopped as it is.
    const std::optional<bool> run =
        runValue != nullptr ? std::optional<bool>(Bool(args, "run", true)) : std::nullopt;
    std::int64_t advance = 0;
    if (const ControlJson* value = args.Find("advance_s")) {
        const std::string expected =
            "expected whole seconds from -3153600000 to 3153600000 (about a century)";
        const double seconds = NumberIn(*value, "advance_s", -kAdvanceMax, kAdvanceMax, expected);
        if (seconds != std::trunc(seconds)) {
            BadArgument("advance_s", expected);
        }
        advance = static_cast<std::int64_t>(seconds);
    }
    // The advance counts from the new time if one is set in the same request: set to 12:00:00 with
    // 90 seconds gives 12:01:30. The range is tested on that result, and only when there is an
    // advance.
    const std::int64_t from = set ? *set : m_session.Now();
    const std::optional<LocalDateTime> to = ToLocal(from + advance);
    if (advance != 0 && (!to || to->year < 1970 || to->year > 3000)) {
        BadArgument("advance_s", "the device time would leave 1970 to 3000");
    }
    DeviceClock& clock = m_session.Clock();
    // Set goes before the advance, to match the sum checked above.
    if (set) {
        clock.Set(*set);
    }
    if (advance != 0) {
        clock.Advance(advance);
    }
    if (run) {
        clock.SetRunning(*run);
    }
    // The reply shows the clock after the change, in the same form as state.
    Reply(id, ClockJson());
}

// Puts the device back to the point marked in DeviceReady. Clients stay connected, armed waits go
// on, and event numbers continue instead of starting again.
void ControlChannel::CmdReset(const ControlJson& id, const ControlJson& argsJson) {
    NoArgs(argsJson);
    // A step test under way ends with the device's state; a wait goes on.
    for (auto& [clientId, client] : m_clients) {
        if (client.stepTest) {
            // The test may belong to another client, which gets an error for its own request,
            // while the reply to reset goes to the one who asked.
            const Serving serving(*this, client);
            const ControlJson testId = client.stepTest->id;
            client.stepTest.reset();
            // Stopped, so that the timer does not fire for a test that is gone and Finish can use
            // it to resume that client's queue.
            if (client.timerUse == TimerUse::kNextStage) {
                client.peer->CancelTimer();
                client.timerUse = TimerUse::kNone;
            }
            Fail(testId, "bad-state", "ended by reset");
            Finish();
        }
    }
    m_session.ResetToStart();
    DeviceClock& clock = m_session.Clock();
    clock.Reset();
    // After the plain reset, so that a start time given for the program applies again, running or
    // frozen as it was asked for.
    if (m_lineInfo.startClock) {
        clock.Set(*m_lineInfo.startClock);
        clock.SetRunning(!m_lineInfo.startClockFrozen);
    }
    // The line counts as free again; otherwise answers after the reset would be timed behind bytes
    // sent before it.
    m_lineBusyUntil = 0;
    // Before the reply, so the client that asked reads the event first, and one waiting for it is
    // answered here.
    Emit({{"event", "reset"}});
    Reply(id, nullptr);
}

// The order matters: the switch-off message is sent while the session still works, and the reply
// is written before the peer is asked to end the program.
void ControlChannel::CmdQuit(const ControlJson& id, const ControlJson& argsJson) {
    const Args args(argsJson, {"switch_off"});
    if (Bool(args, "switch_off", false)) {
        m_session.SendSwitchOff();
    }
    Reply(id, nullptr);
    // Stops a running Drain at its next turn and makes Enqueue drop new lines. Requests still
    // queued, from whichever client, are discarded without a reply.
    m_bQuitting = true;
    for (auto& [clientId, client] : m_clients) {
        client.queue.clear();
        client.queuedBytes = 0;
    }
    Cur().peer->RequestQuit();
}

// --- Faults ---

void ControlChannel::CmdFault(const ControlJson& id, const ControlJson& argsJson) {
    // The parameters as text, as on the command line, so that both are read alike.
    std::string kind;
    std::vector<std::pair<std::string, std::string>> params;
    // Numbers are turned back into text; true, false, null, lists and objects are refused. The
    // members have no fixed order, so kind is picked out wherever it stands, and the check of the
    // other names is left to ParseFault.
    for (const auto& [key, value] : argsJson.items()) {
        std::string text;
        if (value.is_string()) {
            text = value.get<std::string>();
        } else if (value.is_number()) {
            text = value.dump();
        } else {
            BadArgument(key, "expected a number or a text");
        }
        if (key == "kind") {
            kind = text;
        } else {
            params.emplace_back(key, text);
        }
    }
    if (kind.empty()) {
        BadArgument("kind", "missing");
    }
    std::string error;
    std::optional<FaultRequest> request = ParseFault(kind, params, &error);
    if (!request) {
        throw RequestError{"bad-argument", error};
    }
    // Asked for while the program runs, a cable fault needs the cable now;
    // a scenario being checked has no port yet.
    int faultId = 0;
    const Outcome armed =
        m_session.ArmFault(std::move(*request), &faultId, m_lineInfo.cablesAssumed);
    if (!armed) {
        // A fault that makes no sense is the argument's error; one that cannot be armed at present
        // is reported as bad-state, as the same request may work later.
        if (armed.kind == FailureKind::kInvalid) {
            BadArgument("kind", armed.text);
        }
        throw RequestError{"bad-state", armed.text};
    }
    // The id serves clear_faults and is the one the fault event carries when it fires.
    Reply(id, {{"id", faultId}});
}

void ControlChannel::CmdClearFaults(const ControlJson& id, const ControlJson& argsJson) {
    const Args args(argsJson, {"id"});
    // Without an id all armed faults are cleared.
    if (const ControlJson* which = args.Find("id")) {
        // Ids are ints; a larger number names no fault rather than a cut-down one.
        if (!which->is_number_unsigned() ||
            which->get<std::uint64_t>() > static_cast<std::uint64_t>(INT_MAX) ||
            !m_session.ClearFault(static_cast<int>(which->get<std::uint64_t>()))) {
            BadArgument("id", "no such fault armed");
        }
    } else {
        m_session.ClearFaults();
    }
    Reply(id, nullptr);
}

void ControlChannel::CmdCableRestore(const ControlJson& id, const ControlJson& argsJson) {
    NoArgs(argsJson);
    // A restore that is not possible is reported under the command's name, since there is no
    // argument to blame.
    const Outcome restored = m_session.RestoreCable();
    if (!restored) {
        BadArgument("cable_restore", restored.text);
    }
    Reply(id, nullptr);
}

void ControlChannel::CmdFlushTrace(const ControlJson& id) {
    // A harness catches up with this request: a change of the PC's settings
    // that a cable has not come to yet is told before the reply as well.
    if (m_lineInfo.pcLineSettingsNow) {
        // Settings first, then the trace, then the reply: a client that has read the reply has
        // already been sent what these two steps brought up. Both hooks are optional, and without
        // them the command just replies.
        for (const auto& [port, settings] : m_lineInfo.pcLineSettingsNow()) {
            m_session.NotePcLineSettings(port, settings);
        }
    }
    if (m_lineInfo.flushTrace) {
        m_lineInfo.flushTrace();
    }
    Reply(id, nullptr);
}
