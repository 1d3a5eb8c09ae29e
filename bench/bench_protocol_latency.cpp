// Latency of the device's answer as the PC sees it: from the last byte of
// "getddata" written on the pty master to the first byte of "putddata" read
// back. The path is the channel's reader thread, the owner's notification,
// the loop thread, the recogniser and Write. Beside it, in the same run, the
// plain round trip of a pty pair whose slave is echoed by a bare thread.
#include <benchmark/benchmark.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <functional>
#include <future>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "device_session.h"
#include "pty_peer.h"

namespace {

using Clock = std::chrono::steady_clock;

// Sends "getddata" and waits for an eight-byte answer; returns the time from
// just before the write to the first byte read, or a negative value on
// failure. The clock starts before the write: an echo can arrive before the
// write call returns.
double RoundTripMicros(int master) {
    char answer[8];
    const auto written = Clock::now();
    if (!WriteAll(master, protocol::kGetDData, 8)) {
        return -1;
    }
    if (ReadExactly(master, answer, 1) != 1) {
        return -1;
    }
    const auto first = Clock::now();
    if (ReadExactly(master, answer + 1, 7) != 7) {
        return -1;
    }
    return std::chrono::duration<double, std::micro>(first - written).count();
}

// The bare pty: a thread that sends back whatever reaches the slave.
class EchoPeer {
public:
    EchoPeer()
        : m_thread([this] {
              char buf[64];
              while (!m_bStop.load()) {
                  const ssize_t n = read(m_pair.slave, buf, sizeof buf);
                  if (n <= 0) {
                      if (n < 0 && errno == EINTR) {
                          continue;
                      }
                      return;
                  }
                  WriteAll(m_pair.slave, buf, static_cast<std::size_t>(n));
              }
          }) {}
    ~EchoPeer() {
        m_bStop = true;
        WriteAll(m_pair.master, "x", 1);  // wakes the blocked read
        m_thread.join();
    }
    int Master() const { return m_pair.master; }

private:
    PtyPair m_pair;
    std::atomic<bool> m_bStop{false};
    std::thread m_thread;
};

// The device session on the slave, run on a loop thread that handles one
// wake-up at a time, as the window's or the headless runner's loop does.
class Device final {
public:
    Device() {
        m_thread = std::thread([this] { Run(); });
        m_bOpen = m_pair.IsOpen() && Call([this] {
                      m_device.SetLinkState(LINK_READY);
                      return m_device.CreateChannel() && m_device.OpenPort("COM1").ok();
                  });
    }
    ~Device() {
        Call([this] {
            m_device.ClosePort();
            return true;
        });
        {
            std::lock_guard<std::mutex> lock(m_mutex);
            m_bStop = true;
        }
        m_wake.notify_one();
        m_thread.join();
    }
    bool IsOpen() const { return m_bOpen; }
    int Master() const { return m_pair.master; }

private:
    static ComPortTable Table(const std::string& path) {
        ComPortTable table;
        table.Assign(1, path);
        return table;
    }

    void Post(std::function<void()> task) {
        {
            std::lock_guard<std::mutex> lock(m_mutex);
            m_tasks.push_back(std::move(task));
        }
        m_wake.notify_one();
    }

    bool Call(std::function<bool()> task) {
        std::promise<bool> done;
        Post([&] { done.set_value(task()); });
        return done.get_future().get();
    }

    void Run() {
        std::unique_lock<std::mutex> lock(m_mutex);
        for (;;) {
            m_wake.wait(lock, [this] { return m_bStop || !m_tasks.empty(); });
            if (m_tasks.empty()) {
                return;
            }
            auto task = std::move(m_tasks.front());
            m_tasks.pop_front();
            lock.unlock();
            task();
            lock.lock();
        }
    }

    PtyPair m_pair;
    std::mutex m_mutex;
    std::condition_variable m_wake;
    std::deque<std::function<void()>> m_tasks;
    bool m_bStop = false;
    DeviceSession m_device{Table(m_pair.slavePath),
                           [this] { Post([this] { m_device.ProcessReceived(); }); }};
    bool m_bOpen = false;
    std::thread m_thread;
};

double Percentile(std::vector<double> samples, double fraction) {
    if (samples.empty()) {
        return 0;
    }
    std::sort(samples.begin(), samples.end());
    const auto index = static_cast<std::size_t>(fraction * static_cast<double>(samples.size() - 1));
    return samples[index];
}

// Both paths measured alternately in one run, so that they share the
// machine's load; the iteration time is the device's answer latency.
void BM_GetDDataAnswerLatency(benchmark::State& state) {
    Device device;
    EchoPeer echo;
    if (!device.IsOpen()) {
        state.SkipWithError("cannot open the pty slave");
        return;
    }
    std::vector<double> answer;
    std::vector<double> roundTrip;
    for (auto _ : state) {
        const double bare = RoundTripMicros(echo.Master());
        const double device_us = RoundTripMicros(device.Master());
        if (bare < 0 || device_us < 0) {
            state.SkipWithError("pty read or write failed");
            return;
        }
        roundTrip.push_back(bare);
        answer.push_back(device_us);
        state.SetIterationTime(device_us / 1e6);
    }
    const double answerMedian = Percentile(answer, 0.5);
    const double bareMedian = Percentile(roundTrip, 0.5);
    state.counters["answer_median_us"] = answerMedian;
    state.counters["answer_p99_us"] = Percentile(answer, 0.99);
    state.counters["pty_rtt_median_us"] = bareMedian;
    state.counters["pty_rtt_p99_us"] = Percentile(roundTrip, 0.99);
    state.counters["ratio_median"] = bareMedian > 0 ? answerMedian / bareMedian : 0;
    state.counters["ratio_p99"] = Percentile(roundTrip, 0.99) > 0
                                      ? Percentile(answer, 0.99) / Percentile(roundTrip, 0.99)
                                      : 0;
}
BENCHMARK(BM_GetDDataAnswerLatency)
    ->UseManualTime()
    ->Unit(benchmark::kMicrosecond)
    ->Iterations(2000);

}  // namespace

BENCHMARK_MAIN();
