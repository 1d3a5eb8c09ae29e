#include "command_line.h"

#include <CLI/CLI.hpp>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <set>
#include <system_error>

#include "control_files.h"
#include "device_identity.h"

namespace {

#ifdef _WIN32
constexpr char kDescription[] =
    "Plays the HMG lactate measuring device on a serial port: it answers the PC's\n"
    "commands from a simulated device memory.\n"
    "Without --port it probes the system's COM1 to COM8.";
constexpr char kPortHelp[] =
    "Names the port for COM port n (1 to 8): COMn alone is the system's own COMn, "
    "COMn=\\\\.\\COM12 any other port, e.g. one end of a virtual null-modem pair. May be "
    "given several times; when one is given, only the named COM ports exist.";
constexpr char kPortType[] = "COMn[=PATH]";
constexpr char kVirtualHelp[] =
    "Linux only: lays a virtual null-modem cable for COM port n. On Windows use a virtual "
    "null-modem pair and name one of its ports with --port.";
constexpr char kVirtualRefused[] =
    "virtual null-modem cables are Linux-only; on Windows use a virtual null-modem pair and "
    "name its port with --port";
#else
constexpr char kDescription[] =
    "Plays the HMG lactate measuring device on a serial port: it answers the PC's\n"
    "commands from a simulated device memory.\n"
    "Without --port or --virtual it probes COM1 to COM8, which are /dev/ttyS0 to /dev/ttyS7.";
constexpr char kPortHelp[] =
    "Names any device for COM port n (1 to 8): a USB adapter such as /dev/ttyUSB0, "
    "a /dev/serial/by-id/ link, a pseudo-terminal. May be given several times; "
    "when one is given, only the named COM ports exist.";
constexpr char kPortType[] = "COMn=PATH";
constexpr char kVirtualHelp[] =
    "Lays a virtual null-modem cable for COM port n (1 to 8): the simulator uses "
    "one end as COMn, and your PC software opens the other end at PATH (default "
    "$XDG_RUNTIME_DIR/hmg-simulator/COMn). The path is printed once the device "
    "is ready. May be given several times; as with --port, only the named COM "
    "ports exist (Linux only).";
#endif

// Where the help sends the reader for the control channel: the installed document when the
// program runs from an installation (PREFIX/bin beside PREFIX/share/doc), else the one in the
// source tree.
std::string ControlDocument() {
#ifndef _WIN32
    std::error_code error;
    const std::filesystem::path program = std::filesystem::read_symlink("/proc/self/exe", error);
    if (!error) {
        const std::filesystem::path installed =
            program.parent_path().parent_path() / "share" / "doc" / kApplicationName / "control.md";
        if (std::filesystem::is_regular_file(installed, error)) {
            return installed.lexically_normal().string();
        }
    }
#endif
    return "docs/control.md";
}

CommandLine Fail(std::string text) {
    CommandLine result;
    result.action = CommandLine::Action::Fail;
    result.text = std::move(text);
    return result;
}

}  // namespace

CommandLine ParseCommandLine(const std::vector<std::string>& arguments, bool withWindow) {
    CLI::App app(kDescription, kApplicationName);
    app.set_help_flag("-h,--help", "Shows this help and ends.");
    bool version = false;
    app.add_flag("-v,--version", version, "Shows the version and ends.");

    CommandLine result;
    SimulatorOptions& options = result.options;
    app.add_flag("--headless", options.headless,
                 withWindow ? "Runs without a window (no display needed); the device is driven "
                              "by the options and the control channel."
                            : "Runs without a window (this build has none: always on).");
    std::vector<std::string> ports;
    app.add_option("--port", ports, kPortHelp)->type_name(kPortType);
    std::vector<std::string> virtuals;
    app.add_option("--virtual", virtuals, kVirtualHelp)->type_name("COMn[=PATH]");
    std::vector<std::string> listens;
    app.add_option("--listen", listens,
                   "Offers COM port n on the network: the device uses it as COMn, and one PC "
                   "at a time connects over TCP, raw (tcp:, for socket:// URLs, socat, netcat) "
                   "or with the Telnet COM port option of RFC 2217 (rfc2217:). HOST is "
                   "127.0.0.1 or ::1 unless --allow-remote is given; PORT 0 picks a free port. "
                   "The URL to open is printed once the device is ready. May be given several "
                   "times; as with --port, only the named COM ports exist.")
        ->type_name("COMn=tcp|rfc2217:HOST:PORT");
    bool allowRemote = false;
    app.add_flag("--allow-remote", allowRemote,
                 "Lets --listen and --control tcp: listen on any address, not only on the "
                 "loopback one. There is no authentication: whoever reaches the port talks to "
                 "the device or drives the simulator.");
    std::string pcOwner;
    CLI::Option* pcOwnerOption =
        app.add_option("--pc-owner", pcOwner,
                       "Gives the PC ends of the virtual cables (the pseudo-terminal, its link, "
                       "a folder made for it; the fresh end after a cut too) to USER and GROUP "
                       "(default: USER's group), so that a PC program of that user can open "
                       "them when the simulator runs as root. Needs --virtual (Linux only).")
            ->type_name("USER[:GROUP]");
    std::string lineSpeed;
    app.add_option("--line-speed", lineSpeed,
                   "Pace of the virtual cables and network lines: wire (19200 baud, as the device; "
                   "the default) "
                   "or fast.")
        ->type_name("wire|fast");
    std::string lineCheck;
    CLI::Option* lineCheckOption =
        app.add_option("--line-check", lineCheck,
                       "What the PC's line settings do where the simulator can see them (on a "
                       "virtual cable: speed and stop bits): warn tells when they differ from "
                       "the device's 19200 8N1 (the default); device also makes the line carry "
                       "bytes as the device's UART would hear them, so a PC at the wrong speed "
                       "gets garbage and is not understood; off ignores them.")
            ->type_name("warn|device|off");
    std::string traceFile;
    CLI::Option* trace =
        app.add_option("--trace", traceFile,
                       "Logs the traffic on the port in use, one line per burst (its length, "
                       "first and last bytes in hex, and what it means), to standard error, or "
                       "to FILE.")
            ->type_name("[FILE]")
            ->expected(0, 1);
    bool traceHex = false;
    app.add_flag("--trace-hex", traceHex,
                 "With --trace: logs every byte, in hex and as text, 16 to a line.");
    std::string load;
    CLI::Option* loadOption =
        app.add_option("--load", load, "Loads a memory image (*.dat) before the port is opened.")
            ->type_name("FILE.dat");
    std::string loadDump;
    CLI::Option* loadDumpOption =
        app.add_option("--load-dump", loadDump,
                       "Loads a device's memory dump before the port is opened: the bytes of a "
                       "\"putmdata\" answer (3512) or a record (--record) that holds one, whose "
                       "last dump counts; its CRC is checked. A record's last \"puthmgid\" "
                       "answer sets the identity.")
            ->type_name("FILE")
            ->excludes(loadOption);
    std::string bridge;
    CLI::Option* bridgeOption =
        app.add_option("--bridge", bridge,
                       "Relays between COMn's PC end (named with --port, --virtual or --listen, "
                       "the port the device serves) and a real device on PORT (a serial port "
                       "path, COMn on Windows), opened at the device's settings, instead of "
                       "simulating it; trace, record, control events and faults act on the "
                       "relayed traffic.")
            ->type_name("COMn=PORT");
    std::string compare;
    CLI::Option* compareOption =
        app.add_option("--compare", compare,
                       "Plays the PC's side of RECORD (made with --record, above all of a real "
                       "device through --bridge) against a simulator set up from it (memory of "
                       "its last dump, identity of its last \"puthmgid\"; --load or --load-dump "
                       "beside it take precedence), reports answer by answer where the bytes "
                       "differ and ends, headless and without a port: status 0 when nothing "
                       "differs, 1 when something does, 2 for a record it cannot read.")
            ->type_name("RECORD");
    std::string hmgId;
    CLI::Option* hmgIdOption =
        app.add_option("--hmg-id", hmgId, "The HMG-ID the PC receives (default 0000102031).")
            ->type_name("ID");
    std::string swVersion;
    CLI::Option* swVersionOption =
        app.add_option("--sw-version", swVersion,
                       "The software version the PC receives, as in the window (default 1.06).")
            ->type_name("X.YY");
    const std::string seeDocument = " See " + ControlDocument() + ".";
    std::vector<std::string> controls;
    app.add_option("--control", controls,
                   "Lets a test drive the device: JSON requests and events, one per line, "
                   "on standard input and output (stdio; standard output then carries "
                   "nothing else, and closing standard input ends the program), on a "
#if defined(_WIN32)
                   "TCP port of the loopback address (port 0: any free one, named on "
                   "standard error; Unix-domain sockets are not available on Windows). A "
                   "socket serves up to 16 clients at once; stdio may be given beside it "
                   "(--headless)." +
                       seeDocument)
        ->type_name("stdio|tcp:127.0.0.1:PORT");
#else
                   "Unix-domain socket at PATH or on a TCP port of the loopback address "
                   "(port 0: any free one, named on standard error). A socket serves up to "
                   "16 clients at once; stdio may be given beside it." +
                       seeDocument)
        ->type_name("stdio|unix:PATH|tcp:127.0.0.1:PORT");
#endif
    std::string files;
    CLI::Option* filesOption =
        app.add_option("--files", files,
                       "Keeps the files the control channel's load_image and save_image name "
                       "inside DIR: relative paths are taken from DIR; '..', paths outside it "
                       "and symbolic links leading out are refused. Without it, a control "
                       "channel that listens beyond the loopback address refuses file "
                       "commands.")
            ->type_name("DIR");
    std::vector<std::string> faults;
    app.add_option("--fault", faults,
                   "Arms a fault on the messages to the PC (repeatable), e.g. "
                   "crc,on=putmdata,mode=zero or delay,on=puthmgid,ms=300; the cable faults "
                   "(cable_cut, slow_line, noise) need --virtual or --listen and act once its port "
                   "is open." +
                       seeDocument)
        ->type_name("KIND[,key=value]...");
    app.add_option("--scenario", options.scenarioPath,
                   "Plays a scenario: control requests, one JSON line each, with \"at\" "
                   "(seconds after the start) and/or \"after\" (\"event[:name]\"). The "
                   "file is checked before anything starts (exit status 2 on a fault).")
        ->type_name("FILE");
    std::string clockText;
    CLI::Option* clockOption =
        app.add_option("--clock", clockText,
                       "Starts the device's clock at this local time; it runs from there (at "
                       "--speed in a scenario), or stands still with ,frozen until the control "
                       "command clock runs it. Default: the system's time.")
            ->type_name("YYYY-MM-DDTHH:MM:SS[,frozen]");
    std::string speedText;
    CLI::Option* speedOption =
        app.add_option("--speed", speedText,
                       "Runs scenario time and the device's clock X times faster (default 1).")
            ->type_name("X");
    app.add_option("--record", options.recordPath,
                   "Records the line as JSON lines, one per burst: t, dir, hex, what.")
        ->type_name("FILE.jsonl");
    app.add_option("--replay", options.replayPath,
                   "Answers with the device's side of a recorded session (--record) "
                   "instead of the device memory.")
        ->type_name("FILE.jsonl");
    std::string replayMode;
    CLI::Option* replayModeOption =
        app.add_option("--replay-mode", replayMode,
                       "On bytes the record does not expect: strict stops answering (the "
                       "default), lenient skips to the next matching entry.")
            ->type_name("strict|lenient");
    std::string screenshot;
    app.add_option("--screenshot", screenshot)->group("");  // hidden: for scripts/screenshot.sh

    std::vector<std::string> argv(arguments.begin(), arguments.end());
    if (argv.empty()) {
        argv.emplace_back(kApplicationName);
    }
    std::vector<const char*> raw;
    for (const std::string& a : argv) {
        raw.push_back(a.c_str());
    }
    try {
        app.parse(static_cast<int>(raw.size()), raw.data());
    } catch (const CLI::CallForHelp&) {
        result.action = CommandLine::Action::ShowHelp;
        result.text = app.help();
        return result;
    } catch (const CLI::ParseError& e) {
        return Fail(e.what());
    }
    if (version) {
        result.action = CommandLine::Action::ShowVersion;
        result.text = std::string(kApplicationName) + " " + HMG_VERSION + "\n";
        return result;
    }

#ifdef _WIN32
    if (!virtuals.empty()) {
        return Fail("--virtual: " + std::string(kVirtualRefused));
    }
#endif
    std::set<int> named;  // a COM port is either a device (--port) or a cable (--virtual)
    for (const std::string& value : ports) {
        std::string reason;
        if (!options.ports.AssignFromOption(value, &reason)) {
            return Fail("--port " + value + ": " + reason);
        }
    }
    options.portsNamed = !ports.empty();
    if (options.portsNamed) {
        for (const auto& entry : options.ports.Ports()) {
            named.insert(entry.first);
        }
    }
    for (const std::string& value : virtuals) {
        std::string reason;
        const auto option = ParseVirtualPortOption(value, &reason);
        if (!option) {
            return Fail("--virtual " + value + ": " + reason);
        }
        if (!named.insert(option->number).second) {
            return Fail("--virtual " + value + ": COM" + std::to_string(option->number) +
                        " is named more than once");
        }
        options.virtualPorts.push_back(*option);
    }
    for (const std::string& value : listens) {
        std::string reason;
        const auto option = ParseListenOption(value, allowRemote, &reason);
        if (!option) {
            return Fail("--listen " + value + ": " + reason);
        }
        if (!named.insert(option->number).second) {
            return Fail("--listen " + value + ": COM" + std::to_string(option->number) +
                        " is named more than once");
        }
        options.listenPorts.push_back(*option);
    }
    options.allowRemote = allowRemote;
    if (pcOwnerOption->count() > 0) {
        std::string reason;
        const auto owner = ParsePcEndOwner(pcOwner, &reason);
        if (!owner) {
            return Fail("--pc-owner " + pcOwner + ": " + reason);
        }
        if (options.virtualPorts.empty()) {
            return Fail(
                "--pc-owner: only with --virtual (a port named with --port keeps its "
                "owner)");
        }
        options.pcOwner = owner;
    }
    if (!lineSpeed.empty() || app.count("--line-speed") > 0) {
        const auto speed = ParseLineSpeed(lineSpeed);
        if (!speed) {
            return Fail("--line-speed " + lineSpeed + ": expected wire or fast");
        }
        options.lineSpeed = *speed;
        options.lineSpeedGiven = true;
    }
    if (lineCheckOption->count() > 0) {
        const auto check = ParseLineCheck(lineCheck);
        if (!check) {
            return Fail("--line-check " + lineCheck + ": expected warn, device or off");
        }
        options.lineCheck = *check;
    }
    options.trace = trace->count() > 0;
    options.traceFile = traceFile;
    if (traceHex && !options.trace) {
        return Fail("--trace-hex: only with --trace");
    }
    options.traceHex = traceHex;
    if (loadOption->count() > 0) {
        if (load.empty()) {
            return Fail("--load: expected a file name");
        }
        options.loadPath = load;
    }
    if (bridgeOption->count() > 0) {
        ComPortTable parsed;
        std::string reason;
        if (!parsed.AssignFromOption(bridge, &reason)) {
            return Fail("--bridge " + bridge + ": " + reason);
        }
        const auto [number, port] = *parsed.Ports().begin();
        if (named.count(number) == 0) {
            return Fail("--bridge " + bridge + ": COM" + std::to_string(number) +
                        " is not named with --port, --virtual or --listen");
        }
        if (!options.replayPath.empty()) {
            return Fail("--bridge: not with --replay (the device's answers are the real one's)");
        }
        options.bridge = SimulatorOptions::Bridge{number, port};
    }
    if (compareOption->count() > 0) {
        if (compare.empty()) {
            return Fail("--compare: expected a file name");
        }
        options.comparePath = compare;
        options.headless = true;
    }
    if (loadDumpOption->count() > 0) {
        if (loadDump.empty()) {
            return Fail("--load-dump: expected a file name");
        }
        options.loadDumpPath = loadDump;
    }
    // Refused as the control channel refuses them: the PC would get other bytes.
    if (hmgIdOption->count() > 0) {
        if (!HmgIdFromUtf8(hmgId)) {
            return Fail("--hmg-id " + hmgId + ": " + kHmgIdExpected);
        }
        options.hmgId = hmgId;
    }
    if (swVersionOption->count() > 0) {
        if (!SwVersionFromText(swVersion)) {
            return Fail("--sw-version " + swVersion + ": " + kSwVersionExpected);
        }
        options.swVersion = swVersion;
    }
    for (const std::string& control : controls) {
        std::string reason;
        const auto parsed = ParseControlOption(control, &reason, allowRemote);
        if (!parsed) {
            return Fail("--control " + control + ": " + reason);
        }
        if (options.control.kind == ControlOption::Kind::kNone) {
            options.control = *parsed;
            continue;
        }
        // A harness on standard input and output may let watchers in at a socket.
        const bool stdioFirst = options.control.kind == ControlOption::Kind::kStdio;
        const bool stdioNow = parsed->kind == ControlOption::Kind::kStdio;
        if (options.controlStdioToo || stdioFirst == stdioNow) {
            return Fail("--control " + control +
                        ": at most two, one of them stdio and the other a socket");
        }
        options.controlStdioToo = true;
        if (stdioFirst) {
            options.control = *parsed;  // the socket; stdio goes beside it
        }
    }
    if (filesOption->count() > 0) {
        if (controls.empty()) {
            return Fail("--files: only with --control");
        }
        std::string reason;
        const auto folder = ConfinementFolder(files, &reason);
        if (!folder) {
            return Fail("--files " + files + ": " + reason);
        }
        options.filesFolder = *folder;
    }
    for (const std::string& text : faults) {
        std::string reason;
        const auto request = ParseFaultOption(text, &reason);
        if (!request) {
            return Fail("--fault " + text + ": " + reason);
        }
        if (IsCableFault(request->kind) && options.virtualPorts.empty() &&
            options.listenPorts.empty()) {
            return Fail("--fault " + text + ": " + FaultKindName(request->kind) +
                        " acts on a virtual cable or a network line; lay one with --virtual "
                        "or --listen");
        }
        options.faults.push_back(*request);
    }
    if (speedOption->count() > 0) {
        char* end = nullptr;
        const double value = std::strtod(speedText.c_str(), &end);
        if (speedText.empty() || end == nullptr || *end != '\0' || !(value > 0) ||
            !(value <= 100000)) {
            return Fail("--speed " + speedText + ": expected a number above 0, at most 100000");
        }
        if (options.scenarioPath.empty()) {
            return Fail("--speed: only with --scenario");
        }
        options.speed = value;
    }
    if (clockOption->count() > 0) {
        std::string text = clockText;
        const std::string frozen = ",frozen";
        if (text.size() > frozen.size() &&
            text.compare(text.size() - frozen.size(), frozen.size(), frozen) == 0) {
            text.resize(text.size() - frozen.size());
            options.clockFrozen = true;
        }
        std::string why;
        options.clock = ParseLocalTimeText(text, &why);
        if (!options.clock) {
            return Fail("--clock " + clockText + ": " + why);
        }
    }
    if (replayModeOption->count() > 0) {
        if (replayMode != "strict" && replayMode != "lenient") {
            return Fail("--replay-mode " + replayMode + ": expected strict or lenient");
        }
        if (options.replayPath.empty()) {
            return Fail("--replay-mode: only with --replay");
        }
        options.replayLenient = replayMode == "lenient";
    }
    options.screenshotPath = screenshot;
    if (!withWindow) {
        options.headless = true;
    }
    return result;
}

std::optional<int> EndWithoutRunning(const CommandLine& commandLine) {
    switch (commandLine.action) {
        case CommandLine::Action::ShowHelp:
        case CommandLine::Action::ShowVersion:
            std::fputs(commandLine.text.c_str(), stdout);
            return 0;
        case CommandLine::Action::Fail:
            std::fprintf(stderr, "%s: %s\nTry '%s --help'.\n", kApplicationName,
                         commandLine.text.c_str(), kApplicationName);
            return 2;
        case CommandLine::Action::Run:
            break;
    }
    if (commandLine.options.allowRemote) {
        std::fprintf(stderr,
                     "%s: --allow-remote: the network lines and the control channel may listen "
                     "beyond this machine, without any authentication; whoever reaches the port "
                     "talks to the device\n",
                     kApplicationName);
    }
    return std::nullopt;
}

void StartDeviceClock(DeviceClock& clock, const SimulatorOptions& options) {
    if (options.clock) {
        clock.Set(*options.clock);
        clock.SetRunning(!options.clockFrozen);
    }
}
