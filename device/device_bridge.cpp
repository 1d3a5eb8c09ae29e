#include "device_bridge.h"

#include <algorithm>
#include <cstring>
#include <initializer_list>
#include <utility>

#include "command_responder.h"

namespace {

using protocol::kKeywordLength;

struct Known {
    const char* keyword;
    std::size_t length;  // of the whole message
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
    const std::size_t n = std::min(bytes.size() - at, kKeywordLength);
    for (const Known& known : kDeviceMessages) {
        if (std::memcmp(bytes.data() + at, known.keyword, n) == 0) {
            return true;
        }
    }
    return false;
}

}  // namespace

DeviceBridge::DeviceBridge(DeviceSession& session, std::function<void()> wake)
    : m_session(session), m_fnWake(std::move(wake)) {}

DeviceBridge::~DeviceBridge() {
    *m_pAlive = false;
    if (m_pPort) {
        m_pPort->Close();  // the reader ends before anything it reaches goes
    }
    if (!m_strPort.empty()) {
        m_session.SetReceiveHandler(nullptr);
        m_session.SetBridgedPort(std::string());
    }
}

Outcome DeviceBridge::Open(const std::string& port) {
    auto channel = std::make_unique<CSerialPort>(static_cast<ISerialPortOwner*>(this));
    if (!channel->Open(port)) {
        return Outcome::Failure(FailureKind::kSystem, channel->LastError(), channel->LastErrno());
    }
    m_pPort = std::move(channel);
    m_pPort->StartReader();
    m_strPort = port;
    m_session.SetReceiveHandler(this);
    m_session.SetBridgedPort(port);
    return Outcome::Success();
}

void DeviceBridge::OnSerialDataQueued(std::uint32_t /*count*/) {
    if (m_fnWake) {
        m_fnWake();
    }
}

void DeviceBridge::OnPcBytes(const std::uint8_t* data, std::size_t length) {
    for (std::size_t i = 0; i < length; ++i) {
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
        if (m_deviceBytes.size() >= kDeviceBytesLimit) {
            PassOn(true);
        }
    }
    if (!came) {
        return;
    }
    m_lastDeviceBytes = std::chrono::steady_clock::now();
    PassOn(false);
    if (!m_deviceBytes.empty()) {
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
        if (length > m_deviceBytes.size() ||
            (length == 0 && m_deviceBytes.size() < kKeywordLength &&
             MayBeginAMessage(m_deviceBytes, 0))) {
            if (!flush) {
                return;  // the rest of the message is still on its way
            }
            length = m_deviceBytes.size();
        }
        if (length == 0) {
            // Bytes that begin no message: up to where one may begin.
            length = 1;
            while (length < m_deviceBytes.size() && !MayBeginAMessage(m_deviceBytes, length)) {
                ++length;
            }
        }
        std::vector<std::uint8_t> message(
            m_deviceBytes.begin(), m_deviceBytes.begin() + static_cast<std::ptrdiff_t>(length));
        m_deviceBytes.erase(m_deviceBytes.begin(),
                            m_deviceBytes.begin() + static_cast<std::ptrdiff_t>(length));
        if (name != "bytes" && !announcement) {
            Answered(name);
        }
        m_session.PassFromDevice(name, std::move(message), announcement);
    }
}

void DeviceBridge::Answered(const std::string& answer) {
    // The oldest command this answer belongs to; those before it went unanswered.
    const std::string command = "get" + answer.substr(3);
    const auto it = std::find_if(m_waiting.begin(), m_waiting.end(),
                                 [&command](const Waiting& w) { return w.command == command; });
    if (it == m_waiting.end()) {
        return;
    }
    std::vector<std::string> passed;
    for (auto before = m_waiting.begin(); before != it; ++before) {
        passed.push_back(before->command);
    }
    m_waiting.erase(m_waiting.begin(), it + 1);
    for (const std::string& unanswered : passed) {
        m_session.ReportUnanswered(unanswered);
    }
}
