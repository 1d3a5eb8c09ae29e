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

#include <iterator>
#include <optional>
#include <string_view>
#include <utility>
#include <vector>

#include "dialog_templates.h"

namespace {

// A value as the parser reads it and the text the operator sees for it.
struct Choice {
    const char* value;
    const char* text;
};

constexpr char kCableCut[] = "cable_cut";
constexpr char kCrc[] = "crc";
constexpr char kDump[] = "putmdata";

// The faults a test of a PC program needs most; the rarer ones are armed
// through the control channel or the command line.
constexpr Choice kKinds[] = {
    {"delay", "delay – Antwort verzögert"},    {"silence", "silence – Antwort bleibt aus"},
    {kCrc, "crc – falsche Prüfsumme"},         {"truncate", "truncate – Antwort abgeschnitten"},
    {kCableCut, "cable_cut – Kabel getrennt"},
};

// cable_cut comes and goes at the end of the list.
static_assert(std::string_view(kKinds[std::size(kKinds) - 1].value) == kCableCut);

constexpr Choice kAnswers[] = {
    {kDump, "putmdata"},
    {"putddata", "putddata"},
    {"puthmgid", "puthmgid"},
    {"any", "jede Antwort"},
};

constexpr Choice kCrcModes[] = {
    {"flip", "flip – unterstes Bit gekippt"},
    {"zero", "zero – Prüfsumme 0"},
    {"swap", "swap – Bytes vertauscht"},
};

// The fields a kind reads; the others stay closed.
struct Fields {
    bool ms = false;
    bool mode = false;
    bool after = false;
};

Fields FieldsOf(const std::string& kind) {
    const bool cut = kind == kCableCut;
    return Fields{kind == "delay" || cut, kind == kCrc, kind == "truncate" || cut};
}

QString Text(const char* utf8) {
    return QString::fromUtf8(utf8);
}

void AddChoices(QComboBox* combo, const Choice* begin, const Choice* end) {
    for (const Choice* choice = begin; choice != end; ++choice) {
        combo->addItem(Text(choice->text), QString::fromLatin1(choice->value));
    }
}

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

// The parameters as armed, without the message (it has its own column).
QString ParameterText(const FaultRequest& request) {
    QStringList pairs;
    for (const auto& [key, value] : request.given) {
        if (key != "on") {
            pairs << QString::fromStdString(key + "=" + value);
        }
    }
    return pairs.join(QLatin1Char(' '));
}

QString OnText(const FaultRequest& request) {
    if (!request.onGiven && IsCableFault(request.kind)) {
        return Text("–");  // it acts on the line, not on a message
    }
    return request.on == "any" ? Text("jede") : QString::fromStdString(request.on);
}

// The parser's reason names a parameter by its key, in English; the window
// names its own field in German. Keys the window does not send keep the text.
QString ParseReason(const std::string& error) {
    const std::size_t colon = error.find(": ");
    const std::string key = colon == std::string::npos ? std::string() : error.substr(0, colon);
    const std::string rest = colon == std::string::npos ? std::string() : error.substr(colon + 2);
    const char* field = key == "ms"      ? "Dauer [ms]"
                        : key == "after" ? "Nach [Bytes]"
                        : key == "on"    ? "Antwort"
                        : key == "mode"  ? "Prüfsumme"
                                         : nullptr;
    if (field == nullptr) {
        return QString::fromStdString(error);
    }
    const QString name = Text(field);
    if (rest == "missing") {
        return name + Text(": Bitte einen Wert eingeben.");
    }
    constexpr std::string_view kWhole = "expected a whole number from ";
    if (rest.starts_with(kWhole)) {
        QString range = QString::fromStdString(rest.substr(kWhole.size()));
        range.replace(QStringLiteral(" to "), QStringLiteral(" bis "));
        return name + Text(": Erlaubt sind ganze Zahlen von ") + range + QLatin1Char('.');
    }
    return name + Text(": Dieser Wert ist nicht erlaubt.");
}

// The device's refusals in German; an unforeseen one keeps its text.
QString ArmReason(const Outcome& outcome) {
    if (outcome.text.starts_with("too many faults armed")) {
        return Text(
            "Es sind schon zu viele Fehler scharf geschaltet; bitte erst Fehler entfernen.");
    }
    if (outcome.kind == FailureKind::kInvalid) {
        return Text(
            "Dieser Fehler wirkt nur an einem virtuellen ComPort oder einem ComPort im Netz.");
    }
    if (outcome.text == "the cable is already cut") {
        return Text("Das Kabel ist schon getrennt.");
    }
    if (outcome.text == "the cable is not laid") {
        return Text("Das Kabel ist nicht verlegt.");
    }
    return QString::fromStdString(outcome.text);
}

}  // namespace

CFaultDlg::CFaultDlg(DeviceSession& device, QWidget* parent)
    : QDialog(parent, Qt::Dialog | Qt::WindowTitleHint | Qt::WindowSystemMenuHint |
                          Qt::WindowCloseButtonHint),
      m_device(device) {
    setObjectName(QStringLiteral("faultDialog"));
    setWindowTitle(Text("Fehler"));
    setWindowIcon(res::LoadAppIcon());
    setModal(false);
    BuildControls();
    UpdateParameterFields();
    UpdateCableOffer();
    FillFaultList();
    if (const auto& last = m_device.LastFiredFault()) {
        ShowLastFault(*last);
    }
    m_device.AddObserver(this);
}

CFaultDlg::~CFaultDlg() {
    m_device.RemoveObserver(this);
}

void CFaultDlg::BuildControls() {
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
    AddChoices(m_comboKind, std::begin(kKinds), std::end(kKinds));
    m_comboAnswer = new QComboBox;
    m_comboAnswer->setObjectName(QStringLiteral("m_comboAnswer"));
    AddChoices(m_comboAnswer, std::begin(kAnswers), std::end(kAnswers));
    m_editMs = new QLineEdit;
    m_editMs->setObjectName(QStringLiteral("m_editMs"));
    m_comboCrcMode = new QComboBox;
    m_comboCrcMode->setObjectName(QStringLiteral("m_comboCrcMode"));
    AddChoices(m_comboCrcMode, std::begin(kCrcModes), std::end(kCrcModes));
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

    m_staticLastFault = new QLabel(Text("Zuletzt gewirkt: –"));
    m_staticLastFault->setObjectName(QStringLiteral("m_staticLastFault"));
    m_btnClose = Button(Text("Schließen"), "m_btnClose");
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
    connect(m_comboKind, &QComboBox::currentIndexChanged, this, &CFaultDlg::UpdateParameterFields);
    connect(m_listFaults, &QTreeWidget::itemSelectionChanged, this, &CFaultDlg::UpdateButtons);
}

// Only the fields the chosen kind reads are open; the others keep their text.
void CFaultDlg::UpdateParameterFields() {
    const std::string kind = CurrentValue(m_comboKind);
    const Fields fields = FieldsOf(kind);
    const bool cut = kind == kCableCut;
    m_editMs->setEnabled(fields.ms);
    m_editMs->setPlaceholderText(cut ? Text("0 oder leer: bis zum Entfernen") : QString());
    m_comboCrcMode->setEnabled(fields.mode);
    m_editAfter->setEnabled(fields.after);
    m_editAfter->setPlaceholderText(cut ? Text("0 oder leer: vor der Antwort") : QString());
    // A checksum exists only in the dump.
    if (kind == kCrc) {
        m_comboAnswer->setCurrentIndex(m_comboAnswer->findData(QString::fromLatin1(kDump)));
    }
    m_comboAnswer->setEnabled(kind != kCrc);
}

void CFaultDlg::UpdateCableOffer() {
    const bool cable = m_device.OpenCable() != nullptr;
    const int index = m_comboKind->findData(QString::fromLatin1(kCableCut));
    if (cable && index < 0) {
        const Choice& cut = kKinds[std::size(kKinds) - 1];
        m_comboKind->addItem(Text(cut.text), QString::fromLatin1(cut.value));
    } else if (!cable && index >= 0) {
        m_comboKind->removeItem(index);  // moves the choice on when it was chosen
    }
    m_staticCable->setText(cable
                               ? Text("cable_cut ist am offenen ComPort möglich.")
                               : Text("cable_cut gibt es nur an virtuellen ComPorts und im Netz."));
}

void CFaultDlg::FillFaultList() {
    int selectedId = 0;
    if (QTreeWidgetItem* current = m_listFaults->currentItem(); current && current->isSelected()) {
        selectedId = current->data(kColumnId, Qt::UserRole).toInt();
    }
    {
        const QSignalBlocker blocker(m_listFaults);
        m_listFaults->clear();
        const auto add = [this, selectedId](const DeviceSession::ArmedFault& armed, bool inForce) {
            auto* item = new QTreeWidgetItem(m_listFaults);
            item->setText(kColumnId, QString::number(armed.id));
            item->setData(kColumnId, Qt::UserRole, armed.id);
            item->setData(kColumnKind, Qt::UserRole, inForce);
            QString kind = QString::fromLatin1(FaultKindName(armed.request.kind));
            if (inForce) {
                kind += Text(" (wirkt)");
            }
            item->setText(kColumnKind, kind);
            item->setText(kColumnOn, OnText(armed.request));
            item->setText(kColumnParameters, ParameterText(armed.request));
            item->setToolTip(kColumnParameters,
                             QString::fromStdString(DescribeFault(armed.request)));
            if (armed.id == selectedId) {
                m_listFaults->setCurrentItem(item);
            }
        };
        // A cable fault in force is listed until it ends: "Entfernen" ends it.
        for (const DeviceSession::ArmedFault& acting : m_device.CableFaultsInForce()) {
            add(acting, true);
        }
        for (const DeviceSession::ArmedFault& armed : m_device.ArmedFaults()) {
            add(armed, false);
        }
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
    const std::string kind = CurrentValue(m_comboKind);
    const Fields fields = FieldsOf(kind);
    // Only what the operator filled in is handed on; the parser supplies the
    // defaults and names what is missing, as it does for the command line.
    std::vector<std::pair<std::string, std::string>> params;
    params.emplace_back("on", CurrentValue(m_comboAnswer));
    const auto given = [&params](const char* key, const QLineEdit* edit) {
        const QString text = edit->text().trimmed();
        if (!text.isEmpty()) {
            params.emplace_back(key, text.toStdString());
        }
    };
    if (fields.ms) {
        given("ms", m_editMs);
    }
    if (fields.mode) {
        params.emplace_back("mode", CurrentValue(m_comboCrcMode));
    }
    if (fields.after) {
        given("after", m_editAfter);
    }
    std::string error;
    std::optional<FaultRequest> request = ParseFault(kind, params, &error);
    if (!request) {
        ShowNotArmed(ParseReason(error));
        return;
    }
    int id = 0;
    const Outcome armed = m_device.ArmFault(std::move(*request), &id);
    if (!armed) {
        ShowNotArmed(ArmReason(armed));
    }
    // The list follows through OnFaultsChanged.
}

void CFaultDlg::OnBnClickedRemove() {
    const QList<QTreeWidgetItem*> selected = m_listFaults->selectedItems();
    if (selected.isEmpty()) {
        return;
    }
    // It may have acted meanwhile; either way it is gone afterwards.
    const int id = selected.front()->data(kColumnId, Qt::UserRole).toInt();
    if (!m_device.ClearFault(id) && !m_device.EndCableFault(id)) {
        FillFaultList();
    }
}

void CFaultDlg::OnBnClickedRemoveAll() {
    m_device.ClearFaults();
}

void CFaultDlg::ShowNotArmed(const QString& reason) {
    QMessageBox box(QMessageBox::Warning, windowTitle(),
                    Text("Der Fehler wurde nicht scharf geschaltet:\n") + reason, QMessageBox::Ok,
                    this);
    box.setObjectName(QStringLiteral("faultNotArmedBox"));
    box.exec();
}

void CFaultDlg::showEvent(QShowEvent* e) {
    UpdateCableOffer();
    FillFaultList();
    QDialog::showEvent(e);
}

void CFaultDlg::OnPort(const std::string& /*name*/, bool /*open*/, const Outcome& /*why*/) {
    UpdateCableOffer();
}

void CFaultDlg::OnFault(const FiredFault& fault) {
    ShowLastFault(fault);
}

void CFaultDlg::ShowLastFault(const FiredFault& fault) {
    QString text = Text("Zuletzt gewirkt: Nr. ") + QString::number(fault.id) + QLatin1Char(' ') +
                   QString::fromLatin1(FaultKindName(fault.request.kind));
    if (!fault.on.empty()) {
        text += Text(" auf ") + QString::fromStdString(fault.on);
    }
    m_staticLastFault->setText(text);
}

void CFaultDlg::OnFaultsChanged() {
    FillFaultList();
}
