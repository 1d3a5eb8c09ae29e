// The main window (dialog 102): the new-measurement form, the memory view, the
// memory commands, the device identity, the port list and the device clock.
// It is a view and a controller of the simulated device, which owns the
// memory and the serial channel and runs the protocol.
#pragma once

#include <QDialog>
#include <QEvent>
#include <QIcon>
#include <QString>
#include <QVector>

#include <cstdint>
#include <string>

#include "com_ports.h"
#include "device_session.h"
#include "measurement.h"
#include "measurement_memory.h"
#include "serial_port.h"

class QCheckBox;
class QComboBox;
class QDateEdit;
class QLabel;
class QLineEdit;
class QListWidget;
class QPushButton;
class QRadioButton;
class QTimeEdit;
class CUpDownCtrl;
class CFaultDlg;

// Posted by the channel's reader thread for each batch of received bytes.
inline constexpr QEvent::Type WM_SERIAL_DATA = static_cast<QEvent::Type>(1025);

class SerialDataEvent : public QEvent {
public:
    explicit SerialDataEvent(std::uint32_t count) : QEvent(WM_SERIAL_DATA), m_nCount(count) {}
    std::uint32_t Count() const { return m_nCount; }

private:
    std::uint32_t m_nCount;
};

inline constexpr int IDM_ABOUTBOX = 16;
inline constexpr int kClockTimerId = 1;
inline constexpr int kClockTimerPeriodMs = 500;

class CSimulatorDlg : public QDialog, private IDeviceObserver {
    Q_OBJECT

public:
    explicit CSimulatorDlg(QWidget* parent = nullptr, ComPortTable ports = ComPortTable());
    ~CSimulatorDlg() override;

    // Builds the controls from dialog template 102 and runs OnInitDialog; DoModal
    // does this itself. Tests call it, then show() the window.
    void Create();
    int DoModal();

    // Beyond the device's own window; set before Create. The traffic log is
    // tapped onto the channel when it is created; the note (where the PC ends
    // of virtual ports are) is shown in a row below the groups.
    void SetTrafficObserver(ISerialTrafficObserver* observer) {
        m_device.SetTrafficObserver(observer);
    }
    void SetVirtualPortNote(const QString& note) { m_strVirtualPortNote = note; }

    // --- Start-up and main window ---
    bool OnInitDialog();
    void OnSysCommand(int commandId);
    // Opens the fault window, or raises it when it is open already.
    void OnFaults();
    void OnTimer(int timerId);
    void OnBnClickedExit();
    void OnClose();

    // A real device stands in for the simulated one (--bridge): what would
    // change the simulated device or its port is greyed out.
    void ShowBridged();

    // --- Ports ---
    bool ProbeComPorts();
    void InitComPorts();
    void OnLbnSelchangeComPortList();

    // --- Protocol ---
    void OnSerialData(std::uint32_t count);

    // --- New-measurement form ---
    // False when a manual date and time cannot be represented (the operator was told).
    bool CollectFormInputs();
    void OnBnClickedAddMeasurement();
    void OnBnClickedSingle();
    void OnBnClickedStepTestType();
    void OnBnClickedLastInStepTest();
    void OnBnClickedManualTime();

    // --- Memory view ---
    void FillMeasurementList();
    void UpdateMemoryView();
    void OnLbnSelchangeMeasurementList();
    // The details as before anything was shown: after the memory was cleared.
    void ClearDetails();
    // Brings the measurement's row into view and announces it as new.
    void ScrollToMeasurement(std::int32_t number);

    // --- Memory commands and identity fields ---
    void OnBnClickedLoad();
    void OnBnClickedSave();
    void OnBnClickedClearMemory();
    void OnEnChangeHmgId();
    void OnEnChangeSwVersion();

    // The device this window shows; the memory, link state and channel below
    // are the device's own.
    DeviceSession m_device;

    // Members in the window's declaration order; each control member is bound
    // to its control and carries its own name as object name.
    QIcon m_hIcon;
    QListWidget* m_listMeasurements = nullptr;
    QLineEdit* m_editId = nullptr;
    QLineEdit* m_editValue = nullptr;
    QDateEdit* m_dateMeasurement = nullptr;
    QTimeEdit* m_timeMeasurement = nullptr;
    QLineEdit* m_editHmgId = nullptr;
    QLineEdit* m_editTemperature = nullptr;
    QComboBox* m_comboStatus = nullptr;
    CSerialPort* m_pSerialPort = nullptr;
    CMeasurementMemory& m_memory;
    CMeasurement m_newMeasurement;
    const std::int32_t& m_nLinkState;
    QLabel* m_staticComStatus = nullptr;
    QLineEdit* m_editSwVersion = nullptr;
    QCheckBox* m_checkLastInStepTest = nullptr;
    QRadioButton* m_radioSingle = nullptr;
    CUpDownCtrl* m_spinStageLength = nullptr;
    QTimeEdit* m_timeDevice = nullptr;
    QDateEdit* m_dateDevice = nullptr;
    QRadioButton* m_radioPreload = nullptr;
    QRadioButton* m_radioMainload = nullptr;
    QRadioButton* m_radioPostload = nullptr;
    QLabel* m_staticDetailId = nullptr;
    QLabel* m_staticDetailStageLength = nullptr;
    QLabel* m_staticDetailLactate = nullptr;
    QLabel* m_staticDetailTemperature = nullptr;
    QLabel* m_staticDetailType = nullptr;
    QLabel* m_staticDetailLast = nullptr;
    QCheckBox* m_checkManualTime = nullptr;
    QDateEdit* m_dateDetail = nullptr;
    QTimeEdit* m_timeDetail = nullptr;
    QLabel* m_staticDetailStatus = nullptr;
    QVector<std::int32_t> m_arrComPorts;
    QListWidget* m_listComPorts = nullptr;
    QLabel* m_staticDetailFirst = nullptr;

protected:
    bool event(QEvent* e) override;
    void timerEvent(QTimerEvent* e) override;
    void closeEvent(QCloseEvent* e) override;
    void contextMenuEvent(QContextMenuEvent* e) override;

private:
    // What others (the control channel, start options) did to the device.
    void OnStatusText(const std::string& text) override;
    void OnMemoryChanged(MemoryChange reason, ChangeOrigin by) override;
    void OnMeasurementAdded(std::int32_t number, int slot, ChangeOrigin by) override;
    void OnIdentityChanged(ChangeOrigin by) override;
    void OnFaultsChanged() override;
    void OnPort(const std::string& name, bool open, const Outcome& why) override;
    // Faults in view: while faults are armed or a cable fault acts, the title
    // names them, and the port status and the virtual-port row show a cut.
    void UpdateFaultsInView();
    void BindControls();
    void ConnectEvents();
    // Shows a modal file dialog; empty when the operator cancels.
    QString RunFileDialog(bool save);
    void AddVirtualPortRow();
    void PlaceBeside(QWidget* window) const;
    // About and Fehler; from the mouse's context menu and Shift+F10.
    void ShowSystemMenu(const QPoint& globalPos);
    // A typed value the form does not take: a German message, nothing stored.
    void RefuseField(QLineEdit* edit, const QString& message);

    QString m_strVirtualPortNote;
    QString m_strTitle;  // the template's caption, before the faults in view
    QLabel* m_staticVirtualPorts = nullptr;
    CFaultDlg* m_pFaultDlg = nullptr;  // made when first opened; watches m_device

    bool m_bCreated = false;
    std::int32_t m_nAddedElsewhere = 0;  // by the control channel, until the list shows it
    int m_nClockTimer = 0;
};
