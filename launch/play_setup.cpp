/*
 * Takes a scenario and a replay from disk to the running device in two stages: Load parses them
 * into optionals, and Attach moves those into player objects. The start, Tell and Stop calls act
 * only on players that exist, so they do nothing when an option was not given.
 */
#include "play_setup.h"

#include <string>
#include <utility>

PlaySetup::PlaySetup() = default;
PlaySetup::~PlaySetup() {
    // Left to itself, member destruction would run in reverse order and take the replay first;
    // Stop ends the scenario player first.
    Stop();
}
PlaySetup::PlaySetup(PlaySetup&&) noexcept = default;
PlaySetup& PlaySetup::operator=(PlaySetup&&) noexcept = default;

bool PlaySetup::Load(const SimulatorOptions& options, std::FILE* err) {
    std::string error;
    if (!options.scenarioPath.empty()) {
        m_scenarioFile = LoadScenario(options.scenarioPath, &error);
        if (!m_scenarioFile) {
            std::fprintf(err, "%s: --scenario %s\n", kApplicationName, error.c_str());
            return false;
        }
    }
    if (!options.replayPath.empty()) {
        m_replayEntries = LoadReplay(options.replayPath, &error);
        if (!m_replayEntries) {
            std::fprintf(err, "%s: --replay %s\n", kApplicationName, error.c_str());
            return false;
        }
    }
    return true;
}

void PlaySetup::Attach(DeviceSession& device, const SimulatorOptions& options, std::FILE* err,
                       std::function<void()> quit) {
    if (m_replayEntries) {
        m_pReplay = std::make_unique<SessionReplay>(
            device, std::move(*m_replayEntries),
            options.replayLenient ? SessionReplay::Mode::kLenient : SessionReplay::Mode::kStrict,
            err);
        // Moving out of an optional leaves it engaged with a moved-from vector; without the reset
        // a second Attach would build another replay from that.
        m_replayEntries.reset();
    }
    if (m_scenarioFile) {
        m_pScenario = std::make_unique<ScenarioPlayer>(device, std::move(*m_scenarioFile),
                                                       options.speed, err, std::move(quit));
        m_scenarioFile.reset();
    } else if (options.speed != 1.0) {
        // With a scenario the speed goes to its player instead; 1.0 leaves the clock untouched.
        device.Clock().SetPace(options.speed);
    }
}

void PlaySetup::StartReplay() {
    if (m_pReplay) {
        m_pReplay->Start();
    }
}

void PlaySetup::StartScenario() {
    if (m_pScenario) {
        m_pScenario->Start();
    }
}

void PlaySetup::Tell(const LineNews& news) {
    if (m_pScenario) {
        TellLine(*m_pScenario, news);
    }
}

void PlaySetup::Stop() {
    m_pScenario.reset();
    m_pReplay.reset();
}
