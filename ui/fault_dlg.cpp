/*
 * Shows the faults armed on a device session, lets the operator arm or remove them, and names the
 * one that fired last. The constructor builds the widgets, fills them from the session and only
 * then registers as an observer; the destructor unregisters. The button handlers pass their
 * changes to the session, and the list is read afresh when the session calls back through
 * OnFaultsChanged. The chosen kind decides which parameter fields are open, and an open cable
 * decides whether the cable cut is offered.
 */
#include "fault_dlg.h"

#include <QComboBox>
#include <QFormLayout>
#include <QGroupBox>
#include <QHBoxLayout>
#include <QHeaderView>
#include <QLabel>
#include <QLineEdit>
#include <QMessageBox>
#include <QPushButton>
#include <QSignalBlocker>
#include <QTreeWidget>
#include <QVBoxLayout>

#include <span>
#include <string>

#include "dialog_templates.h"
#include "fault_console.h"

namespace {

QString Text(const char* utf8) {
    return QString::fromUtf8(utf8);
}

QString Text(const std::string& utf8) {
    return QString::fromStdString(utf8);
}

// Keeps the shown text apart from the value, which goes into the item's user data for CurrentValue
// and findData. Values must be plain ASCII: they are stored as Latin-1 but read back as UTF-8.
void AddChoices(QComboBox* combo, std::span<const console::Choice> choices) {
    for (const console::Choice& choice : choices) {
        combo->addItem(Text(choice.text), QString::fromLatin1(choice.value));
    }
}

// With nothing chosen the item data is invalid, and the result is an empty string.
std::string CurrentValue(const QComboBox* combo) {
    return combo->currentData().toString().toStdString();
}

QLabel* Caption(const QString& text, const char* name, QWidget* buddy) {
    auto* label = new QLabel(text);
    label->setObjectName(QString::fromLatin1(name));
    label->setBuddy(buddy);
    return label;
}

QPushButton* Button(const QString& text, const char* name) {
    auto* button = new QPushButton(text);
    button->setObjectName(QString::fromLatin1(name));
    return button;
}

}  // namespace

CFaultDlg::CFaultDlg(DeviceSession& device, QWidget* parent)
    : QDialog(parent, Qt::Dialog | Qt::WindowTitleHint | Qt::WindowSystemMenuHint |
                          Qt::WindowCloseButtonHint),
      m_device(device) {
    setObjectName(QStringLiteral("faultDialog"));
    setWindowTitle(Text(console::kFaultWindowTitle));
    setWindowIcon(res::LoadAppIcon());
    setModal(false);
    BuildControls();
    // BuildControls connects the signals after filling the combo boxes, so the first choice has
    // triggered no update; it is made up for here.
    UpdateParameterFields();
    UpdateCableOffer();
    FillFaultList();
    // A fault may have fired before this window existed, and an observer hears only of later ones.
    const auto& last = m_device.LastFiredFault();
    m_staticLastFault->setText(Text(console::LastFaultText(last ? &*last : nullptr)));
    // Registered last, so that no notification can reach widgets that are not built or filled yet.
    m_device.AddObserver(this);
}

// The session must outlive the dialog and must forget it here, before the child widgets are
// destroyed; a later notification would reach a dead object.
CFaultDlg::~CFaultDlg() {
    m_device.RemoveObserver(this);
}

void CFaultDlg::BuildControls() {
    // The widgets are created without a parent; the layouts they are added to hand them to the
    // dialog or the group box, which then deletes them.
    m_listFaults = new QTreeWidget;
    m_listFaults->setObjectName(QStringLiteral("m_listFaults"));
    m_listFaults->setAccessibleName(Text("Scharf geschaltete Fehler"));
    m_listFaults->setColumnCount(kColumnCount);
    m_listFaults->setHeaderLabels({Text("Nr."), Text("Art"), Text("Antwort"), Text("Parameter")});
    m_listFaults->setRootIsDecorated(false);
    m_listFaults->setUniformRowHeights(true);
    m_listFaults->setSelectionMode(QAbstractItemView::SingleSelection);
    m_listFaults->setSelectionBehavior(QAbstractItemView::SelectRows);
    m_listFaults->setMinimumWidth(fontMetrics().averageCharWidth() * 60);
    // Room for a few faults at any scale: the header and six rows.
    m_listFaults->setMinimumHeight(fontMetrics().height() * 8 + 2 * m_listFaults->frameWidth());
    m_listFaults->header()->setStretchLastSection(true);
    m_listFaults->header()->setSectionsMovable(false);
    auto* captionFaults =
        Caption(Text("Scharf geschaltete Fehler:"), "captionFaults", m_listFaults);

    m_btnRemove = Button(Text("Entfernen"), "m_btnRemove");
    m_btnRemoveAll = Button(Text("Alle entfernen"), "m_btnRemoveAll");
    m_btnRemoveAll->setToolTip(
        Text("Entfernt alle Fehler und stellt ein getrenntes Kabel wieder her."));
    auto* listButtons = new QHBoxLayout;
    listButtons->addWidget(m_btnRemove);
    listButtons->addWidget(m_btnRemoveAll);
    listButtons->addStretch();

    m_comboKind = new QComboBox;
    m_comboKind->setObjectName(QStringLiteral("m_comboKind"));
    // Filled with the cable cut included; the constructor's call of UpdateCableOffer takes it out
    // again when no cable is open.
    AddChoices(m_comboKind, console::FaultKindChoices(true));
    m_comboAnswer = new QComboBox;
    m_comboAnswer->setObjectName(QStringLiteral("m_comboAnswer"));
    AddChoices(m_comboAnswer, console::AnswerChoices());
    m_editMs = new QLineEdit;
    m_editMs->setObjectName(QStringLiteral("m_editMs"));
    m_comboCrcMode = new QComboBox;
    m_comboCrcMode->setObjectName(QStringLiteral("m_comboCrcMode"));
    AddChoices(m_comboCrcMode, console::CrcModeChoices());
    m_editAfter = new QLineEdit;
    m_editAfter->setObjectName(QStringLiteral("m_editAfter"));
    m_staticCable = new QLabel;
    m_staticCable->setObjectName(QStringLiteral("m_staticCable"));
    // One line, which the window's least width then holds: the height of a
    // wrapped label is not part of a window's least size, so it would clip.
    m_staticCable->setWordWrap(false);
    m_btnArm = Button(Text("Scharf schalten"), "m_btnArm");

    auto* groupNewFault = new QGroupBox(Text("Neuer Fehler für die nächste Antwort"));
    groupNewFault->setObjectName(QStringLiteral("groupNewFault"));
    auto* form = new QFormLayout(groupNewFault);
    form->addRow(Caption(Text("Art:"), "captionKind", m_comboKind), m_comboKind);
    form->addRow(Caption(Text("Antwort:"), "captionAnswer", m_comboAnswer), m_comboAnswer);
    form->addRow(Caption(Text("Dauer [ms]:"), "captionMs", m_editMs), m_editMs);
    form->addRow(Caption(Text("Prüfsumme:"), "captionCrcMode", m_comboCrcMode), m_comboCrcMode);
    form->addRow(Caption(Text("Nach [Bytes]:"), "captionAfter", m_editAfter), m_editAfter);
    form->addRow(m_staticCable);
    auto* armRow = new QHBoxLayout;
    armRow->addStretch();
    armRow->addWidget(m_btnArm);
    form->addRow(armRow);

    m_staticLastFault = new QLabel(Text(console::LastFaultText(nullptr)));
    m_staticLastFault->setObjectName(QStringLiteral("m_staticLastFault"));
    m_btnClose = Button(Text("Schließen"), "m_btnClose");
    // Buttons in a dialog are auto-default, so Close would take over Return whenever it had the
    // focus; this leaves Return to m_btnArm.
    m_btnClose->setAutoDefault(false);
    auto* closeRow = new QHBoxLayout;
    closeRow->addWidget(m_staticLastFault, 1);
    closeRow->addWidget(m_btnClose);

    auto* layout = new QVBoxLayout(this);
    // The window never gets smaller than its contents need, wrapped note included.
    layout->setSizeConstraint(QLayout::SetMinimumSize);
    layout->addWidget(captionFaults);
    layout->addWidget(m_listFaults, 1);
    layout->addLayout(listButtons);
    layout->addWidget(groupNewFault);
    layout->addLayout(closeRow);
    // Return in a field arms what it shows. Set once the button is in the
    // dialog: before that the dialog would not learn of it.
    m_btnArm->setDefault(true);

    connect(m_btnArm, &QPushButton::clicked, this, &CFaultDlg::OnBnClickedArm);
    connect(m_btnRemove, &QPushButton::clicked, this, &CFaultDlg::OnBnClickedRemove);
    connect(m_btnRemoveAll, &QPushButton::clicked, this, &CFaultDlg::OnBnClickedRemoveAll);
    connect(m_btnClose, &QPushButton::clicked, this, &QDialog::reject);
    // Also fires when code moves the choice: if UpdateCableOffer removes the chosen cable cut, the
    // fields follow the kind that takes its place.
    connect(m_comboKind, &QComboBox::currentIndexChanged, this, &CFaultDlg::UpdateParameterFields);
    connect(m_listFaults, &QTreeWidget::itemSelectionChanged, this, &CFaultDlg::UpdateButtons);
}

// Only the fields the chosen kind reads are open; the others keep their text.
void CFaultDlg::UpdateParameterFields() {
    const std::string kind = CurrentValue(m_comboKind);
    const console::FaultFields fields = console::FieldsOf(kind);
    m_editMs->setEnabled(fields.ms);
    m_editMs->setPlaceholderText(Text(fields.msHint));
    m_comboCrcMode->setEnabled(fields.mode);
    m_editAfter->setEnabled(fields.after);
    m_editAfter->setPlaceholderText(Text(fields.afterHint));
    // A kind that takes no choice of answer shows the fixed one. Unlike the text fields, the
    // earlier choice is lost: it does not come back with the next kind.
    if (!fields.answer) {
        m_comboAnswer->setCurrentIndex(
            m_comboAnswer->findData(QString::fromLatin1(console::kDumpAnswer)));
    }
    m_comboAnswer->setEnabled(fields.answer);
}

// Can be called any number of times: the cable cut is added only when absent and removed only when
// present, so repeated port events make no duplicates.
void CFaultDlg::UpdateCableOffer() {
    const bool cable = m_device.OpenCable() != nullptr;
    const int index = m_comboKind->findData(QString::fromLatin1(console::kCableCutKind));
    if (cable && index < 0) {
        // Relies on the cable cut being the last choice. With another kind there, findData would
        // keep missing it and each call would append one more entry.
        const console::Choice& cut = console::FaultKindChoices(true).back();
        m_comboKind->addItem(Text(cut.text), QString::fromLatin1(cut.value));
    } else if (!cable && index >= 0) {
        m_comboKind->removeItem(index);  // moves the choice on when it was chosen
    }
    m_staticCable->setText(Text(console::CableOfferText(cable)));
}

// Rebuilds all rows but carries the selection over by fault id, not by position. With faults 3, 4
// and 5 listed and 4 selected, removing 3 leaves 4 selected in the first row; removing 4 leaves
// nothing selected. An id of 0 stands for no selection, so no fault may use it.
void CFaultDlg::FillFaultList() {
    int selectedId = 0;
    // The current item need not be selected, so both are checked.
    if (QTreeWidgetItem* current = m_listFaults->currentItem(); current && current->isSelected()) {
        selectedId = current->data(kColumnId, Qt::UserRole).toInt();
    }
    {
        // Keeps UpdateButtons from running on a half-built list; hence the explicit call once the
        // blocker is gone.
        const QSignalBlocker blocker(m_listFaults);
        m_listFaults->clear();
        for (const console::FaultRow& row : console::FaultRows(m_device)) {
            auto* item = new QTreeWidgetItem(m_listFaults);
            item->setText(kColumnId, QString::number(row.id));
            // The id is kept as a number beside its text; OnBnClickedRemove reads it from here.
            item->setData(kColumnId, Qt::UserRole, row.id);
            item->setData(kColumnKind, Qt::UserRole, row.inForce);
            item->setText(kColumnKind, Text(row.kind));
            item->setText(kColumnOn, Text(row.on));
            item->setText(kColumnParameters, Text(row.parameters));
            item->setToolTip(kColumnParameters, Text(row.description));
            if (row.id == selectedId) {
                m_listFaults->setCurrentItem(item);
            }
        }
        // The last column is left out because the header stretches it over the remaining width.
        for (int column = kColumnId; column < kColumnParameters; ++column) {
            m_listFaults->resizeColumnToContents(column);
        }
    }
    UpdateButtons();
}

void CFaultDlg::UpdateButtons() {
    m_btnRemove->setEnabled(!m_listFaults->selectedItems().isEmpty());
}

void CFaultDlg::OnBnClickedArm() {
    // Numbers are handed over as typed, including text kept in closed fields; ArmFault judges them
    // and returns the reason for a refusal, or an empty string once the fault is armed.
    const console::FaultForm form{CurrentValue(m_comboKind), CurrentValue(m_comboAnswer),
                                  m_editMs->text().toStdString(), CurrentValue(m_comboCrcMode),
                                  m_editAfter->text().toStdString()};
    if (const std::string refused = console::ArmFault(m_device, form); !refused.empty()) {
        ShowNotArmed(Text(refused));
    }
    // The list follows through OnFaultsChanged.
}

void CFaultDlg::OnBnClickedRemove() {
    const QList<QTreeWidgetItem*> selected = m_listFaults->selectedItems();
    // The button is disabled without a selection, but front() on an empty list would be undefined.
    if (selected.isEmpty()) {
        return;
    }
    // When nothing was removed, the list is read again at once instead of waiting for
    // OnFaultsChanged.
    if (!console::RemoveFault(m_device, selected.front()->data(kColumnId, Qt::UserRole).toInt())) {
        FillFaultList();
    }
}

void CFaultDlg::OnBnClickedRemoveAll() {
    m_device.ClearFaults();
}

// Blocks its caller until the box is closed, but events are still processed meanwhile, so the list
// behind it can change.
void CFaultDlg::ShowNotArmed(const QString& message) {
    QMessageBox box(QMessageBox::Warning, windowTitle(), message, QMessageBox::Ok, this);
    box.setObjectName(QStringLiteral("faultNotArmedBox"));
    box.exec();
}

// Runs each time the window appears, also when it is restored from minimized, so it never opens on
// an old list or cable state.
void CFaultDlg::showEvent(QShowEvent* e) {
    UpdateCableOffer();
    FillFaultList();
    QDialog::showEvent(e);
}

// The arguments are not needed: UpdateCableOffer asks the session itself whether a cable is open,
// which serves opening and closing alike.
void CFaultDlg::OnPort(const std::string& /*name*/, bool /*open*/, const Outcome& /*why*/) {
    UpdateCableOffer();
}

// Touches only the line about the last fault; the list changes through OnFaultsChanged.
void CFaultDlg::OnFault(const FiredFault& fault) {
    ShowLastFault(fault);
}

void CFaultDlg::ShowLastFault(const FiredFault& fault) {
    m_staticLastFault->setText(Text(console::LastFaultText(&fault)));
}

void CFaultDlg::OnFaultsChanged() {
    FillFaultList();
}
