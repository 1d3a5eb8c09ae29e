// The new-measurement form: reading the form into the record, the add command
// with its announcement, and the handlers of the type and time controls.
#include <QCheckBox>
#include <QComboBox>
#include <QDate>
#include <QDateEdit>
#include <QLineEdit>
#include <QMessageBox>
#include <QRadioButton>
#include <QTime>
#include <QTimeEdit>

#include "dialog_semantics.h"
#include "local_time.h"
#include "measurement_form.h"
#include "memory_view.h"
#include "simulator_dlg.h"
#include "up_down_ctrl.h"

// Copies the controls into a plain FormInput and lets console::ReadForm either fill
// m_newMeasurement or return a refusal. A refusal is shown to the operator here, so a caller that
// gets false has nothing left to report and just stops.
bool CSimulatorDlg::CollectFormInputs() {
    console::FormInput form;
    form.typeChecked = {dlg::GetCheck(m_radioSingle), dlg::GetCheck(m_radioPreload),
                        dlg::GetCheck(m_radioMainload), dlg::GetCheck(m_radioPostload)};
    // GetPos falls back to the last accepted position when the edit holds no whole number within
    // the range, so a stage length never leads to a refusal below.
    form.stageLength = m_spinStageLength->GetPos();
    form.lastInStepTest = dlg::GetCheck(m_checkLastInStepTest);
    form.status = m_comboStatus->currentIndex();
    form.lactate = dlg::GetWindowText(m_editValue).toStdString();
    form.temperature = dlg::GetWindowText(m_editTemperature).toStdString();
    form.swVersion = dlg::GetWindowText(m_editSwVersion).toStdString();
    form.manualTime = dlg::GetCheck(m_checkManualTime);
    // The pickers are read only while the box is checked; otherwise form.manual keeps its initial
    // value and form.manualTime tells ReadForm so.
    if (form.manualTime) {
        const QDate date = m_dateMeasurement->date();
        const QTime time = m_timeMeasurement->time();
        form.manual = LocalDateTime{date.year(), date.month(),  date.day(),
                                    time.hour(), time.minute(), time.second()};
    }
    const std::optional<console::Refusal> refusal =
        console::ReadForm(form, m_memory.m_nSwVersion, m_device.Now(), m_newMeasurement);
    if (refusal) {
        const QString message = QString::fromStdString(refusal->message);
        switch (refusal->field) {
            case console::Refusal::Field::kLactate:
                RefuseField(m_editValue, message);
                break;
            case console::Refusal::Field::kTemperature:
                RefuseField(m_editTemperature, message);
                break;
            case console::Refusal::Field::kSwVersion:
                RefuseField(m_editSwVersion, message);
                break;
            case console::Refusal::Field::kDateTime:
                // A date and time have no line edit to put the cursor into, so this case shows the
                // message alone.
                QMessageBox::warning(this, windowTitle(), message);
                break;
        }
        return false;
    }
    // The device takes both identity texts before the caller adds the measurement.
    // UpdateMemoryView later rewrites these fields from the memory.
    OnEnChangeHmgId();
    OnEnChangeSwVersion();
    return true;
}

// Tells why, and puts the cursor into the field.
void CSimulatorDlg::RefuseField(QLineEdit* edit, const QString& message) {
    QMessageBox box(QMessageBox::Warning, windowTitle(), message, QMessageBox::Ok, this);
    box.setObjectName(QStringLiteral("valueRefusedBox"));
    // exec() blocks until the box is closed; setting the focus earlier would lose it to the box.
    box.exec();
    edit->setFocus();
    edit->selectAll();
}

void CSimulatorDlg::OnBnClickedAddMeasurement() {
    if (!CollectFormInputs()) {
        return;
    }
    const std::int32_t number =
        m_device.AddMeasurement(m_newMeasurement, ChangeOrigin::kOperator, false).number;
    // The list must be refilled first, because ScrollToMeasurement looks for the new number among
    // its rows.
    FillMeasurementList();
    ScrollToMeasurement(number);
    dlg::SetWindowText(m_editId, QString::fromStdString(console::NextIdText(number)));
    UpdateMemoryView();
    if (m_pSerialPort != nullptr) {
        m_device.SendMeasurementNotify();
    }
}

void CSimulatorDlg::OnBnClickedSingle() {
    dlg::EnableWindow(m_checkLastInStepTest, false);
}

void CSimulatorDlg::OnBnClickedStepTestType() {
    dlg::EnableWindow(m_checkLastInStepTest, true);
}

void CSimulatorDlg::OnBnClickedLastInStepTest() {
    // The check box keeps its own state; it is read when a measurement is added.
}

// The same check box decides in CollectFormInputs whether the pickers count, so they are enabled
// exactly when their values are used.
void CSimulatorDlg::OnBnClickedManualTime() {
    const bool manual = dlg::GetCheck(m_checkManualTime);
    dlg::EnableWindow(m_dateMeasurement, manual);
    dlg::EnableWindow(m_timeMeasurement, manual);
}
