// The memory view: the list of stored measurements, the details of the
// selected one, the next ID, the identity fields and the type controls that
// follow the step-test phase.
#include <QAccessible>
#include <QCheckBox>
#include <QDate>
#include <QDateEdit>
#include <QLabel>
#include <QLineEdit>
#include <QListWidget>
#include <QRadioButton>
#include <QTime>
#include <QTimeEdit>

#include <array>

#include "dialog_semantics.h"
#include "local_time.h"
#include "number_text.h"
#include "simulator_dlg.h"
#include "text_codec.h"

namespace {

constexpr char kEmptyTextProperty[] = "emptyText";

const char* TestTypeText(std::uint8_t type) {
    static constexpr std::array<const char*, 4> kTexts = {"Einzelmessung", "Vorbelastung",
                                                          "Hauptbelastung", "Nachbelastung"};
    return type < kTexts.size() ? kTexts[type] : nullptr;
}

const char* StatusText(std::uint8_t status) {
    static constexpr std::array<const char*, 8> kTexts = {"Empty",
                                                          "Messwert",
                                                          "Messwert + gestoppte Stufendauer",
                                                          "ungenutzt",
                                                          "ungenutzt",
                                                          "ungenutzt",
                                                          "Messwert zu hoch",
                                                          "Messwert zu niedrig"};
    return status < kTexts.size() ? kTexts[status] : nullptr;
}

// Enabled and checked states of the type controls in one step-test phase.
struct PhaseControls {
    bool enabled[5];  // single, pre-load, main load, post-load, last in step test
    bool checked[4];  // single, pre-load, main load, post-load
};

constexpr std::array<PhaseControls, 4> kPhaseControls = {{
    {{true, true, true, true, false}, {true, false, false, false}},
    {{false, true, true, true, true}, {false, true, false, false}},
    {{false, false, true, true, true}, {false, false, true, false}},
    {{false, false, false, true, true}, {false, false, false, true}},
}};

}  // namespace

void CSimulatorDlg::FillMeasurementList() {
    dlg::ResetContent(m_listMeasurements);
    for (int position = 0; position < MEMORY_SLOTS; ++position) {
        const CMeasurement& slot = m_memory.SlotAt(position);
        if (slot.m_nStatus != LEER) {
            dlg::AddString(m_listMeasurements, QString::number(slot.m_nNumber));
        }
    }
}

void CSimulatorDlg::UpdateMemoryView() {
    const std::int32_t phase = m_memory.m_nStepTestPhase;
    if (phase >= 0 && phase < static_cast<std::int32_t>(kPhaseControls.size())) {
        const PhaseControls& states = kPhaseControls[static_cast<std::size_t>(phase)];
        QAbstractButton* const types[4] = {m_radioSingle, m_radioPreload, m_radioMainload,
                                           m_radioPostload};
        for (int i = 0; i < 4; ++i) {
            dlg::EnableWindow(types[i], states.enabled[i]);
        }
        dlg::EnableWindow(m_checkLastInStepTest, states.enabled[4]);
        if (phase == 0) {
            dlg::SetCheck(m_checkLastInStepTest, false);
        }
        for (int i = 0; i < 4; ++i) {
            dlg::SetCheck(types[i], states.checked[i]);
        }
    }

    dlg::SetWindowText(m_editId, QString::number(NextMeasurementNumber(m_memory.m_nLastNumber)));
    dlg::SetWindowText(m_editHmgId, textcodec::FromCp1252(m_memory.m_strHmgId));
    dlg::SetWindowText(m_editSwVersion,
                       QString::fromStdString(numtext::FormatVersion(m_memory.m_nSwVersion)));

    if (m_listMeasurements->count() == 0) {
        ClearDetails();  // nothing stored is left to show
        return;
    }
    const int selected = dlg::GetCurSel(m_listMeasurements);
    if (selected < 0) {
        return;
    }
    // Entry k stands for the (k+1)-th stored slot: empty slots have no entry.
    const CMeasurement* shown = nullptr;
    int stored = 0;
    for (int position = 0; position < MEMORY_SLOTS && shown == nullptr; ++position) {
        const CMeasurement& slot = m_memory.SlotAt(position);
        if (slot.m_nStatus != LEER && stored++ == selected) {
            shown = &slot;
        }
    }
    if (shown == nullptr) {
        return;
    }
    const CMeasurement& m = *shown;
    dlg::SetWindowText(m_staticDetailId, QString::number(m.m_nNumber));
    dlg::SetWindowText(m_staticDetailFirst,
                       m.m_bFirstMeasurement != 0 ? QStringLiteral("Erste Messung") : QString());
    dlg::SetWindowText(m_staticDetailLast,
                       m.m_bLastMeasurement != 0 ? QStringLiteral("Letzte Messung") : QString());
    if (const char* type = TestTypeText(m.m_nTestType)) {
        dlg::SetWindowText(m_staticDetailType, QString::fromLatin1(type));
    }
    dlg::SetWindowText(m_staticDetailStageLength,
                       QString::fromStdString(numtext::FormatStageLength(m.m_nStageLength)));
    dlg::SetWindowText(m_staticDetailTemperature,
                       textcodec::FromCp1252(numtext::FormatTemperatureCp1252(m.m_nTemperature)));
    dlg::SetWindowText(m_staticDetailLactate,
                       QString::fromStdString(numtext::FormatLactate(m.m_nLactate)));
    if (const char* status = StatusText(m.m_nStatus)) {
        dlg::SetWindowText(m_staticDetailStatus, QString::fromLatin1(status));
    }
    m_dateDetail->setSpecialValueText(QString());
    m_timeDetail->setSpecialValueText(QString());
    if (const auto local = ToLocal(m.m_time)) {
        m_dateDetail->setDate(QDate(local->year, local->month, local->day));
        m_timeDetail->setTime(QTime(local->hour, local->minute, local->second));
    }
}

void CSimulatorDlg::KeepEmptyDetails() {
    for (QLabel* label : {m_staticDetailId, m_staticDetailStageLength, m_staticDetailLactate,
                          m_staticDetailTemperature, m_staticDetailType, m_staticDetailLast,
                          m_staticDetailStatus, m_staticDetailFirst}) {
        label->setProperty(kEmptyTextProperty, label->text());
    }
}

void CSimulatorDlg::ClearDetails() {
    for (QLabel* label : {m_staticDetailId, m_staticDetailStageLength, m_staticDetailLactate,
                          m_staticDetailTemperature, m_staticDetailType, m_staticDetailLast,
                          m_staticDetailStatus, m_staticDetailFirst}) {
        // Each as the template has it, for nothing shown.
        dlg::SetWindowText(label, label->property(kEmptyTextProperty).toString());
    }
    // The pickers show their special text at their minimum, which no stored
    // measurement has (they start in 1970).
    m_dateDetail->setSpecialValueText(QStringLiteral("- - -"));
    m_dateDetail->setDate(m_dateDetail->minimumDate());
    m_timeDetail->setSpecialValueText(QStringLiteral("- - -"));
    m_timeDetail->setTime(m_timeDetail->minimumTime());
}

void CSimulatorDlg::ScrollToMeasurement(std::int32_t number) {
    const QString text = QString::number(number);
    for (int row = m_listMeasurements->count() - 1; row >= 0; --row) {
        if (QListWidgetItem* item = m_listMeasurements->item(row); item->text() == text) {
            m_listMeasurements->scrollToItem(item);
            // Screen readers learn of the new row, not only of a refilled list.
            if (QAccessible::isActive()) {
                QAccessibleTableModelChangeEvent event(
                    m_listMeasurements, QAccessibleTableModelChangeEvent::RowsInserted);
                event.setFirstRow(row);
                event.setLastRow(row);
                QAccessible::updateAccessibility(&event);
            }
            return;
        }
    }
}

void CSimulatorDlg::OnLbnSelchangeMeasurementList() {
    UpdateMemoryView();
}
