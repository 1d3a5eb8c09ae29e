#include "scenario_player.h"

#include <algorithm>
#include <cmath>

#include "local_time.h"

namespace {

std::chrono::milliseconds RealDelay(double scenarioSeconds, double speed) {
    const double ms = std::max(0.0, scenarioSeconds / speed * 1000.0);
    return std::chrono::milliseconds(static_cast<std::int64_t>(std::llround(ms)));
}

}  // namespace

ScenarioPlayer::ScenarioPlayer(DeviceSession& session, ScenarioFile file, double speed,
                               std::FILE* err, std::function<void()> quit)
    : m_session(session),
      m_file(std::move(file)),
      m_speed(speed > 0 ? speed : 1.0),
      m_err(err),
      m_fnQuit(std::move(quit)),
      m_channel(session, *this) {}

ScenarioPlayer::~ScenarioPlayer() {
    *m_alive = false;
    m_session.Clock().PinSteady(std::nullopt);
    m_session.Clock().SetPace(1.0);
}

void ScenarioPlayer::Start() {
    if (m_start) {
        return;
    }
    m_start = std::chrono::steady_clock::now();
    // The device clock runs at the scenario's speed from a whole second, so
    // that a line at second n sees the start's time plus n on every run.
    // Anchored at the start's own moment, which the lines' moments count from.
    DeviceClock& clock = m_session.Clock();
    clock.PinSteady(std::chrono::duration<double>(m_start->time_since_epoch()).count());
    clock.Set(clock.Now());
    clock.SetPace(m_speed);
    clock.PinSteady(std::nullopt);
    m_channel.ClientConnected();
    m_channel.DeviceReady();
    Arm();
    // What is due at the start is done before the device is told ready, so
    // that a PC that connects at once meets the scenario's set-up.
    while (!Finished() && !m_file.lines[m_next].event && m_file.lines[m_next].at <= 0) {
        ++m_nArmGeneration;  // the timer armed for this line must not fire it again
        Fire(0);
    }
}

double ScenarioPlayer::ScenarioSeconds() const {
    return SecondsSinceStart() * m_speed;
}

double ScenarioPlayer::SecondsSinceStart() const {
    if (!m_start) {
        return 0;
    }
    const std::chrono::duration<double> real = std::chrono::steady_clock::now() - *m_start;
    return real.count();
}

void ScenarioPlayer::Arm() {
    if (Finished()) {
        return;
    }
    const ScenarioLine& line = m_file.lines[m_next];
    if (line.event) {
        m_bWaitingForEvent = true;
    } else {
        ScheduleAt(line.at);
    }
}

void ScenarioPlayer::ScheduleAt(double scenarioSeconds) {
    const std::uint64_t generation = ++m_nArmGeneration;
    const double due = scenarioSeconds - ScenarioSeconds();
    m_session.After(RealDelay(due, m_speed), [this, alive = m_alive, generation, scenarioSeconds] {
        if (*alive && generation == m_nArmGeneration) {
            Fire(scenarioSeconds);
        }
    });
}

void ScenarioPlayer::Fire(double scenarioSeconds) {
    if (Finished()) {
        return;
    }
    const ScenarioLine& line = m_file.lines[m_next++];
    const double startSteady =
        std::chrono::duration<double>(m_start ? m_start->time_since_epoch()
                                              : std::chrono::steady_clock::duration())
            .count();
    m_session.Clock().PinSteady(startSteady + scenarioSeconds / m_speed);
    m_channel.OnLine(line.request);
    m_session.Clock().PinSteady(std::nullopt);
    Arm();
}

void ScenarioPlayer::WriteLine(const std::string& text) {
    const ControlJson message = ControlJson::parse(text, nullptr, false);
    if (!message.is_object()) {
        return;
    }
    if (message.contains("error") && m_err != nullptr) {
        const ControlJson& id = message["id"];
        const ControlJson& error = message["error"];
        const std::string where =
            id.is_number_integer() ? ":" + std::to_string(id.get<int>()) : std::string();
        std::fprintf(m_err, "scenario %s%s: %s: %s\n", m_file.path.c_str(), where.c_str(),
                     error.value("code", "").c_str(), error.value("text", "").c_str());
        std::fflush(m_err);
        return;
    }
    if (!message.contains("event") || !m_bWaitingForEvent || Finished()) {
        return;
    }
    const ScenarioLine& line = m_file.lines[m_next];
    if (message["event"] != *line.event) {
        return;
    }
    const ControlJson* subject = EventSubject(message);
    if (line.name && (subject == nullptr || *subject != *line.name)) {
        return;
    }
    m_bWaitingForEvent = false;
    // Possibly inside a device callback: the line fires from the loop.
    ScheduleAt(ScenarioSeconds() + line.at);
}

void ScenarioPlayer::StartTimer(std::chrono::milliseconds delay) {
    // The channel's delays (a step test's interval, a wait's timeout) are
    // scenario time too.
    const std::uint64_t generation = ++m_nTimerGeneration;
    m_session.After(RealDelay(static_cast<double>(delay.count()) / 1000.0, m_speed),
                    [this, alive = m_alive, generation] {
                        if (*alive && generation == m_nTimerGeneration) {
                            m_channel.OnTimer();
                        }
                    });
}

void ScenarioPlayer::RequestQuit() {
    m_session.After(std::chrono::milliseconds(0), [this, alive = m_alive] {
        if (*alive && m_fnQuit) {
            m_fnQuit();
        }
    });
}
