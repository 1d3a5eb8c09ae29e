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

#include "up_down_ctrl.h"

namespace res {

namespace {

using K = ControlKind;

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
    const QRect rect = ToQRect(units.ToPixels(control.x, control.y, control.w, control.h));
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
            combo->setMaxVisibleItems(
                std::max(1, (control.h - kClosedComboHeightDlu) / kListItemHeightDlu));
            combo->setGeometry(
                ToQRect(units.ToPixels(control.x, control.y, control.w, kClosedComboHeightDlu)));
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
    widget->setObjectName(QString::fromStdString(ControlObjectName(control)));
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

DialogUnits DialogUnitsOf(const QFont& font) {
    const QFontMetrics metrics(font);
    return DialogUnits::FromFontMetrics(
        metrics.horizontalAdvance(
            QStringLiteral("ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz")),
        metrics.height());
}

QRect ToQRect(const PixelRect& rect) {
    return QRect(rect.x, rect.y, rect.w, rect.h);
}

std::vector<QWidget*> BuildDialog(QDialog* dialog, const DialogTemplate& dialogTemplate) {
    dialog->setFont(DialogFont());
    dialog->setWindowTitle(QString::fromUtf8(dialogTemplate.caption));
    const DialogUnits units = DialogUnitsOf(dialog->font());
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
