#include <QApplication>

#include <cstdio>

#include "simulator_app.h"

int main(int argc, char* argv[]) {
    QApplication application(argc, argv);
    QApplication::setApplicationName(QString::fromLatin1(kApplicationName));
    QApplication::setApplicationVersion(QStringLiteral(HMG_VERSION));

    const CommandLine commandLine = ParseCommandLine(QApplication::arguments());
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

    CSimulatorApp app(commandLine.options);
    if (!commandLine.options.screenshotPath.isEmpty()) {
        return app.SaveScreenshot(commandLine.options.screenshotPath) ? 0 : 1;
    }
    app.InitInstance();
    return app.StartFailed() ? 1 : 0;
}
