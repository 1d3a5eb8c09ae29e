/*
 * Runs the simulated device on one Asio loop without a window, and separately compares a record
 * with a simulator. Run has Start build the parts in the order they depend on each other, then
 * blocks in the loop until Quit stops it, and Stop takes the parts down again. Work that begins on
 * another thread is posted to m_io, so the device, the bridge and the control channel are touched
 * on the loop's thread. RunCompare needs neither loop nor port: it fills a device session of its
 * own from the record and the options, and turns the result into an exit status.
 */
#include "headless_runner.h"

#include <asio/post.hpp>
#include <asio/steady_timer.hpp>

#include <csignal>
#include <memory>

#include "bridge_setup.h"
#include "control_setup.h"
#include "device_identity.h"
#include "port_report.h"
#include "quit_signals.h"
#include "session_compare.h"
#include "session_record.h"

namespace {

constexpr char kDefaultHmgId[] = "0000102031";
// In hundredths: 106 is version 1.06.
constexpr std::int32_t kDefaultSwVersion = 106;

}  // namespace

// Begins with the identity the memory holds now, so an option left out keeps it: --sw-version
// alone leaves the HMG-ID of a loaded image in place. Call it after the memory is loaded. Both
// options are checked before SetIdentity, so a refused one changes nothing.
Outcome ApplyIdentityOptions(DeviceSession& device, const SimulatorOptions& options) {
    std::string hmgId = device.Memory().m_strHmgId;
    std::int32_t version = device.Memory().m_nSwVersion;
    if (options.hmgId) {
        const std::optional<std::string> bytes = HmgIdFromUtf8(*options.hmgId);
        if (!bytes) {
            return Outcome::Failure(FailureKind::kInvalid,
                                    std::string("--hmg-id: ") + kHmgIdExpected);
        }
        hmgId = *bytes;
    }
    if (options.swVersion) {
        const std::optional<std::int32_t> hundredths = SwVersionFromText(*options.swVersion);
        if (!hundredths) {
            return Outcome::Failure(FailureKind::kInvalid,
                                    std::string("--sw-version: ") + kSwVersionExpected);
        }
        version = *hundredths;
    }
    device.SetIdentity(hmgId, version, ChangeOrigin::kDevice);
    return Outcome::Success();
}

// Builds the device in layers, each overriding the one before: the default identity, the record's
// dump, the record's identity, a memory file from the options, and last the typed identity.
int RunCompare(const SimulatorOptions& options, std::FILE* out, std::FILE* err) {
    const std::string& path = options.comparePath;
    std::string error;
    const std::optional<std::vector<ReplayEntry>> entries = LoadReplay(path, &error);
    // Stays empty when either step fails; error then holds the reason of the step that failed, as
    // the second is not tried after the first.
    std::optional<RecordedDevice> recorded;
    if (entries) {
        recorded = FindRecordedDevice(*entries, path, &error);
    }
    if (!recorded) {
        std::fprintf(err, "%s: --compare %s\n", kApplicationName, error.c_str());
        return 2;
    }
    // No ports and a wake that does nothing: the session serves here only as a holder of device
    // memory.
    DeviceSession device(ComPortTable(), [] {});
    device.SetIdentity(kDefaultHmgId, kDefaultSwVersion, ChangeOrigin::kDevice);
    if (recorded->block) {
        device.LoadDump(*recorded->block, nullptr, ChangeOrigin::kDevice);
    }
    if (recorded->identity) {
        device.SetIdentity(recorded->identity->hmgId, recorded->identity->swVersion,
                           ChangeOrigin::kDevice);
    }
    // Success from the outset, so that a run without a memory file still reaches the identity
    // options below.
    Outcome loaded = Outcome::Success();
    if (options.loadPath) {
        loaded = device.LoadImage(*options.loadPath, ChangeOrigin::kDevice);
        if (!loaded) {
            loaded.text = "--load " + *options.loadPath + ": " + loaded.text;
        }
    } else if (options.loadDumpPath) {
        loaded = LoadMemoryDumpFile(device, *options.loadDumpPath, ChangeOrigin::kDevice);
        if (!loaded) {
            loaded.text = "--load-dump " + loaded.text;
        }
    } else if (!recorded->block) {
        // A notice, not a fault: the comparison goes on.
        std::fprintf(err, "%s: %s holds no complete dump: the simulator's memory is empty\n",
                     kApplicationName, path.c_str());
    }
    // Skipped after a failed load, so that the load's message is the one printed.
    if (loaded) {
        loaded = ApplyIdentityOptions(device, options);
    }
    if (!loaded) {
        std::fprintf(err, "%s: %s\n", kApplicationName, loaded.text.c_str());
        return 2;
    }
    const CompareSummary summary = CompareSession(*entries, device.Memory(), out);
    std::fflush(out);
    // The status tells whether answers differ, not how many: 3 differing answers also give 1.
    return summary.differ > 0 ? 1 : 0;
}

HeadlessRunner::HeadlessRunner(SimulatorOptions options, std::FILE* out, std::FILE* err)
    : m_options(std::move(options)),
      m_out(out),
      m_err(err),
#ifdef _WIN32
      // Ctrl+C (SIGINT) and Ctrl+Break (SIGBREAK) come through the C runtime's console handler.
      m_signals(m_io, SIGINT, SIGTERM, SIGBREAK) {
}
#else
      m_signals(m_io) {
    // A failed open does not stop the constructor: m_signals stays closed and Start reports it.
    // After assign the stream descriptor owns the handle and closes it.
    const int descriptor = quit_signals::Open();
    if (descriptor >= 0) {
        m_signals.assign(descriptor);
    }
}
#endif

// After Run this is the second Stop, so each step in there has to bear being repeated.
HeadlessRunner::~HeadlessRunner() {
    Stop();
}

// stop() makes run() return without running the handlers still queued. Called before the loop
// runs, from an m_onReady callback for instance, it makes the later run() return at once. The last
// status given counts.
void HeadlessRunner::Quit(int status) {
    m_nExitStatus = status;
    m_io.stop();
}

// A false return leaves behind what was built so far; Run calls Stop to clear it.
bool HeadlessRunner::Start() {
    if (!m_play.Load(m_options, m_err)) {
        // Only a fault found here gives 2; every later failure keeps the initial 1.
        m_nStartStatus = 2;
        return false;
    }
#ifdef _WIN32
    m_signals.async_wait([this](const asio::error_code& error, int /*signal*/) {
        // An error means that the wait was cancelled, not that a signal came.
        if (!error) {
            Quit(0);
        }
    });
#else
    // A PC that hangs up must not end the program: writes report the error instead.
    std::signal(SIGPIPE, SIG_IGN);
    if (!m_signals.is_open()) {
        std::fprintf(m_err, "%s: the ending signals cannot be watched\n", kApplicationName);
        return false;
    }
    // Only arms the wait: a signal that arrives during the rest of Start is acted on once Run
    // enters the loop.
    WaitForSignal();
#endif

    // What a cable tells of its line is heard on its relay thread; the loop
    // tells the device, the control channel and the scenario, if there are
    // any by then.
    m_line.SetLineObserver([this](const LineNews& news) {
        // The news is copied, as the reference need not outlive the observer's call.
        asio::post(m_io, [this, news] {
            if (m_pDevice) {
                TellDevice(*m_pDevice, news);
            }
            if (m_pControl) {
                TellLine(m_pControl->Channel(), news);
            }
            m_play.Tell(news);
        });
    });
    const Outcome line = m_line.Start(m_options);
    if (!line) {
        std::fprintf(m_err, "%s: %s\n", kApplicationName, line.text.c_str());
        return false;
    }
    // The callback comes from the reader thread and therefore only posts; ProcessReceived runs on
    // the loop.
    m_pDevice = std::make_unique<DeviceSession>(m_options.ports, [this] {
        asio::post(m_io, [this] {
            if (m_pDevice) {
                m_pDevice->ProcessReceived();
            }
        });
    });
    m_pDevice->SetTrafficObserver(m_line.TrafficObserver());
    m_pLineReport = std::make_unique<LineSettingsReport>(*m_pDevice, m_err);
    m_pDevice->AddObserver(m_pLineReport.get());
    m_pDevice->SetScheduler([this](std::chrono::milliseconds delay, std::function<void()> task) {
        // The handler holds the timer's shared pointer. Without that the timer would be destroyed
        // when this function returns, which cancels the wait, and the task would never run.
        auto timer = std::make_shared<asio::steady_timer>(m_io, delay);
        timer->async_wait([timer, task = std::move(task)](const asio::error_code& error) {
            if (!error) {
                task();
            }
        });
    });

    StartDeviceClock(m_pDevice->Clock(), m_options);
    m_play.Attach(*m_pDevice, m_options, m_err, [this] { Quit(0); });

    // The device's identity at start-up is the window's; a loaded image brings its own.
    m_pDevice->SetIdentity(kDefaultHmgId, kDefaultSwVersion, ChangeOrigin::kDevice);
    // A memory file replaces the defaults set above, and the typed identity comes after both.
    // ParseCommandLine refuses --load together with --load-dump, so at most one of these two
    // blocks runs.
    if (m_options.loadPath) {
        const Outcome loaded = m_pDevice->LoadImage(*m_options.loadPath, ChangeOrigin::kDevice);
        if (!loaded) {
            std::fprintf(m_err, "%s: --load %s: %s\n", kApplicationName,
                         m_options.loadPath->c_str(), loaded.text.c_str());
            return false;
        }
    }
    if (m_options.loadDumpPath) {
        const Outcome loaded =
            LoadMemoryDumpFile(*m_pDevice, *m_options.loadDumpPath, ChangeOrigin::kDevice);
        if (!loaded) {
            std::fprintf(m_err, "%s: --load-dump %s\n", kApplicationName, loaded.text.c_str());
            return false;
        }
    }
    const Outcome identity = ApplyIdentityOptions(*m_pDevice, m_options);
    if (!identity) {
        std::fprintf(m_err, "%s: %s\n", kApplicationName, identity.text.c_str());
        return false;
    }
    const Outcome connected = m_line.Connect(*m_pDevice, m_options);
    if (!connected) {
        std::fprintf(m_err, "%s: %s\n", kApplicationName, connected.text.c_str());
        return false;
    }

    if (m_options.control.kind != ControlOption::Kind::kNone) {
        // Before the port opens, so that a client may connect early; it is
        // greeted once the device is ready.
        m_pControl = std::make_unique<AsioControlServer>(m_io, *m_pDevice, [this] { Quit(0); });
        m_pControl->Channel().SetLineInfo(ControlLineInfoOf(m_line, m_options));
        m_pControl->Channel().SetFileAccess(ControlFileAccessOf(m_options));
        Outcome control = m_pControl->Start(m_options.control);
        // Of two --control options, ParseCommandLine keeps the socket in control and marks stdio
        // with this flag, so the kind tested below is still the socket's.
        if (control && m_options.controlStdioToo) {
            control = m_pControl->Start(ControlOption{ControlOption::Kind::kStdio, {}, 0, {}});
        }
        if (!control) {
            std::fprintf(m_err, "%s: --control: %s\n", kApplicationName, control.text.c_str());
            return false;
        }
        if (m_options.control.kind == ControlOption::Kind::kTcp) {
            // The port a client needs, above all when the system picked it.
            std::fprintf(m_err, "%s: control: listening on tcp:%s:%u\n", kApplicationName,
                         (m_options.control.host.empty() ? std::string(kControlTcpHost)
                                                         : m_options.control.host)
                             .c_str(),
                         static_cast<unsigned>(m_pControl->TcpPort()));
            std::fflush(m_err);
        }
    }

    m_line.TellPcSettings(*m_pDevice);

    if (!m_pDevice->CreateChannel()) {
        std::fprintf(m_err, "%s: the serial channel cannot be made\n", kApplicationName);
        return false;
    }
    // 0 means that no port was named. Then the first one the probe finds is taken: with 3 and 5
    // found, COM3 is opened.
    int number = FirstNamedPort(m_options);
    if (number == 0) {
        const std::vector<std::int32_t> found = m_pDevice->ProbePorts();
        if (found.empty()) {
            std::fprintf(m_err,
                         "%s: no usable COM port (COM1 to COM8); name one with --port "
                         "or lay a cable with --virtual\n",
                         kApplicationName);
            return false;
        }
        number = found.front();
    }
    // Reported in every mode, opened or not; without its port the program ends.
    PortReport report(*m_pDevice, m_err);
    m_pDevice->AddObserver(&report);
    const Outcome opened = m_pDevice->OpenPort("COM" + std::to_string(number));
    // The report is a local object, so it must leave the device before any return below; otherwise
    // the device would keep a dangling pointer.
    m_pDevice->RemoveObserver(&report);
    if (!opened) {
        return false;
    }
    // Only after the port is open, since OpenBridge compares the bridged number with the served
    // one.
    if (m_options.bridge && !StartBridge(number)) {
        return false;
    }

    for (const auto& ready : m_onReady) {
        ready();
    }
    m_play.StartReplay();
    if (m_pControl) {
        m_pControl->Channel().DeviceReady();
    }
    m_play.StartScenario();  // after the greeting, before the ready lines
    for (const std::string& lineText : m_line.ReadyLines()) {
        std::fprintf(m_out, "%s\n", lineText.c_str());
    }
    // Standard output to a pipe is buffered; without the flush a program waiting for the ready
    // lines might not see them.
    std::fflush(m_out);
    return true;
}

bool HeadlessRunner::StartBridge(int served) {
    std::string error;
    m_pBridge = OpenBridge(
        *m_pDevice, *m_options.bridge, served,
        [this] {
            // The reader may wake the bridge before OpenBridge has returned and m_pBridge is set.
            // Posting puts the work off until the loop runs.
            asio::post(m_io, [this] {
                if (m_pBridge) {
                    m_pBridge->ProcessDevice();
                }
            });
        },
        &error);
    if (!m_pBridge) {
        std::fprintf(m_err, "%s: %s\n", kApplicationName, error.c_str());
        return false;
    }
    std::fprintf(m_err, "%s: COM%d bridged to the device on %s\n", kApplicationName,
                 m_options.bridge->number, m_options.bridge->port.c_str());
    std::fflush(m_err);
    return true;
}

#ifndef _WIN32
// Waits for the descriptor to become readable and leaves the reading to Take. Each call arms a
// single wait, so a wake that yields no signal (0) must arm the next one.
void HeadlessRunner::WaitForSignal() {
    m_signals.async_wait(asio::posix::stream_descriptor::wait_read,
                         [this](const asio::error_code& error) {
                             // The wait was cancelled or failed; arming it again here could repeat
                             // the error endlessly.
                             if (error) {
                                 return;
                             }
                             const int signal = quit_signals::Take(m_signals.native_handle());
                             if (signal == 0) {
                                 WaitForSignal();
                                 return;
                             }
                             Quit(quit_signals::ExitStatus(signal));
                         });
}
#endif

int HeadlessRunner::Run() {
    if (!Start()) {
        Stop();
        return m_nStartStatus;
    }
    // The pending signal wait counts as work, so run() does not return merely because the line is
    // idle.
    m_io.run();
    Stop();
    return m_nExitStatus;
}

void HeadlessRunner::Stop() {
    // The channel first, so that no reader outlives what it reaches; then the
    // cables, which keep what the PC has not read yet for a while.
    m_pControl.reset();  // its socket file goes with it
    m_play.Stop();
    m_pBridge.reset();  // its reader first, while the device it reaches is there
    // Either may be missing when Start failed early. The device holds a plain pointer to the
    // report, so the report is taken out before it is freed.
    if (m_pDevice && m_pLineReport) {
        m_pDevice->RemoveObserver(m_pLineReport.get());
    }
    m_pDevice.reset();
    m_pLineReport.reset();
    m_line.Stop();
}
