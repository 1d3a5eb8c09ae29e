#include "simulator_app.h"

#include <QCommandLineOption>
#include <QCommandLineParser>
#include <QCoreApplication>
#include <QMessageBox>
#include <QPixmap>
#include <QSocketNotifier>

#include <fcntl.h>
#include <unistd.h>

#include <csignal>
#include <set>

#include "dialog_templates.h"
#include "simulator_dlg.h"

namespace {

int g_quitPipe[2] = {-1, -1};

void OnQuitSignal(int) {
    const char byte = 1;
    [[maybe_unused]] const ssize_t n = ::write(g_quitPipe[1], &byte, 1);
}

}  // namespace

CommandLine ParseCommandLine(const QStringList& rawArguments) {
    // --trace takes its file optionally, as --trace=FILE.
    QStringList arguments = rawArguments;
    for (qsizetype i = 1; i < arguments.size(); ++i) {
        if (arguments[i] == QStringLiteral("--")) {
            break;
        }
        if (arguments[i] == QStringLiteral("--trace")) {
            arguments[i] = QStringLiteral("--trace=");
        }
    }

    QCommandLineParser parser;
    parser.setApplicationDescription(QStringLiteral(
        "Plays the HMG lactate measuring device on a serial port: it answers the PC's\n"
        "commands from a simulated device memory that you fill in the window.\n"
        "Without --port it probes COM1 to COM8, which are /dev/ttyS0 to /dev/ttyS7."));
    const QCommandLineOption help = parser.addHelpOption();
    const QCommandLineOption version = parser.addVersionOption();
    const QCommandLineOption port(
        QStringList{QStringLiteral("port")},
        QStringLiteral("Names any device for COM port n (1 to 8): a USB adapter such as "
                       "/dev/ttyUSB0, a /dev/serial/by-id/ link, a pseudo-terminal. May be "
                       "given several times; when at least one is given, only the named COM "
                       "ports exist."),
        QStringLiteral("COMn=PATH"));
    parser.addOption(port);
    const QCommandLineOption virtualPort(
        QStringList{QStringLiteral("virtual")},
        QStringLiteral("Lays a virtual null-modem cable for COM port n (1 to 8): the simulator "
                       "uses one end as COMn, and your PC software opens the other end at PATH "
                       "(default $XDG_RUNTIME_DIR/hmg-simulator/COMn). The path is printed at "
                       "start. May be given several times; as with --port, only the named COM "
                       "ports exist."),
        QStringLiteral("COMn[=PATH]"));
    parser.addOption(virtualPort);
    const QCommandLineOption lineSpeed(
        QStringList{QStringLiteral("line-speed")},
        QStringLiteral("Pace of the virtual cables: wire (19200 baud, as the device; the "
                       "default) or fast."),
        QStringLiteral("wire|fast"));
    parser.addOption(lineSpeed);
    const QCommandLineOption trace(
        QStringList{QStringLiteral("trace")},
        QStringLiteral("Logs every byte on the port in use, with what it means, to standard "
                       "error, or to FILE with --trace=FILE."),
        QStringLiteral("FILE"));
    parser.addOption(trace);
    QCommandLineOption screenshot(QStringList{QStringLiteral("screenshot")},
                                  QStringLiteral("Saves a picture of the window at start-up."),
                                  QStringLiteral("FILE"));
    screenshot.setFlags(QCommandLineOption::HiddenFromHelp);
    parser.addOption(screenshot);

    CommandLine result;
    if (!parser.parse(arguments)) {
        result.action = CommandLine::Action::Fail;
        result.text = parser.errorText();
        return result;
    }
    if (parser.isSet(help)) {
        result.action = CommandLine::Action::ShowHelp;
        result.text = parser.helpText();
        return result;
    }
    if (parser.isSet(version)) {
        result.action = CommandLine::Action::ShowVersion;
        result.text = QStringLiteral("%1 %2\n").arg(QString::fromLatin1(kApplicationName),
                                                    QStringLiteral(HMG_VERSION));
        return result;
    }
    if (!parser.positionalArguments().isEmpty()) {
        result.action = CommandLine::Action::Fail;
        result.text =
            QStringLiteral("Unexpected argument '%1'.").arg(parser.positionalArguments().front());
        return result;
    }
    for (const QString& value : parser.values(port)) {
        std::string reason;
        if (!result.options.ports.AssignFromOption(value.toStdString(), &reason)) {
            result.action = CommandLine::Action::Fail;
            result.text =
                QStringLiteral("--port %1: %2").arg(value, QString::fromStdString(reason));
            return result;
        }
    }
    auto fail = [&result](const QString& text) {
        result.action = CommandLine::Action::Fail;
        result.text = text;
        return result;
    };
    std::set<int> named;  // a COM port is either a device (--port) or a cable (--virtual)
    if (parser.isSet(port)) {
        for (const auto& entry : result.options.ports.Ports()) {
            named.insert(entry.first);
        }
    }
    for (const QString& value : parser.values(virtualPort)) {
        std::string reason;
        const auto option = ParseVirtualPortOption(value.toStdString(), &reason);
        if (!option) {
            return fail(
                QStringLiteral("--virtual %1: %2").arg(value, QString::fromStdString(reason)));
        }
        if (!named.insert(option->number).second) {
            return fail(QStringLiteral("--virtual %1: COM%2 is named more than once")
                            .arg(value)
                            .arg(option->number));
        }
        result.options.virtualPorts.push_back(*option);
    }
    if (parser.isSet(lineSpeed)) {
        const auto speed = ParseLineSpeed(parser.value(lineSpeed).toStdString());
        if (!speed) {
            return fail(QStringLiteral("--line-speed %1: expected wire or fast")
                            .arg(parser.value(lineSpeed)));
        }
        result.options.lineSpeed = *speed;
    }
    result.options.trace = parser.isSet(trace);
    result.options.traceFile = parser.value(trace);
    result.options.screenshotPath = parser.value(screenshot);
    return result;
}

CSimulatorApp::CSimulatorApp(SimulatorOptions options) : m_options(std::move(options)) {}

bool CSimulatorApp::SocketInit() {
    // A peer that hangs up must not end the process: writes report the error instead.
    return std::signal(SIGPIPE, SIG_IGN) != SIG_ERR;
}

bool CSimulatorApp::InitInstance() {
    if (!m_fnSocketInit || !m_fnSocketInit()) {
        m_bStartFailed = true;
        QMessageBox box(QMessageBox::NoIcon, QString::fromLatin1(kApplicationName),
                        res::LoadString(res::IDS_SOCKETS_INIT_FAILED), QMessageBox::Ok);
        box.exec();
        return false;
    }
    {
        CSimulatorDlg dlg(nullptr, m_options.ports);
        PrepareWindow(dlg);
        m_pMainWnd = &dlg;
        dlg.DoModal();
        m_pMainWnd = nullptr;
    }
    return false;
}

bool CSimulatorApp::SaveScreenshot(const QString& path) {
    CSimulatorDlg dlg(nullptr, m_options.ports);
    PrepareWindow(dlg);
    dlg.Create();
    dlg.show();
    QCoreApplication::processEvents();
    const bool saved = dlg.grab().save(path, "PNG");
    dlg.reject();
    return saved;
}

bool CSimulatorApp::StartLine(QStringList* lines, QString* error) {
    if (m_options.trace) {
        std::string reason;
        m_pTrace = TrafficTrace::Open(m_options.traceFile.toStdString(), &reason);
        if (!m_pTrace) {
            *error = QStringLiteral("--trace: %1").arg(QString::fromStdString(reason));
            return false;
        }
    }
    QStringList notes;
    for (const VirtualPortOption& option : m_options.virtualPorts) {
        const std::string link =
            option.linkPath.empty() ? DefaultVirtualLinkPath(option.number) : option.linkPath;
        auto cable = std::make_unique<VirtualCable>();
        std::string reason;
        if (!cable->Start(link, m_options.lineSpeed, &reason)) {
            *error = QStringLiteral("--virtual COM%1: %2")
                         .arg(option.number)
                         .arg(QString::fromStdString(reason));
            m_aCables.clear();
            return false;
        }
        m_options.ports.Assign(option.number, cable->DeviceEnd());
        const QString path = QString::fromStdString(link);
        lines->append(QStringLiteral("COM%1: PC end at %2").arg(option.number).arg(path));
        notes.append(QStringLiteral("COM%1 virtuell, PC-Seite: %2").arg(option.number).arg(path));
        m_aCables.push_back(std::move(cable));
    }
    m_strVirtualPortNote = notes.join(QLatin1Char('\n'));
    return true;
}

void CSimulatorApp::PrepareWindow(CSimulatorDlg& dlg) const {
    dlg.SetTrafficObserver(m_pTrace.get());
    dlg.SetVirtualPortNote(m_strVirtualPortNote);
}

bool CSimulatorApp::QuitOnSignals() {
    if (g_quitPipe[0] >= 0) {
        return true;
    }
    if (::pipe2(g_quitPipe, O_CLOEXEC | O_NONBLOCK) != 0) {
        return false;
    }
    auto* notifier =
        new QSocketNotifier(g_quitPipe[0], QSocketNotifier::Read, QCoreApplication::instance());
    QObject::connect(notifier, &QSocketNotifier::activated, [] {
        char drain[16];
        while (::read(g_quitPipe[0], drain, sizeof drain) > 0) {
        }
        // Ends every event loop of the thread, a file dialog's as well as the window's.
        QCoreApplication::exit(0);
    });
    struct sigaction action {};
    action.sa_handler = &OnQuitSignal;
    sigemptyset(&action.sa_mask);
    action.sa_flags = SA_RESTART;
    return ::sigaction(SIGINT, &action, nullptr) == 0 &&
           ::sigaction(SIGTERM, &action, nullptr) == 0;
}
