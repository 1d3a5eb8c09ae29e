// Plays a scenario against the device: each line's request goes to a control
// channel of the scenario's own (so that every command behaves exactly as it
// does for a test driving the device), when its trigger is due.
//
// Lines fire one after the other: a line is armed once the line before it has
// fired. "at" alone is counted from the start, "after" waits for the next
// matching event from then on, and both count "at" from that event. Scenario
// time runs `speed` times faster than real time, and so does the device's
// clock for the measurements it adds; while a line fires the clock reads the
// line's own scheduled moment, so stamps do not depend on timer jitter.
//
// Failed requests are reported on err with the file and line. Everything runs
// on the loop that owns the device (timers through DeviceSession::After).
#pragma once

#include <chrono>
#include <cstdint>
#include <cstdio>
#include <functional>
#include <memory>
#include <optional>
#include <string>

#include "control_channel.h"
#include "scenario_file.h"

class ScenarioPlayer final : private IControlHost {
public:
    // quit: ends the program in order (a "quit" line).
    ScenarioPlayer(DeviceSession& session, ScenarioFile file, double speed, std::FILE* err,
                   std::function<void()> quit);
    ~ScenarioPlayer() override;

    ScenarioPlayer(const ScenarioPlayer&) = delete;
    ScenarioPlayer& operator=(const ScenarioPlayer&) = delete;

    // The device is ready: scenario time starts now, and the lines due at
    // its start have run when this returns.
    void Start();
    // The PC opened or let go a cable's end (the "pc_end" event).
    void NotePcEnd(const std::string& port, bool open, double ago = 0) {
        m_channel.NotePcEnd(port, open, ago);
    }
    // A cut of a cable fell or ended (the "cable" event).
    void NoteCable(const std::string& port, bool cut, double ago = 0) {
        m_channel.NoteCable(port, cut, ago);
    }
    // Noise flipped bits of a burst on a line (the "noise" event).
    void NoteNoise(const std::string& port, const NoiseReport& report, double ago = 0) {
        m_channel.NoteNoise(port, report, ago);
    }
    bool Finished() const { return m_next >= m_file.lines.size(); }

    // Scenario seconds since Start (0 before).
    double ScenarioSeconds() const;

private:
    // IControlHost
    void WriteLine(const std::string& line) override;
    void StartTimer(std::chrono::milliseconds delay) override;
    void CancelTimer() override { ++m_nTimerGeneration; }
    double SecondsSinceStart() const override;
    void RequestQuit() override;
    void PauseInput(bool /*paused*/) override {}

    void Arm();
    void ScheduleAt(double scenarioSeconds);
    void Fire(double scenarioSeconds);

    DeviceSession& m_session;
    ScenarioFile m_file;
    double m_speed;
    std::FILE* m_err;
    std::function<void()> m_fnQuit;
    std::shared_ptr<bool> m_alive = std::make_shared<bool>(true);
    ControlChannel m_channel;
    std::optional<std::chrono::steady_clock::time_point> m_start;
    std::size_t m_next = 0;
    bool m_bWaitingForEvent = false;
    std::uint64_t m_nTimerGeneration = 0;
    std::uint64_t m_nArmGeneration = 0;
};
