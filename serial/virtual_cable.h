// A virtual null-modem cable: two pseudo-terminal pairs joined inside the
// simulator, so that PC software on the same machine can talk to it without a
// second serial port.
//
// The device end is the slave of pair A; the simulator's channel opens it as
// COMn like any other port. The PC end is the slave of pair B, published as a
// symbolic link that the PC software opens as its serial port. A relay thread
// carries every byte unchanged between the two masters, paced like a 19200-baud
// 8N1 wire (ten bit times per byte, each direction on its own) unless the line
// speed is fast. Bytes sent towards an end that nobody holds are dropped, as
// on a wire with nobody listening.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <thread>

enum class LineSpeed {
    kWire,  // ten bit times per byte at 19200 baud
    kFast,  // as fast as the pseudo-terminals go
};

// Parses "wire" or "fast".
std::optional<LineSpeed> ParseLineSpeed(const std::string& text);

// One --virtual option: "COMn" or "COMn=PATH" (COM case-insensitive, n 1..8).
struct VirtualPortOption {
    int number = 0;
    std::string linkPath;  // empty: DefaultVirtualLinkPath(number)
};
std::optional<VirtualPortOption> ParseVirtualPortOption(const std::string& text,
                                                        std::string* error = nullptr);

// $XDG_RUNTIME_DIR/hmg-simulator/COMn, or /tmp/hmg-simulator-<uid>/COMn
// when there is no runtime folder.
std::string DefaultVirtualLinkPath(int number);

class VirtualCable {
public:
    static constexpr int kBaudRate = 19200;
    static constexpr int kBitsPerByte = 10;  // start bit, 8 data bits, stop bit
    static constexpr std::chrono::nanoseconds kByteTime{
        std::chrono::nanoseconds(std::chrono::seconds(1)).count() * kBitsPerByte / kBaudRate};

    struct Stats {
        std::uint64_t toPc = 0;  // bytes delivered at the PC end
        std::uint64_t toDevice = 0;
        std::uint64_t droppedToPc = 0;  // sent by the device while nobody held the PC end
        std::uint64_t droppedToDevice = 0;
        std::uint64_t pcEndReleases = 0;  // times the PC end was let go by its last holder
        std::uint64_t deviceEndReleases = 0;
    };

    VirtualCable() = default;
    ~VirtualCable();  // Stop()

    VirtualCable(const VirtualCable&) = delete;
    VirtualCable& operator=(const VirtualCable&) = delete;

    // Lays the cable and publishes the PC end at linkPath. A link left there
    // by an earlier run is replaced; anything else at that path is refused.
    // On failure nothing is left behind and error says why.
    bool Start(const std::string& linkPath, LineSpeed speed, std::string* error);

    // Delivers what is already on the way (briefly), ends the relay, closes
    // both pairs and removes the link if it is still ours. Safe to repeat.
    void Stop();

    bool IsRunning() const { return m_relay.joinable(); }
    const std::string& DeviceEnd() const { return m_strDevicePath; }  // for the ComPortTable
    const std::string& PcEnd() const { return m_strLinkPath; }        // the published link
    const std::string& PcEndTarget() const { return m_strPcPath; }    // where the link points
    Stats GetStats() const;
    // True while some program holds the PC end open (as the relay last saw it).
    bool PcEndHeld() const { return m_bPcEndHeld.load(); }

private:
    struct Lane;
    void Relay();
    void CloseAll();

    int m_masterDevice = -1;  // master of pair A
    int m_masterPc = -1;      // master of pair B
    int m_wakePipe[2] = {-1, -1};
    std::string m_strDevicePath;
    std::string m_strPcPath;
    std::string m_strLinkPath;
    bool m_bLinkPublished = false;
    LineSpeed m_speed = LineSpeed::kWire;
    std::thread m_relay;
    std::atomic<bool> m_bStop{false};
    std::atomic<std::uint64_t> m_toPc{0};
    std::atomic<std::uint64_t> m_toDevice{0};
    std::atomic<std::uint64_t> m_droppedToPc{0};
    std::atomic<std::uint64_t> m_droppedToDevice{0};
    std::atomic<std::uint64_t> m_pcEndReleases{0};
    std::atomic<std::uint64_t> m_deviceEndReleases{0};
    std::atomic<bool> m_bPcEndHeld{false};
};
