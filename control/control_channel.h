// The control channel: a test drives the device with JSON requests, one per
// line, and learns what the device did from events. This core knows no
// transport: a host hands it complete lines and writes the lines it produces.
//
// Requests are answered strictly in order per client. A request that takes
// time (a wait, a step test with an interval, anything before the device is
// ready) holds the ones behind it from the same client; they are kept, up to a
// bound, and that client's input is paused while the bound is exceeded.
//
// Several clients may be connected at once: the host's own (kHostClient) and
// those added with AddPeer. Each gets the greeting, the replies to its own
// requests and every event; all requests run on the one loop, one at a time.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "control_files.h"
#include "device_session.h"
#include "json_text.h"

// What one client's connection offers the channel: a place for its lines, one
// timer and its input. Every call comes from the loop thread.
class IControlPeer {
public:
    virtual ~IControlPeer() = default;
    // One complete line, without its end. Must never block; a host that cannot
    // take more drops its client instead.
    virtual void WriteLine(const std::string& line) = 0;
    // One-shot: ControlChannel::OnTimer() (for this client) after the delay. A
    // new start replaces a running timer.
    virtual void StartTimer(std::chrono::milliseconds delay) = 0;
    virtual void CancelTimer() = 0;
    // End the program once the lines written so far to this client have left
    // (status 0).
    virtual void RequestQuit() = 0;
    // Stop (true) or resume (false) reading requests.
    virtual void PauseInput(bool paused) = 0;
};

// What the front end has to offer a channel: its own client (kHostClient),
// and the clock.
class IControlHost : public IControlPeer {
public:
    // Seconds since the program started.
    virtual double SecondsSinceStart() const = 0;
};

// One COM port as the greeting shows it.
struct ControlPortInfo {
    std::string pcEnd;  // the published PC end of a virtual cable; empty for a real port
};

struct ControlLineInfo {
    std::map<std::string, ControlPortInfo> virtualPorts;  // by name, "COM1"
    std::string lineSpeed = "wire";
    // Only checking requests (a scenario file before it runs): cable faults
    // pass as if the open port had a cable.
    bool cablesAssumed = false;
    // The device clock `reset` goes back to (--clock): set to this and
    // stopped or running; without it the system's time.
    std::optional<std::int64_t> startClock;
    bool startClockFrozen = false;
    // Writes out what the trace holds, open bursts as they stand; returns
    // once written.
    std::function<void()> flushTrace;
    // The PC's line settings of each virtual cable read now, by port name
    // ("COM1"); a cable that cannot tell (cut) is left out.
    std::function<std::vector<std::pair<std::string, LineSettings>>()> pcLineSettingsNow;
};

// What a wait's or a trigger's `name` is matched against: the event's name,
// or for an event that names only a port (line_settings) the port; nullptr
// when it has neither.
const ControlJson* EventSubject(const ControlJson& event);

// This run of the program, in the greeting and in `state`: an id new at every
// start, so that a client can tell a restarted simulator (its memory empty
// again) from the one it knew, and when it started (UTC). Fixed at the first
// call; a channel makes that call when it is made.
struct ProgramInstance {
    std::string id;       // 32 hex digits
    std::string started;  // "YYYY-MM-DDTHH:MM:SSZ"
};
const ProgramInstance& ThisProgramInstance();

class ControlChannel final : public IDeviceObserver {
public:
    static constexpr int kProtocolVersion = 1;
    static constexpr std::size_t kMaxLineBytes = std::size_t{1} << 20;
    // Requests waiting behind a pending one; beyond this the host stops reading.
    static constexpr std::size_t kMaxQueuedBytes = std::size_t{2} << 20;
    // Queued requests handled in one go; then the loop has its turn (replies
    // leave, the device runs) before the next batch.
    static constexpr std::size_t kDrainBatch = 64;
    // Events kept for `wait` with an older after_seq.
    static constexpr std::size_t kEventHistory = 1024;

    ControlChannel(DeviceSession& session, IControlHost& host);
    ~ControlChannel() override;

    ControlChannel(const ControlChannel&) = delete;
    ControlChannel& operator=(const ControlChannel&) = delete;

    void SetLineInfo(ControlLineInfo info) { m_lineInfo = std::move(info); }
    // Which files load_image and save_image may name (default: any).
    void SetFileAccess(ControlFileAccess access) { m_files = std::move(access); }
    // The device's port is open (or could not be): the greeting is due and
    // requests are served from now on.
    void DeviceReady();
    bool IsReady() const { return m_bReady; }

    // Clients beside the host's own; each is named by its id from here on.
    using ClientId = std::uint32_t;
    static constexpr ClientId kHostClient = 0;
    ClientId AddPeer(IControlPeer& peer);
    // The peer is no longer used (the client is gone first if it was connected).
    void RemovePeer(ClientId client);

    // A client came (greeting if ready) or went (pending work given up).
    void ClientConnected(ClientId client = kHostClient);
    void ClientGone(ClientId client = kHostClient);
    std::size_t ConnectedClients() const;

    // One complete request line, without its end.
    void OnLine(std::string_view line, ClientId client = kHostClient);
    // A line longer than kMaxLineBytes was discarded.
    void OnLineTooLong(ClientId client = kHostClient);
    // The client's timer ran out.
    void OnTimer(ClientId client = kHostClient);

    // The PC opened or let go the PC end of a virtual cable.
    void NotePcEnd(const std::string& port, bool open, double ago = 0);
    // A cut of the port's cable fell (true) or ended (false): the "cable" event.
    void NoteCable(const std::string& port, bool cut, double ago = 0);
    // Noise on the port's line flipped bits of a burst: the "noise" event.
    void NoteNoise(const std::string& port, const NoiseReport& report, double ago = 0);

    std::uint64_t LastSeq() const { return m_nSeq; }
    ControlJson Greeting() const;

    // IDeviceObserver
    void OnCommand(const std::string& name) override;
    void OnAnswer(const SentMessage& answer) override;
    void OnAnnouncement(const std::string& name) override;
    void OnLineFull(const std::string& port, std::size_t bytes) override;
    void OnMeasurementAdded(std::int32_t number, int slot, ChangeOrigin by) override;
    void OnMemoryChanged(MemoryChange reason, ChangeOrigin by) override;
    void OnPort(const std::string& name, bool open, const Outcome& why) override;
    void OnFault(const FiredFault& fault) override;
    void OnReplayMismatch(const std::string& expected, const std::string& received) override;
    void OnLineSettings(const std::string& port, const LineSettings& pc, bool match) override;
    void OnUnanswered(const std::string& command) override;

private:
    struct Queued {
        std::string line;  // empty with tooLong
        bool tooLong = false;
        std::uint64_t seqAtReceipt = 0;
    };
    struct Wait {
        ControlJson id;
        std::string event;
        std::optional<std::string> name;
    };
    struct StepTest {
        ControlJson id;
        std::vector<CMeasurement> stages;
        std::size_t next = 0;
        std::chrono::milliseconds interval{0};
        ControlJson numbers = ControlJson::array();
    };
    enum class TimerUse { kNone, kWaitTimeout, kNextStage, kResume };
    // One client's requests and what it waits for.
    struct Client {
        IControlPeer* peer = nullptr;
        bool connected = false;
        std::deque<Queued> queue;
        std::size_t queuedBytes = 0;
        bool inputPaused = false;
        std::optional<Wait> wait;
        std::optional<StepTest> stepTest;
        TimerUse timerUse = TimerUse::kNone;
        bool draining = false;
        bool savingBridged = false;  // a save_image waits for the real device's dump
    };
    Client* Find(ClientId client);
    // The client whose request runs now: replies go to it.
    Client& Cur() { return *m_pCurrent; }
    // Serves one client until the end of the scope.
    class Serving {
    public:
        Serving(ControlChannel& channel, Client& client)
            : m_channel(channel), m_pBefore(std::exchange(channel.m_pCurrent, &client)) {}
        ~Serving() { m_channel.m_pCurrent = m_pBefore; }
        Serving(const Serving&) = delete;
        Serving& operator=(const Serving&) = delete;

    private:
        ControlChannel& m_channel;
        Client* m_pBefore;
    };
    // A client came or went while others are connected: the "client" event.
    void NoteClients(bool open);

    // Throws bad-state for a command only a simulated device can do, while a
    // bridge stands in for it.
    void RefuseOnARealDevice(const std::string& cmd) const;
    // save_image with a bridge: the real device's memory, asked for now; the
    // reply comes with its answer.
    void SaveBridgedImage(const ControlJson& id, const std::string& path);
    void Enqueue(Client& client, Queued item);
    void Drain(Client& client);
    void Handle(const Queued& item);
    bool Busy(const Client& client) const {
        return !m_bReady || client.wait || client.stepTest || client.savingBridged ||
               client.timerUse == TimerUse::kResume;
    }
    void Finish();  // the current client's pending request is answered; the rest may run

    // at: the event's t, when it was taken before (default: now).
    void Emit(ControlJson event, std::optional<double> at = std::nullopt);
    void Reply(const ControlJson& id, ControlJson ok);
    void Fail(const ControlJson& id, const std::string& code, const std::string& text);
    void Write(const ControlJson& message);  // to the current client
    void WriteTo(Client& client, const std::string& line);
    double LineDoneTime(double now, std::size_t bytes);
    // The program time of what happened `ago` seconds before now.
    double Happened(double ago) const;

    // Commands; each answers (now or later) exactly once.
    void CmdState(const ControlJson& id);
    void CmdAddMeasurement(const ControlJson& id, const ControlJson& args);
    void CmdStepTest(const ControlJson& id, const ControlJson& args);
    void CmdClear(const ControlJson& id);
    // dump: load_dump, a dump or a record that holds one, in place of an image.
    void CmdLoadImage(const ControlJson& id, const ControlJson& args, bool dump = false);
    void CmdSaveImage(const ControlJson& id, const ControlJson& args);
    std::string FilePath(const ControlJson& args);  // the checked path of a file command
    void CmdSetIdentity(const ControlJson& id, const ControlJson& args);
    void CmdAnnounce(const ControlJson& id, const ControlJson& args);
    void CmdWait(const ControlJson& id, const ControlJson& args, std::uint64_t seqAtReceipt);
    void CmdQuit(const ControlJson& id, const ControlJson& args);
    void CmdClock(const ControlJson& id, const ControlJson& args);
    void CmdReset(const ControlJson& id, const ControlJson& args);
    ControlJson ClockJson() const;
    void AddNextStage();
    // Faults on purpose.
    void CmdFault(const ControlJson& id, const ControlJson& args);
    void CmdClearFaults(const ControlJson& id, const ControlJson& args);
    void CmdCableRestore(const ControlJson& id, const ControlJson& args);
    void CmdFlushTrace(const ControlJson& id);

    DeviceSession& m_session;
    IControlHost& m_host;
    ControlLineInfo m_lineInfo;
    ControlFileAccess m_files;
    bool m_bReady = false;
    bool m_bQuitting = false;
    std::uint64_t m_nSeq = 0;
    std::deque<ControlJson> m_history;
    std::map<ClientId, Client> m_clients;  // the host's own always there
    ClientId m_nNextClient = kHostClient + 1;
    Client* m_pCurrent = nullptr;
    // Held by what the device layer calls back later (a bridged save_image).
    std::shared_ptr<bool> m_pAlive = std::make_shared<bool>(true);
    double m_lastT = 0;          // of the last event told
    double m_lineBusyUntil = 0;  // when the paced line will have sent all it was given
};
