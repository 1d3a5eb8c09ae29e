// --bridge for both front ends: the bridge to the real device, once the
// device's own port is open.
#pragma once

#include <functional>
#include <memory>
#include <string>

#include "command_line.h"
#include "device_bridge.h"
#include "device_session.h"

// Opens the real device's port for the port the device serves (served: its
// COM number). wake runs on the device port's reader thread and must only
// arrange for the bridge's ProcessDevice() on the owner's loop. nullptr and
// the reason ("--bridge COMn=PORT: why") when the port is not the bridged one
// or the device's port does not open.
std::unique_ptr<DeviceBridge> OpenBridge(DeviceSession& device,
                                         const SimulatorOptions::Bridge& bridge, int served,
                                         std::function<void()> wake, std::string* error);
