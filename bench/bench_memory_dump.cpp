// Cost of one memory dump as the protocol sends it: pack all 250 slots, copy the block, CRC
// (goal: below 10 µs). It has to stay far below the 10 ms of one pass of the serial reader.
// Records 97 s apart share their hours; two days apart, each record's time is its own.
#include <benchmark/benchmark.h>

#include <array>
#include <cstdint>
#include <cstdlib>
#include <ctime>

#include "measurement_memory.h"

namespace {

void FillMemory(CMeasurementMemory& memory, std::int64_t spacing = 97) {
    for (int i = 0; i < MEMORY_SLOTS; ++i) {
        CMeasurement m;
        m.m_nStatus = MESSWERT;
        m.m_nLactate = static_cast<std::uint16_t>(10 + i);
        m.m_nTestType = static_cast<std::uint8_t>(i % 4);
        m.m_time = 1767225600 + i * spacing;
        memory.Add(m);
    }
}

void BM_MemoryDump(benchmark::State& state) {
    setenv("TZ", "Europe/Berlin", 1);
    tzset();
    CMeasurementMemory memory;
    FillMemory(memory, state.range(0));
    std::array<std::uint8_t, MEMORY_BLOCK_SIZE> wire{};
    for (auto _ : state) {
        memory.PackAll();
        memory.CopyBlock(wire.data());
        std::uint16_t crc = memory.ComputeCrc();
        benchmark::DoNotOptimize(wire.data());
        benchmark::DoNotOptimize(crc);
    }
}
BENCHMARK(BM_MemoryDump)
    ->ArgName("spacing_s")
    ->Arg(97)
    ->Arg(2 * 86400)
    ->Unit(benchmark::kMicrosecond);

void BM_Crc16Block(benchmark::State& state) {
    CMeasurementMemory memory;
    FillMemory(memory);
    memory.PackAll();
    for (auto _ : state) {
        std::uint16_t crc = memory.ComputeCrc();
        benchmark::DoNotOptimize(crc);
    }
}
BENCHMARK(BM_Crc16Block)->Unit(benchmark::kMicrosecond);

}  // namespace

BENCHMARK_MAIN();
