// The "Fehler" window: the faults armed on the device, kept current, and the
// common faults armed for the next answer. Non-modal, one per main window,
// opened from the main window's context menu. The faults are parsed as on the
// command line, so a value the window accepts is one the device accepts.
#pragma once

#include <QDialog>
#include <QString>

#include <string>

#include "device_session.h"

class QComboBox;
class QLabel;
class QLineEdit;
class QPushButton;
class QShowEvent;
class QTreeWidget;

class CFaultDlg : public QDialog, private IDeviceObserver {
    Q_OBJECT

public:
    // The columns of the fault list.
    enum Column { kColumnId, kColumnKind, kColumnOn, kColumnParameters, kColumnCount };

    // The device must outlive the window.
    explicit CFaultDlg(DeviceSession& device, QWidget* parent = nullptr);
    ~CFaultDlg() override;

    void OnBnClickedArm();
    void OnBnClickedRemove();
    void OnBnClickedRemoveAll();

    // The list from the device's armed faults; the selected fault stays selected.
    void FillFaultList();
    // Offers cable_cut while the open port is a virtual cable.
    void UpdateCableOffer();

protected:
    void showEvent(QShowEvent* e) override;

private:
    void OnPort(const std::string& name, bool open, const Outcome& why) override;
    void OnFault(const FiredFault& fault) override;
    void OnFaultsChanged() override;

    void BuildControls();
    void UpdateParameterFields();
    void UpdateButtons();
    void ShowNotArmed(const QString& message);
    void ShowLastFault(const FiredFault& fault);

    DeviceSession& m_device;

    QTreeWidget* m_listFaults = nullptr;
    QPushButton* m_btnRemove = nullptr;
    QPushButton* m_btnRemoveAll = nullptr;
    QComboBox* m_comboKind = nullptr;
    QComboBox* m_comboAnswer = nullptr;
    QLineEdit* m_editMs = nullptr;
    QComboBox* m_comboCrcMode = nullptr;
    QLineEdit* m_editAfter = nullptr;
    QLabel* m_staticCable = nullptr;
    QPushButton* m_btnArm = nullptr;
    QLabel* m_staticLastFault = nullptr;
    QPushButton* m_btnClose = nullptr;
};
