// Pipelined control requests per second (goal: at least 100,000): a client of the program's
// control channel (tcp:, loopback) sends a batch of requests without waiting, while it reads
// the replies, and the batch is timed from the first request written to the last reply read.
// The requests ask for little, so that what is measured is the channel's own cost per request:
// reading, parsing, dispatching, writing the reply.
#include <poll.h>
#include <signal.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <thread>
#include <vector>

#include <benchmark/benchmark.h>

#include "loopback_socket.h"
#include "pty_peer.h"
#include "simulator_process.h"

namespace {

using Clock = std::chrono::steady_clock;
constexpr auto kPatience = std::chrono::seconds(20);

// Reads until `lines` more newlines have come; false when the stream ends or the patience ends.
bool ReadLines(int fd, std::size_t lines) {
    std::vector<char> buf(1 << 16);
    const auto deadline = Clock::now() + kPatience;
    while (lines > 0 && Clock::now() < deadline) {
        pollfd p{fd, POLLIN, 0};
        if (::poll(&p, 1, 100) <= 0) {
            continue;
        }
        const ssize_t n = ::read(fd, buf.data(), buf.size());
        if (n <= 0) {
            return false;
        }
        for (ssize_t i = 0; i < n && lines > 0; ++i) {
            lines -= buf[static_cast<std::size_t>(i)] == '\n' ? 1 : 0;
        }
    }
    return lines == 0;
}

// The port of "control: listening on tcp:127.0.0.1:PORT" on the program's standard error.
std::uint16_t AwaitControlPort(SimulatorProcess& program) {
    const std::string marker = "control: listening on tcp:127.0.0.1:";
    if (!program.WaitForStderr(marker, kPatience)) {
        return 0;
    }
    const std::string text = program.Stderr();
    return static_cast<std::uint16_t>(std::atoi(text.c_str() + text.find(marker) + marker.size()));
}

void BM_PipelinedControlRequests(benchmark::State& state, const std::string& request) {
    char folder[] = "/tmp/hmg-bench-pipeline-XXXXXX";
    if (::mkdtemp(folder) == nullptr) {
        state.SkipWithError("no folder for the virtual cable");
        return;
    }
    // HMG_SIMULATOR names another build of the program, to compare two side by side.
    const char* other = std::getenv("HMG_SIMULATOR");
    SimulatorProcess program(other != nullptr ? other : HMG_SIMULATOR_BINARY,
                             {"--headless", "--virtual", std::string("COM1=") + folder + "/COM1",
                              "--control", "tcp:127.0.0.1:0", "--line-speed", "fast"});
    const std::uint16_t port = program.Started() ? AwaitControlPort(program) : 0;
    const int fd = port == 0 ? -1 : ConnectLoopback(port, true);
    if (fd < 0 || !ReadLines(fd, 1)) {  // the greeting
        state.SkipWithError("no control channel");
        return;
    }
    const auto batch = static_cast<std::size_t>(state.range(0));
    std::string requests;
    for (std::size_t i = 0; i < batch; ++i) {
        requests += "{\"id\":" + std::to_string(i) + "," + request + "}\n";
    }
    double perSecond = 0;
    for (auto _ : state) {
        const auto begin = Clock::now();
        std::thread writer([&] { WriteAll(fd, requests.data(), requests.size(), kPatience); });
        const bool answered = ReadLines(fd, batch);
        writer.join();
        if (!answered) {
            state.SkipWithError("not every request was answered");
            break;
        }
        const double seconds = std::chrono::duration<double>(Clock::now() - begin).count();
        state.SetIterationTime(seconds);
        perSecond = std::max(perSecond, static_cast<double>(batch) / seconds);
    }
    state.counters["requests_per_s"] = perSecond;  // the best batch
    ::close(fd);
    program.WaitForExit(SIGTERM);
    std::filesystem::remove_all(folder);
}

BENCHMARK_CAPTURE(BM_PipelinedControlRequests, clear_faults,
                  std::string("\"cmd\":\"clear_faults\""))
    ->Arg(20000)
    ->Iterations(5)
    ->UseManualTime()
    ->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(BM_PipelinedControlRequests, state, std::string("\"cmd\":\"state\""))
    ->Arg(20000)
    ->Iterations(5)
    ->UseManualTime()
    ->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
