// What the command line adds to the line before the device opens it: the
// traffic log and the virtual cables, whose device ends become COM ports.
// Shared by the window and the headless program.
#pragma once

#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "command_line.h"
#include "outcome.h"
#include "traffic_trace.h"
#include "virtual_cable.h"

class LineSetup {
public:
    LineSetup() = default;
    ~LineSetup();  // Stop()

    LineSetup(const LineSetup&) = delete;
    LineSetup& operator=(const LineSetup&) = delete;

    // Opens the traffic log and lays the cables; each device end is assigned
    // to its COM port in options.ports. On failure nothing is left behind and
    // the outcome's text names the option.
    Outcome Start(SimulatorOptions& options);

    // Told, on a cable's relay thread, when the PC opens (true) or lets go of
    // (false) the PC end of COMn. Set before Start; it must only hand the news
    // over to the loop.
    void SetPcEndObserver(std::function<void(int number, bool open)> observer) {
        m_fnPcEnd = std::move(observer);
    }

    // "COMn: PC end at PATH" for each cable; print them once the device is ready.
    std::vector<std::string> ReadyLines() const;
    // "COMn virtuell, PC-Seite: PATH" for each cable, for the window.
    std::vector<std::string> WindowNotes() const;

    TrafficTrace* Trace() const { return m_pTrace.get(); }
    const std::vector<std::unique_ptr<VirtualCable>>& Cables() const { return m_aCables; }
    const std::vector<int>& CableNumbers() const { return m_aNumbers; }

    // Takes the cables up (call after the device's channel was closed) and
    // writes out the log. Safe to repeat.
    void Stop();

private:
    std::unique_ptr<TrafficTrace> m_pTrace;
    std::vector<std::unique_ptr<VirtualCable>> m_aCables;
    std::vector<int> m_aNumbers;
    std::function<void(int, bool)> m_fnPcEnd;
};

// The COM port a program without a window opens: the lowest one named with
// --port or --virtual; 0 when none was named (then the ports are probed).
int FirstNamedPort(const SimulatorOptions& options);
