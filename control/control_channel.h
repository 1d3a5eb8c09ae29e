// The control channel: a test drives the device with JSON requests, one per
// line, and learns what the device did from events. This core knows no
// transport: a host hands it complete lines and writes the lines it produces.
//
// Requests are answered strictly in order. A request that takes time (a wait,
// a step test with an interval, anything before the device is ready) holds the
// ones behind it; they are kept, up to a bound, and the host is asked to stop
// reading while that bound is exceeded.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "device_session.h"
#include "json_text.h"

// What the front end has to offer a channel: a place for lines, one timer,
// the clock and the end of the program. Every call comes from the loop thread.
class IControlHost {
public:
    virtual ~IControlHost() = default;
    // One complete line, without its end. Must never block; a host that cannot
    // take more drops its client instead.
    virtual void WriteLine(const std::string& line) = 0;
    // One-shot: ControlChannel::OnTimer() after the delay. A new start replaces
    // a running timer.
    virtual void StartTimer(std::chrono::milliseconds delay) = 0;
    virtual void CancelTimer() = 0;
    // Seconds since the program started.
    virtual double SecondsSinceStart() const = 0;
    // End the program once the lines written so far have left (status 0).
    virtual void RequestQuit() = 0;
    // Stop (true) or resume (false) reading requests.
    virtual void PauseInput(bool paused) = 0;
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
};

// What a wait's or a trigger's `name` is matched against: the event's name,
// or for an event that names only a port (line_settings) the port; nullptr
// when it has neither.
const ControlJson* EventSubject(const ControlJson& event);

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
    // The device's port is open (or could not be): the greeting is due and
    // requests are served from now on.
    void DeviceReady();
    bool IsReady() const { return m_bReady; }

    // A client came (greeting if ready) or went (pending work given up).
    void ClientConnected();
    void ClientGone();

    // One complete request line, without its end.
    void OnLine(std::string_view line);
    // A line longer than kMaxLineBytes was discarded.
    void OnLineTooLong();
    // The host's timer ran out.
    void OnTimer();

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

    // Throws bad-state for a command only a simulated device can do, while a
    // bridge stands in for it.
    void RefuseOnARealDevice(const std::string& cmd) const;
    void Enqueue(Queued item);
    void Drain();
    void Handle(const Queued& item);
    bool Busy() const {
        return !m_bReady || m_wait || m_stepTest || m_timerUse == TimerUse::kResume;
    }
    void Finish();  // the pending request is answered; the rest may run

    // at: the event's t, when it was taken before (default: now).
    void Emit(ControlJson event, std::optional<double> at = std::nullopt);
    void Reply(const ControlJson& id, ControlJson ok);
    void Fail(const ControlJson& id, const std::string& code, const std::string& text);
    void Write(const ControlJson& message);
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
    void CmdSetIdentity(const ControlJson& id, const ControlJson& args);
    void CmdAnnounce(const ControlJson& id, const ControlJson& args);
    void CmdWait(const ControlJson& id, const ControlJson& args, std::uint64_t seqAtReceipt);
    void CmdQuit(const ControlJson& id, const ControlJson& args);
    void CmdClock(const ControlJson& id, const ControlJson& args);
    ControlJson ClockJson() const;
    void AddNextStage();
    // Faults on purpose.
    void CmdFault(const ControlJson& id, const ControlJson& args);
    void CmdClearFaults(const ControlJson& id, const ControlJson& args);
    void CmdCableRestore(const ControlJson& id, const ControlJson& args);

    DeviceSession& m_session;
    IControlHost& m_host;
    ControlLineInfo m_lineInfo;
    bool m_bReady = false;
    bool m_bClient = false;
    bool m_bQuitting = false;
    std::uint64_t m_nSeq = 0;
    std::deque<ControlJson> m_history;
    std::deque<Queued> m_queue;
    std::size_t m_nQueuedBytes = 0;
    bool m_bInputPaused = false;
    std::optional<Wait> m_wait;
    std::optional<StepTest> m_stepTest;
    TimerUse m_timerUse = TimerUse::kNone;
    bool m_bDraining = false;
    double m_lastT = 0;          // of the last event told
    double m_lineBusyUntil = 0;  // when the paced line will have sent all it was given
};
