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
#include "form_values.h"
#include "local_time.h"
#include "number_text.h"
#include "simulator_dlg.h"
#include "text_codec.h"
#include "up_down_ctrl.h"

bool CSimulatorDlg::CollectFormInputs() {
    // A later checked button overrides an earlier one; none checked keeps the type.
    const std::pair<QRadioButton*, TestType> types[] = {{m_radioSingle, TEST_SINGLE},
                                                        {m_radioPreload, TEST_PRELOAD},
                                                        {m_radioMainload, TEST_MAINLOAD},
                                                        {m_radioPostload, TEST_POSTLOAD}};
    for (const auto& [button, type] : types) {
        if (dlg::GetCheck(button)) {
            m_newMeasurement.m_nTestType = type;
        }
    }
    m_newMeasurement.m_nStageLength = static_cast<std::uint16_t>(m_spinStageLength->GetPos());
    m_newMeasurement.m_bLastMeasurement = dlg::GetCheck(m_checkLastInStepTest) ? 1 : 0;
    m_newMeasurement.m_nStatus = static_cast<std::uint8_t>(m_comboStatus->currentIndex());
    const std::optional<std::uint16_t> lactate =
        formvalue::LactateTenths(textcodec::ToCp1252(dlg::GetWindowText(m_editValue)));
    if (!lactate) {
        RefuseField(m_editValue,
                    QStringLiteral("Erlaubt sind Zahlen von 0 bis 6553,5, zum Beispiel 2,5."));
        return false;
    }
    const std::optional<std::uint8_t> temperature =
        formvalue::Temperature(textcodec::ToCp1252(dlg::GetWindowText(m_editTemperature)));
    if (!temperature) {
        RefuseField(m_editTemperature, QStringLiteral("Erlaubt sind ganze Zahlen von 0 bis 255."));
        return false;
    }
    // A version the device holds already (a loaded image's) is shown as it is.
    const QString version = dlg::GetWindowText(m_editSwVersion);
    if (!formvalue::SwVersion(textcodec::ToCp1252(version)) &&
        version != QString::fromStdString(numtext::FormatVersion(m_memory.m_nSwVersion))) {
        RefuseField(m_editSwVersion,
                    QStringLiteral("Erlaubt sind Versionen von 0,00 bis 9,99, zum Beispiel 1,06."));
        return false;
    }
    m_newMeasurement.m_nLactate = *lactate;
    m_newMeasurement.m_nTemperature = *temperature;

    if (dlg::GetCheck(m_checkManualTime)) {
        const QDate date = m_dateMeasurement->date();
        const QTime time = m_timeMeasurement->time();
        const std::optional<std::int64_t> t = FromLocal(LocalDateTime{
            date.year(), date.month(), date.day(), time.hour(), time.minute(), time.second()});
        if (!t) {
            QMessageBox::warning(
                this, windowTitle(),
                QStringLiteral("Datum und Zeit %1 %2 können nicht gespeichert werden.\n"
                               "Erlaubt sind Zeitpunkte vom 01.01.1970 bis zum 31.12.3000.")
                    .arg(date.toString(QStringLiteral("dd.MM.yyyy")),
                         time.toString(QStringLiteral("HH:mm:ss"))));
            return false;
        }
        m_newMeasurement.m_time = *t;
    } else {
        m_newMeasurement.m_time = m_device.Now();
    }

    OnEnChangeHmgId();
    OnEnChangeSwVersion();
    return true;
}

// Names the field by its caption (its accessible name) and the text it holds,
// says what it takes, and puts the cursor into it.
void CSimulatorDlg::RefuseField(QLineEdit* edit, const QString& allowed) {
    QMessageBox box(QMessageBox::Warning, windowTitle(),
                    QStringLiteral("%1: \"%2\" kann nicht gespeichert werden.\n%3")
                        .arg(edit->accessibleName(), edit->text(), allowed),
                    QMessageBox::Ok, this);
    box.setObjectName(QStringLiteral("valueRefusedBox"));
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
    FillMeasurementList();
    ScrollToMeasurement(number);
    dlg::SetWindowText(m_editId, QString::number(NextMeasurementNumber(number)));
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

void CSimulatorDlg::OnBnClickedManualTime() {
    const bool manual = dlg::GetCheck(m_checkManualTime);
    dlg::EnableWindow(m_dateMeasurement, manual);
    dlg::EnableWindow(m_timeMeasurement, manual);
}
