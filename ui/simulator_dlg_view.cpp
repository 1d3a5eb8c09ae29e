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

#include <utility>

#include "dialog_resources.h"
#include "dialog_semantics.h"
#include "memory_view.h"
#include "simulator_dlg.h"

// Rebuilds the rows from the memory. UpdateMemoryView hands a row's index to MeasurementAtRow, so
// the rows must stay in the order in which that function counts them.
void CSimulatorDlg::FillMeasurementList() {
    dlg::ResetContent(m_listMeasurements);
    for (const std::string& row : console::MeasurementListRows(m_memory)) {
        dlg::AddString(m_listMeasurements, QString::fromStdString(row));
    }
}

// Brings the controls in line with the memory in three steps: type controls, identity fields, then
// the details of the selected row. The early returns skip the details only, so the first two steps
// run on each call.
void CSimulatorDlg::UpdateMemoryView() {
    // Without a value for the current phase, the type controls stay as the operator left them.
    if (const auto states = console::TypeControlsOf(m_memory.m_nStepTestPhase)) {
        // The order matters: indexes 0 to 3 of enabled and checked belong to these buttons, and
        // enabled[4] belongs to the check box. CollectFormInputs lists the buttons in the same
        // order.
        QAbstractButton* const types[4] = {m_radioSingle, m_radioPreload, m_radioMainload,
                                           m_radioPostload};
        for (int i = 0; i < 4; ++i) {
            dlg::EnableWindow(types[i], states->enabled[i]);
        }
        dlg::EnableWindow(m_checkLastInStepTest, states->enabled[4]);
        // The box is only ever cleared here; when uncheckLast is false its state is kept.
        if (states->uncheckLast) {
            dlg::SetCheck(m_checkLastInStepTest, false);
        }
        for (int i = 0; i < 4; ++i) {
            dlg::SetCheck(types[i], states->checked[i]);
        }
    }

    const console::IdentityTexts identity = console::IdentityOf(m_memory);
    dlg::SetWindowText(m_editId, QString::fromStdString(identity.nextId));
    dlg::SetWindowText(m_editHmgId, QString::fromStdString(identity.hmgId));
    dlg::SetWindowText(m_editSwVersion, QString::fromStdString(identity.swVersion));

    if (m_listMeasurements->count() == 0) {
        ClearDetails();  // nothing stored is left to show
        return;
    }
    const int selected = dlg::GetCurSel(m_listMeasurements);
    // With rows present but none selected, the details already on show are left alone.
    if (selected < 0) {
        return;
    }
    const CMeasurement* shown = console::MeasurementAtRow(m_memory, selected);
    if (shown == nullptr) {
        return;
    }
    const console::MeasurementDetails details = console::DetailsOf(*shown);
    const auto show = [](QLabel* label, const std::string& text) {
        dlg::SetWindowText(label, QString::fromStdString(text));
    };
    show(m_staticDetailId, details.id);
    show(m_staticDetailFirst, details.first);
    show(m_staticDetailLast, details.last);
    // Type and status are optional: without a value the label keeps its current text.
    if (details.type) {
        show(m_staticDetailType, *details.type);
    }
    show(m_staticDetailStageLength, details.stageLength);
    show(m_staticDetailTemperature, details.temperature);
    show(m_staticDetailLactate, details.lactate);
    if (details.status) {
        show(m_staticDetailStatus, *details.status);
    }
    // ClearDetails may have left a special text, which Qt shows in place of the minimum value. A
    // time edit's default minimum is 00:00:00, so without this reset a measurement taken at
    // midnight would read as no time at all.
    m_dateDetail->setSpecialValueText(QString());
    m_timeDetail->setSpecialValueText(QString());
    if (const auto& local = details.time) {
        m_dateDetail->setDate(QDate(local->year, local->month, local->day));
        m_timeDetail->setTime(QTime(local->hour, local->minute, local->second));
    }
}

// Resets the eight labels and both pickers. The resource ID beside each label selects its empty
// text, so a pair must name the same control twice.
void CSimulatorDlg::ClearDetails() {
    const std::pair<int, QLabel*> labels[] = {
        {res::IDC_DETAIL_ID, m_staticDetailId},
        {res::IDC_DETAIL_STAGE_LENGTH, m_staticDetailStageLength},
        {res::IDC_DETAIL_LACTATE, m_staticDetailLactate},
        {res::IDC_DETAIL_TEMPERATURE, m_staticDetailTemperature},
        {res::IDC_DETAIL_TYPE, m_staticDetailType},
        {res::IDC_DETAIL_LAST, m_staticDetailLast},
        {res::IDC_DETAIL_STATUS, m_staticDetailStatus},
        {res::IDC_DETAIL_FIRST, m_staticDetailFirst},
    };
    for (const auto& [id, label] : labels) {
        // Each as the template has it, for nothing shown.
        dlg::SetWindowText(label, QString::fromStdString(console::EmptyDetailText(id)));
    }
    // The pickers show their special text at their minimum, which no stored
    // measurement has (they start in 1970).
    m_dateDetail->setSpecialValueText(QString::fromLatin1(console::kNoDetailTime));
    m_dateDetail->setDate(m_dateDetail->minimumDate());
    m_timeDetail->setSpecialValueText(QString::fromLatin1(console::kNoDetailTime));
    m_timeDetail->setTime(m_timeDetail->minimumTime());
}

// Finds the row by comparing its whole text with the number in decimal, so 12 does not match a row
// reading 112. The search runs from the bottom up, and a number without a row changes nothing.
void CSimulatorDlg::ScrollToMeasurement(std::int32_t number) {
    const QString text = QString::number(number);
    for (int row = m_listMeasurements->count() - 1; row >= 0; --row) {
        if (QListWidgetItem* item = m_listMeasurements->item(row); item->text() == text) {
            m_listMeasurements->scrollToItem(item);
            // Screen readers learn of the new row, not only of a refilled list.
            if (QAccessible::isActive()) {
                // First and last row are equal because one row is announced: for row 4 the event
                // covers 4 to 4. The event lives on the stack and needs to last just for the call
                // below.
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

// A new selection goes through the full refresh, so the type controls and identity fields are also
// set again from the memory.
void CSimulatorDlg::OnLbnSelchangeMeasurementList() {
    UpdateMemoryView();
}
