// Time a whole memory dump (3512 bytes) takes through the virtual cable, from
// the device end to the PC end. On the wire pace it cannot be shorter than
// 3512 bytes at ten bit times each (about 1.829 s); the counter "margin_ms"
// is how much longer it took. Fast mode shows the cable's own cost.
#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <vector>

#include <benchmark/benchmark.h>

#include "command_responder.h"
#include "pty_peer.h"
#include "virtual_cable.h"

namespace {

// Far more than the dump takes on the wire pace.
constexpr auto kPatience = std::chrono::seconds(10);

void BM_DumpThroughCable(benchmark::State& state) {
    const auto speed = static_cast<LineSpeed>(state.range(0));
    char folder[] = "/tmp/bench-cable-XXXXXX";
    if (::mkdtemp(folder) == nullptr) {
        state.SkipWithError("no temporary folder");
        return;
    }
    const std::string link = std::string(folder) + "/COM1";
    VirtualCable cable;
    std::string error;
    if (!cable.Start(link, speed, &error)) {
        state.SkipWithError(error.c_str());
        ::rmdir(folder);
        return;
    }
    const int device = ::open(cable.DeviceEnd().c_str(), O_RDWR | O_NOCTTY | O_NONBLOCK);
    const int pc = ::open(link.c_str(), O_RDWR | O_NOCTTY | O_NONBLOCK);
    std::vector<std::uint8_t> dump(protocol::kMDataAnswerLength);
    for (std::size_t i = 0; i < dump.size(); ++i) {
        dump[i] = static_cast<std::uint8_t>(i * 31);
    }

    double worstMarginMs = 0;
    for (auto _ : state) {
        const auto begin = std::chrono::steady_clock::now();
        if (!WriteAll(device, dump, kPatience) ||
            ReadExactly(pc, dump.size(), kPatience).size() != dump.size()) {
            state.SkipWithError("dump did not arrive");
            break;
        }
        const auto took = std::chrono::steady_clock::now() - begin;
        state.SetIterationTime(std::chrono::duration<double>(took).count());
        const auto margin = took - static_cast<std::int64_t>(dump.size()) * VirtualCable::kByteTime;
        worstMarginMs =
            std::max(worstMarginMs, std::chrono::duration<double, std::milli>(margin).count());
    }
    if (speed == LineSpeed::kWire) {
        state.counters["margin_ms"] = worstMarginMs;  // worst iteration
    }
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * dump.size()));
    ::close(device);
    ::close(pc);
    cable.Stop();
    ::rmdir(folder);
}

BENCHMARK(BM_DumpThroughCable)
    ->ArgName("fast")
    ->Arg(static_cast<int>(LineSpeed::kWire))
    ->Iterations(3)
    ->UseManualTime()
    ->Unit(benchmark::kMillisecond);
BENCHMARK(BM_DumpThroughCable)
    ->ArgName("fast")
    ->Arg(static_cast<int>(LineSpeed::kFast))
    ->UseManualTime()
    ->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
