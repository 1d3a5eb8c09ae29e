#include "simulator_app.h"

#include <QCommandLineOption>
#include <QCommandLineParser>
#include <QCoreApplication>
#include <QMessageBox>
#include <QPixmap>

#include <csignal>

#include "dialog_templates.h"
#include "simulator_dlg.h"

CommandLine ParseCommandLine(const QStringList& arguments) {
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
        m_pMainWnd = &dlg;
        dlg.DoModal();
        m_pMainWnd = nullptr;
    }
    return false;
}

bool CSimulatorApp::SaveScreenshot(const QString& path) {
    CSimulatorDlg dlg(nullptr, m_options.ports);
    dlg.Create();
    dlg.show();
    QCoreApplication::processEvents();
    const bool saved = dlg.grab().save(path, "PNG");
    dlg.reject();
    return saved;
}
