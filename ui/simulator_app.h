// The application object of the window.
#pragma once

#include <QString>
#include <QStringList>

#include <functional>
#include <memory>
#include <vector>

#include "command_line.h"
#include "device_bridge.h"
#include "line_setup.h"
#include "play_setup.h"
#include "port_report.h"

class QObject;
class QWidget;
class CSimulatorDlg;
class QtControlServer;

class CSimulatorApp {
public:
    explicit CSimulatorApp(SimulatorOptions options = SimulatorOptions());
    ~CSimulatorApp();

    // Runs the main window modally and returns false when it has ended, as the
    // framework expects; StartFailed() tells whether it could not be shown.
    bool InitInstance();
    bool StartFailed() const { return m_bStartFailed; }

    // Writes a picture of the main window at start-up; false when it cannot.
    bool SaveScreenshot(const QString& path);

    // Reads --scenario and --replay; false (told on standard error) when one
    // has a fault, before anything is laid or opened.
    bool LoadPlayFiles();

    // Lays the virtual cables, each device end becoming its COM port, and opens
    // the traffic log. lines tells where each PC end is ("COM1: PC end at
    // PATH"); print them once the window is ready (m_fnReady). False and a
    // reason when something cannot be set up. The cables are taken up again
    // (their links removed) when the application ends.
    bool StartLine(QStringList* lines, QString* error);

    // A start that fails is told on standard error and, since a program
    // started from the desktop menu has nobody reading that, in a message box
    // (unless m_bStartFailureBox is off: on a platform without a screen
    // nobody could close it).
    void TellStartFailure(const QString& reason, bool busy = false);
    bool m_bStartFailureBox = true;

    // SIGINT, SIGTERM, SIGHUP and SIGQUIT end the event loops as closing the
    // window would, so that everything is taken down in order.
    static bool QuitOnSignals();
    // The signal that ended the program that way, or 0.
    static int QuitSignal();

    // The sockets start-up step. Here it only makes a broken pipe an error
    // return instead of a signal; tests replace it to take the failure path.
    static bool SocketInit();
    std::function<bool()> m_fnSocketInit = &CSimulatorApp::SocketInit;

    QWidget* m_pMainWnd = nullptr;       // the main window while it runs
    DeviceSession* m_pDevice = nullptr;  // its device, meanwhile

    // Told once the window is up and its port open: the device is ready
    // (the control channel has greeted, a scenario's lines at its start
    // have run).
    std::function<void(CSimulatorDlg&)> m_fnReady;

private:
    void PrepareWindow(CSimulatorDlg& dlg) const;
    // The start options that fill the window's fields (--load, --hmg-id,
    // --sw-version), as a load or typing would.
    void ApplyStartOptions(CSimulatorDlg& dlg) const;
    // --control on the window's loop; false (and told) when it cannot start.
    // --bridge: the real device on the port the window opened.
    bool StartBridge(CSimulatorDlg& dlg);
    bool StartControl(CSimulatorDlg& dlg);

    SimulatorOptions m_options;
    std::unique_ptr<DeviceBridge> m_pBridge;  // --bridge; goes before the window's device
    bool m_bStartFailed = false;
    // Where the cables' relay threads hand news over to the loop; declared
    // before the cables so that it outlives them.
    std::unique_ptr<QObject> m_pLoopContext;
    // Outlives the window (and so its channel): the cables are taken up
    // before the trace writes its last lines.
    LineSetup m_line;
    // Lives as long as the window it drives.
    std::unique_ptr<QtControlServer> m_pControl;
    // The scenario or the record, played on the window's loop while it runs.
    PlaySetup m_play;
    QString m_strVirtualPortNote;
};
