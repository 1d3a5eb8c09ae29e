// The simulator without a window: one event loop (Asio) on the main thread
// drives the device session; the channel's reader thread only posts to it.
#pragma once

#include <asio/io_context.hpp>
#ifdef _WIN32
#include <asio/signal_set.hpp>
#else
#include <asio/posix/stream_descriptor.hpp>
#endif

#include <cstdio>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "asio_control_server.h"
#include "command_line.h"
#include "device_bridge.h"
#include "device_session.h"
#include "line_setup.h"
#include "play_setup.h"
#include "port_report.h"

class HeadlessRunner {
public:
    // out: where the ready lines go (standard output); err: messages for people.
    explicit HeadlessRunner(SimulatorOptions options, std::FILE* out = stdout,
                            std::FILE* err = stderr);
    ~HeadlessRunner();

    HeadlessRunner(const HeadlessRunner&) = delete;
    HeadlessRunner& operator=(const HeadlessRunner&) = delete;

    // Sets up the line and the device, opens the port, tells that it is ready
    // and runs until asked to end. Returns the exit status: 0 after a caught
    // SIGINT, SIGTERM or SIGHUP (on Windows SIGINT, SIGTERM or SIGBREAK: Ctrl+C,
    // Ctrl+Break) or Quit(0); 131 after SIGQUIT; 1 when the start failed; 2
    // when the scenario or the record to replay has a fault. On Linux the
    // signals must have been blocked (quit_signals::Block) before any thread.
    int Run();

    // Ends the loop with this exit status; the line is taken down in order.
    void Quit(int status);

    asio::io_context& Io() { return m_io; }
    DeviceSession& Device() { return *m_pDevice; }
    const SimulatorOptions& Options() const { return m_options; }
    const LineSetup& Line() const { return m_line; }

    // Called on the loop once the device is ready (port open, PC ends
    // published), before the ready lines are printed.
    std::vector<std::function<void()>> m_onReady;

private:
    bool Start();
    // --bridge: the device on the served COM port is a real one from now on.
    bool StartBridge(int served);
    void Stop();

    SimulatorOptions m_options;
    std::FILE* m_out;
    std::FILE* m_err;
    asio::io_context m_io;
#ifdef _WIN32
    asio::signal_set m_signals;
#else
    // The ending signals, read from a descriptor (see quit_signals.h).
    asio::posix::stream_descriptor m_signals;
    void WaitForSignal();
#endif
    LineSetup m_line;
    std::unique_ptr<DeviceSession> m_pDevice;
    std::unique_ptr<LineSettingsReport> m_pLineReport;  // on m_err
    std::unique_ptr<AsioControlServer> m_pControl;      // --control; goes before the device
    std::unique_ptr<DeviceBridge> m_pBridge;            // --bridge; goes before the device
    int m_nExitStatus = 0;
    int m_nStartStatus = 1;
    // --scenario and --replay: read before anything starts, played once ready.
    PlaySetup m_play;
};

// The device's start options that both front ends apply the same way: the
// identity typed on the command line (code page 1252 from UTF-8, and the
// version by the window's reading rule).
Outcome ApplyIdentityOptions(DeviceSession& device, const SimulatorOptions& options);

// --compare: the record's PC side played against a simulator set up from the
// record and the memory and identity options; the report goes to out, faults
// to err. The program's exit status: 0 nothing differs, 1 something does, 2
// the record (or a file beside it) cannot be read.
int RunCompare(const SimulatorOptions& options, std::FILE* out = stdout, std::FILE* err = stderr);
