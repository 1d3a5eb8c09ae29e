/*
 * Plays the device on one serial port: it answers the PC's commands from m_memory and tells the
 * observers what happened. The owner, woken by the reader or writer, calls ProcessReceived, which
 * answers one command per run or hands the bytes to a bridge. Messages leave through SendOutgoing,
 * where faults may change them, then PumpOutgoing, which keeps order and pauses, then HandToLine;
 * replayed bytes go straight to the last. m_bOutgoingWaiting holds the queue during a pause or
 * before a cut. CreateChannel must succeed before OpenPort can, and delayed tasks check m_pAlive.
 */
#include "device_session.h"

#include <algorithm>
#include <cerrno>
#include <cmath>
#include <exception>

#include "local_time.h"
#include "memory_image.h"
#include "serial_port_link.h"

namespace {

constexpr char kComError[] = "COM Error.";

std::string ComPortName(std::int32_t number) {
    return "COM" + std::to_string(number);
}

// The eight bytes of a command, for building an answer apart from the line.
class CommandSource final : public IByteSource {
public:
    // The length is given, so command must have at least kKeywordLength characters but needs no
    // terminator.
    explicit CommandSource(const char* command) : m_text(command, protocol::kKeywordLength) {}
    std::size_t GetReceivedCount() const override { return m_text.size() - m_next; }
    bool TakeByte(std::uint8_t& byte) override {
        if (m_next == m_text.size()) {
            return false;
        }
        byte = static_cast<std::uint8_t>(m_text[m_next++]);
        return true;
    }

private:
    std::string m_text;
    std::size_t m_next = 0;
};

}  // namespace

DeviceSession::DeviceSession(ComPortTable ports, std::function<void()> wake)
    : m_comPortTable(std::move(ports)), m_fnWake(std::move(wake)) {}

DeviceSession::~DeviceSession() {
    *m_pAlive = false;
    // What the device sent last (its "swhmgoff") still goes onto the line;
    // then the writer ends before the channel it writes to.
    if (m_pWriter) {
        m_pWriter->Stop(kLineFlushMax);
    }
    // The reader thread must end before anything it could reach is released.
    if (m_pSerialPort) {
        m_pSerialPort->Close();
    }
    // The link was built on the port, so it is released before it.
    m_pLink.reset();
    m_pSerialPort.reset();
}

// Without a scheduler the task is dropped, not run at once, so timeouts do not take place then.
void DeviceSession::After(std::chrono::milliseconds delay, std::function<void()> task) const {
    if (m_fnScheduler) {
        m_fnScheduler(delay, std::move(task));
    }
}

std::int64_t DeviceSession::Now() const {
    // A clock function set from outside takes precedence over the session's own clock.
    return m_fnClock ? m_fnClock() : m_clock.Now();
}

void DeviceSession::AddObserver(IDeviceObserver* observer) {
    // Null is ignored, and so is an observer already on the list, which would otherwise be told
    // twice of one event.
    if (observer != nullptr &&
        std::find(m_observers.begin(), m_observers.end(), observer) == m_observers.end()) {
        m_observers.push_back(observer);
    }
}

void DeviceSession::RemoveObserver(IDeviceObserver* observer) {
    m_observers.erase(std::remove(m_observers.begin(), m_observers.end(), observer),
                      m_observers.end());
}

// The observers are called one after the other on the caller's thread, before Notify returns; what
// they do to the session is therefore visible to the code behind the call.
template <typename F>
void DeviceSession::Notify(F&& call) {
    // A copy: an observer may add or remove observers while it is told.
    const std::vector<IDeviceObserver*> observers = m_observers;
    for (IDeviceObserver* observer : observers) {
        // Looked up again before the call, since an observer told earlier in this round may have
        // removed this one and released it. One added during the round is first told of the next
        // event.
        if (std::find(m_observers.begin(), m_observers.end(), observer) != m_observers.end()) {
            call(*observer);
        }
    }
}

// A second call finds the port and changes nothing. m_pSerialPort is assigned last, so other
// methods may take a non-null port to mean that link and writer exist too.
bool DeviceSession::CreateChannel() {
    if (m_pSerialPort) {
        return true;
    }
    try {
        auto port =
            std::make_unique<CSerialPort>(static_cast<ISerialPortOwner*>(this), m_comPortTable);
        port->SetTrafficObserver(m_pTrafficObserver);
        m_pLink = std::make_unique<SerialPortLink>(*port);
        m_pWriter = std::make_unique<LineWriter>(*port, [this] {
            if (m_fnWake) {
                m_fnWake();
            }
        });
        m_pWriter->SetTrafficObserver(m_pTrafficObserver);
        m_pSerialPort = std::move(port);
    } catch (const std::exception&) {
        // What was built before the exception is dropped, so that a later call starts afresh.
        m_pWriter.reset();
        m_pLink.reset();
        m_pSerialPort.reset();
        return false;
    }
    return true;
}

// Finds ports by opening each number in the range and closing it again, so one that cannot be
// opened is not listed. Without a channel the list is empty.
std::vector<std::int32_t> DeviceSession::ProbePorts() {
    std::vector<std::int32_t> found;
    if (!m_pSerialPort) {
        return found;
    }
    // The port in use is given up for the search and not opened again at the end; the caller has
    // to do that.
    ClosePort();
    m_nLinkState = LINK_READY;
    for (std::int32_t n = ComPortTable::kFirstPort; n <= ComPortTable::kLastPort; ++n) {
        if (m_pSerialPort->Open(ComPortName(n))) {
            found.push_back(n);
        }
        m_pSerialPort->Close();
    }
    return found;
}

// A failure is returned and also shown in the link state, the status text and an OnPort event, so
// that those who did not ask for the port learn of it too.
Outcome DeviceSession::OpenPort(const std::string& name) {
    if (!m_pSerialPort) {
        m_nLinkState = LINK_ERROR;
        SetStatusText(kComError);
        const Outcome why = Outcome::Failure(FailureKind::kInvalid, "no serial channel");
        Notify([&](IDeviceObserver& o) { o.OnPort(name, false, why); });
        return why;
    }
    // The old port is closed before the new one is tried, so a failed open leaves no port open at
    // all.
    ClosePort();
    m_nLinkState = LINK_READY;
    if (m_pSerialPort->Open(name)) {
        // Reader and writer run before observers hear of the port, so one that sends something at
        // once finds the line ready.
        m_pSerialPort->StartReader();
        m_pWriter->Start();
        m_nLinkState = LINK_READY;
        SetStatusText(name + " opened.");
        const Outcome ok = Outcome::Success();
        Notify([&](IDeviceObserver& o) { o.OnPort(name, true, ok); });
        // Comes after OnPort, so that observers know the port before they hear of faults acting on
        // its cable.
        ApplyWaitingCableFaults();
        return ok;
    }
    m_nLinkState = LINK_ERROR;
    SetStatusText(kComError);
    const int error = m_pSerialPort->LastErrno();
    // EBUSY gets a kind of its own, which lets a caller tell a port held elsewhere from other
    // system errors.
    Outcome why = Outcome::Failure(error == EBUSY ? FailureKind::kBusy : FailureKind::kSystem,
                                   m_pSerialPort->LastError(), error);
    Notify([&](IDeviceObserver& o) { o.OnPort(name, false, why); });
    return why;
}

void DeviceSession::ClosePort() {
    if (!m_pSerialPort || !m_pSerialPort->IsOpen()) {
        return;
    }
    // Taken while the port is open, for the event sent after the close.
    const std::string name = m_pSerialPort->PortName();
    // The writer ends first, with up to kLineFlushMax to bring out what it holds; closing the port
    // before would take the line from under it.
    m_pWriter->Stop(kLineFlushMax);
    if (m_cutBehindWriter) {
        // Its message is on the line as far as it went: the cut falls now.
        const OutgoingPiece piece = std::move(*m_cutBehindWriter);
        m_cutBehindWriter.reset();
        m_bOutgoingWaiting = false;
        CutAfter(piece);
    }
    // Closed after the waiting cut, because CutAfter finds the cable through the name of the open
    // port.
    m_pSerialPort->Close();
    Notify([&](IDeviceObserver& o) { o.OnPort(name, false, Outcome::Success()); });
}

// An empty name means that no port is open; OpenCable and ArmFault rely on this.
std::string DeviceSession::OpenPortName() const {
    if (m_pSerialPort && m_pSerialPort->IsOpen()) {
        return m_pSerialPort->PortName();
    }
    return std::string();
}

void DeviceSession::SetStatusText(const std::string& text) {
    m_strStatusText = text;
    Notify([&](IDeviceObserver& o) { o.OnStatusText(text); });
}

void DeviceSession::ProcessReceived() {
    if (!m_pLink) {
        return;
    }
    // The message that carries the cut has left the writer, so the cut falls now, before
    // PumpOutgoing sends what was queued behind it. While the writer is busy, its later wake leads
    // back here.
    if (m_cutBehindWriter && m_pWriter->IdleOrTellWhenIdle()) {
        const OutgoingPiece piece = std::move(*m_cutBehindWriter);
        m_cutBehindWriter.reset();
        m_bOutgoingWaiting = false;
        CutAfter(piece);
        PumpOutgoing();
    }
    // With a handler set, the session answers nothing itself. One run passes on at most kBatch
    // bytes and asks for another run if more are there, which lets the owner's loop do other work
    // in between.
    if (m_pReceiveHandler != nullptr) {
        std::uint8_t bytes[SerialPortLink::kBatch];
        std::size_t count = 0;
        while (count < sizeof bytes && m_pLink->TakeByte(bytes[count])) {
            ++count;
        }
        if (count > 0) {
            m_pReceiveHandler->OnPcBytes(bytes, count);
        }
        if (m_pLink->GetReceivedCount() > 0 && m_fnWake) {
            m_fnWake();
        }
        return;
    }
    // The next command waits while the answer before it is still passed on:
    // the writer's wake-up brings it back here.
    if (m_pLink->GetReceivedCount() > 0 && !m_pWriter->IdleOrTellWhenIdle()) {
        return;
    }
    ResponderContext context;
    // The answer is collected in memory and not written to the line, so that SendOutgoing can
    // still apply faults to it.
    CollectingSink collected;
    std::string answerName;
    context.source = m_pLink.get();
    context.sink = &collected;
    context.memory = &m_memory;
    context.commandWindow = &m_strCommandWindow;
    context.linkState = &m_nLinkState;
    context.setStatusText = [this](const std::string& text) { SetStatusText(text); };
    context.onCommand = [this](const char* command) {
        const std::string name(command, protocol::kKeywordLength);
        if (m_pTrafficObserver != nullptr) {
            m_pTrafficObserver->OnCommand(name);
        }
        Notify([&](IDeviceObserver& o) { o.OnCommand(name); });
    };
    context.onAnswer = [this, &answerName](const char* answer, std::size_t /*bytes*/) {
        answerName.assign(answer, protocol::kKeywordLength);
        // Whether a PC holds its end is settled now, for the answer and its event.
        m_heldNow = PcEndHeld();
    };
    // The callbacks above refer to locals of this run; answerName is filled by the time this call
    // returns and stays empty if no command was completed.
    RespondToReceivedBytes(context);
    if (!answerName.empty()) {
        const SentMessage sent = SendOutgoing(answerName, std::move(collected.m_bytes));
        Notify([&](IDeviceObserver& o) { o.OnAnswer(sent); });
    }
    // Dropped once the event is told, so that the next message asks the cable afresh.
    m_heldNow.reset();
    // One command per run keeps each answer whole before the next; a further
    // run answers what came in the same read (two commands written at once).
    if (m_pLink->GetReceivedCount() > 0 && m_fnWake) {
        m_fnWake();
    }
}

// Replayed bytes pass by the faults and the queue of pieces. True means that the line took them
// and that the PC's end was held.
bool DeviceSession::SendReplayed(const std::uint8_t* data, std::size_t length) {
    if (!m_pLink || length == 0) {
        return false;
    }
    const bool held = PcEndHeld();
    // The hand-over stands left of the && so that it takes place even when nobody holds the PC's
    // end.
    return HandToLine(
               LineWriter::Piece{std::vector<std::uint8_t>(data, data + length), {}, !held}) &&
           held;
}

// A piece the writer refuses is not tried again. It is told as an overflow to the traffic observer
// and, with its size, as OnLineFull to the others.
bool DeviceSession::HandToLine(LineWriter::Piece piece) {
    const std::size_t size = piece.bytes.size();
    LineWriter::Piece told;
    // Hand takes the bytes away, so a copy is made beforehand, but just when a traffic observer is
    // there to be given them.
    if (m_pTrafficObserver != nullptr) {
        told = piece;  // told if the line has no room for it
    }
    if (m_pWriter->Hand(std::move(piece))) {
        return true;
    }
    if (m_pTrafficObserver != nullptr) {
        // Its faults are spent with its bytes, as with bytes lost for want of a PC.
        for (const int id : told.faultIds) {
            m_pTrafficObserver->OnFaultMark(id);
        }
        m_pTrafficObserver->OnOverflow(told.bytes.data(), told.bytes.size());
    }
    const std::string port = OpenPortName();
    Notify([&](IDeviceObserver& o) { o.OnLineFull(port, size); });
    return false;
}

// Told to the traffic observer alone, unlike NoteBridgedCommand; device observers get no OnCommand
// for a replayed command.
void DeviceSession::ReportReplayedCommand(const std::string& keyword) {
    if (m_pTrafficObserver != nullptr) {
        m_pTrafficObserver->OnCommand(keyword);
    }
}

void DeviceSession::NoteBridgedCommand(const std::string& command) {
    if (m_pTrafficObserver != nullptr) {
        m_pTrafficObserver->OnCommand(command);
    }
    Notify([&](IDeviceObserver& o) { o.OnCommand(command); });
}

// Messages of a bridged device take the same way as simulated answers, so armed faults act on them
// too. The name decides which faults apply and must be the message's keyword, or "bytes" for
// anything else.
void DeviceSession::PassFromDevice(const std::string& name, std::vector<std::uint8_t> bytes,
                                   bool announcement) {
    if (!m_pLink) {
        return;
    }
    // Settled once for the message, so that its bytes and its event agree even if the PC lets go
    // in between.
    m_heldNow = PcEndHeld();
    const SentMessage sent = SendOutgoing(name, std::move(bytes));
    if (announcement) {
        Notify([&](IDeviceObserver& o) { o.OnAnnouncement(name); });
    } else if (name != "bytes") {  // bytes that are no answer are only traced and recorded
        Notify([&](IDeviceObserver& o) { o.OnAnswer(sent); });
    }
    m_heldNow.reset();
}

// Without a bridge done is not called; the returned failure is the whole answer.
Outcome DeviceSession::AskBridgedDeviceForDump(BridgedDumpDone done) {
    if (!m_fnAskBridgedDump) {
        return Outcome::Failure(FailureKind::kInvalid, "no device is bridged");
    }
    return m_fnAskBridgedDump(std::move(done));
}

void DeviceSession::NoteOnTrace(const std::string& text) {
    if (m_pTrafficObserver != nullptr) {
        m_pTrafficObserver->OnNote(text);
    }
}

void DeviceSession::ReportUnanswered(const std::string& command) {
    Notify([&](IDeviceObserver& o) { o.OnUnanswered(command); });
}

void DeviceSession::ReportReplayMismatch(const std::string& expected, const std::string& received) {
    Notify([&](IDeviceObserver& o) { o.OnReplayMismatch(expected, received); });
}

// Called from the port's reader thread, so it does no more than wake the owner; the bytes are
// taken later, in ProcessReceived.
void DeviceSession::OnSerialDataQueued(std::uint32_t /*count*/) {
    if (m_fnWake) {
        m_fnWake();
    }
}

void DeviceSession::NotePcLineSettings(const std::string& port, const LineSettings& pc) {
    // A port seen for the first time is taken to have the device's settings. A PC that starts with
    // those causes no note, one that changes away gives "(differ)", and changing back gives
    // "(match)".
    const auto it = m_pcSettings.try_emplace(port, kDeviceLineSettings).first;
    if (it->second == pc) {
        return;
    }
    // Remembered before the check is asked for, so that switching it on later compares with what
    // the PC last used.
    it->second = pc;
    if (m_lineCheck == LineCheck::kOff) {
        return;
    }
    const bool match = pc == kDeviceLineSettings;
    if (m_pTrafficObserver != nullptr) {
        m_pTrafficObserver->OnNote(port + " line settings: PC " + pc.Text() + ", device " +
                                   kDeviceLineSettings.Text() + (match ? " (match)" : " (differ)"));
    }
    Notify([&](IDeviceObserver& o) { o.OnLineSettings(port, pc, match); });
}

void DeviceSession::NoteNoise(const std::string& port, const NoiseReport& report) {
    // A report about a port other than the open one is dropped, as the trace follows the open
    // port.
    if (m_pTrafficObserver != nullptr && port == OpenPortName()) {
        m_pTrafficObserver->OnNoise(report);
    }
}

DeviceSession::Added DeviceSession::AddMeasurement(const CMeasurement& measurement, ChangeOrigin by,
                                                   bool notify) {
    Added added;
    added.number = m_memory.Add(measurement);
    // Asked right after Add, before observers are told, since one of them might change the memory
    // and with it the newest slot.
    added.slot = m_memory.FindNewest();
    Notify([&](IDeviceObserver& o) { o.OnMeasurementAdded(added.number, added.slot, by); });
    Notify([&](IDeviceObserver& o) { o.OnMemoryChanged(MemoryChange::kAdd, by); });
    // The PC is told last: the measurement is in memory and the observers know of it before the PC
    // can ask for it.
    if (notify) {
        SendMeasurementNotify();
    }
    return added;
}

void DeviceSession::ClearMemory(ChangeOrigin by) {
    m_memory.Clear();
    Notify([&](IDeviceObserver& o) { o.OnMemoryChanged(MemoryChange::kClear, by); });
}

// A loaded image is told as a change of both memory and identity. On a failure no event is sent
// and the reason goes back to the caller.
Outcome DeviceSession::LoadImage(const std::string& path, ChangeOrigin by) {
    Outcome result = LoadMemoryImage(m_memory, path);
    if (result.ok()) {
        Notify([&](IDeviceObserver& o) { o.OnMemoryChanged(MemoryChange::kLoad, by); });
        Notify([&](IDeviceObserver& o) { o.OnIdentityChanged(by); });
    }
    return result;
}

void DeviceSession::LoadDump(const MemoryBlock& block, const DumpIdentity* identity,
                             ChangeOrigin by) {
    LoadMemoryBlock(m_memory, block);
    Notify([&](IDeviceObserver& o) { o.OnMemoryChanged(MemoryChange::kLoad, by); });
    // Null leaves the present identity as it is; a dump alone carries none for the session to set.
    if (identity != nullptr) {
        SetIdentity(identity->hmgId, identity->swVersion, by);
    }
}

Outcome DeviceSession::SaveImage(const std::string& path) {
    return SaveMemoryImage(m_memory, path);
}

void DeviceSession::SetIdentity(const std::string& hmgId, std::int32_t swVersion, ChangeOrigin by) {
    // Setting the same identity again is no change and sends no event.
    if (m_memory.m_strHmgId == hmgId && m_memory.m_nSwVersion == swVersion) {
        return;
    }
    m_memory.m_strHmgId = hmgId;
    m_memory.m_nSwVersion = swVersion;
    Notify([&](IDeviceObserver& o) { o.OnIdentityChanged(by); });
}

// Sends the announcement through the faults like an answer, and does nothing without a channel.
// The event says that the device announced something, whatever a fault made of the bytes.
void DeviceSession::SendMeasurementNotify() {
    if (!m_pLink) {
        return;
    }
    m_heldNow = PcEndHeld();
    SendOutgoing(protocol::kMeNotify, BuildMessage(protocol::kMeNotify));
    Notify([](IDeviceObserver& o) { o.OnAnnouncement(protocol::kMeNotify); });
    m_heldNow.reset();
}

// Works as SendMeasurementNotify does, including the one decision on whether the PC's end is held.
void DeviceSession::SendSwitchOff() {
    if (!m_pLink) {
        return;
    }
    m_heldNow = PcEndHeld();
    SendOutgoing(protocol::kSwHmgOff, BuildMessage(protocol::kSwHmgOff));
    Notify([](IDeviceObserver& o) { o.OnAnnouncement(protocol::kSwHmgOff); });
    m_heldNow.reset();
}

// --- Outgoing messages and their faults ---

std::vector<std::uint8_t> DeviceSession::BuildMessage(const std::string& name) {
    // Serves the announcements and, through the callback in SendOutgoing, faults that need the
    // bytes of another message.
    CollectingSink sink;
    if (name == protocol::kMeNotify) {
        ::SendMeasurementNotify(&sink);
    } else if (name == protocol::kSwHmgOff) {
        ::SendSwitchOff(&sink);
    } else {
        // An answer built aside: the line's state and status stay as they are.
        const char* command = name == protocol::kPutDData   ? protocol::kGetDData
                              : name == protocol::kPutMData ? protocol::kGetMData
                                                            : protocol::kGetHmgId;
        // The usual responder is fed the matching command, so the answer has the same bytes the PC
        // would get from the present memory.
        CommandSource source(command);
        std::string window;
        std::int32_t state = LINK_READY;
        ResponderContext context;
        context.source = &source;
        context.sink = &sink;
        context.memory = &m_memory;
        context.commandWindow = &window;
        context.linkState = &state;
        RespondToReceivedBytes(context);
    }
    // A member of a local object is not moved by a plain return, so std::move saves copying a
    // whole dump.
    return std::move(sink.m_bytes);
}

// Gives back what the message became: built is its size before the faults, sent and pieces
// describe it after them. Whether the line then takes the bytes is told separately, by HandToLine.
SentMessage DeviceSession::SendOutgoing(const std::string& name, std::vector<std::uint8_t> bytes) {
    SentMessage report;
    report.name = name;
    report.built = bytes.size();
    // Faults are taken for this message before any byte is queued; without one the message stays a
    // single piece with no delay.
    std::vector<FiredFault> fired = m_faults.Take(name);
    std::vector<OutgoingPiece> pieces;
    if (fired.empty()) {
        pieces.push_back(OutgoingPiece{0, std::move(bytes), false, 0, {}});
    } else {
        pieces = ApplyFaults(std::move(bytes), fired,
                             [this](const std::string& as) { return BuildMessage(as); });
        for (const FiredFault& fault : fired) {
            report.faults.push_back(fault.id);
            NoteFault(fault);
        }
        Notify([](IDeviceObserver& o) { o.OnFaultsChanged(); });
    }
    // What still holds the queue delays this message's first piece as well.
    std::uint64_t heldMs = 0;
    if (m_bOutgoingWaiting) {
        // Rounded up so that the reported wait is not too short, and held at 0 or above because
        // the time may have passed already.
        const auto left = std::chrono::ceil<std::chrono::milliseconds>(
            m_outgoingHeldUntil - std::chrono::steady_clock::now());
        heldMs = static_cast<std::uint64_t>(std::max<std::int64_t>(0, left.count()));
    }
    for (const OutgoingPiece& ahead : m_outgoing) {
        // With 120 ms left of a pause and 30 ms queued ahead, a first piece with a delay of 50 ms
        // is reported at 200 ms. Later pieces are counted from the piece before them.
        heldMs += ahead.delayMs;
    }
    // A pause between two pieces (a split's gap) is silence on the line: it
    // starts once the piece before has left, which on a paced line takes
    // its bytes' time.
    const ICableFaults* cable = OpenCable();
    const double secondsPerByte = cable != nullptr ? cable->SecondsPerByte() : 0;
    std::size_t bytesBefore = 0;
    for (OutgoingPiece& piece : pieces) {
        if (piece.delayMs > 0 && bytesBefore > 0 && secondsPerByte > 0) {
            // At 1/1920 s per byte, 480 bytes take 250 ms, so a gap of 100 ms behind them becomes
            // 350 ms. Without this the pause would run while the earlier bytes are still leaving.
            piece.delayMs += static_cast<std::uint32_t>(
                std::lround(static_cast<double>(bytesBefore) * secondsPerByte * 1000.0));
        }
        bytesBefore = piece.bytes.size();
        // Without a scheduler a pause is not kept: the piece leaves at once.
        const std::uint64_t after = m_fnScheduler ? heldMs + piece.delayMs : 0;
        heldMs = 0;
        if (!piece.bytes.empty()) {
            report.sent.insert(report.sent.end(), piece.bytes.begin(), piece.bytes.end());
            report.pieces.push_back(
                SentMessage::Piece{static_cast<std::uint32_t>(after), piece.bytes.size()});
        } else {
            heldMs = after;  // an empty piece only passes its pause on
        }
        // Empty pieces are queued as well, because they can still carry a pause or a cut.
        m_outgoing.push_back(std::move(piece));
    }
    PumpOutgoing();
    return report;
}

void DeviceSession::NoteFault(const FiredFault& fault) {
    m_lastFired = fault;
    // This cut belongs to a message and has not fallen yet. CutAfter finds it here by its id and
    // notes it as in force.
    if (fault.request.kind == FaultKind::kCableCut && fault.request.onGiven &&
        m_cutsOnTheirWay.size() < FaultInjector::kMaxArmed) {
        m_cutsOnTheirWay.push_back(ArmedFault{fault.id, fault.request});
    }
    Notify([&](IDeviceObserver& o) { o.OnFault(fault); });
    if (m_pTrafficObserver != nullptr) {
        std::string note = "fault " + std::to_string(fault.id) + " " + DescribeFault(fault.request);
        if (!fault.request.onGiven && !fault.on.empty()) {
            note += " (" + fault.on + ")";
        }
        if (fault.request.kind == FaultKind::kCrc) {
            note += std::string(" (acted as ") + CrcModeName(fault.crcMode) + ")";
        }
        // The range includes both ends: from 10 with length 4 reads "bytes 10..13". Length 0 means
        // that no bytes are to be named.
        if (fault.length > 0) {
            note += ": bytes " + std::to_string(fault.from) + ".." +
                    std::to_string(fault.from + fault.length - 1);
        }
        m_pTrafficObserver->OnNote(note);
    }
}

// Sends pieces in order until the queue is empty or something holds it. It may be called at any
// moment, because a waiting queue makes it return at once.
void DeviceSession::PumpOutgoing() {
    while (!m_bOutgoingWaiting && !m_outgoing.empty()) {
        OutgoingPiece& piece = m_outgoing.front();
        if (piece.delayMs > 0 && m_fnScheduler) {
            m_bOutgoingWaiting = true;
            const std::chrono::milliseconds delay(piece.delayMs);
            m_outgoingHeldUntil = std::chrono::steady_clock::now() + delay;
            // Cleared so that the run after the pause sends this piece and does not wait for it a
            // second time.
            piece.delayMs = 0;
            After(delay, [this, alive = m_pAlive] {
                if (*alive) {
                    m_bOutgoingWaiting = false;
                    PumpOutgoing();
                }
            });
            return;
        }
        // Taken off the queue before it is handed on: HandToLine tells observers, and one that
        // sends a message changes the queue, which would leave the reference to its front
        // dangling.
        OutgoingPiece ready = std::move(piece);
        m_outgoing.pop_front();
        if (m_pLink && !ready.bytes.empty()) {
            // The writer marks the faults just before the piece's own bytes, so
            // that a fault that sent nothing marks no later message.
            HandToLine(LineWriter::Piece{ready.bytes, ready.faultIds, !PcEndHeld()});
        }
        if (ready.cutAfter) {
            if (m_pWriter && !m_pWriter->IdleOrTellWhenIdle()) {
                // The cut falls once the bytes before it are on the line; the
                // messages behind it wait, as they would behind a pause.
                m_cutBehindWriter = std::move(ready);
                // ProcessReceived takes the queue up again once the writer is idle and the cut has
                // fallen.
                m_bOutgoingWaiting = true;
                // When the writer will be done is not known, so the present time is set and
                // SendOutgoing adds no wait for it.
                m_outgoingHeldUntil = std::chrono::steady_clock::now();
                return;
            }
            CutAfter(ready);
        }
    }
}

void DeviceSession::CutAfter(const OutgoingPiece& ready) {
    ICableFaults* cable = OpenCable();
    // The open port is no virtual cable, or none is open, so there is nothing to cut.
    if (cable == nullptr) {
        return;
    }
    std::string ignored;  // already cut: the line is down either way
    const bool cut = cable->Cut(ready.cutMs, true, &ignored);
    // Looks for the waiting cut whose id is among the faults this piece carries.
    const auto waiting =
        std::find_if(m_cutsOnTheirWay.begin(), m_cutsOnTheirWay.end(), [&](const ArmedFault& f) {
            return std::find(ready.faultIds.begin(), ready.faultIds.end(), f.id) !=
                   ready.faultIds.end();
        });
    if (waiting != m_cutsOnTheirWay.end()) {
        // Copied, because erasing invalidates the iterator.
        const ArmedFault fault = *waiting;
        m_cutsOnTheirWay.erase(waiting);
        // A cut refused by the cable is not noted as in force, but its waiting entry is gone all
        // the same.
        if (cut) {
            NoteInForce(fault.id, fault.request);
        }
    }
}

// --- Faults on purpose ---

ICableFaults* DeviceSession::OpenCable() const {
    // Null covers three cases: no port open, no lookup set, and a port that is no virtual cable.
    // It is asked anew at each call, since the open port can change.
    const std::string open = OpenPortName();
    return open.empty() || !m_fnCables ? nullptr : m_fnCables(open);
}

bool DeviceSession::PcEndHeld() const {
    // While a message is being sent, the decision made at its start holds.
    if (m_heldNow) {
        return *m_heldNow;
    }
    const ICableFaults* cable = OpenCable();
    // A port that is no virtual cable cannot tell, and counts as held.
    return cable == nullptr || cable->PcEndHeld();
}

// A fault is refused, put into effect at once or kept armed. *id is 0 after a refusal, and
// otherwise the number under which the fault is reported.
Outcome DeviceSession::ArmFault(FaultRequest request, int* id, bool waitForPort) {
    *id = 0;
    // A cable fault not tied to a message has nothing to wait for.
    const bool actsNow = IsCableFault(request.kind) && !request.onGiven;
    const bool portOpen = !OpenPortName().empty();
    ICableFaults* cable = OpenCable();
    // With no port open and waitForPort set, the fault passes on to be armed, and
    // ApplyWaitingCableFaults picks it up at the next open. With a port open that is no cable,
    // waiting is no help and it is refused.
    if (IsCableFault(request.kind) && cable == nullptr && (portOpen || !waitForPort)) {
        return Outcome::Failure(FailureKind::kInvalid,
                                std::string(FaultKindName(request.kind)) +
                                    " acts on a virtual cable; the open port is none");
    }
    if (actsNow && cable != nullptr) {
        // It acts now and is not kept: nothing is left to clear by its id,
        // and a refused one takes no id.
        const Outcome applied = ApplyCableFault(m_faults.NextId(), request);
        if (!applied) {
            return applied;
        }
        *id = m_faults.TakeId();
        return Outcome::Success();
    }
    const int armed = m_faults.Arm(std::move(request));
    // 0 is not an id; it says that the injector took no further fault.
    if (armed == 0) {
        return Outcome::Failure(FailureKind::kBusy, "too many faults armed; clear faults first");
    }
    *id = armed;
    Notify([](IDeviceObserver& o) { o.OnFaultsChanged(); });
    return Outcome::Success();
}

// The cable is changed first and the fault noted afterwards, so a refused one appears neither in
// the trace nor among the faults in force.
Outcome DeviceSession::ApplyCableFault(int id, const FaultRequest& request) {
    ICableFaults* cable = OpenCable();
    if (cable == nullptr) {
        return Outcome::Failure(FailureKind::kInvalid, "no virtual cable");
    }
    switch (request.kind) {
        case FaultKind::kCableCut: {
            std::string why;
            if (!cable->Cut(request.ms, false, &why)) {
                return Outcome::Failure(FailureKind::kBusy, why);
            }
            break;
        }
        case FaultKind::kSlowLine:
            cable->SetSlowLine(request.baud);
            break;
        case FaultKind::kNoise:
            cable->SetNoise(request.ber, request.seed);
            break;
        default:
            return Outcome::Failure(FailureKind::kInvalid, "not a cable fault");
    }
    // No message and no byte range belong to a fault that acts on the cable itself, hence the
    // empty name and the zeros.
    NoteFault(FiredFault{id, request, std::string(), 0, 0});
    NoteInForce(id, request);
    return Outcome::Success();
}

void DeviceSession::NoteInForce(int id, const FaultRequest& request) {
    const FaultKind kind = request.kind;
    if (kind != FaultKind::kCableCut) {
        // The line has one pace and one noise: the newer replaces the older.
        ForgetInForce([kind](const FaultRequest& r) { return r.kind == kind; });
    }
    // A slow line with baud 0 or noise with rate 0 ends the earlier fault of its kind: the old
    // entry went above and no new one is added.
    const bool acting = kind == FaultKind::kCableCut ||
                        (kind == FaultKind::kSlowLine && request.baud != 0) ||
                        (kind == FaultKind::kNoise && request.ber > 0);
    if (acting) {
        // The port is kept with the entry because the fault belongs to that cable; after a change
        // of port it must not be listed for the new one.
        m_inForce.push_back(InForce{id, request, OpenPortName()});
    }
    // A cut with ms 0 has no end of its own and stays until it is restored.
    if (kind == FaultKind::kCableCut && request.ms != 0) {
        // The cable ends a timed cut itself; forget it when it does.
        After(std::chrono::milliseconds(request.ms), [this, id, alive = m_pAlive] {
            if (!*alive) {
                return;
            }
            const auto gone = std::remove_if(m_inForce.begin(), m_inForce.end(),
                                             [id](const InForce& f) { return f.id == id; });
            // The entry may be gone already, through EndCableFault or RestoreCable; then nothing
            // has changed and no event is sent.
            if (gone != m_inForce.end()) {
                m_inForce.erase(gone, m_inForce.end());
                Notify([](IDeviceObserver& o) { o.OnFaultsChanged(); });
            }
        });
    }
    Notify([](IDeviceObserver& o) { o.OnFaultsChanged(); });
}

// Looks at entries of the open port alone and leaves those of other cables. It tells nobody: the
// result lets the caller decide whether an event is due.
bool DeviceSession::ForgetInForce(const std::function<bool(const FaultRequest&)>& which) {
    const std::string port = OpenPortName();
    const auto gone = std::remove_if(m_inForce.begin(), m_inForce.end(), [&](const InForce& f) {
        return f.port == port && which(f.request);
    });
    const bool any = gone != m_inForce.end();
    m_inForce.erase(gone, m_inForce.end());
    return any;
}

// Faults on other cables are left out, and with no port open the list is empty.
std::vector<DeviceSession::ArmedFault> DeviceSession::CableFaultsInForce() const {
    std::vector<ArmedFault> list;
    const std::string port = OpenPortName();
    for (const InForce& f : m_inForce) {
        if (f.port == port && !port.empty()) {
            list.push_back(ArmedFault{f.id, f.request});
        }
    }
    return list;
}

// Ends one fault that is acting on the open port's cable; false if the id is not among those.
// Faults that are still armed are removed by ClearFault instead.
bool DeviceSession::EndCableFault(int id) {
    ICableFaults* cable = OpenCable();
    const std::string port = OpenPortName();
    const auto found = std::find_if(m_inForce.begin(), m_inForce.end(),
                                    [&](const InForce& f) { return f.id == id && f.port == port; });
    if (cable == nullptr || found == m_inForce.end()) {
        return false;
    }
    switch (found->request.kind) {
        case FaultKind::kCableCut:
            cable->Restore();
            break;
        case FaultKind::kSlowLine:
            cable->SetSlowLine(0);
            break;
        // Noise is the remaining case, as entries are made for cuts, slow lines and noise.
        default:
            cable->SetNoise(0, 0);
            break;
    }
    // For a timed cut the task scheduled in NoteInForce may still run; it then finds no entry and
    // does nothing.
    m_inForce.erase(found);
    Notify([](IDeviceObserver& o) { o.OnFaultsChanged(); });
    return true;
}

void DeviceSession::ApplyWaitingCableFaults() {
    if (OpenCable() == nullptr) {
        return;  // they wait for a port with a cable
    }
    bool any = false;
    // Taking the faults removes them from the armed ones, so one that is refused now is not tried
    // at the next open. Each keeps the id it was given when armed.
    for (const FaultInjector::Armed& waiting : m_faults.TakeCableFaults()) {
        any = true;
        const Outcome applied = ApplyCableFault(waiting.id, waiting.request);
        if (!applied && m_pTrafficObserver != nullptr) {
            m_pTrafficObserver->OnNote("fault " + std::to_string(waiting.id) + " " +
                                       DescribeFault(waiting.request) +
                                       " refused: " + applied.text);
        }
    }
    // Told even if all were refused, because the list of armed faults has become shorter.
    if (any) {
        Notify([](IDeviceObserver& o) { o.OnFaultsChanged(); });
    }
}

// Concerns armed faults alone; one already acting on the cable is ended by EndCableFault.
bool DeviceSession::ClearFault(int id) {
    if (!m_faults.Clear(id)) {
        return false;
    }
    Notify([](IDeviceObserver& o) { o.OnFaultsChanged(); });
    return true;
}

void DeviceSession::ClearFaults() {
    m_faults.ClearAll();
    // The armed faults are gone in either case, but entries in force on cables other than the open
    // one stay.
    if (ICableFaults* cable = OpenCable()) {
        cable->ClearLine();
        ForgetInForce([](const FaultRequest&) { return true; });
    }
    Notify([](IDeviceObserver& o) { o.OnFaultsChanged(); });
}

Outcome DeviceSession::RestoreCable() {
    ICableFaults* cable = OpenCable();
    if (cable == nullptr) {
        return Outcome::Failure(FailureKind::kInvalid, "the open port is no virtual cable");
    }
    cable->Restore();
    // The cable is restored even when no cut is recorded; an event follows just when an entry was
    // removed. Entries for a slow line or noise remain.
    if (ForgetInForce([](const FaultRequest& r) { return r.kind == FaultKind::kCableCut; })) {
        Notify([](IDeviceObserver& o) { o.OnFaultsChanged(); });
    }
    return Outcome::Success();
}

void DeviceSession::MarkStart() {
    // The first call fixes the start state; later ones leave it alone, so that ResetToStart does
    // not return to some later moment.
    if (!m_pStart) {
        m_pStart = std::make_unique<Start>(Start{m_memory, m_nLinkState, m_strStatusText});
    }
}

void DeviceSession::ResetToStart() {
    // The messages these cuts wait behind are dropped below, so the entries would have nothing
    // left to trigger them.
    m_cutsOnTheirWay.clear();
    ClearFaults();  // the open cable restored, at its start pace, without noise
    // Counts what is lost from both the queue of pieces and the writer, for the note on the trace.
    std::size_t dropped = 0;
    for (const OutgoingPiece& piece : m_outgoing) {
        dropped += piece.bytes.size();
    }
    m_outgoing.clear();
    if (m_pWriter) {
        dropped += m_pWriter->DropQueued();  // a PC that reads slowly gets no more of it
    }
    // A pause under way ends, and the tasks scheduled before do nothing.
    m_bOutgoingWaiting = false;
    *m_pAlive = false;
    // A new flag and not the old one set back to true: tasks scheduled earlier share the old one
    // and must keep finding it false.
    m_pAlive = std::make_shared<bool>(true);
    if (dropped > 0 && m_pTrafficObserver != nullptr) {
        m_pTrafficObserver->OnNote("reset: " + std::to_string(dropped) +
                                   " bytes on their way to the PC dropped");
    }
    m_strCommandWindow.clear();
    m_lastFired.reset();
    // Without MarkStart the memory, link state and status text stay as they are; faults and
    // outgoing bytes have been cleared nevertheless.
    if (!m_pStart) {
        return;
    }
    // Copied, so the start state serves further resets. Memory and link state are back before
    // SetStatusText tells observers, so one that reads them sees the start state.
    m_memory = m_pStart->memory;
    m_nLinkState = m_pStart->linkState;
    SetStatusText(m_pStart->statusText);
    Notify(
        [](IDeviceObserver& o) { o.OnMemoryChanged(MemoryChange::kLoad, ChangeOrigin::kControl); });
    Notify([](IDeviceObserver& o) { o.OnIdentityChanged(ChangeOrigin::kControl); });
}

// Lists what still waits to act; CableFaultsInForce lists what is acting on the cable.
std::vector<DeviceSession::ArmedFault> DeviceSession::ArmedFaults() const {
    std::vector<ArmedFault> list;
    for (const FaultInjector::Armed& armed : m_faults.List()) {
        list.push_back(ArmedFault{armed.id, armed.request});
    }
    return list;
}
