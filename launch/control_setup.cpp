/*
 * Turns the laid lines and the parsed options into two plain descriptions for the control channel:
 * the line it reports on and the files it may name. Call ControlLineInfoOf after LineSetup::Start,
 * which fills the lists it reads.
 */
#include "control_setup.h"

#include <string>

ControlLineInfo ControlLineInfoOf(const LineSetup& line, const SimulatorOptions& options) {
    ControlLineInfo info;
    info.lineSpeed = options.lineSpeed == LineSpeed::kFast ? "fast" : "wire";
    info.startClock = options.clock;
    info.startClockFrozen = options.clockFrozen;
    const auto& cables = line.Cables();
    const auto& numbers = line.CableNumbers();
    for (std::size_t i = 0; i < cables.size() && i < numbers.size(); ++i) {
        info.virtualPorts["COM" + std::to_string(numbers[i])] = ControlPortInfo{cables[i]->PcEnd()};
    }
    const auto& lines = line.NetworkLines();
    const auto& lineNumbers = line.NetworkLineNumbers();
    for (std::size_t i = 0; i < lines.size() && i < lineNumbers.size(); ++i) {
        info.virtualPorts["COM" + std::to_string(lineNumbers[i])] =
            ControlPortInfo{lines[i]->PcEnd()};
    }
    return info;
}

ControlFileAccess ControlFileAccessOf(const SimulatorOptions& options) {
    ControlFileAccess access;
    // The folder is tested first, so a channel beyond loopback with --files is confined to that
    // folder, not refused.
    if (options.filesFolder) {
        access.mode = ControlFileAccess::Mode::kConfined;
        access.folder = *options.filesFolder;
    } else if (ListensBeyondLoopback(options.control)) {
        access.mode = ControlFileAccess::Mode::kRefused;
    }
    return access;
}
