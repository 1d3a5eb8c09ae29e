/*
 * Setters record pace and noise changes in m_paceOrders under m_orderLock, then call Wake();
 * TakeUp later applies them to the byte time and noise passed in. Separate flags let one change
 * leave the other setting alone. SecondsPerByte reads the atomic m_byteTimeNs without the lock.
 */
#include "paced_line.h"

void PacedLine::SetSlowLine(std::uint32_t baud) {
    // Zero selects the starting pace and avoids dividing by zero; 9600 baud gives 10^10 / 9600 =
    // 1041666 ns, rounded down.
    const std::chrono::nanoseconds byteTime =
        baud == 0
            ? StartByteTime()
            : std::chrono::nanoseconds(std::chrono::nanoseconds(std::chrono::seconds(1)).count() *
                                       kBitsPerByte / baud);
    std::lock_guard<std::mutex> lock(m_orderLock);
    m_paceOrders.paceChanged = true;
    m_paceOrders.byteTime = byteTime;
    m_byteTimeNs = byteTime.count();
    // Runs with m_orderLock held, so an override must not lock it again.
    Wake();
}

void PacedLine::SetNoise(double ber, std::uint64_t seed) {
    std::lock_guard<std::mutex> lock(m_orderLock);
    m_paceOrders.noiseChanged = true;
    m_paceOrders.ber = ber;
    m_paceOrders.seed = seed;
    Wake();
}

void PacedLine::ClearLine() {
    Restore();
    // Both setters lock separately, so pace may be taken up before noise.
    SetSlowLine(0);
    SetNoise(0, 0);
}

double PacedLine::SecondsPerByte() const {
    return static_cast<double>(m_byteTimeNs.load()) * 1e-9;
}

void PacedLine::SetStartSpeed(LineSpeed speed) {
    m_speed = speed;
    m_byteTimeNs = StartByteTime().count();
}

std::chrono::nanoseconds PacedLine::StartByteTime() const {
    return m_speed == LineSpeed::kWire ? kByteTime : std::chrono::nanoseconds(0);
}

void PacedLine::TakeUp(const PaceOrders& orders, std::chrono::nanoseconds& byteTime,
                       LineNoise& noise) {
    if (orders.paceChanged) {
        byteTime = orders.byteTime;
    }
    if (orders.noiseChanged) {
        noise.Set(orders.ber, orders.seed);
    }
}

void PacedLine::TellNoise(LineNoise& noise, std::chrono::steady_clock::time_point now,
                          bool all) const {
    for (const NoiseReport& report : noise.TakeReports(now, all)) {
        // Calling an empty std::function would throw.
        if (m_noiseObserver) {
            m_noiseObserver(report);
        }
    }
}
