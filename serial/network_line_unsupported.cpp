// Network lines are built on pseudo-terminals, which Windows does not have:
// there every --listen is refused, and saying why is all this does.
#include "network_line.h"

namespace {

// Answers the whole NetworkLine interface without ever opening a line. Parsing, Start and Cut fail
// with this one text, the line controls do nothing, and the queries return empty or zero values.
// The setters do keep what they are given, but nothing here calls an observer.
constexpr char kNotHere[] =
    "network lines (--listen) are not available on Windows yet; run the simulator on Linux, "
    "or pair it with a virtual null-modem driver and --port";

}  // namespace

bool IsLoopbackHost(const std::string& host) {
    return host == "127.0.0.1" || host == "::1";
}

std::optional<ListenOption> ParseListenOption(const std::string& /*text*/, bool /*allowRemote*/,
                                              std::string* error) {
    // The caller may pass null when it does not want the reason; the empty result alone says the
    // option was refused.
    if (error != nullptr) {
        *error = kNotHere;
    }
    return std::nullopt;
}

NetworkLine::~NetworkLine() = default;

void NetworkLine::SetPcEndObserver(std::function<void(bool open)> observer) {
    m_pcEndObserver = std::move(observer);
}

void NetworkLine::SetCutObserver(std::function<void(bool cut)> observer) {
    m_cutObserver = std::move(observer);
}

void NetworkLine::SetNoiseObserver(std::function<void(const NoiseReport&)> observer) {
    m_noiseObserver = std::move(observer);
}

void NetworkLine::SetNoteObserver(std::function<void(const std::string&)> observer) {
    m_noteObserver = std::move(observer);
}

void NetworkLine::SetLineSettingsObserver(std::function<void(const LineSettings&)> observer) {
    m_settingsObserver = std::move(observer);
}

void NetworkLine::SetLineCheck(LineCheck check) {
    m_lineCheck = check;
}

// Fails before using the option, the speed or the signature, so no state changes and nothing has
// to be undone.
bool NetworkLine::Start(const ListenOption& /*option*/, LineSpeed /*speed*/,
                        std::string /*signature*/, std::string* error) {
    if (error != nullptr) {
        *error = kNotHere;
    }
    return false;
}

// Start never succeeds, so there is nothing to end, and calling this at any time is harmless.
void NetworkLine::Stop() {}

bool NetworkLine::Cut(std::uint32_t /*ms*/, bool /*afterDelivered*/, std::string* error) {
    *error = kNotHere;
    return false;
}

void NetworkLine::Restore() {}
void NetworkLine::SetSlowLine(std::uint32_t /*baud*/) {}
void NetworkLine::SetNoise(double /*ber*/, std::uint64_t /*seed*/) {}
void NetworkLine::ClearLine() {}

// No line speed is ever taken in, so callers must be ready for 0 before dividing by this.
double NetworkLine::SecondsPerByte() const {
    return 0;
}

bool NetworkLine::PcEndHeld() const {
    return false;
}

// Empty rather than default settings, so that no PC appears to have chosen any.
std::optional<LineSettings> NetworkLine::PcSettings() const {
    return std::nullopt;
}

// A freshly initialized Stats, since no traffic is ever counted.
NetworkLine::Stats NetworkLine::GetStats() const {
    return Stats{};
}
