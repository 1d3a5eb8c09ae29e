#include "dialog_templates.h"

#include <QAbstractItemView>
#include <QApplication>
#include <QCheckBox>
#include <QChildEvent>
#include <QComboBox>
#include <QDateEdit>
#include <QDialog>
#include <QFontMetrics>
#include <QGroupBox>
#include <QLabel>
#include <QLineEdit>
#include <QListWidget>
#include <QPainter>
#include <QPainterPath>
#include <QPalette>
#include <QPixmap>
#include <QPushButton>
#include <QRadioButton>
#include <QRegularExpressionValidator>
#include <QScreen>
#include <QStyle>
#include <QStyleOptionComboBox>
#include <QStylePainter>
#include <QTimeEdit>

#include <array>
#include <cmath>

#include "up_down_ctrl.h"

namespace res {

namespace {

using K = ControlKind;

// clang-format off
constexpr std::array<ControlTemplate, 3> kAboutControls{{
    {1, IDC_STATIC, K::Icon, "", 11, 17, 20, 20, kNoStyle, "", "Nubeo Simulator"},
    {2, IDC_STATIC, K::Label, "Nubeo Simulator Version 1.06", 40, 10, 119, 8, kNoPrefix, "", ""},
    {3, IDOK, K::DefPushButton, "OK", 178, 7, 50, 16, kNoStyle, "", ""},
}};

constexpr std::array<ControlTemplate, 58> kMainControls{{
    {1, 1024, K::RadioButton, "Einzelmessung", 186, 30, 62, 10, kNoStyle, "m_radioSingle", ""},
    {2, 1026, K::RadioButton, "Stufentest: Vorbelastung", 186, 42, 97, 10, kNoStyle, "m_radioPreload", ""},
    {3, 1027, K::RadioButton, "Stufentest: Hauptbelastung", 186, 54, 105, 10, kNoStyle, "m_radioMainload", ""},
    {4, 1028, K::RadioButton, "Stufentest: Nachbelastung", 186, 66, 102, 10, kNoStyle, "m_radioPostload", ""},
    {5, 1003, K::Edit, "", 90, 24, 40, 14, kReadOnly | kDigitsOnly, "m_editId", "ID"},
    {6, 1007, K::Edit, "", 90, 78, 40, 14, kNoStyle, "m_editValue", "Messwert [mmol/l]"},
    {7, 1008, K::Edit, "", 90, 96, 40, 14, kDigitsOnly, "m_editTemperature", "Temperatur [°C]"},
    {8, 1011, K::DatePicker, "", 90, 114, 72, 15, kRightAlign, "m_dateMeasurement", "Neue Messung Datum"},
    {9, 1010, K::TimePicker, "", 174, 114, 48, 15, kNoStyle, "m_timeMeasurement", "Neue Messung Zeit"},
    {10, 1014, K::ListBox, "", 6, 156, 48, 78, kNoStyle, "m_listMeasurements", "Messwerte:"},
    {11, 1012, K::Edit, "", 378, 156, 48, 14, kDigitsOnly, "m_editHmgId", "HMG-ID"},
    {12, IDOK, K::DefPushButton, "Exit", 378, 12, 50, 12, kNoStyle, "", ""},
    {13, 1000, K::PushButton, "Speicher löschen", 306, 42, 48, 24, kMultiline, "", ""},
    {14, 1001, K::PushButton, "Messung hinzufügen", 306, 12, 48, 24, kMultiline, "", ""},
    {15, IDC_STATIC, K::GroupBox, "Neue Messung", 6, 6, 294, 132, kNoStyle, "", ""},
    {16, IDC_STATIC, K::Label, "ID", 18, 24, 66, 8, kNoStyle, "", ""},
    {17, IDC_STATIC, K::Label, "HMG-ID", 312, 156, 29, 12, kVCenter, "", ""},
    {18, IDC_STATIC, K::Label, "Messwert [mmol/l]", 18, 78, 60, 8, kNoStyle, "", ""},
    {19, IDC_STATIC, K::Label, "Temperatur [°C]", 18, 96, 66, 8, kNoStyle, "", ""},
    {20, 1041, K::Label, "Datum/Zeit", 18, 114, 66, 8, kNoStyle, "", ""},
    {21, 1016, K::PushButton, "Laden", 378, 36, 50, 12, kNoStyle, "", ""},
    {22, 1017, K::PushButton, "Speichern", 378, 54, 50, 12, kNoStyle, "", ""},
    {23, IDC_STATIC, K::Label, "Status", 18, 60, 48, 8, kNoStyle, "", ""},
    {24, 1019, K::ComboBox, "", 90, 60, 72, 118, kNoStyle, "m_comboStatus", "Status"},
    {25, 1022, K::Label, "", 372, 120, 54, 12, kSunken, "m_staticComStatus", "ComPort-Status"},
    {26, 1013, K::Edit, "", 378, 174, 48, 14, kNoStyle, "m_editSwVersion", "SW-Version"},
    {27, IDC_STATIC, K::Label, "SW-Version", 312, 174, 36, 12, kVCenter, "", ""},
    {28, IDC_STATIC, K::GroupBox, "Typ", 180, 18, 114, 66, kNoStyle, "", ""},
    {29, 1030, K::Edit, "", 90, 42, 40, 14, kNoStyle, "", "Stufenlänge [s]"},
    {30, 1031, K::UpDown, "", 132, 42, 9, 14, kNoStyle, "m_spinStageLength", "Stufenlänge [s]"},
    {31, IDC_STATIC, K::Label, "Stufenlänge [s]", 18, 42, 66, 8, kNoStyle, "", ""},
    {32, 1032, K::CheckBox, "Letzte Messung im Stufentest", 186, 90, 111, 10, kNoStyle, "m_checkLastInStepTest", ""},
    {33, 1035, K::DatePicker, "", 312, 210, 60, 15, kRightAlign, "m_dateDevice", "Gerätedaten Datum"},
    {34, 1036, K::TimePicker, "", 378, 210, 48, 15, kNoStyle, "m_timeDevice", "Gerätedaten Zeit"},
    {35, 1037, K::Label, "- - -", 126, 156, 48, 8, kNoStyle, "m_staticDetailId", "ID:"},
    {36, 1038, K::Label, "- - - ", 126, 168, 48, 8, kNoStyle, "m_staticDetailStageLength", "Stufenlänge:"},
    {37, 1039, K::Label, "- - -", 126, 180, 60, 8, kNoStyle, "m_staticDetailLactate", "Laktat:"},
    {38, 1040, K::Label, "- - -", 126, 192, 36, 8, kNoStyle, "m_staticDetailTemperature", "Temperatur:"},
    {39, 1043, K::Label, "- - -", 126, 204, 72, 8, kNoStyle, "m_staticDetailType", "Typ:"},
    {40, 1044, K::Label, "- - -", 192, 168, 60, 8, kNoStyle, "m_staticDetailLast", ""},
    {41, 1049, K::Label, "- - -", 126, 216, 108, 16, kMultiline, "m_staticDetailStatus", "Status:"},
    {42, IDC_STATIC, K::GroupBox, "Gerätedaten", 306, 144, 126, 90, kNoStyle, "", ""},
    {43, 1045, K::ListBox, "", 312, 96, 54, 36, kSorted, "m_listComPorts", "ComPort-Liste"},
    {44, 1046, K::CheckBox, "manuelle Zeitvorgabe", 228, 114, 66, 18, kMultiline, "m_checkManualTime", ""},
    {45, 1047, K::TimePicker, "", 240, 216, 54, 15, kDisabled, "m_timeDetail", "Messdaten Zeit"},
    {46, 1048, K::DatePicker, "", 240, 198, 54, 15, kDisabled | kRightAlign, "m_dateDetail", "Messdaten Datum"},
    {47, IDC_STATIC, K::GroupBox, "Messdaten", 60, 144, 240, 90, kNoStyle, "", ""},
    {48, IDC_STATIC, K::Label, "ID:", 66, 156, 48, 8, kNoStyle, "", ""},
    {49, IDC_STATIC, K::Label, "Stufenlänge:", 66, 168, 42, 8, kNoStyle, "", ""},
    {50, IDC_STATIC, K::Label, "Laktat:", 66, 180, 54, 8, kNoStyle, "", ""},
    {51, IDC_STATIC, K::Label, "Temperatur:", 66, 192, 41, 8, kNoStyle, "", ""},
    {52, IDC_STATIC, K::Label, "Typ:", 66, 204, 16, 8, kNoStyle, "", ""},
    {53, IDC_STATIC, K::Label, "Status:", 66, 216, 24, 8, kNoStyle, "", ""},
    {54, IDC_STATIC, K::Label, "ComPort-Liste", 312, 84, 46, 8, kNoStyle, "", ""},
    {55, IDC_STATIC, K::Label, "ComPort-Status", 372, 108, 52, 8, kNoStyle, "", ""},
    {56, IDC_STATIC, K::GroupBox, "ComPort", 306, 72, 126, 66, kNoStyle, "", ""},
    {57, IDC_STATIC, K::Label, "Messwerte:", 6, 144, 38, 8, kNoStyle, "", ""},
    {58, 1050, K::Label, "- - -", 192, 156, 60, 8, kNoStyle, "m_staticDetailFirst", ""},
}};
// clang-format on

constexpr DialogTemplate kAboutDialog{IDD_ABOUTBOX, "Info über Fennix", 235, 55, kAboutControls};
constexpr DialogTemplate kMainDialog{IDD_SIMULATOR_DIALOG, "Nubeo Simulator V1.06", 436, 242,
                                     kMainControls};

constexpr int kListItemHeightDlu = 8;

// Date and time pickers: Tab leaves the control; the arrow keys move between
// its fields.
class DatePicker final : public QDateEdit {
public:
    DatePicker(const QDate& date, QWidget* parent, bool rightAlign)
        : QDateEdit(date, parent), m_bRightAlign(rightAlign) {}

protected:
    bool focusNextPrevChild(bool next) override { return QWidget::focusNextPrevChild(next); }

    // Qt makes the calendar on its first use, as a popup child of the picker,
    // and places it left-aligned below (or above) the picker each time it opens.
    // Watch that child so its placement can be corrected as it appears.
    void childEvent(QChildEvent* e) override {
        QDateEdit::childEvent(e);
        if (m_bRightAlign && e->added() && e->child()->isWidgetType()) {
            e->child()->installEventFilter(this);
        }
    }

    bool eventFilter(QObject* watched, QEvent* e) override {
        if (e->type() == QEvent::Show && watched->isWidgetType()) {
            auto* popup = static_cast<QWidget*>(watched);
            if (popup->windowType() == Qt::Popup) {
                AlignRight(popup);
            }
        }
        return QDateEdit::eventFilter(watched, e);
    }

private:
    // Keeps the side Qt chose and moves the calendar so its right edge meets the
    // picker's, without pushing it past the screen's left edge.
    void AlignRight(QWidget* popup) const {
        int x = mapToGlobal(QPoint(width(), 0)).x() - popup->width();
        if (const QScreen* screen = this->screen()) {
            x = std::max(x, screen->availableGeometry().left());
        }
        popup->move(x, popup->y());
    }

    bool m_bRightAlign;
};

// The closed box elides a text too long for it, so a cut shows; the list
// that drops down is as wide as its widest entry.
class ComboBox final : public QComboBox {
public:
    using QComboBox::QComboBox;

    void showPopup() override {
        int widest = 0;
        for (int i = 0; i < count(); ++i) {
            widest = std::max(widest, view()->fontMetrics().horizontalAdvance(itemText(i)));
        }
        const int margins = 4 * style()->pixelMetric(QStyle::PM_DefaultFrameWidth) +
                            style()->pixelMetric(QStyle::PM_ScrollBarExtent) +
                            view()->fontMetrics().averageCharWidth() * 2;
        view()->setMinimumWidth(std::max(width(), widest + margins));
        QComboBox::showPopup();
    }

protected:
    void paintEvent(QPaintEvent* /*e*/) override {
        QStylePainter painter(this);
        QStyleOptionComboBox option;
        initStyleOption(&option);
        painter.drawComplexControl(QStyle::CC_ComboBox, option);
        const QRect field = style()->subControlRect(QStyle::CC_ComboBox, &option,
                                                    QStyle::SC_ComboBoxEditField, this);
        option.currentText =
            fontMetrics().elidedText(option.currentText, Qt::ElideRight, field.width());
        painter.drawControl(QStyle::CE_ComboBoxLabel, option);
    }
};

class TimePicker final : public QTimeEdit {
public:
    using QTimeEdit::QTimeEdit;

protected:
    bool focusNextPrevChild(bool next) override { return QWidget::focusNextPrevChild(next); }
};

// Breaks the text at blanks so that each line fits the width; a word longer
// than the width stays whole on its own line.
QString WrapToWidth(const QString& text, const QFontMetrics& metrics, int width) {
    if (metrics.horizontalAdvance(text) <= width) {
        return text;
    }
    const QStringList words = text.split(QLatin1Char(' '), Qt::SkipEmptyParts);
    QStringList lines;
    QString line;
    for (const QString& word : words) {
        const QString candidate = line.isEmpty() ? word : line + QLatin1Char(' ') + word;
        if (line.isEmpty() || metrics.horizontalAdvance(candidate) <= width) {
            line = candidate;
        } else {
            lines << line;
            line = word;
        }
    }
    if (!line.isEmpty()) {
        lines << line;
    }
    return lines.join(QLatin1Char('\n'));
}

QPixmap DrawIconImage(int size) {
    QPixmap pixmap(size, size);
    pixmap.fill(Qt::transparent);
    QPainter painter(&pixmap);
    painter.setRenderHint(QPainter::Antialiasing);
    const qreal s = size;
    // A hand-held meter: a blue body, a light display and a red drop beneath.
    painter.setPen(QPen(QColor(20, 50, 110), std::max(1.0, s / 24)));
    painter.setBrush(QColor(40, 90, 180));
    painter.drawRoundedRect(QRectF(s * 0.18, s * 0.04, s * 0.64, s * 0.92), s * 0.12, s * 0.12);
    painter.setPen(Qt::NoPen);
    painter.setBrush(QColor(210, 240, 210));
    painter.drawRect(QRectF(s * 0.28, s * 0.14, s * 0.44, s * 0.26));
    QPainterPath drop;  // pointed at the top, round at the bottom
    drop.moveTo(s * 0.5, s * 0.46);
    drop.cubicTo(s * 0.53, s * 0.58, s * 0.68, s * 0.64, s * 0.68, s * 0.75);
    drop.arcTo(QRectF(s * 0.32, s * 0.57, s * 0.36, s * 0.36), 0, -180);
    drop.cubicTo(s * 0.32, s * 0.64, s * 0.47, s * 0.58, s * 0.5, s * 0.46);
    painter.setBrush(QColor(200, 30, 40));
    painter.drawPath(drop);
    return pixmap;
}

void ApplyFocusPolicy(QWidget* widget, ControlKind kind) {
    switch (kind) {
        case K::Edit:
        case K::ListBox:
        case K::ComboBox:
        case K::DatePicker:
        case K::TimePicker:
        case K::CheckBox:
        case K::PushButton:
        case K::DefPushButton:
            widget->setFocusPolicy(Qt::StrongFocus);
            break;
        case K::RadioButton:
            // Tab reaches the group at its checked button; the arrow keys
            // move within it and check as they go (Qt's auto-exclusive buttons).
            widget->setFocusPolicy(Qt::StrongFocus);
            break;
        case K::Icon:
        case K::Label:
        case K::GroupBox:
        case K::UpDown:
            widget->setFocusPolicy(Qt::NoFocus);
            break;
    }
}

QWidget* CreateControl(QDialog* dialog, const ControlTemplate& control, const DialogUnits& units,
                       QWidget* previous) {
    const QString text = QString::fromUtf8(control.text);
    const QRect rect = units.ToPixels(control.x, control.y, control.w, control.h);
    const QFontMetrics metrics(dialog->font());
    QWidget* widget = nullptr;
    switch (control.kind) {
        case K::Icon: {
            auto* label = new QLabel(dialog);
            label->setPixmap(LoadAppIcon().pixmap(32, 32));
            label->setGeometry(QRect(rect.topLeft(), QSize(32, 32)));
            widget = label;
            break;
        }
        case K::Label: {
            auto* label = new QLabel(text, dialog);
            label->setTextFormat(Qt::PlainText);
            label->setWordWrap((control.styles & kMultiline) != 0);
            label->setAlignment(Qt::AlignLeft |
                                ((control.styles & kVCenter) ? Qt::AlignVCenter : Qt::AlignTop));
            if (control.styles & kSunken) {
                label->setFrameStyle(QFrame::Panel | QFrame::Sunken);
                label->setIndent(2);
            }
            widget = label;
            break;
        }
        case K::GroupBox:
            widget = new QGroupBox(text, dialog);
            break;
        case K::PushButton:
        case K::DefPushButton: {
            auto* button = new QPushButton(dialog);
            const int margin = 2 * button->style()->pixelMetric(QStyle::PM_ButtonMargin);
            button->setText((control.styles & kMultiline)
                                ? WrapToWidth(text, metrics, rect.width() - margin)
                                : text);
            button->setAutoDefault(true);
            button->setDefault(control.kind == K::DefPushButton);
            widget = button;
            break;
        }
        case K::RadioButton:
            widget = new QRadioButton(text, dialog);
            break;
        case K::CheckBox: {
            auto* check = new QCheckBox(dialog);
            const int indicator = check->style()->pixelMetric(QStyle::PM_IndicatorWidth) +
                                  check->style()->pixelMetric(QStyle::PM_CheckBoxLabelSpacing);
            check->setText((control.styles & kMultiline)
                               ? WrapToWidth(text, metrics, rect.width() - indicator)
                               : text);
            widget = check;
            break;
        }
        case K::Edit: {
            auto* edit = new QLineEdit(dialog);
            if (control.styles & kReadOnly) {
                // Read-only fields show the window's colour, as they do elsewhere on the desktop.
                edit->setReadOnly(true);
                QPalette palette = edit->palette();
                palette.setColor(QPalette::Base, palette.color(QPalette::Window));
                edit->setPalette(palette);
            }
            if (control.styles & kDigitsOnly) {
                // Digits only, of any length: the HMG-ID has more digits than an int holds.
                edit->setValidator(new QRegularExpressionValidator(
                    QRegularExpression(QStringLiteral("[0-9]*")), edit));
            }
            widget = edit;
            break;
        }
        case K::ListBox: {
            auto* list = new QListWidget(dialog);
            list->setSelectionMode(QAbstractItemView::SingleSelection);
            list->setHorizontalScrollBarPolicy(Qt::ScrollBarAlwaysOff);
            list->setVerticalScrollBarPolicy(Qt::ScrollBarAsNeeded);
            list->setUniformItemSizes(true);
            list->setSortingEnabled(control.styles & kSorted);
            widget = list;
            break;
        }
        case K::ComboBox: {
            auto* combo = new ComboBox(dialog);
            combo->setEditable(false);
            // The template's height is the height with the list dropped down.
            const int closedHeightDlu = 14;
            combo->setMaxVisibleItems(
                std::max(1, (control.h - closedHeightDlu) / kListItemHeightDlu));
            combo->setGeometry(units.ToPixels(control.x, control.y, control.w, closedHeightDlu));
            widget = combo;
            break;
        }
        case K::DatePicker: {
            auto* date =
                new DatePicker(QDate::currentDate(), dialog, (control.styles & kRightAlign) != 0);
            date->setDisplayFormat(QStringLiteral("dd.MM.yyyy"));
            date->setCalendarPopup(true);
            widget = date;
            break;
        }
        case K::TimePicker: {
            auto* time = new TimePicker(QTime::currentTime(), dialog);
            time->setDisplayFormat(QStringLiteral("HH:mm:ss"));
            widget = time;
            break;
        }
        case K::UpDown: {
            auto* upDown = new CUpDownCtrl(dialog);
            upDown->setGeometry(rect);
            upDown->SetBuddy(qobject_cast<QLineEdit*>(previous));
            widget = upDown;
            break;
        }
    }
    if (control.kind != K::Icon && control.kind != K::ComboBox && control.kind != K::UpDown) {
        widget->setGeometry(rect);
    }
    if (control.kind == K::Label || control.kind == K::GroupBox || control.kind == K::Icon) {
        // Labels and frames let clicks through to the controls they overlap.
        widget->setAttribute(Qt::WA_TransparentForMouseEvents);
    }
    widget->setEnabled(!(control.styles & kDisabled));
    widget->setObjectName(ControlObjectName(control));
    if (control.kind == K::Label && control.member[0] != '\0') {
        // A label the window writes its values into: with no fixed accessible
        // name, its name is the text it shows at each moment (and Qt announces
        // every change), so a screen reader reads the value; its caption is
        // the description.
        widget->setAccessibleDescription(QString::fromUtf8(control.accessibleName));
    } else {
        widget->setAccessibleName(
            control.accessibleName[0] != '\0' ? QString::fromUtf8(control.accessibleName) : text);
    }
    widget->setProperty("controlId", control.id);
    ApplyFocusPolicy(widget, control.kind);
    return widget;
}

}  // namespace

const DialogTemplate& AboutDialogTemplate() {
    return kAboutDialog;
}
const DialogTemplate& MainDialogTemplate() {
    return kMainDialog;
}

QString LoadString(int id) {
    switch (id) {
        case IDS_ABOUTBOX:
            return QString::fromUtf8("&Info über Fennix...");
        case IDS_SOCKETS_INIT_FAILED:
            return QString::fromUtf8("Fehler beim Initialisieren der Windows-Sockets.");
        default:
            return QString();
    }
}

QIcon LoadAppIcon() {
    QIcon icon;
    for (const int size : {16, 32, 48}) {
        icon.addPixmap(DrawIconImage(size));
    }
    return icon;
}

QFont DialogFont() {
    QFont font = QApplication::font();
    font.setPointSize(8);
    return font;
}

DialogUnits DialogUnits::ForFont(const QFont& font) {
    const QFontMetrics metrics(font);
    const QString alphabet = QStringLiteral("ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz");
    DialogUnits units;
    units.baseX =
        std::max(1, static_cast<int>(std::lround(metrics.horizontalAdvance(alphabet) / 52.0)));
    units.baseY = std::max(1, metrics.height());
    return units;
}

QRect DialogUnits::ToPixels(int x, int y, int w, int h) const {
    const int left = ToPixelsX(x);
    const int top = ToPixelsY(y);
    return QRect(left, top, ToPixelsX(x + w) - left, ToPixelsY(y + h) - top);
}

QString ControlObjectName(const ControlTemplate& control) {
    if (control.member[0] != '\0') {
        return QString::fromLatin1(control.member);
    }
    if (control.id == IDOK) {
        return QStringLiteral("IDOK");
    }
    if (control.id == IDC_STATIC) {
        return QStringLiteral("IDC_STATIC");
    }
    return QStringLiteral("IDC_%1").arg(control.id);
}

std::vector<QWidget*> BuildDialog(QDialog* dialog, const DialogTemplate& dialogTemplate) {
    dialog->setFont(DialogFont());
    dialog->setWindowTitle(QString::fromUtf8(dialogTemplate.caption));
    const DialogUnits units = DialogUnits::ForFont(dialog->font());
    dialog->setFixedSize(units.ToPixelsX(dialogTemplate.w), units.ToPixelsY(dialogTemplate.h));

    std::vector<QWidget*> widgets;
    widgets.reserve(dialogTemplate.controls.size());
    QWidget* previous = nullptr;
    QWidget* previousTabStop = nullptr;
    for (const ControlTemplate& control : dialogTemplate.controls) {
        QWidget* widget = CreateControl(dialog, control, units, previous);
        // The first control of the template lies on top, as the template stacks them.
        widget->lower();
        if (widget->focusPolicy() & Qt::TabFocus) {
            if (previousTabStop != nullptr) {
                QWidget::setTabOrder(previousTabStop, widget);
            }
            previousTabStop = widget;
        }
        widgets.push_back(widget);
        previous = widget;
    }
    return widgets;
}

}  // namespace res
