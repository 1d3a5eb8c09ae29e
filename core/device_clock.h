// The device's own clock, which stamps the measurements it adds. Until it is
// set it shows the system's time; once set (a test pins it) it counts on from
// there at its pace -- a scenario's speed -- or stands still while stopped.
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <string>

class DeviceClock {
public:
    // Seconds of a clock that never jumps; what the device clock counts by.
    using Steady = std::function<double()>;
    DeviceClock();
    explicit DeviceClock(Steady steady);

    // Seconds since 1970-01-01 00:00:00 UTC, whole.
    std::int64_t Now() const;
    bool IsSet() const { return m_set; }  // false: it shows the system's time
    bool Running() const { return m_running; }

    void Set(std::int64_t t);  // counts on from t while it runs
    // A stopped clock keeps its time; stopping one that showed the system's
    // time keeps that time.
    void SetRunning(bool running);
    // Moves the time on (or back, with a negative count) by whole seconds.
    void Advance(std::int64_t seconds);
    // Device seconds per steady second from now on (1: real time). A pace
    // other than 1 sets a clock that showed the system's time to it.
    void SetPace(double pace);
    // Back to showing the system's time, running, at pace 1, nothing pinned.
    void Reset();
    // While given, the steady clock is read as this moment: a scenario line
    // sees the time of its own place in the scenario, not of its late firing.
    void PinSteady(std::optional<double> steady) { m_pinned = steady; }

private:
    double SteadyNow() const;
    double Exact() const;
    void Anchor(double base);

    Steady m_steady;
    bool m_set = false;
    bool m_running = true;
    double m_pace = 1.0;
    double m_base = 0;    // device seconds at m_anchor
    double m_anchor = 0;  // steady seconds
    std::optional<double> m_pinned;
};

// "YYYY-MM-DDTHH:MM:SS" as local time. On failure nullopt and why: the
// format, a date that is none, or a time the change of daylight saving time
// skips or repeats ("2026-03-29T02:30:00 does not exist in local time (clocks
// go forward)").
std::optional<std::int64_t> ParseLocalTimeText(const std::string& text, std::string* why);
// The same form back, in local time; empty when the platform cannot.
std::string FormatLocalTimeText(std::int64_t t);
