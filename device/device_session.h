// The simulated device: its memory, its end of the line (a serial channel,
// which may be the device end of a virtual cable), the command window, the
// link state and the status text. Every front end -- the window, the headless
// runner, the control channel -- drives this one object and learns what
// happened through IDeviceObserver.
//
// Threads: everything here runs on the owner's loop thread. The channel's
// reader thread, and the line writer once what it was handed is passed on,
// only call the wake-up function given to the constructor; the owner then
// calls ProcessReceived() on its loop.
//
// The device never waits for its line: what it sends is handed to a bounded
// line writer. It takes the next command only once its line has passed on
// the answer before (the PC's bytes wait in the channel meanwhile, as in a
// device busy sending); what it sends of itself while the line is full is
// dropped and told (OnLineFull, the traffic log's OnOverflow).
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "com_ports.h"
#include "command_responder.h"
#include "device_clock.h"
#include "fault_injector.h"
#include "line_check.h"
#include "line_settings.h"
#include "line_writer.h"
#include "measurement.h"
#include "measurement_memory.h"
#include "memory_dump.h"
#include "outcome.h"
#include "serial_port.h"
#include "serial_port_link.h"

// Who made a change: the control channel, the operator at the window, or the
// device itself (start-up options, scenarios).
enum class ChangeOrigin { kDevice, kOperator, kControl };

enum class MemoryChange { kAdd, kClear, kLoad };

// A message as it goes onto the line: after the faults, with its pauses.
struct SentMessage {
    std::string name;                // "putmdata"
    std::size_t built = 0;           // bytes as built, before the faults
    std::vector<std::uint8_t> sent;  // what goes onto the line, its pieces in turn
    std::vector<int> faults;         // the ids of the faults that acted on it
    struct Piece {
        // The pause before the piece is handed to the line: from the hand-over
        // of the piece before, the first from now (what still holds the
        // messages ahead of it included).
        std::uint32_t afterMs = 0;
        std::size_t bytes = 0;
    };
    std::vector<Piece> pieces;  // none when nothing is sent
};

class IDeviceObserver {
public:
    virtual ~IDeviceObserver() = default;
    virtual void OnStatusText(const std::string& /*text*/) {}
    // A complete command the recogniser answered ("getmdata").
    virtual void OnCommand(const std::string& /*name*/) {}
    // An answer handed on its way ("putmdata"), after the faults that acted
    // on it were told.
    virtual void OnAnswer(const SentMessage& /*answer*/) {}
    // "menotify" or "swhmgoff" written (or due, when no port is open).
    virtual void OnAnnouncement(const std::string& /*name*/) {}
    // Bytes the device sent on port were dropped: the line's queue towards
    // the PC was full (a PC that does not read what it is sent).
    virtual void OnLineFull(const std::string& /*port*/, std::size_t /*bytes*/) {}
    virtual void OnMeasurementAdded(std::int32_t /*number*/, int /*slot*/, ChangeOrigin /*by*/) {}
    virtual void OnMemoryChanged(MemoryChange /*reason*/, ChangeOrigin /*by*/) {}
    virtual void OnIdentityChanged(ChangeOrigin /*by*/) {}
    // A port was opened, failed to open or was closed.
    virtual void OnPort(const std::string& /*name*/, bool /*open*/, const Outcome& /*why*/) {}
    // A fault fired on an outgoing message (told before its bytes leave), or
    // a cable fault acted (its `on` empty).
    virtual void OnFault(const FiredFault& /*fault*/) {}
    // Faults were armed, cleared, or spent: ArmedFaults() has changed.
    virtual void OnFaultsChanged() {}
    // A replayed session met PC bytes it did not expect (both in hex).
    virtual void OnReplayMismatch(const std::string& /*expected*/,
                                  const std::string& /*received*/) {}
    // The PC's settings on the port changed; match: they are the device's
    // (kDeviceLineSettings). Not told while the line check is off.
    virtual void OnLineSettings(const std::string& /*port*/, const LineSettings& /*pc*/,
                                bool /*match*/) {}
    // A real device behind a bridge left this command unanswered.
    virtual void OnUnanswered(const std::string& /*command*/) {}
};

// Takes the PC's bytes instead of the recogniser: a replayed session.
class IReceivedBytesHandler {
public:
    virtual ~IReceivedBytesHandler() = default;
    virtual void OnPcBytes(const std::uint8_t* data, std::size_t length) = 0;
};

class DeviceSession final : private ISerialPortOwner {
public:
    // At a close of the port, the most time what the device sent last gets
    // to go onto the line (a PC that does not read cannot hold it up longer).
    static constexpr std::chrono::milliseconds kLineFlushMax{2000};

    // wake: called on the reader thread whenever received bytes wait, and on
    // the line writer's when its line has taken what was handed; it must only
    // arrange for ProcessReceived() to run on the owner's loop.
    DeviceSession(ComPortTable ports, std::function<void()> wake);
    ~DeviceSession() override;  // closes the channel first: no reader outlives the session

    DeviceSession(const DeviceSession&) = delete;
    DeviceSession& operator=(const DeviceSession&) = delete;

    // Runs a task on the owner's loop after a delay; given by the front end
    // (an Asio timer, a Qt single-shot timer). Without one, After runs nothing.
    using Scheduler =
        std::function<void(std::chrono::milliseconds delay, std::function<void()> task)>;
    void SetScheduler(Scheduler scheduler) { m_fnScheduler = std::move(scheduler); }
    void After(std::chrono::milliseconds delay, std::function<void()> task) const;

    // The device's clock, which stamps the measurements it adds: the system
    // clock until it is set; a scenario runs it at its speed.
    DeviceClock& Clock() { return m_clock; }
    const DeviceClock& Clock() const { return m_clock; }
    // A source of the time in place of the device clock (tests); nullptr: the clock.
    using TimeSource = std::function<std::int64_t()>;
    void SetClock(TimeSource clock) { m_fnClock = std::move(clock); }
    std::int64_t Now() const;

    void AddObserver(IDeviceObserver* observer);
    void RemoveObserver(IDeviceObserver* observer);

    // Set before CreateChannel: a tap for the traffic log.
    void SetTrafficObserver(ISerialTrafficObserver* observer) { m_pTrafficObserver = observer; }

    // --- The line ---
    // Makes the channel; false (and no channel) when it cannot be made.
    bool CreateChannel();
    CSerialPort* Channel() { return m_pSerialPort.get(); }
    const ComPortTable& Ports() const { return m_comPortTable; }
    // The COM numbers that open, trying each in turn (an open port is closed first).
    std::vector<std::int32_t> ProbePorts();
    // Opens a COM port by name ("COM1") and starts reading: LINK_READY and
    // "<name> opened."; on failure LINK_ERROR, "COM Error." and the reason.
    Outcome OpenPort(const std::string& name);
    void ClosePort();
    std::string OpenPortName() const;  // empty when no port is open

    std::int32_t LinkState() const { return m_nLinkState; }
    const std::int32_t& LinkStateRef() const { return m_nLinkState; }
    void SetLinkState(std::int32_t state) { m_nLinkState = state; }
    const std::string& StatusText() const { return m_strStatusText; }
    void SetStatusText(const std::string& text);

    // Runs the recogniser once (at most one command answered) and asks for
    // another run while received bytes remain, so that commands that arrived
    // together are all answered, in turn. While the line writer still passes
    // an answer on, the command behind it waits for the writer's wake-up.
    void ProcessReceived();

    // --- Replay of a recorded session ---
    // While a handler is set, received bytes go to it instead of the
    // recogniser; nullptr gives them back to the recogniser.
    void SetReceiveHandler(IReceivedBytesHandler* handler) { m_pReceiveHandler = handler; }
    // Bytes of the replayed device, written as they are; false without a channel.
    bool SendReplayed(const std::uint8_t* data, std::size_t length);
    void ReportReplayMismatch(const std::string& expected, const std::string& received);
    // The replay took the PC's bytes that end in this command, as the
    // recogniser would have: the record writes them before what answers them.
    void ReportReplayedCommand(const std::string& keyword);

    // --- A real device behind a bridge (DeviceBridge) ---
    // The device's port while a bridge stands in for the simulated device;
    // empty when the device is simulated.
    void SetBridgedPort(std::string port) { m_strBridgedPort = std::move(port); }
    const std::string& BridgedPort() const { return m_strBridgedPort; }
    bool IsBridged() const { return !m_strBridgedPort.empty(); }
    // The PC's bytes held this command, sent on to the device.
    void NoteBridgedCommand(const std::string& command);
    // One message of the device's (an answer, an announcement, or "bytes"),
    // passed to the PC as the simulated device's would be: through the faults.
    void PassFromDevice(const std::string& name, std::vector<std::uint8_t> bytes,
                        bool announcement);
    void ReportUnanswered(const std::string& command);
    // The real device's memory, asked for by the user (save_image): its dump's
    // block and the identity of the last "puthmgid" answer that passed, if any.
    struct BridgedDump {
        MemoryBlock block{};
        std::optional<DumpIdentity> identity;
    };
    using BridgedDumpDone = std::function<void(const Outcome&, const BridgedDump&)>;
    using BridgedDumpAsker = std::function<Outcome(BridgedDumpDone)>;
    void SetBridgedDumpAsker(BridgedDumpAsker ask) { m_fnAskBridgedDump = std::move(ask); }
    // Asks the bridged device with "getmdata"; done runs later on the loop,
    // never inside this call. A failure returned: nothing was sent.
    Outcome AskBridgedDeviceForDump(BridgedDumpDone done);
    // A line of the trace about the bridge's own doings.
    void NoteOnTrace(const std::string& text);

    // --- The PC's line settings ---
    // The one call for every kind of line: "the PC's settings on port
    // COMn are now pc". A line that can see them (a virtual cable reads its
    // PC end's termios; a network line hears what its client asks for) hands
    // them over on the owner's loop whenever it learns them, changed or not,
    // for any port, open or not. Before the first call a port's PC is taken
    // to use the device's settings. A change is told to the observers
    // (OnLineSettings) and as a note to the traffic log, unless the check is
    // off; the line itself, which carries the bytes, acts on the check.
    void NotePcLineSettings(const std::string& port, const LineSettings& pc);
    // Noise on the line of port flipped bits of a burst (handed over on the
    // owner's loop): the traffic log marks it when the port is the open one,
    // whose traffic it logs.
    void NoteNoise(const std::string& port, const NoiseReport& report);
    // --line-check; set before the ports open.
    void SetLineCheck(LineCheck check) { m_lineCheck = check; }
    LineCheck GetLineCheck() const { return m_lineCheck; }
    // The PC's settings of each port that has had them noted, by name.
    const std::map<std::string, LineSettings>& PcLineSettings() const { return m_pcSettings; }

    // --- The memory ---
    CMeasurementMemory& Memory() { return m_memory; }
    const CMeasurementMemory& Memory() const { return m_memory; }

    struct Added {
        std::int32_t number = 0;
        int slot = -1;
    };
    // Stores the measurement; with notify the PC gets "menotify" (when a port exists).
    Added AddMeasurement(const CMeasurement& measurement, ChangeOrigin by, bool notify = true);
    void ClearMemory(ChangeOrigin by);
    // A failed load or save changes nothing and says why.
    Outcome LoadImage(const std::string& path, ChangeOrigin by);
    Outcome SaveImage(const std::string& path);
    // A dump read from the device (checked before): its block becomes the
    // memory as an image's does; the identity changes only when one is given.
    void LoadDump(const MemoryBlock& block, const DumpIdentity* identity, ChangeOrigin by);
    // The identity the PC receives; code page 1252 bytes and hundredths.
    void SetIdentity(const std::string& hmgId, std::int32_t swVersion, ChangeOrigin by);

    // The announcements; written only when a channel exists.
    void SendMeasurementNotify();
    void SendSwitchOff();

    // --- Faults on purpose ---
    // Every message to the PC passes the armed faults on its way out.
    // The virtual cable of a COM port ("COM1"), or nullptr; set by the front
    // end that lays the cables.
    using CableLookup = std::function<ICableFaults*(const std::string& portName)>;
    void SetCables(CableLookup cables) { m_fnCables = std::move(cables); }
    // The cable of the open port; nullptr when no port is open or it has none.
    ICableFaults* OpenCable() const;
    // Whether the device's bytes reach a PC now: false while the open port's
    // cable has nobody at its PC end (they are lost then). One message's
    // event and its bytes are told the same answer, asked once.
    bool PcEndHeld() const;

    // The one way to arm a fault. A message fault (and a cable cut with `on`)
    // waits for its message. A cable fault without `on` acts at once on the
    // open port's cable; with waitForPort, while no port is open, it waits for
    // a port with a cable (start-up options, a scenario being checked). On
    // success *id is the fault's id. Failures: kInvalid (a cable fault and no
    // cable to act on), kBusy (too many armed; the cable already cut).
    Outcome ArmFault(FaultRequest request, int* id, bool waitForPort = false);
    bool ClearFault(int id);  // false: no such fault armed
    // Every armed fault, and the open cable restored, at its pace, without noise.
    void ClearFaults();
    // Ends a cut; kInvalid when the open port has no cable.
    Outcome RestoreCable();
    struct ArmedFault {
        int id = 0;
        FaultRequest request;
    };
    std::vector<ArmedFault> ArmedFaults() const;

    // Cable faults acting on the open port's cable now: a cut until its time
    // is up or it is restored, a slow line or noise until ended or replaced by
    // the next of its kind. They are no longer armed, so ClearFault leaves
    // them; EndCableFault ends one (false: none in force by that id).
    std::vector<ArmedFault> CableFaultsInForce() const;
    bool EndCableFault(int id);
    // The last fault that acted, for a view opened after it did.
    const std::optional<FiredFault>& LastFiredFault() const { return m_lastFired; }

    // --- Back to the start ---
    // Keeps what the device is now (memory, identity, link state, status
    // text) as its start; only the first call counts.
    void MarkStart();
    // Back to the start marked: every fault disarmed and every cable fault
    // ended (the open cable at its start pace, without noise), the memory and
    // identity as they were, messages not yet handed to the line dropped (the
    // trace says how many bytes), and a half-received command forgotten. The
    // port and the PC end stay open. Without a start marked, only the faults
    // and the queue go.
    void ResetToStart();

private:
    SentMessage SendOutgoing(const std::string& name, std::vector<std::uint8_t> bytes);
    void PumpOutgoing();
    // Hands bytes to the line, or tells them lost: no PC, or the line full.
    bool HandToLine(LineWriter::Piece piece);
    // The cut a piece asked for, once its bytes are on the line.
    void CutAfter(const OutgoingPiece& piece);
    std::vector<std::uint8_t> BuildMessage(const std::string& name);

    void OnSerialDataQueued(std::uint32_t count) override;  // reader thread
    template <typename F>
    void Notify(F&& call);

    ComPortTable m_comPortTable;
    std::function<void()> m_fnWake;
    Scheduler m_fnScheduler;
    DeviceClock m_clock;
    TimeSource m_fnClock;
    ISerialTrafficObserver* m_pTrafficObserver = nullptr;
    std::vector<IDeviceObserver*> m_observers;
    IReceivedBytesHandler* m_pReceiveHandler = nullptr;
    std::string m_strBridgedPort;
    BridgedDumpAsker m_fnAskBridgedDump;

    LineCheck m_lineCheck = LineCheck::kWarn;
    std::map<std::string, LineSettings> m_pcSettings;

    CMeasurementMemory m_memory;
    std::int32_t m_nLinkState = LINK_ERROR;
    std::string m_strCommandWindow;  // 8-bit bytes as received
    std::string m_strStatusText;
    std::unique_ptr<CSerialPort> m_pSerialPort;
    std::unique_ptr<SerialPortLink> m_pLink;
    std::unique_ptr<LineWriter> m_pWriter;  // released before the channel it writes to

    // Outgoing messages after the faults, in order; a delayed piece holds the
    // ones behind it.
    Outcome ApplyCableFault(int id, const FaultRequest& request);
    void ApplyWaitingCableFaults();
    void NoteFault(const FiredFault& fault);
    void NoteInForce(int id, const FaultRequest& request);
    // Forgets the open port's faults in force that match; true when any did.
    bool ForgetInForce(const std::function<bool(const FaultRequest&)>& which);
    FaultInjector m_faults;
    CableLookup m_fnCables;
    std::deque<OutgoingPiece> m_outgoing;
    std::optional<bool> m_heldNow;  // PcEndHeld while one message is built and sent
    struct InForce {
        int id = 0;
        FaultRequest request;
        std::string port;
    };
    std::vector<InForce> m_inForce;
    std::vector<ArmedFault> m_cutsOnTheirWay;  // cable_cut with on: cut after its message
    std::optional<FiredFault> m_lastFired;
    struct Start {
        CMeasurementMemory memory;
        std::int32_t linkState = LINK_ERROR;
        std::string statusText;
    };
    std::unique_ptr<Start> m_pStart;
    bool m_bOutgoingWaiting = false;
    // A cut after its message, waiting for the writer to pass the message on.
    std::optional<OutgoingPiece> m_cutBehindWriter;
    std::chrono::steady_clock::time_point m_outgoingHeldUntil;      // while waiting
    std::shared_ptr<bool> m_pAlive = std::make_shared<bool>(true);  // for scheduled tasks
};
