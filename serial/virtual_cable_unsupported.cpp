// Virtual null-modem cables are made of pseudo-terminals, which Windows does
// not have: on Windows the simulator is paired with a virtual null-modem
// driver instead, and every attempt to lay a cable here says so.
#include "virtual_cable.h"

namespace {

constexpr char kLinuxOnly[] =
    "virtual null-modem cables are Linux-only; on Windows use a virtual null-modem pair and "
    "name its port with --port";

}  // namespace

std::optional<LineSpeed> ParseLineSpeed(const std::string& text) {
    if (text == "wire") {
        return LineSpeed::kWire;
    }
    if (text == "fast") {
        return LineSpeed::kFast;
    }
    return std::nullopt;
}

std::optional<VirtualPortOption> ParseVirtualPortOption(const std::string& /*text*/,
                                                        std::string* error) {
    if (error != nullptr) {
        *error = kLinuxOnly;
    }
    return std::nullopt;
}

std::optional<PcEndOwner> ParsePcEndOwner(const std::string& /*text*/, std::string* error) {
    if (error != nullptr) {
        *error = kLinuxOnly;
    }
    return std::nullopt;
}

std::string DefaultVirtualLinkPath(int /*number*/) {
    return std::string();
}

VirtualCable::~VirtualCable() {
    Stop();
}

bool VirtualCable::Start(const std::string& /*linkPath*/, LineSpeed /*speed*/, std::string* error) {
    if (error != nullptr) {
        *error = kLinuxOnly;
    }
    return false;
}

void VirtualCable::Stop() {}

void VirtualCable::CloseAll() {}

void VirtualCable::Relay() {}

VirtualCable::Stats VirtualCable::GetStats() const {
    return Stats{};
}

void VirtualCable::SetPcEndObserver(std::function<void(bool open)> observer) {
    m_pcEndObserver = std::move(observer);  // never called: no cable is ever laid here
}

void VirtualCable::SetCutObserver(std::function<void(bool cut)> observer) {
    m_cutObserver = std::move(observer);  // never called either
}

void VirtualCable::SetNoiseObserver(std::function<void(const NoiseReport&)> observer) {
    m_noiseObserver = std::move(observer);  // never called either
}

void VirtualCable::SetLineSettingsObserver(std::function<void(const LineSettings&)> observer) {
    m_settingsObserver = std::move(observer);  // never called either
}

LineSettings VirtualCable::PcLineSettings() const {
    return m_pcSettings;
}

std::optional<LineSettings> VirtualCable::PcLineSettingsNow() const {
    return std::nullopt;
}

std::string VirtualCable::PcEndTarget() const {
    return m_strPcPath;
}

bool VirtualCable::Cut(std::uint32_t /*ms*/, bool /*afterDelivered*/, std::string* error) {
    if (error != nullptr) {
        *error = kLinuxOnly;
    }
    return false;
}

void VirtualCable::Restore() {}

bool VirtualCable::PcEndHeld() const {
    return false;
}

void VirtualCable::Wake() {}
