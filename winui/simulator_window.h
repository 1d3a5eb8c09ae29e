// The main window on Windows (dialog 102) as a native dialog: it places the
// operator console's texts into the controls the resource table lays out,
// reads them back and forwards the operator's actions to the device, which
// runs on the window's thread. The reader thread posts to the window.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <string>

#include "com_ports.h"
#include "device_session.h"

namespace winui {

class SimulatorWindow final : private IDeviceObserver {
public:
    SimulatorWindow(ComPortTable ports, std::string virtualPortNote);
    ~SimulatorWindow() override;

    SimulatorWindow(const SimulatorWindow&) = delete;
    SimulatorWindow& operator=(const SimulatorWindow&) = delete;

    DeviceSession& Device() { return m_device; }

    // Called once the dialog and its controls exist, before it is shown; the
    // start options (load, identity) go in here.
    void OnCreated(std::function<void(SimulatorWindow&)> created) {
        m_fnCreated = std::move(created);
    }
    // Runs the dialog until Exit (1), Escape or the close box (2).
    int Run();
    // Ends the dialog as Escape does: without the switch-off message.
    void Close();

    // Runs the task on the window's thread; callable from any thread. Tasks
    // posted before the window exists or after it closed never run.
    void Post(std::function<void()> task);

    // The identity fields, as the operator would type them.
    void SetHmgIdText(const std::string& utf8);
    void SetSwVersionText(const std::string& utf8);
    // After the memory was changed from outside the window's own commands.
    void Refresh();

private:
    struct Impl;  // the dialog's handle and handlers, with the platform's types

    void OnStatusText(const std::string& text) override;
    void OnMemoryChanged(MemoryChange reason, ChangeOrigin by) override;
    void OnMeasurementAdded(std::int32_t number, int slot, ChangeOrigin by) override;
    void OnIdentityChanged(ChangeOrigin by) override;
    void OnFaultsChanged() override;
    void OnPort(const std::string& name, bool open, const Outcome& why) override;

    DeviceSession m_device;
    std::unique_ptr<Impl> m_impl;
    std::function<void(SimulatorWindow&)> m_fnCreated;
};

}  // namespace winui
