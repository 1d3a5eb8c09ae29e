// The window program: started by hmg-simulator with its own arguments when a
// display is there and --headless was not given.
#include <QApplication>
#include <QCoreApplication>
#include <QGuiApplication>

#include <csignal>
#include <cstdio>
#include <optional>
#include <string>
#include <vector>

#include "command_line.h"
#include "memory_image.h"
#include "quit_signals.h"
#include "session_record.h"
#include "simulator_app.h"
#include "translations.h"

int main(int argc, char* argv[]) {
    // Before any thread (Qt makes some), so that every thread inherits it;
    // QuitOnSignals reads them once the application exists.
    quit_signals::Block();
    QCoreApplication::setApplicationName(QString::fromLatin1(kApplicationName));
    QCoreApplication::setApplicationVersion(QStringLiteral(HMG_VERSION));

    const std::vector<std::string> arguments(argv, argv + argc);
    const CommandLine commandLine = ParseCommandLine(arguments);
    if (const std::optional<int> status = EndWithoutRunning(commandLine)) {
        return *status;
    }
    // A load that fails ends the program before any port is opened.
    if (commandLine.options.loadPath) {
        CMeasurementMemory probe;
        const Outcome loaded = LoadMemoryImage(probe, *commandLine.options.loadPath);
        if (!loaded) {
            std::fprintf(stderr, "%s: --load %s: %s\n", kApplicationName,
                         commandLine.options.loadPath->c_str(), loaded.text.c_str());
            return 1;
        }
    }
    if (commandLine.options.loadDumpPath) {
        std::string error;
        if (!ReadMemoryDumpFile(*commandLine.options.loadDumpPath, &error)) {
            std::fprintf(stderr, "%s: --load-dump %s\n", kApplicationName, error.c_str());
            return 1;
        }
    }

    QApplication application(argc, argv);
    InstallGermanTranslations(application);

    CSimulatorApp app(commandLine.options);
    // A scenario or record with a fault ends the program before any port is opened.
    if (!app.LoadPlayFiles()) {
        return 2;
    }
    // Without a screen (offscreen, minimal) nobody could close a message box.
    const QString platform = QGuiApplication::platformName();
    app.m_bStartFailureBox =
        platform != QLatin1String("offscreen") && platform != QLatin1String("minimal");
    QStringList lines;
    QString error;
    if (!app.StartLine(&lines, &error)) {
        return 1;  // told by StartLine
    }
    // Every ending that can be caught takes the line down in order (links, port mark, log).
    CSimulatorApp::QuitOnSignals();
    if (!commandLine.options.screenshotPath.empty()) {
        return app.SaveScreenshot(QString::fromStdString(commandLine.options.screenshotPath)) ? 0
                                                                                              : 1;
    }
    // Ready means ready: the PC ends are told once the window's port is open.
    app.m_fnReady = [&lines](CSimulatorDlg&) {
        for (const QString& line : lines) {
            std::printf("%s\n", line.toLocal8Bit().constData());
        }
        std::fflush(stdout);
    };
    app.InitInstance();
    if (app.StartFailed()) {
        return 1;
    }
    return quit_signals::ExitStatus(CSimulatorApp::QuitSignal());
}
