// --scenario and --replay for both front ends: the files are read and checked
// before anything starts, and played on the loop that owns the device once it
// is ready (timers through the device's scheduler).
#pragma once

#include <cstdio>
#include <functional>
#include <memory>
#include <optional>
#include <vector>

#include "command_line.h"
#include "device_session.h"
#include "line_setup.h"
#include "scenario_file.h"
#include "scenario_player.h"
#include "session_replay.h"

class PlaySetup {
public:
    PlaySetup();
    ~PlaySetup();
    PlaySetup(PlaySetup&&) noexcept;
    PlaySetup& operator=(PlaySetup&&) noexcept;

    // Reads the scenario and the record the options name. False, with the
    // reason on err, when one has a fault: the program then ends with status
    // 2 before it opens a port.
    bool Load(const SimulatorOptions& options, std::FILE* err);

    // The device exists, before its port opens: the replay takes what the PC
    // sends from now on, the scenario gets its player. quit ends the program
    // in order (a scenario's "quit" line).
    void Attach(DeviceSession& device, const SimulatorOptions& options, std::FILE* err,
                std::function<void()> quit);
    // The port is open: the record's first device entries go out.
    void StartReplay();
    // After the control channel's greeting, so that a client hears what the
    // scenario does; before the ready lines, so that its set-up is done when
    // the PC is told.
    void StartScenario();

    // What the line tells, for a scenario waiting for "pc_end" or "cable".
    void Tell(const LineNews& news);

    ScenarioPlayer* Scenario() const { return m_pScenario.get(); }
    SessionReplay* Replay() const { return m_pReplay.get(); }

    // Ends the playing; call before the device goes. Safe to repeat.
    void Stop();

private:
    std::optional<ScenarioFile> m_scenarioFile;
    std::optional<std::vector<ReplayEntry>> m_replayEntries;
    std::unique_ptr<ScenarioPlayer> m_pScenario;
    std::unique_ptr<SessionReplay> m_pReplay;
};
