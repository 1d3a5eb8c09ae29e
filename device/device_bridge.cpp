/*
 * Passes bytes both ways between the session's line and a second serial port and keeps account of
 * the commands still open. PC bytes are matched in a sliding window and written on unchanged;
 * device bytes are drained by ProcessDevice, cut into messages by PassOn and handed to the
 * session. m_waiting links the directions: OnPcBytes queues a command, Answered or its timeout
 * removes it. AskForDump uses the same port for a request of its own, so it is refused while an
 * answer is owed or half received. Timed tasks check m_pAlive before touching the bridge.
 */
#include "device_bridge.h"

#include <algorithm>
#include <cstring>
#include <initializer_list>
#include <utility>

#include "command_responder.h"

namespace {

using protocol::kKeywordLength;

// What PassOn needs to cut a message out of the stream: the keyword identifies it, and length says
// how many bytes belong to it, the keyword included.
struct Known {
    const char* keyword;
    std::size_t length;  // of the whole message
    // True for what the device sends unasked; no waiting command is looked up for it.
    bool announcement;
};

constexpr Known kDeviceMessages[] = {
    {protocol::kPutDData, kKeywordLength, false},
    {protocol::kPutMData, protocol::kMDataAnswerLength, false},
    {protocol::kPutHmgId, protocol::kHmgIdAnswerLength, false},
    {protocol::kMeNotify, kKeywordLength, true},
    {protocol::kSwHmgOff, kKeywordLength, true},
};

// Whether bytes [at, end) could be the start of a message of the device's.
bool MayBeginAMessage(const std::vector<std::uint8_t>& bytes, std::size_t at) {
    // A tail shorter than a keyword counts if it is the beginning of one, as "swhm" is of
    // "swhmgoff". The index must lie below the size: the subtraction is unsigned, and with nothing
    // left n would be 0 and match at once.
    const std::size_t n = std::min(bytes.size() - at, kKeywordLength);
    for (const Known& known : kDeviceMessages) {
        if (std::memcmp(bytes.data() + at, known.keyword, n) == 0) {
            return true;
        }
    }
    return false;
}

}  // namespace

// The session is kept by reference and must outlive the bridge, whose destructor still calls it.
DeviceBridge::DeviceBridge(DeviceSession& session, std::function<void()> wake)
    : m_session(session), m_fnWake(std::move(wake)) {}

DeviceBridge::~DeviceBridge() {
    *m_pAlive = false;
    if (m_pPort) {
        m_pPort->Close();  // the reader ends before anything it reaches goes
    }
    // Set by a successful Open, so it tells whether this bridge installed the handlers taken back
    // here.
    if (!m_strPort.empty()) {
        m_session.SetReceiveHandler(nullptr);
        m_session.SetBridgedPort(std::string());
        m_session.SetBridgedDumpAsker(nullptr);
    }
}

Outcome DeviceBridge::Open(const std::string& port) {
    // Kept local until the port is open, so a failure leaves the bridge and the session as they
    // were.
    auto channel = std::make_unique<CSerialPort>(static_cast<ISerialPortOwner*>(this));
    if (!channel->Open(port)) {
        return Outcome::Failure(FailureKind::kSystem, channel->LastError(), channel->LastErrno());
    }
    // Stored before the reader starts, because ProcessDevice does nothing while m_pPort is null.
    m_pPort = std::move(channel);
    m_pPort->StartReader();
    m_strPort = port;
    m_session.SetReceiveHandler(this);
    m_session.SetBridgedPort(port);
    m_session.SetStatusText(m_session.OpenPortName() + " bridged.");  // as short as "opened."
    m_session.SetBridgedDumpAsker(
        [this](DeviceSession::BridgedDumpDone done) { return AskForDump(std::move(done)); });
    return Outcome::Success();
}

// When this returns a failure, done is not called. After a success, the answer or the timeout
// calls it, whichever comes first: both empty m_ownDump before the call.
Outcome DeviceBridge::AskForDump(DeviceSession::BridgedDumpDone done) {
    if (!m_pPort) {
        return Outcome::Failure(FailureKind::kInvalid, "the device's port is closed");
    }
    if (m_ownDump) {
        return Outcome::Failure(FailureKind::kBusy, "the device is already asked for its memory");
    }
    // Its answer must not be taken for one the PC waits for, nor cut into one.
    if (!m_waiting.empty() || !m_deviceBytes.empty()) {
        return Outcome::Failure(FailureKind::kBusy,
                                "the device is answering the PC; ask again once it has answered");
    }
    if (!m_pPort->Write(protocol::kGetMData, kKeywordLength)) {
        return Outcome::Failure(FailureKind::kSystem, m_strPort + ": " + m_pPort->LastError(),
                                m_pPort->LastErrno());
    }
    // Commands and dump requests share one counter, so the timeout of a finished request cannot
    // hit a later one.
    const std::uint64_t serial = ++m_nSerial;
    m_ownDump = OwnDump{serial, std::move(done)};
    m_session.NoteOnTrace("save_image: asked the device on " + m_strPort +
                          " for its memory (getmdata)");
    m_session.After(kAnswerWait, [this, alive = m_pAlive, serial] {
        if (!*alive || !m_ownDump || m_ownDump->serial != serial) {
            return;
        }
        // Taken out and reset before the call, so that a new request made from within done is not
        // refused on account of this one.
        const DeviceSession::BridgedDumpDone finished = std::move(m_ownDump->done);
        m_ownDump.reset();
        m_session.NoteOnTrace("save_image: the device did not answer getmdata");
        finished(
            Outcome::Failure(FailureKind::kInvalid,
                             "the device on " + m_strPort + " did not answer getmdata within " +
                                 std::to_string(kAnswerWait.count()) + " ms"),
            {});
    });
    return Outcome::Success();
}

// m_ownDump must hold a request, which PassOn checks. An answer that broke off comes here too when
// flushed, and ReadMDataAnswer judges it.
void DeviceBridge::TakeOwnDump(const std::vector<std::uint8_t>& message) {
    const DeviceSession::BridgedDumpDone done = std::move(m_ownDump->done);
    m_ownDump.reset();
    std::string why;
    const std::optional<MemoryBlock> block = ReadMDataAnswer(message.data(), message.size(), &why);
    m_session.NoteOnTrace("save_image: the device's answer, " + std::to_string(message.size()) +
                          " bytes" + (block ? "" : ": " + why));
    if (!block) {
        done(Outcome::Failure(FailureKind::kInvalid, "the device's answer: " + why), {});
        return;
    }
    // The identity is the one PassOn remembered from an earlier "puthmgid"; it is empty if no
    // readable one has come.
    done(Outcome::Success(), DeviceSession::BridgedDump{*block, m_identity});
}

void DeviceBridge::OnSerialDataQueued(std::uint32_t /*count*/) {
    if (m_fnWake) {
        m_fnWake();
    }
}

void DeviceBridge::OnPcBytes(const std::uint8_t* data, std::size_t length) {
    for (std::size_t i = 0; i < length; ++i) {
        // Sliding byte by byte finds a command split over two calls, such as "getm" and then
        // "data", and one that follows other bytes.
        m_strPcWindow.push_back(static_cast<char>(data[i]));
        if (m_strPcWindow.size() > kKeywordLength) {
            m_strPcWindow.erase(0, m_strPcWindow.size() - kKeywordLength);
        }
        for (const char* command :
             {protocol::kGetDData, protocol::kGetMData, protocol::kGetHmgId}) {
            if (m_strPcWindow == command) {
                m_session.NoteBridgedCommand(command);
                const std::uint64_t serial = ++m_nSerial;
                m_waiting.push_back(Waiting{serial, command});
                m_session.After(kAnswerWait, [this, alive = m_pAlive, serial] {
                    if (!*alive) {
                        return;
                    }
                    const auto it =
                        std::find_if(m_waiting.begin(), m_waiting.end(),
                                     [serial](const Waiting& w) { return w.serial == serial; });
                    // Not found means that the command was answered, or given up, before its time
                    // was over.
                    if (it != m_waiting.end()) {
                        const std::string unanswered = it->command;
                        m_waiting.erase(m_waiting.begin(), it + 1);
                        m_session.ReportUnanswered(unanswered);
                    }
                });
            }
        }
    }
    if (m_pPort && !m_pPort->Write(data, static_cast<std::uint32_t>(length))) {
        m_session.SetStatusText(m_strPort + ": " + m_pPort->LastError());
    }
}

void DeviceBridge::ProcessDevice() {
    if (!m_pPort) {
        return;
    }
    std::uint8_t buffer[1024];
    std::size_t n = 0;
    bool came = false;
    while ((n = m_pPort->TakeBytes(buffer, sizeof buffer)) > 0) {
        m_deviceBytes.insert(m_deviceBytes.end(), buffer, buffer + n);
        came = true;
        // PassOn(true) empties the buffer. As the size is checked after each read, it stays below
        // the limit plus one read of 1024 bytes.
        if (m_deviceBytes.size() >= kDeviceBytesLimit) {
            PassOn(true);
        }
    }
    // A wake without new bytes must not renew m_lastDeviceBytes, or a broken-off message would be
    // held back longer.
    if (!came) {
        return;
    }
    m_lastDeviceBytes = std::chrono::steady_clock::now();
    PassOn(false);
    if (!m_deviceBytes.empty()) {
        // Each arrival starts its own task, and the time check lets the last one act. With bytes
        // at 0 and 300 ms, the task at 500 finds 200 ms of silence and does nothing; the one at
        // 800 flushes.
        m_session.After(kPieceWait, [this, alive = m_pAlive] {
            if (*alive && !m_deviceBytes.empty() &&
                std::chrono::steady_clock::now() - m_lastDeviceBytes >= kPieceWait) {
                PassOn(true);
            }
        });
    }
}

void DeviceBridge::PassOn(bool flush) {
    while (!m_deviceBytes.empty()) {
        std::size_t length = 0;
        std::string name = "bytes";
        bool announcement = false;
        for (const Known& known : kDeviceMessages) {
            if (m_deviceBytes.size() >= kKeywordLength &&
                std::memcmp(m_deviceBytes.data(), known.keyword, kKeywordLength) == 0) {
                name = known.keyword;
                announcement = known.announcement;
                length = known.length;
                break;
            }
        }
        // Two cases wait for more: a known message not yet complete, and fewer bytes than a
        // keyword that may still become one.
        if (length > m_deviceBytes.size() ||
            (length == 0 && m_deviceBytes.size() < kKeywordLength &&
             MayBeginAMessage(m_deviceBytes, 0))) {
            if (!flush) {
                return;  // the rest of the message is still on its way
            }
            // Flushed with its keyword whole, a message keeps its name and counts as the answer; a
            // shorter stub goes out as "bytes".
            length = m_deviceBytes.size();
        }
        if (length == 0) {
            // Bytes that begin no message: up to where one may begin.
            length = 1;
            // From "abswhm" this takes "ab" and leaves "swhm", which then waits for its other four
            // bytes.
            while (length < m_deviceBytes.size() && !MayBeginAMessage(m_deviceBytes, length)) {
                ++length;
            }
        }
        std::vector<std::uint8_t> message(
            m_deviceBytes.begin(), m_deviceBytes.begin() + static_cast<std::ptrdiff_t>(length));
        m_deviceBytes.erase(m_deviceBytes.begin(),
                            m_deviceBytes.begin() + static_cast<std::ptrdiff_t>(length));
        if (m_ownDump && name == protocol::kPutMData) {
            // The answer to the user's own request: the PC asked for none.
            TakeOwnDump(message);
            continue;
        }
        if (name == protocol::kPutHmgId) {
            if (auto identity = ReadHmgIdAnswer(message.data(), message.size(), nullptr)) {
                m_identity = std::move(identity);
            }
        }
        if (name != "bytes" && !announcement) {
            Answered(name);
        }
        m_session.PassFromDevice(name, std::move(message), announcement);
    }
}

// The names differ in their first three letters, so "puthmgid" settles "gethmgid". An answer
// nobody waits for changes nothing here and is still passed on by PassOn.
void DeviceBridge::Answered(const std::string& answer) {
    // The oldest command this answer belongs to; those before it went unanswered.
    const std::string command = "get" + answer.substr(3);
    const auto it = std::find_if(m_waiting.begin(), m_waiting.end(),
                                 [&command](const Waiting& w) { return w.command == command; });
    if (it == m_waiting.end()) {
        return;
    }
    // Names are copied and the queue is settled before anyone is told, so an observer that reacts
    // at once meets the new state.
    std::vector<std::string> passed;
    for (auto before = m_waiting.begin(); before != it; ++before) {
        passed.push_back(before->command);
    }
    m_waiting.erase(m_waiting.begin(), it + 1);
    for (const std::string& unanswered : passed) {
        m_session.ReportUnanswered(unanswered);
    }
}
