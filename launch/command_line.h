// The program's command line, read without Qt so that the headless program
// needs none. The window reads the same options.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "com_ports.h"
#include "control_transport.h"
#include "device_clock.h"
#include "fault_injector.h"
#include "line_check.h"
#include "network_line.h"
#include "virtual_cable.h"

inline constexpr char kApplicationName[] = "hmg-simulator";

// What the command line asks for. New options add their fields here.
struct SimulatorOptions {
    ComPortTable ports;  // COM1..COM8 by default, or only those named with --port
    bool portsNamed = false;
    std::vector<VirtualPortOption> virtualPorts;  // --virtual: cables laid at start-up
    std::vector<ListenOption> listenPorts;        // --listen: network lines opened at start-up
    bool allowRemote = false;                     // --allow-remote: listen beyond loopback
    std::optional<PcEndOwner> pcOwner;            // --pc-owner: whose the PC ends are
    LineSpeed lineSpeed = LineSpeed::kWire;       // --line-speed
    bool lineSpeedGiven = false;
    LineCheck lineCheck = LineCheck::kWarn;  // --line-check: what the PC's settings do
    bool trace = false;                      // --trace
    std::string traceFile;                   // its FILE; empty: standard error
    bool traceHex = false;                   // --trace-hex: every byte, not one line per burst
    bool headless = false;                   // --headless
    std::optional<std::string> loadPath;     // --load: a memory image to start with
    std::optional<std::string> hmgId;        // --hmg-id, as typed (UTF-8)
    std::optional<std::string> swVersion;    // --sw-version, as typed ("1.06")
    ControlOption control;                   // --control: the channel for test automation
    std::optional<std::string> filesFolder;  // --files: the control's files, resolved
    bool controlStdioToo = false;            // a second --control stdio beside the socket
    std::vector<FaultRequest> faults;        // --fault: armed before the greeting
    // Scenarios, the record and replay.
    std::string scenarioPath;           // --scenario
    double speed = 1.0;                 // --speed
    std::optional<std::int64_t> clock;  // --clock: the device clock's start, local time
    bool clockFrozen = false;           // --clock ...,frozen: it stands still until told
    std::string recordPath;             // --record
    std::string replayPath;             // --replay
    bool replayLenient = false;         // --replay-mode lenient
    std::string screenshotPath;  // hidden: save a picture of the window at start-up and leave

    // A real device's session brought back. --load-dump: a dump, or a record
    // that holds one, to start with; --compare: a record set beside the simulator.
    std::optional<std::string> loadDumpPath;
    std::string comparePath;
    // --bridge COMn=PORT: a real device on PORT in place of the simulated one.
    struct Bridge {
        int number = 0;    // COMn, whose PC end the PC holds
        std::string port;  // the device's port
    };
    std::optional<Bridge> bridge;
};

struct CommandLine {
    enum class Action { Run, ShowHelp, ShowVersion, Fail };
    Action action = Action::Run;
    SimulatorOptions options;
    std::string text;  // the help or version text, or the reason of the failure
};

// Reads the arguments (the program's name first). A bad value yields Fail with
// a one-line reason. withWindow: whether this build has the window (without
// it, --headless is implied and the help says so).
CommandLine ParseCommandLine(const std::vector<std::string>& arguments, bool withWindow = true);

// What the program does when it is not to run: prints the help or version on
// standard output (status 0) or the failure and a hint on standard error
// (status 2). nullopt when it is to run.
std::optional<int> EndWithoutRunning(const CommandLine& commandLine);

// Sets the device clock as --clock asks (nothing without it). Called when the
// device starts to serve, so that no time passes between the set and the
// scenario's start.
void StartDeviceClock(DeviceClock& clock, const SimulatorOptions& options);
