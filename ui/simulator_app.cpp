#include "simulator_app.h"

#include <QCoreApplication>
#include <QMessageBox>
#include <QPixmap>
#include <QSocketNotifier>

#include <csignal>
#include <cstdio>
#include <cstdlib>

#include "bridge_setup.h"
#include "control_setup.h"
#include "dialog_semantics.h"
#include "dialog_templates.h"
#include "qt_control_server.h"
#include "quit_signals.h"
#include "session_record.h"
#include "simulator_dlg.h"

namespace {

int g_quitSignals = -1;  // the descriptor the ending signals are read from
int g_quitSignal = 0;    // read on the main thread only, after the descriptor has told it

}  // namespace

CSimulatorApp::CSimulatorApp(SimulatorOptions options) : m_options(std::move(options)) {}

CSimulatorApp::~CSimulatorApp() = default;

bool CSimulatorApp::SocketInit() {
    // A peer that hangs up must not end the process: writes report the error instead.
    return std::signal(SIGPIPE, SIG_IGN) != SIG_ERR;
}

bool CSimulatorApp::LoadPlayFiles() {
    return m_play.Load(m_options, stderr);
}

bool CSimulatorApp::InitInstance() {
    if (!m_fnSocketInit || !m_fnSocketInit()) {
        m_bStartFailed = true;
        QMessageBox box(QMessageBox::NoIcon, QString::fromLatin1(kApplicationName),
                        QString::fromStdString(res::LoadString(res::IDS_SOCKETS_INIT_FAILED)),
                        QMessageBox::Ok);
        box.exec();
        return false;
    }
    {
        CSimulatorDlg dlg(nullptr, m_options.ports);
        PrepareWindow(dlg);
        // The PC's line settings, when they differ from the device's, in every mode.
        LineSettingsReport lineReport(dlg.m_device, stderr);
        dlg.m_device.AddObserver(&lineReport);
        // The cables reach the device, and --fault is armed, before its port opens.
        const Outcome connected = m_line.Connect(dlg.m_device, m_options);
        if (!connected) {
            m_bStartFailed = true;
            TellStartFailure(QString::fromStdString(connected.text));
            dlg.m_device.RemoveObserver(&lineReport);
            return false;
        }
        // Opening a port, successfully or not, is told on standard error in every mode.
        PortReport report(dlg.m_device, stderr);
        dlg.m_device.AddObserver(&report);
        m_pMainWnd = &dlg;
        m_pDevice = &dlg.m_device;
        dlg.Create();
        ApplyStartOptions(dlg);
        // A scenario's quit ends every loop, as the control channel's does.
        m_play.Attach(dlg.m_device, m_options, stderr, [] { QCoreApplication::exit(0); });
        if (!StartBridge(dlg) || !StartControl(dlg)) {
            m_bStartFailed = true;
            m_pBridge.reset();
            m_play.Stop();
            dlg.m_device.RemoveObserver(&report);
            dlg.m_device.RemoveObserver(&lineReport);
            m_pMainWnd = nullptr;
            m_pDevice = nullptr;
            return false;
        }
        m_line.TellPcSettings(dlg.m_device);
        // The window opened its port before the channel listened; a client
        // hears of it as it does from the headless program, and seqs agree.
        if (m_pControl && !dlg.m_device.OpenPortName().empty()) {
            m_pControl->Channel().OnPort(dlg.m_device.OpenPortName(), true, Outcome::Success());
        }
        m_play.StartReplay();
        if (m_pControl) {
            m_pControl->Channel().DeviceReady();
        }
        // After the greeting, so that a client hears what it does; before the
        // ready lines, so that its set-up is done when the PC is told.
        m_play.StartScenario();
        if (m_fnReady) {
            m_fnReady(dlg);
        }
        dlg.DoModal();
        m_pBridge.reset();   // its reader first, while the device it reaches is there
        m_pControl.reset();  // before the window and its device go
        m_play.Stop();
        dlg.m_device.RemoveObserver(&report);
        dlg.m_device.RemoveObserver(&lineReport);
        m_pMainWnd = nullptr;
        m_pDevice = nullptr;
    }
    return false;
}

bool CSimulatorApp::StartBridge(CSimulatorDlg& dlg) {
    if (!m_options.bridge) {
        return true;
    }
    const std::string open = dlg.m_device.OpenPortName();
    const int served = open.size() > 3 ? std::atoi(open.c_str() + 3) : 0;
    std::string error;
    m_pBridge = OpenBridge(
        dlg.m_device, *m_options.bridge, served,
        [this, &dlg] {
            QMetaObject::invokeMethod(
                &dlg,
                [this] {
                    if (m_pBridge) {
                        m_pBridge->ProcessDevice();
                    }
                },
                Qt::QueuedConnection);
        },
        &error);
    if (!m_pBridge) {
        TellStartFailure(QString::fromStdString(error));
        return false;
    }
    std::fprintf(stderr, "%s: %s bridged to the device on %s\n", kApplicationName, open.c_str(),
                 m_options.bridge->port.c_str());
    std::fflush(stderr);
    dlg.ShowBridged();
    return true;
}

bool CSimulatorApp::StartControl(CSimulatorDlg& dlg) {
    if (m_options.control.kind == ControlOption::Kind::kNone) {
        return true;
    }
    // A quit ends every loop, a file dialog's as well as the window's, as a signal does.
    m_pControl = std::make_unique<QtControlServer>(dlg.m_device, [] { QCoreApplication::exit(0); });
    m_pControl->Channel().SetLineInfo(ControlLineInfoOf(m_line, m_options));
    m_pControl->Channel().SetFileAccess(ControlFileAccessOf(m_options));
    Outcome started = m_pControl->Start(m_options.control);
    if (started && m_options.controlStdioToo) {
        started = m_pControl->Start(ControlOption{ControlOption::Kind::kStdio, {}, 0, {}});
    }
    if (!started) {
        m_pControl.reset();
        TellStartFailure(QStringLiteral("--control: ") + QString::fromStdString(started.text),
                         started.kind == FailureKind::kBusy);
        return false;
    }
    if (m_options.control.kind == ControlOption::Kind::kTcp) {
        // The port a client needs, above all when the system picked it.
        std::fprintf(
            stderr, "%s: control: listening on tcp:%s:%u\n", kApplicationName,
            (m_options.control.host.empty() ? std::string(kControlTcpHost) : m_options.control.host)
                .c_str(),
            static_cast<unsigned>(m_pControl->TcpPort()));
        std::fflush(stderr);
    }
    return true;
}

void CSimulatorApp::TellStartFailure(const QString& reason, bool busy) {
    std::fprintf(stderr, "%s: %s\n", kApplicationName, reason.toLocal8Bit().constData());
    if (!m_bStartFailureBox) {
        return;
    }
    QString text = QString::fromUtf8("Der Simulator kann nicht starten:\n") + reason;
    if (busy) {
        text += QString::fromUtf8(
            "\n\nLäuft der Simulator schon? Ein zweiter kann die Leitung nicht übernehmen, "
            "solange der erste sie hält.");
    }
    QMessageBox box(QMessageBox::Critical, QString::fromLatin1(kApplicationName), text,
                    QMessageBox::Ok);
    box.exec();
}

bool CSimulatorApp::SaveScreenshot(const QString& path) {
    CSimulatorDlg dlg(nullptr, m_options.ports);
    PrepareWindow(dlg);
    dlg.Create();
    ApplyStartOptions(dlg);
    if (!StartBridge(dlg)) {
        return false;
    }
    dlg.show();
    QCoreApplication::processEvents();
    bool saved = dlg.grab().save(path, "PNG");
    // The fault window beside it, as the context menu opens it: NAME-faults.png.
    dlg.OnFaults();
    QCoreApplication::processEvents();
    if (auto* faults = dlg.findChild<QDialog*>(QStringLiteral("faultDialog"))) {
        QString faultsPath = path;
        if (faultsPath.endsWith(QLatin1String(".png"), Qt::CaseInsensitive)) {
            faultsPath.chop(4);
        }
        saved = faults->grab().save(faultsPath + QStringLiteral("-faults.png"), "PNG") && saved;
    }
    dlg.reject();
    m_pBridge.reset();
    return saved;
}

bool CSimulatorApp::StartLine(QStringList* lines, QString* error) {
    // What a cable tells of its line (the PC's end opened or let go, a cut),
    // heard on its relay thread, reaches the control channel and a scenario on
    // the window's loop.
    m_pLoopContext = std::make_unique<QObject>();
    m_line.SetLineObserver([context = m_pLoopContext.get(), this](const LineNews& news) {
        QMetaObject::invokeMethod(
            context,
            [this, news] {
                if (m_pDevice != nullptr) {
                    TellDevice(*m_pDevice, news);
                }
                if (m_pControl) {
                    TellLine(m_pControl->Channel(), news);
                }
                m_play.Tell(news);
            },
            Qt::QueuedConnection);
    });
    const Outcome started = m_line.Start(m_options);
    if (!started) {
        *error = QString::fromStdString(started.text);
        TellStartFailure(*error, started.kind == FailureKind::kBusy);
        return false;
    }
    for (const std::string& line : m_line.ReadyLines()) {
        lines->append(QString::fromStdString(line));
    }
    QStringList notes;
    for (const std::string& note : m_line.WindowNotes()) {
        notes.append(QString::fromStdString(note));
    }
    m_strVirtualPortNote = notes.join(QLatin1Char('\n'));
    return true;
}

void CSimulatorApp::PrepareWindow(CSimulatorDlg& dlg) const {
    dlg.SetTrafficObserver(m_line.TrafficObserver());
    dlg.SetVirtualPortNote(m_strVirtualPortNote);
}

void CSimulatorApp::ApplyStartOptions(CSimulatorDlg& dlg) const {
    StartDeviceClock(dlg.m_device.Clock(), m_options);
    if (m_options.loadPath) {
        // Checked before the window was made; a file that went since is told as a load would.
        dlg.m_device.LoadImage(*m_options.loadPath, ChangeOrigin::kOperator);
        dlg.FillMeasurementList();
        dlg.UpdateMemoryView();
    }
    if (m_options.loadDumpPath) {
        LoadMemoryDumpFile(dlg.m_device, *m_options.loadDumpPath, ChangeOrigin::kOperator);
        dlg.FillMeasurementList();
        dlg.UpdateMemoryView();
    }
    if (m_options.hmgId) {
        dlg::SetWindowText(dlg.m_editHmgId, QString::fromStdString(*m_options.hmgId));
    }
    if (m_options.swVersion) {
        dlg::SetWindowText(dlg.m_editSwVersion, QString::fromStdString(*m_options.swVersion));
    }
}

int CSimulatorApp::QuitSignal() {
    return g_quitSignal;
}

bool CSimulatorApp::QuitOnSignals() {
    if (g_quitSignals >= 0) {
        return true;
    }
    // Read on the loop from a descriptor, so that the loop's own wait wakes
    // (see quit_signals.h); main blocked them before any thread was made.
    g_quitSignals = quit_signals::Open();
    if (g_quitSignals < 0) {
        return false;
    }
    auto* notifier =
        new QSocketNotifier(g_quitSignals, QSocketNotifier::Read, QCoreApplication::instance());
    QObject::connect(notifier, &QSocketNotifier::activated, [] {
        for (int signal; (signal = quit_signals::Take(g_quitSignals)) != 0;) {
            g_quitSignal = signal;
        }
        if (g_quitSignal != 0) {
            // Ends every event loop of the thread, a file dialog's as well as the window's.
            QCoreApplication::exit(0);
        }
    });
    return true;
}
