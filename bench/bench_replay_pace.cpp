// A memory dump recorded on a wire-speed cable, replayed by the built program
// to a PC on a wire-speed cable: the time from the PC's getmdata to the last
// byte of the dump, against the time the record says it took (3512 bytes at
// ten bit times each, 1.829 s). The counter "off_pct" is the worst iteration's
// distance from the recorded time, in percent; the goal is within 2 %.
#include <signal.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <string>
#include <vector>

#include <benchmark/benchmark.h>

#include "cable_test_support.h"
#include "simulator_process.h"

namespace {

constexpr int kRounds = 3;
constexpr std::size_t kDumpBytes = 3512;
constexpr double kWireByteSeconds = 10.0 / 19200;

std::string Hex(const std::string& bytes) {
    static const char digits[] = "0123456789abcdef";
    std::string hex;
    for (const char c : bytes) {
        hex += digits[static_cast<unsigned char>(c) >> 4];
        hex += digits[static_cast<unsigned char>(c) & 15];
    }
    return hex;
}

// kRounds questions, each answered by a dump whose last byte left the line
// its wire time after the question came.
void WriteRecord(const std::string& path, const std::string& dump) {
    std::ofstream out(path);
    const double took = static_cast<double>(dump.size()) * kWireByteSeconds;
    char line[64];
    for (int round = 0; round < kRounds; ++round) {
        const double asked = round * 5.0;
        std::snprintf(line, sizeof line, "{\"t\":%.3f,\"dir\":\"pc\",\"hex\":\"", asked);
        out << line << Hex("getmdata") << "\"}\n";
        std::snprintf(line, sizeof line, "{\"t\":%.3f,\"dir\":\"device\",\"hex\":\"", asked + took);
        out << line << Hex(dump) << "\"}\n";
    }
}

void BM_ReplayedWireDump(benchmark::State& state) {
    TempDir dir;
    const std::string record = dir / "rec.jsonl";
    const std::string link = dir / "COM1";
    std::string dump = "putmdata";
    for (std::size_t i = dump.size(); i < kDumpBytes; ++i) {
        dump.push_back(static_cast<char>(i * 31));
    }
    WriteRecord(record, dump);
    SimulatorProcess program(HMG_SIMULATOR_BINARY,
                             {"--headless", "--virtual", "COM1=" + link, "--replay", record});
    if (!program.ReadLine()) {
        state.SkipWithError("the program did not start");
        return;
    }
    End pc(link);
    const double recorded = static_cast<double>(kDumpBytes) * kWireByteSeconds;
    double worstOffPct = 0;
    for (auto _ : state) {
        const auto asked = std::chrono::steady_clock::now();
        if (!pc.Write("getmdata") ||
            pc.Read(kDumpBytes, std::chrono::seconds(10)).size() != kDumpBytes) {
            state.SkipWithError("the dump did not arrive");
            break;
        }
        const double took =
            std::chrono::duration<double>(std::chrono::steady_clock::now() - asked).count();
        state.SetIterationTime(took);
        worstOffPct = std::max(worstOffPct, std::abs(took - recorded) / recorded * 100.0);
    }
    state.counters["off_pct"] = worstOffPct;
    program.WaitForExit(SIGTERM);
}

BENCHMARK(BM_ReplayedWireDump)->Iterations(kRounds)->UseManualTime()->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
