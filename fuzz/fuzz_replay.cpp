// A record to replay, of any bytes: either a fault named by file and line, or
// entries that the replay then plays. The PC sending exactly the record's own
// bytes, in pieces of any size, never meets a mismatch, and every device
// entry goes out once.
#include <chrono>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "device_session.h"
#include "fuzz_check.h"
#include "session_replay.h"

namespace {

class Mismatches final : public IDeviceObserver {
public:
    void OnReplayMismatch(const std::string& /*expected*/,
                          const std::string& /*received*/) override {
        ++count;
    }
    int count = 0;
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const std::string text(reinterpret_cast<const char*>(data), size);
    std::string error;
    std::optional<std::vector<ReplayEntry>> entries = ParseReplay(text, "fuzz.jsonl", &error);
    if (!entries) {
        FUZZ_CHECK(error.rfind("fuzz.jsonl:", 0) == 0);
        FUZZ_CHECK(error.find('\n') == std::string::npos);
        return 0;
    }
    std::vector<std::uint8_t> pc;
    std::size_t deviceEntries = 0;
    double previous = 0;
    for (const ReplayEntry& entry : *entries) {
        FUZZ_CHECK(!entry.bytes.empty());
        FUZZ_CHECK(entry.t >= previous);
        FUZZ_CHECK(entry.t <= kReplayMaxT);  // larger gaps would overflow the delay
        previous = entry.t;
        if (entry.fromPc) {
            pc.insert(pc.end(), entry.bytes.begin(), entry.bytes.end());
        } else {
            ++deviceEntries;
        }
    }

    for (const SessionReplay::Mode mode :
         {SessionReplay::Mode::kStrict, SessionReplay::Mode::kLenient}) {
        DeviceSession session(ComPortTable(), [] {});
        std::vector<std::function<void()>> scheduled;
        session.SetScheduler(
            [&scheduled](std::chrono::milliseconds delay, std::function<void()> task) {
                FUZZ_CHECK(delay.count() >= 0);
                scheduled.push_back(std::move(task));
            });
        Mismatches mismatches;
        session.AddObserver(&mismatches);
        {
            SessionReplay replay(session, *entries, mode, nullptr);
            replay.Start();
            // Pieces of a size the input's length decides: 1 to 7 bytes.
            const std::size_t piece = 1 + size % 7;
            for (std::size_t at = 0; at < pc.size(); at += piece) {
                const std::size_t n = std::min(piece, pc.size() - at);
                replay.OnPcBytes(pc.data() + at, n);
            }
            FUZZ_CHECK(mismatches.count == 0);
            FUZZ_CHECK(!replay.Stopped());
            // The device's entries leave one after another, in the record's
            // order: one send at most waits at a time, and only for an entry.
            FUZZ_CHECK(scheduled.size() <= 1);
            FUZZ_CHECK(deviceEntries > 0 || scheduled.empty());
            for (std::size_t i = 0; i < scheduled.size() && i < 4; ++i) {
                const std::function<void()> task = std::move(scheduled[i]);
                task();  // early, as no time passes here: it waits again, once
                FUZZ_CHECK(scheduled.size() <= i + 2);
            }
            // One byte more than the record has is a mismatch in either mode.
            const std::uint8_t extra = 0x55;
            replay.OnPcBytes(&extra, 1);
            FUZZ_CHECK(mismatches.count == 1);
            FUZZ_CHECK(replay.Stopped() == (mode == SessionReplay::Mode::kStrict));
        }
        session.RemoveObserver(&mismatches);
    }
    return 0;
}
