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
//
// The PC's line settings: the PC end's speed and stop bits are read from its
// master when the PC opens its end and whenever bytes cross (the kernel gives
// no notice of a change, and settings matter only for bytes). A pseudo-terminal
// forces 8 data bits and no parity, so a PC asking for 7E1 gets 8N1 and only
// speed and stop bits can differ from the device's. With LineCheck::kDevice
// and settings that differ, bytes cross as frames sent at one side's settings
// and heard at the other's (uart_model.h), in both directions.
//
// Faults on purpose (ICableFaults): a cut hangs up the PC end -- its master
// is closed, so the PC's reads end and its writes fail, and the link is taken
// away as a pulled adapter would be -- until a fresh end is published at the
// same link; a slow line paces both directions at a lower rate; noise flips
// bits as they enter the line. The device's end stays as it is throughout.
//
// While the cable runs, a lock file beside the link ("<link>.lock") is held,
// so that a second simulator cannot take over a live link.
#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <thread>

#include "cable_faults.h"
#include "line_check.h"
#include "line_noise.h"
#include "line_settings.h"
#include "paced_line.h"

// Parses "wire" or "fast".
std::optional<LineSpeed> ParseLineSpeed(const std::string& text);

// One --virtual option: "COMn" or "COMn=PATH" (COM case-insensitive, n 1..8).
struct VirtualPortOption {
    int number = 0;
    std::string linkPath;  // empty: DefaultVirtualLinkPath(number)
};
std::optional<VirtualPortOption> ParseVirtualPortOption(const std::string& text,
                                                        std::string* error = nullptr);

// --pc-owner USER[:GROUP]: who the PC ends of the cables belong to, so that a
// PC program of another user can open them (the simulator as root makes them
// root's, mode 0600). Without GROUP, the user's own group.
struct PcEndOwner {
    unsigned uid = 0;
    unsigned gid = 0;
};
std::optional<PcEndOwner> ParsePcEndOwner(const std::string& text, std::string* error = nullptr);

// Why VirtualCable::Start failed.
enum class CableStartError {
    kNone,
    kInUse,        // another running simulator holds the link's lock
    kRefusedPath,  // the path cannot be used: something else is there, folders are missing
    kSystem,       // the system refused a resource (pseudo-terminal, pipe, thread, file)
};

// $XDG_RUNTIME_DIR/hmg-simulator/COMn, or /tmp/hmg-simulator-<uid>/COMn
// when there is no runtime folder.
std::string DefaultVirtualLinkPath(int number);

class VirtualCable final : public PacedLine {
public:
    // At Stop, how long a PC that holds its end gets to read what was sent to
    // it once the cable has delivered it; a PC that never reads cannot hold
    // the program up for longer.
    static constexpr std::chrono::milliseconds kUnreadWaitMax{2000};
    // The most a restore waits for the relay to publish the fresh end.
    static constexpr std::chrono::milliseconds kRestoreWaitMax{2000};

    struct Stats {
        std::uint64_t toPc = 0;  // bytes delivered at the PC end
        std::uint64_t toDevice = 0;
        std::uint64_t droppedToPc = 0;  // sent by the device while nobody held the PC end
        std::uint64_t droppedToDevice = 0;
        std::uint64_t pcEndReleases = 0;  // times the PC end was let go by its last holder
        std::uint64_t deviceEndReleases = 0;
        std::uint64_t cuts = 0;        // cuts that fell
        std::uint64_t noiseFlips = 0;  // bits flipped by noise, both directions
    };

    VirtualCable() = default;
    ~VirtualCable() override;  // Stop()

    VirtualCable(const VirtualCable&) = delete;
    VirtualCable& operator=(const VirtualCable&) = delete;

    // Lays the cable and publishes the PC end at linkPath. A link left there
    // by a run that has ended is replaced; a link of a running simulator, and
    // anything else at that path, is refused. Of the link's folder only the
    // last one is created (0700) when missing. On failure nothing is left
    // behind, error says why and LastStartError() what kind of failure it was.
    bool Start(const std::string& linkPath, LineSpeed speed, std::string* error);
    CableStartError LastStartError() const { return m_lastError; }
    int LastErrno() const { return m_lastErrno; }  // of the failing call; 0 if refused by rule

    // Gives every PC end the cable makes to owner: the pseudo-terminal (mode
    // 0660), its link and the link's folder if Start creates it; the fresh
    // end after a cut as well. Set before Start; failing to hand one over
    // fails Start, or the cut.
    void SetPcEndOwner(std::optional<PcEndOwner> owner) {
        if (!IsRunning()) {
            m_owner = owner;
        }
    }

    // Called on the relay thread whenever the PC opens its end (true) or its
    // last holder lets go of it (false). Set before Start. Openings are heard
    // of through inotify; where that cannot be had, within about a second.
    void SetPcEndObserver(std::function<void(bool open)> observer);
    // Called on the relay thread when a cut falls (true) and when it ends
    // (false). Set before Start.
    void SetCutObserver(std::function<void(bool cut)> observer);
    // Called on the relay thread with the flips of noise, one report per
    // burst (LineNoise), once the burst is over. Set before Start.
    void SetNoiseObserver(std::function<void(const NoiseReport&)> observer);

    // What the line does with the PC's settings; set before Start.
    void SetLineCheck(LineCheck check) {
        if (!IsRunning()) {
            m_lineCheck = check;
        }
    }
    // Called on the relay thread when the PC's settings, as last read, have
    // changed (at first they are the device's, as a fresh end is laid).
    // Set before Start.
    void SetLineSettingsObserver(std::function<void(const LineSettings&)> observer);
    // The PC's settings as last read.
    LineSettings PcLineSettings() const;
    // The PC's settings read now, ahead of the relay thread (which may not
    // have come to a change yet); nullopt while the cable is cut or not laid.
    std::optional<LineSettings> PcLineSettingsNow() const;

    // Faults on purpose; see ICableFaults. A cut is refused while the cable
    // is cut (or about to be), and when the fresh end it needs cannot be
    // made: a cut that could never be restored is not made.
    bool Cut(std::uint32_t ms, bool afterDelivered, std::string* error) override;
    // Returns once the fresh PC end is published (at most kRestoreWaitMax),
    // so that whoever is told of the restore finds the link there.
    void Restore() override;
    // Whether a PC holds the PC end now (not while cut). Asked on the device's
    // loop just before it sends, so that the fate of its bytes is settled
    // there and then: sent while nobody holds the end, they never enter the
    // cable, however soon after the PC opens it.
    bool PcEndHeld() const override;
    bool IsCut() const { return m_bCut.load(); }  // cut, or about to be

    // Meant for an orderly end, after the device's channel was closed: delivers
    // what is still on the way, then, while the PC holds its end, keeps the
    // cable open until the PC has read it all (at most kUnreadWaitMax), since
    // closing discards what the PC has not read. Then ends the relay, closes
    // both pairs and removes the link, the lock and a folder Start created.
    // Safe to repeat.
    void Stop();

    bool IsRunning() const { return m_relay.joinable(); }
    const std::string& DeviceEnd() const { return m_strDevicePath; }  // for the ComPortTable
    const std::string& PcEnd() const { return m_strLinkPath; }        // the published link
    std::string PcEndTarget() const;  // where the link points; a fresh end after each cut
    Stats GetStats() const;

private:
    struct Lane;
    struct DrainWait;
    // Faults ordered on the owner's loop, waiting for the relay.
    struct Orders {
        bool cut = false;
        std::uint32_t cutMs = 0;
        bool afterDelivered = false;
        int spareMaster = -1;  // the fresh PC end, made before the cut
        std::string sparePath;
        bool restore = false;
        std::uint64_t restoreTicket = 0;  // told back through m_restoresDone
    };
    void Wake() override;
    void Relay();
    void CloseAll();
    bool TakePath(const std::string& linkPath, std::string* error);

    int m_masterDevice = -1;  // master of pair A
    int m_masterPc = -1;      // master of pair B
    int m_wakePipe[2] = {-1, -1};
    int m_epoll = -1;
    int m_lockFd = -1;
    std::string m_strDevicePath;
    std::string m_strPcPath;
    std::string m_strLinkPath;
    std::string m_strLockPath;
    std::string m_strCreatedFolder;  // created by Start; removed at Stop if empty
    bool m_bLinkPublished = false;
    CableStartError m_lastError = CableStartError::kNone;
    int m_lastErrno = 0;
    std::optional<PcEndOwner> m_owner;                            // set before Start
    std::function<void(bool)> m_pcEndObserver;                    // read by the relay only
    std::function<void(bool)> m_cutObserver;                      // read by the relay only
    std::function<void(const LineSettings&)> m_settingsObserver;  // read by the relay only
    LineCheck m_lineCheck = LineCheck::kWarn;                     // set before Start
    mutable std::mutex m_settingsLock;
    LineSettings m_pcSettings = kDeviceLineSettings;  // under m_settingsLock
    Orders m_orders;                                  // under m_orderLock
    std::atomic<bool> m_bCut{false};                  // changed under m_orderLock
    int m_spareMaster = -1;      // the relay's fresh end while cut; closed at the end
    std::string m_strSparePath;  // its slave
    std::atomic<bool> m_bOrdersPending{false};  // set after an order, before the wake-up
    std::thread m_relay;
    std::atomic<bool> m_bStop{false};
    std::atomic<std::uint64_t> m_toPc{0};
    std::atomic<std::uint64_t> m_toDevice{0};
    std::atomic<std::uint64_t> m_droppedToPc{0};
    std::atomic<std::uint64_t> m_droppedToDevice{0};
    std::atomic<std::uint64_t> m_pcEndReleases{0};
    std::atomic<std::uint64_t> m_deviceEndReleases{0};
    std::atomic<std::uint64_t> m_cuts{0};
    std::atomic<std::uint64_t> m_noiseFlips{0};

    // Restores told back to the owner's loop, which waits for them.
    std::condition_variable m_restored;  // m_restoresDone moved on
    std::uint64_t m_restoreTickets = 0;  // under m_orderLock
    std::uint64_t m_restoresDone = 0;    // under m_orderLock
};
