// Cost of bringing a used device back to its start between two tests of a
// shared device: a full memory restored, the faults disarmed, the queue
// towards the PC emptied. It has to stay well under a millisecond.
#include <benchmark/benchmark.h>

#include "device_session.h"

namespace {

void BM_DeviceReset(benchmark::State& state) {
    DeviceSession session{ComPortTable(), [] {}};
    CMeasurement m;
    m.m_nStatus = MESSWERT;
    for (int i = 0; i < MEMORY_SLOTS; ++i) {
        m.m_nLactate = static_cast<std::uint16_t>(10 + i);
        session.AddMeasurement(m, ChangeOrigin::kDevice, false);
    }
    session.MarkStart();
    int armed = 0;
    for (auto _ : state) {
        // What a test leaves: one more measurement and a fault armed.
        session.AddMeasurement(m, ChangeOrigin::kControl, false);
        FaultRequest fault;
        fault.kind = FaultKind::kSilence;
        static_cast<void>(session.ArmFault(fault, &armed));
        session.ResetToStart();
        benchmark::DoNotOptimize(session.Memory().m_nLastNumber);
    }
}
BENCHMARK(BM_DeviceReset)->Unit(benchmark::kMicrosecond);

}  // namespace

BENCHMARK_MAIN();
