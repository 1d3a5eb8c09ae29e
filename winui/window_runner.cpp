#include "window_runner.h"

#include <windows.h>
// The device and the string table have a LoadImage and LoadString of their own.
#undef LoadImage
#undef LoadString

#include <atomic>
#include <cstdio>
#include <string>
#include <vector>

#include "line_setup.h"
#include "port_report.h"
#include "simulator_window.h"

namespace winui {

namespace {

std::wstring Wide(const std::string& utf8) {
    const int n = ::MultiByteToWideChar(CP_UTF8, 0, utf8.c_str(), -1, nullptr, 0);
    std::wstring text(static_cast<std::size_t>(n > 0 ? n : 1), L'\0');
    ::MultiByteToWideChar(CP_UTF8, 0, utf8.c_str(), -1, text.data(), n);
    text.resize(text.size() - 1);
    return text;
}

// On standard error, and in a box for a program started without a console.
void TellStartFailure(const std::string& reason) {
    std::fprintf(stderr, "%s: %s\n", kApplicationName, reason.c_str());
    std::fflush(stderr);
    const std::string text = "Der Simulator kann nicht starten:\n" + reason;
    ::MessageBoxW(nullptr, Wide(text).c_str(), Wide(kApplicationName).c_str(),
                  MB_OK | MB_ICONERROR);
}

}  // namespace

int RunWindow(SimulatorOptions options) {
    // What only the console program does so far.
    const char* headlessOnly = options.control.kind != ControlOption::Kind::kNone ? "--control"
                               : !options.scenarioPath.empty()                    ? "--scenario"
                               : !options.replayPath.empty()                      ? "--replay"
                               // The window probes its ports at the start, which
                               // would take a network line's pipe from under it.
                               : !options.listenPorts.empty() ? "--listen"
                               : options.bridge               ? "--bridge"
                                                              : nullptr;
    if (headlessOnly != nullptr) {
        std::fprintf(stderr, "%s: %s: not in the window yet; add --headless\n", kApplicationName,
                     headlessOnly);
        return 2;
    }
    LineSetup line;
    // Set on the window's thread while the window exists; read on the relay threads.
    std::atomic<SimulatorWindow*> window{nullptr};
    line.SetLineObserver([&window](const LineNews& news) {
        if (SimulatorWindow* to = window.load()) {
            to->Post([to, news] { TellDevice(to->Device(), news); });
        }
    });
    if (const Outcome started = line.Start(options); !started) {
        TellStartFailure(started.text);
        return 1;
    }
    std::string note;
    for (const std::string& each : line.WindowNotes()) {
        note += (note.empty() ? "" : "\n") + each;
    }
    SimulatorWindow dialog(options.ports, note);
    DeviceSession& device = dialog.Device();
    device.SetTrafficObserver(line.TrafficObserver());
    LineSettingsReport lineReport(device, stderr);
    device.AddObserver(&lineReport);
    if (const Outcome connected = line.Connect(device, options); !connected) {
        device.RemoveObserver(&lineReport);
        TellStartFailure(connected.text);
        return 1;
    }
    PortReport report(device, stderr);
    device.AddObserver(&report);
    StartDeviceClock(device.Clock(), options);
    const std::vector<std::string> ready = line.ReadyLines();
    dialog.OnCreated([&](SimulatorWindow& created) {
        window = &created;
        if (options.loadPath) {
            created.Device().LoadImage(*options.loadPath, ChangeOrigin::kOperator);
            created.Refresh();
        }
        if (options.hmgId) {
            created.SetHmgIdText(*options.hmgId);
        }
        if (options.swVersion) {
            created.SetSwVersionText(*options.swVersion);
        }
        line.TellPcSettings(created.Device());
        // Ready means ready: the PC ends are told once the window's port is open.
        for (const std::string& each : ready) {
            std::printf("%s\n", each.c_str());
        }
        std::fflush(stdout);
    });
    const int ended = dialog.Run();
    window = nullptr;
    device.RemoveObserver(&report);
    device.RemoveObserver(&lineReport);
    if (ended < 0) {
        // No desktop to show it on (a service, Wine without a display).
        std::fprintf(stderr, "%s: the window cannot be opened; use --headless\n", kApplicationName);
        return 1;
    }
    return 0;
}

}  // namespace winui
