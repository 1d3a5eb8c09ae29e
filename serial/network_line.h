// A serial line whose far end is a TCP listener: the device's port is a
// pseudo-terminal, as on the virtual cable (on Windows a named pipe), and a
// relay thread carries its bytes to and from one PC connected over TCP, either
// raw (socket://, socat, netcat) or as Telnet with the COM-PORT-OPTION
// (rfc2217://, COM-port redirectors). The system's part is in network_line_io.h.
//
// One PC at a time, as a serial port is exclusive: a second connection is
// accepted and closed at once. When the PC disconnects it has closed its end;
// the next one finds a fresh port. What the device sends while no PC is
// connected is lost, as on a line whose far port is closed.
//
// Pacing and faults act as on the virtual cable: each direction paced like a
// 19200-baud 8N1 wire unless the line speed is fast; a cut ends the
// connection and refuses new ones until it is restored; a slow line paces
// both ways at a lower rate; noise flips bits as they enter the line.
//
// Bounded both ways: at most kMaxQueue bytes wait in the simulator per
// direction (plus what the system's socket and device-end buffers hold).
// A PC that never reads stalls only its own line (the device's line writer
// holds what waits behind it, and the device goes on); a PC that floods is
// read only as fast as the line carries it on.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "cable_faults.h"
#include "line_check.h"
#include "line_noise.h"
#include "line_settings.h"
#include "network_line_io.h"
#include "virtual_cable.h"

// One --listen option: "COMn=tcp:HOST:PORT" or "COMn=rfc2217:HOST:PORT".
struct ListenOption {
    enum class Kind { kRaw, kRfc2217 };
    int number = 0;
    Kind kind = Kind::kRaw;
    std::string host;  // a numeric address; IPv6 without brackets
    std::uint16_t port = 0;
};

// HOST must be a loopback address (127.0.0.0/8 or ::1) unless allowRemote.
std::optional<ListenOption> ParseListenOption(const std::string& text, bool allowRemote,
                                              std::string* error = nullptr);

// True for 127.0.0.0/8 and ::1, written as numbers.
bool IsLoopbackHost(const std::string& host);

// The URL of a line listening at option's host on port ("rfc2217://127.0.0.1:7001").
std::string ListenUrl(const ListenOption& option, std::uint16_t port);
// What a PC opens, in words for the ready line: the URL; for a line that
// listens on every address (0.0.0.0, ::), which no PC can open, the URL
// with ADDRESS for the host and what ADDRESS may be.
std::string PcEndText(const ListenOption& option, std::uint16_t port);

class NetworkLine final : public PacedLine {
public:
    static constexpr std::size_t kMaxQueue = 4096;  // per direction, like a UART's driver buffer
    // At Stop and before a cut that waits for delivery: the most time given to
    // what is on the way towards the PC.
    static constexpr std::chrono::milliseconds kDeliverMax{3000};

    struct Stats {
        std::uint64_t toPc = 0;  // device bytes handed to the PC's connection
        std::uint64_t toDevice = 0;
        std::uint64_t droppedToPc = 0;  // sent by the device while no PC was connected
        std::uint64_t droppedToDevice = 0;
        std::uint64_t connections = 0;  // PCs that were connected
        std::uint64_t refused = 0;      // connections closed at once: busy or cut
        std::uint64_t cuts = 0;
        std::uint64_t noiseFlips = 0;
    };

    NetworkLine() = default;
    ~NetworkLine() override;  // Stop()

    NetworkLine(const NetworkLine&) = delete;
    NetworkLine& operator=(const NetworkLine&) = delete;

    // Told on the relay thread. Set before Start.
    void SetPcEndObserver(std::function<void(bool open)> observer);  // connected, disconnected
    void SetCutObserver(std::function<void(bool cut)> observer);
    // The flips of noise, one report per burst (LineNoise).
    void SetNoiseObserver(std::function<void(const NoiseReport&)> observer);
    // One line for the trace each ("COM1: " is added by the caller).
    void SetNoteObserver(std::function<void(const std::string&)> observer);
    // The settings an RFC 2217 client set, each time they change.
    void SetLineSettingsObserver(std::function<void(const LineSettings&)> observer);
    // kDevice: while the PC's settings differ from the device's, bytes cross
    // as the other side's UART would hear them. Set before Start.
    void SetLineCheck(LineCheck check);

    // Makes the device's end and listens. signature: what an RFC 2217 client
    // is told the server is. On failure nothing is left behind.
    bool Start(const ListenOption& option, LineSpeed speed, std::string signature,
               std::string* error);
    // Delivers what is on the way to a connected PC (at most kDeliverMax),
    // then closes the connection, the listener and the device's end. Safe to repeat.
    void Stop();

    bool Cut(std::uint32_t ms, bool afterDelivered, std::string* error) override;
    void Restore() override;
    bool PcEndHeld() const override;  // a PC is connected

    bool IsRunning() const { return m_relay.joinable(); }
    bool IsCut() const { return m_bCut.load(); }
    const std::string& DeviceEnd() const { return m_strDevicePath; }  // for the ComPortTable
    const std::string& PcEnd() const { return m_strUrl; }             // "rfc2217://127.0.0.1:40123"
    std::string PcEndText() const { return ::PcEndText(m_option, m_port); }
    std::uint16_t Port() const { return m_port; }  // the one bound
    // What the connected PC set over RFC 2217; nullopt on a raw line, with no
    // PC, and before the PC set anything.
    std::optional<LineSettings> PcSettings() const;
    Stats GetStats() const;

private:
    struct Orders {
        bool cut = false;
        std::uint32_t cutMs = 0;
        bool afterDelivered = false;
        bool restore = false;
    };
    void Relay();
    void Wake() override;
    void CloseAll();

    ListenOption m_option;
    std::string m_signature;
    std::unique_ptr<netline::LineIo> m_io;  // the system's part, made by Start
    std::uint16_t m_port = 0;
    std::string m_strDevicePath;
    std::string m_strUrl;
    std::function<void(bool)> m_pcEndObserver;
    std::function<void(bool)> m_cutObserver;
    std::function<void(const std::string&)> m_noteObserver;
    std::function<void(const LineSettings&)> m_settingsObserver;
    LineCheck m_lineCheck = LineCheck::kWarn;
    std::atomic<bool> m_bPcConnected{false};
    Orders m_orders;                   // under m_orderLock
    std::optional<LineSettings> m_pc;  // under m_orderLock
    std::atomic<bool> m_bCut{false};   // cut, or about to be
    std::atomic<bool> m_bStop{false};
    std::thread m_relay;
    std::atomic<std::uint64_t> m_toPc{0};
    std::atomic<std::uint64_t> m_toDevice{0};
    std::atomic<std::uint64_t> m_droppedToPc{0};
    std::atomic<std::uint64_t> m_droppedToDevice{0};
    std::atomic<std::uint64_t> m_connections{0};
    std::atomic<std::uint64_t> m_refused{0};
    std::atomic<std::uint64_t> m_cuts{0};
    std::atomic<std::uint64_t> m_noiseFlips{0};
};
