// The device's side of a recorded session played back instead of the device
// memory. The record (--record) is read for its "pc" and "device" entries:
// each time the PC's bytes make up the next "pc" entry (in one read or over
// several), the "device" entries after it are sent with their recorded gaps.
// A device entry's t is when its last byte left the line; the gap kept is the
// one to its first byte (t less its bytes at the line's pace), since the line
// paces it again. Device entries go out in the record's order, each no sooner
// than the one before it, whatever the PC sends meanwhile. Entries marked
// "lost" (no PC held its end) were never on the line and are left out.
//
// Bytes that do not fit are reported (event replay_mismatch and err, expected
// vs received in hex). Strict: the replay stops answering. Lenient: it skips
// to the next "pc" entry the received bytes fit, or drops them when none does.
#pragma once

#include <chrono>
#include <cstdint>
#include <cstdio>
#include <deque>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "device_session.h"
#include "session_record.h"

class SessionReplay final : public IReceivedBytesHandler {
public:
    enum class Mode { kStrict, kLenient };

    // Takes the session's received bytes until destroyed.
    SessionReplay(DeviceSession& session, std::vector<ReplayEntry> entries, Mode mode,
                  std::FILE* err);
    ~SessionReplay() override;

    SessionReplay(const SessionReplay&) = delete;
    SessionReplay& operator=(const SessionReplay&) = delete;

    // The device's entries before the PC's first, at their recorded times.
    void Start();
    bool Stopped() const { return m_bStopped; }

    void OnPcBytes(const std::uint8_t* data, std::size_t length) override;

private:
    using Clock = std::chrono::steady_clock;
    // Queues the device entries from index on, each after its gap; to be
    // called when the entry before index happened.
    void SendFrom(std::size_t index, double since);
    // Sends the queued entries that are due, in order, and waits for the next.
    void Pump();
    void Match();
    void Mismatch();

    DeviceSession& m_session;
    std::vector<ReplayEntry> m_entries;
    Mode m_mode;
    std::FILE* m_err;
    std::shared_ptr<bool> m_alive = std::make_shared<bool>(true);
    std::size_t m_next = 0;  // the PC entry expected next
    struct Due {
        std::size_t index = 0;
        Clock::time_point at;
    };
    std::deque<Due> m_sends;  // device entries waiting to go, in the record's order
    bool m_bSendWaiting = false;
    std::vector<std::uint8_t> m_pending;
    bool m_bStopped = false;
};
