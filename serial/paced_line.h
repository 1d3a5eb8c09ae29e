// What the virtual cable and the network line share: a line carried by a
// relay thread, whose pace and noise are ordered on the device's loop and
// taken up by the relay at its next wake-up.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <mutex>

#include "cable_faults.h"
#include "line_noise.h"

enum class LineSpeed {
    kWire,  // ten bit times per byte at 19200 baud
    kFast,  // as fast as the line's ends go
};

class PacedLine : public ICableFaults {
public:
    static constexpr int kBaudRate = 19200;
    static constexpr int kBitsPerByte = 10;  // start bit, 8 data bits, stop bit
    static constexpr std::chrono::nanoseconds kByteTime{
        std::chrono::nanoseconds(std::chrono::seconds(1)).count() * kBitsPerByte / kBaudRate};

    void SetSlowLine(std::uint32_t baud) final;
    void SetNoise(double ber, std::uint64_t seed) final;
    void ClearLine() final;  // Restore(), the pace of the start, no noise
    double SecondsPerByte() const final;

protected:
    // Pace and noise as ordered, waiting for the relay.
    struct PaceOrders {
        bool paceChanged = false;
        std::chrono::nanoseconds byteTime{0};  // 0: not paced
        bool noiseChanged = false;
        double ber = 0;
        std::uint64_t seed = 0;
    };

    // Tells the relay that orders wait.
    virtual void Wake() = 0;
    // On the relay: the pace and the noise the orders ask for from now on.
    static void TakeUp(const PaceOrders& orders, std::chrono::nanoseconds& byteTime,
                       LineNoise& noise);
    // On the relay: the noise of the bursts that are over by now (of every
    // one with all) to the observer.
    void TellNoise(LineNoise& noise, std::chrono::steady_clock::time_point now, bool all) const;
    // At Start: the speed the line begins with (and returns to).
    void SetStartSpeed(LineSpeed speed);
    std::chrono::nanoseconds StartByteTime() const;

    mutable std::mutex m_orderLock;  // also guards the orders of the line itself
    PaceOrders m_paceOrders;         // under m_orderLock; the relay takes them
    LineSpeed m_speed = LineSpeed::kWire;
    std::function<void(const NoiseReport&)> m_noiseObserver;  // set before Start

private:
    std::atomic<std::int64_t> m_byteTimeNs{0};
};
