// A real device in place of the simulated one: the bytes of the PC's end of a
// COM port go unchanged to a device on another port, opened at the device's
// settings, and the device's bytes come back through the same way out as the
// simulated device's answers (faults, trace, record, events). The bridge
// recognises the PC's commands and the device's messages with the protocol's
// words only to tell of them; it sends the device nothing the PC did not send.
//
// Threads: the device port's reader thread only calls wake; the owner then
// calls ProcessDevice() on its loop, where everything else runs too.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "device_session.h"
#include "outcome.h"
#include "serial_port.h"

class DeviceBridge final : public IReceivedBytesHandler, private ISerialPortOwner {
public:
    // A command the device has not answered within this long is told as
    // unanswered: a PC gives up on a dump (1.83 s on the line) well before.
    static constexpr std::chrono::milliseconds kAnswerWait{5000};
    // The device's bytes of a message that stop coming for this long are
    // passed on as they are (a device that breaks off an answer).
    static constexpr std::chrono::milliseconds kPieceWait{500};
    // What the bridge keeps of the device's bytes while a message is made up.
    static constexpr std::size_t kDeviceBytesLimit = 64 * 1024;

    // wake: called on the device port's reader thread; it must only arrange
    // for ProcessDevice() to run on the owner's loop.
    DeviceBridge(DeviceSession& session, std::function<void()> wake);
    ~DeviceBridge() override;  // closes the device's port, gives the PC's bytes back

    DeviceBridge(const DeviceBridge&) = delete;
    DeviceBridge& operator=(const DeviceBridge&) = delete;

    // Opens the device's port (a path, or COMn on Windows) at 19200 8N1,
    // exclusive, DTR raised and RTS low, and takes over the PC's bytes; the
    // reason when the port does not open (nothing changes then).
    Outcome Open(const std::string& port);
    const std::string& Port() const { return m_strPort; }

    // The user's request for the device's memory (save_image): sends the
    // device "getmdata" and takes its answer for done instead of the PC.
    // Refused while the device still owes the PC an answer.
    Outcome AskForDump(DeviceSession::BridgedDumpDone done);

    void OnPcBytes(const std::uint8_t* data, std::size_t length) override;
    // The device's bytes that arrived: passed on message by message.
    void ProcessDevice();

private:
    void OnSerialDataQueued(std::uint32_t count) override;  // reader thread
    // Passes on every whole message; flush: what is left too.
    void PassOn(bool flush);
    void Answered(const std::string& answer);
    // The device's answer to the bridge's own "getmdata".
    void TakeOwnDump(const std::vector<std::uint8_t>& message);

    DeviceSession& m_session;
    std::function<void()> m_fnWake;
    std::unique_ptr<CSerialPort> m_pPort;
    std::string m_strPort;
    std::string m_strPcWindow;  // the PC's last eight bytes
    std::vector<std::uint8_t> m_deviceBytes;
    std::chrono::steady_clock::time_point m_lastDeviceBytes;
    struct Waiting {
        std::uint64_t serial = 0;
        std::string command;
    };
    std::deque<Waiting> m_waiting;  // commands sent on, in order, not answered yet
    std::uint64_t m_nSerial = 0;
    struct OwnDump {
        std::uint64_t serial = 0;
        DeviceSession::BridgedDumpDone done;
    };
    std::optional<OwnDump> m_ownDump;        // asked for by the user, not answered yet
    std::optional<DumpIdentity> m_identity;  // of the last "puthmgid" that passed
    std::shared_ptr<bool> m_pAlive = std::make_shared<bool>(true);
};
