/*
 * Opens the bridge to the real device after checking that it belongs to the port being served;
 * each refusal returns nullptr with a reason that begins with the option.
 */
#include "bridge_setup.h"

#include <utility>

std::unique_ptr<DeviceBridge> OpenBridge(DeviceSession& device,
                                         const SimulatorOptions::Bridge& bridge, int served,
                                         std::function<void()> wake, std::string* error) {
    const std::string what = "--bridge COM" + std::to_string(bridge.number) + "=" + bridge.port;
    // 0 stands for no open port; tested first, so that the next message never names COM0.
    if (served == 0) {
        *error = what + ": COM" + std::to_string(bridge.number) + " is not open";
        return nullptr;
    }
    if (bridge.number != served) {
        *error = what + ": the device serves COM" + std::to_string(served) + "; name COM" +
                 std::to_string(bridge.number) + " first";
        return nullptr;
    }
    auto opened = std::make_unique<DeviceBridge>(device, std::move(wake));
    // On failure the unopened bridge is destroyed on return.
    if (const Outcome outcome = opened->Open(bridge.port); !outcome) {
        *error = what + ": " + outcome.text;
        return nullptr;
    }
    return opened;
}
