// How long a byte written by the PC takes to reach the owner of the channel
// (OnSerialDataQueued), next to what the pseudo-terminal itself costs: a plain
// write on a master followed by poll and read on its slave, measured in the
// same run on a pair of the same kind.
//
// Counters: channel_* and plain_* are the median and 99th percentile in
// microseconds; ratio_* is channel over plain. Each time runs from just before
// the PC's write to the notification.
//
// BM_SerialFloodDrain: how fast an owner empties the channel while the PC
// floods the line, taking a byte at a time (TakeByte, argument 1) or in batches
// (TakeBytes, argument 4096); bytes_per_second is the figure.
#include <benchmark/benchmark.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "pty_peer.h"
#include "serial_port.h"

namespace {

using Clock = std::chrono::steady_clock;

class TimingOwner : public ISerialPortOwner {
public:
    void OnSerialDataQueued(std::uint32_t) override {
        const auto now = Clock::now();
        std::lock_guard<std::mutex> lock(m_mutex);
        m_lastNotice = now;
        ++m_notices;
        m_changed.notify_one();
    }
    // Waits for the notice after `seen` notices; its time, or nothing after 1 s.
    bool WaitAfter(std::uint64_t seen, Clock::time_point& when) {
        std::unique_lock<std::mutex> lock(m_mutex);
        if (!m_changed.wait_for(lock, std::chrono::seconds(1), [&] { return m_notices > seen; })) {
            return false;
        }
        when = m_lastNotice;
        return true;
    }
    std::uint64_t Notices() {
        std::lock_guard<std::mutex> lock(m_mutex);
        return m_notices;
    }

private:
    std::mutex m_mutex;
    std::condition_variable m_changed;
    std::uint64_t m_notices = 0;
    Clock::time_point m_lastNotice;
};

double Micros(Clock::duration d) {
    return std::chrono::duration<double, std::micro>(d).count();
}

double Percentile(std::vector<double> samples, double p) {
    if (samples.empty()) {
        return 0.0;
    }
    std::sort(samples.begin(), samples.end());
    const auto rank = static_cast<std::size_t>(p * static_cast<double>(samples.size()) + 0.999999);
    return samples[std::min(samples.size(), std::max<std::size_t>(rank, 1)) - 1];
}

// One byte through the plain pair: write on the master, poll and read on the slave.
bool PlainRoundTrip(const PtyPair& pty, double& micros) {
    const std::uint8_t out = 0x5A;
    const auto start = Clock::now();
    if (!WriteAll(pty.master, &out, 1)) {
        return false;
    }
    std::uint8_t in = 0;
    if (ReadExactly(pty.slave, &in, 1, std::chrono::seconds(1)) != 1) {
        return false;
    }
    micros = Micros(Clock::now() - start);
    return in == out;
}

void BM_SerialNotifyLatency(benchmark::State& state) {
    PtyPair channelPty;
    PtyPair plainPty;
    if (!channelPty.IsOpen() || !plainPty.IsOpen()) {
        state.SkipWithError((channelPty.IsOpen() ? plainPty : channelPty).Error().c_str());
        return;
    }
    TimingOwner owner;
    CSerialPort port(&owner);
    if (!port.Open(channelPty.slavePath) || !port.StartReader()) {
        state.SkipWithError(("open failed: " + port.LastError()).c_str());
        return;
    }

    std::vector<double> channel;
    std::vector<double> plain;
    for (auto _ : state) {
        const std::uint64_t seen = owner.Notices();
        const std::uint8_t byte = 0xA5;
        const auto start = Clock::now();
        if (!WriteAll(channelPty.master, &byte, 1)) {
            state.SkipWithError("write failed");
            break;
        }
        Clock::time_point noticed;
        if (!owner.WaitAfter(seen, noticed)) {
            state.SkipWithError("no notification within 1 s");
            break;
        }
        const double micros = Micros(noticed - start);
        state.SetIterationTime(micros * 1e-6);
        channel.push_back(micros);
        std::uint8_t taken[64];
        while (port.TakeBytes(taken, sizeof taken) > 0) {
        }

        state.PauseTiming();
        double plainMicros = 0.0;
        if (PlainRoundTrip(plainPty, plainMicros)) {
            plain.push_back(plainMicros);
        }
        state.ResumeTiming();
    }

    const double channelMedian = Percentile(channel, 0.50);
    const double channelP99 = Percentile(channel, 0.99);
    const double plainMedian = Percentile(plain, 0.50);
    const double plainP99 = Percentile(plain, 0.99);
    state.counters["channel_median_us"] = channelMedian;
    state.counters["channel_p99_us"] = channelP99;
    state.counters["plain_median_us"] = plainMedian;
    state.counters["plain_p99_us"] = plainP99;
    state.counters["ratio_median"] = plainMedian > 0 ? channelMedian / plainMedian : 0.0;
    state.counters["ratio_p99"] = plainP99 > 0 ? channelP99 / plainP99 : 0.0;
}
BENCHMARK(BM_SerialNotifyLatency)->UseManualTime()->Iterations(3000)->Unit(benchmark::kMicrosecond);

void BM_SerialFloodDrain(benchmark::State& state) {
    constexpr std::size_t kFlood = 4 * 1024 * 1024;
    const auto batch = static_cast<std::size_t>(state.range(0));
    PtyPair pty;
    if (!pty.IsOpen()) {
        state.SkipWithError(pty.Error().c_str());
        return;
    }
    TimingOwner owner;
    CSerialPort port(&owner);
    if (!port.Open(pty.slavePath) || !port.StartReader()) {
        state.SkipWithError(("open failed: " + port.LastError()).c_str());
        return;
    }
    const std::vector<std::uint8_t> chunk(4096, 0xA5);
    std::vector<std::uint8_t> taken(batch);
    for (auto _ : state) {
        // The PC writes blocking, so the line holds it back whenever the queue is full.
        std::thread pc([&] {
            for (std::size_t sent = 0; sent < kFlood; sent += chunk.size()) {
                if (!WriteAll(pty.master, chunk)) {
                    return;
                }
            }
        });
        std::size_t received = 0;
        std::uint64_t seen = 0;
        while (received < kFlood) {
            Clock::time_point noticed;
            if (port.GetReceivedCount() == 0 && !owner.WaitAfter(seen, noticed)) {
                break;
            }
            seen = owner.Notices();
            for (;;) {
                std::size_t n = 0;
                if (batch == 1) {
                    n = port.TakeByte(taken[0]) ? 1 : 0;
                } else {
                    n = port.TakeBytes(taken.data(), batch);
                }
                if (n == 0) {
                    break;
                }
                received += n;
            }
        }
        pc.join();
        if (received < kFlood) {
            state.SkipWithError("the flood did not arrive");
            break;
        }
    }
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * kFlood));
}
BENCHMARK(BM_SerialFloodDrain)->Arg(1)->Arg(4096)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace

BENCHMARK_MAIN();
