// The application object and the command line.
#pragma once

#include <QString>
#include <QStringList>

#include <functional>
#include <memory>
#include <vector>

#include "com_ports.h"
#include "traffic_trace.h"
#include "virtual_cable.h"

class QWidget;
class CSimulatorDlg;

inline constexpr char kApplicationName[] = "hmg-simulator";

// What the command line asks for. New options add their fields here.
struct SimulatorOptions {
    ComPortTable ports;      // COM1..COM8 by default, or only those named with --port
    QString screenshotPath;  // hidden: save a picture of the window at start-up and leave
    std::vector<VirtualPortOption> virtualPorts;  // --virtual: cables laid at start-up
    LineSpeed lineSpeed = LineSpeed::kWire;       // --line-speed
    bool trace = false;                           // --trace
    QString traceFile;                            // its FILE; empty: standard error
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

    // Lays the virtual cables, each device end becoming its COM port, and opens
    // the traffic log. lines tells where each PC end is ("COM1: PC end at
    // PATH"). False and a reason when something cannot be set up. The cables
    // are taken up again (their links removed) when the application ends.
    bool StartLine(QStringList* lines, QString* error);

    // SIGINT and SIGTERM end the event loops as closing the window would, so
    // that everything is taken down in order.
    static bool QuitOnSignals();

    // The sockets start-up step. Here it only makes a broken pipe an error
    // return instead of a signal; tests replace it to take the failure path.
    static bool SocketInit();
    std::function<bool()> m_fnSocketInit = &CSimulatorApp::SocketInit;

    QWidget* m_pMainWnd = nullptr;  // the main window while it runs

private:
    void PrepareWindow(CSimulatorDlg& dlg) const;

    SimulatorOptions m_options;
    bool m_bStartFailed = false;
    // Both outlive the window (and so its channel); the cables are taken up
    // before the trace writes its last lines.
    std::unique_ptr<TrafficTrace> m_pTrace;
    std::vector<std::unique_ptr<VirtualCable>> m_aCables;
    QString m_strVirtualPortNote;
};
