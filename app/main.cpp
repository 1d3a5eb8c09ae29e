#include <QApplication>
#include <QCoreApplication>

#include <cstdio>

#include "simulator_app.h"
#include "translations.h"

int main(int argc, char* argv[]) {
    QCoreApplication::setApplicationName(QString::fromLatin1(kApplicationName));
    QCoreApplication::setApplicationVersion(QStringLiteral(HMG_VERSION));

    // The options are read before the window system is needed, so --help,
    // --version and a bad option work on a machine without a display.
    CommandLine commandLine;
    {
        const QCoreApplication parsing(argc, argv);
        commandLine = ParseCommandLine(QCoreApplication::arguments());
    }
    switch (commandLine.action) {
        case CommandLine::Action::ShowHelp:
        case CommandLine::Action::ShowVersion:
            std::fputs(commandLine.text.toLocal8Bit().constData(), stdout);
            return 0;
        case CommandLine::Action::Fail:
            std::fprintf(stderr, "%s: %s\nTry '%s --help'.\n", kApplicationName,
                         commandLine.text.toLocal8Bit().constData(), kApplicationName);
            return 2;
        case CommandLine::Action::Run:
            break;
    }

    QApplication application(argc, argv);
    InstallGermanTranslations(application);

    CSimulatorApp app(commandLine.options);
    QStringList lines;
    QString error;
    if (!app.StartLine(&lines, &error)) {
        std::fprintf(stderr, "%s: %s\n", kApplicationName, error.toLocal8Bit().constData());
        return 1;
    }
    for (const QString& line : lines) {
        std::printf("%s\n", line.toLocal8Bit().constData());
    }
    std::fflush(stdout);
    // Only with the additions: their links must be removed and their log written out.
    if (!commandLine.options.virtualPorts.empty() || commandLine.options.trace) {
        CSimulatorApp::QuitOnSignals();
    }
    if (!commandLine.options.screenshotPath.isEmpty()) {
        return app.SaveScreenshot(commandLine.options.screenshotPath) ? 0 : 1;
    }
    app.InitInstance();
    return app.StartFailed() ? 1 : 0;
}
