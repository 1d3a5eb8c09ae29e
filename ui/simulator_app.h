// The application object and the command line.
#pragma once

#include <QString>
#include <QStringList>

#include <functional>

#include "com_ports.h"

class QWidget;

inline constexpr char kApplicationName[] = "hmg-simulator";

// What the command line asks for. New options add their fields here.
struct SimulatorOptions {
    ComPortTable ports;      // COM1..COM8 by default, or only those named with --port
    QString screenshotPath;  // hidden: save a picture of the window at start-up and leave
};

struct CommandLine {
    enum class Action { Run, ShowHelp, ShowVersion, Fail };
    Action action = Action::Run;
    SimulatorOptions options;
    QString text;  // the help or version text, or the reason of the failure
};

// Reads the arguments (the program's name first). A bad value yields Fail with
// a one-line reason.
CommandLine ParseCommandLine(const QStringList& arguments);

class CSimulatorApp {
public:
    explicit CSimulatorApp(SimulatorOptions options = SimulatorOptions());

    // Runs the main window modally and returns false when it has ended, as the
    // framework expects; StartFailed() tells whether it could not be shown.
    bool InitInstance();
    bool StartFailed() const { return m_bStartFailed; }

    // Writes a picture of the main window at start-up; false when it cannot.
    bool SaveScreenshot(const QString& path);

    // The sockets start-up step. Here it only makes a broken pipe an error
    // return instead of a signal; tests replace it to take the failure path.
    static bool SocketInit();
    std::function<bool()> m_fnSocketInit = &CSimulatorApp::SocketInit;

    QWidget* m_pMainWnd = nullptr;  // the main window while it runs

private:
    SimulatorOptions m_options;
    bool m_bStartFailed = false;
};
