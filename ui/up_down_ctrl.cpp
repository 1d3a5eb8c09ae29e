/*
 * Pairs two arrow buttons with a line edit that shows and accepts a number. Button clicks, arrow
 * keys in the control and arrow keys caught in the edit by the event filter all end in Step. Step
 * reads the position through GetPos, which follows typed text, and stores the result through
 * SetPos, which clamps it and writes it back. The edit is not owned through m_pBuddy, so it must
 * outlive its use here or be replaced with SetBuddy.
 */
#include "up_down_ctrl.h"

#include <QKeyEvent>
#include <QLineEdit>
#include <QToolButton>
#include <QVBoxLayout>

#include <algorithm>
#include <optional>

namespace {

// A whole number in decimal digits, blanks around it allowed; nothing else.
std::optional<long long> ParseWholeNumber(const QString& text) {
    const QString trimmed = text.trimmed();
    // Nine digits give at most 999999999, which fits an int. Leading zeros count towards the nine.
    if (trimmed.isEmpty() || trimmed.size() > 9) {
        return std::nullopt;
    }
    long long value = 0;
    for (const QChar c : trimmed) {
        if (c < QLatin1Char('0') || c > QLatin1Char('9')) {
            return std::nullopt;
        }
        // Builds the number digit by digit: "42" gives 4, then 4 * 10 + 2 = 42.
        value = value * 10 + (c.unicode() - '0');
    }
    return value;
}

}  // namespace

CUpDownCtrl::CUpDownCtrl(QWidget* parent) : QWidget(parent) {
    auto* layout = new QVBoxLayout(this);
    layout->setContentsMargins(0, 0, 0, 0);
    layout->setSpacing(0);
    m_pUp = new QToolButton(this);
    m_pDown = new QToolButton(this);
    m_pUp->setObjectName(QStringLiteral("up"));
    m_pDown->setObjectName(QStringLiteral("down"));
    m_pUp->setArrowType(Qt::UpArrow);
    m_pDown->setArrowType(Qt::DownArrow);
    // An arrow alone says nothing to a screen reader.
    m_pUp->setAccessibleName(QStringLiteral("Höher"));
    m_pDown->setAccessibleName(QStringLiteral("Niedriger"));
    for (QToolButton* button : {m_pUp, m_pDown}) {
        // A click on an arrow leaves the keyboard focus where it was, for example in the edit.
        button->setFocusPolicy(Qt::NoFocus);
        button->setAutoRepeat(true);
        button->setAutoRaise(true);  // highlights under the mouse
        button->setSizePolicy(QSizePolicy::Expanding, QSizePolicy::Expanding);
        button->setMinimumSize(1, 1);
        layout->addWidget(button);
    }
    connect(m_pUp, &QToolButton::clicked, this, [this] { Step(+1); });
    connect(m_pDown, &QToolButton::clicked, this, [this] { Step(-1); });
}

void CUpDownCtrl::SetBuddy(QLineEdit* buddy) {
    // Lets go of the previous edit first; passing null therefore just detaches.
    if (m_pBuddy != nullptr) {
        m_pBuddy->removeEventFilter(this);
    }
    m_pBuddy = buddy;
    if (m_pBuddy == nullptr) {
        return;
    }
    m_pBuddy->installEventFilter(this);
    // Both rectangles are comparable only under the same parent. Each call narrows the edit again,
    // so set a buddy once, after its geometry is final.
    if (m_pBuddy->parentWidget() == parentWidget()) {
        // Take our width from the buddy's right end, so the pair keeps the buddy's extent.
        const QRect area = m_pBuddy->geometry();
        // Example: an edit at x 10, 100 wide, and a control 20 wide. The edit shrinks to 80,
        // QRect's right() is 109, and the control starts at 109 + 1 - 20 = 90, right behind the
        // edit.
        const int w = std::min(width(), area.width() / 2);
        m_pBuddy->resize(area.width() - w, area.height());
        setGeometry(area.right() + 1 - w, area.top(), w, area.height());
    }
}

// Takes effect at the next SetPos: the current position and the edit's text are not adjusted here.
// The lower bound may exceed the upper one.
void CUpDownCtrl::SetRange(int lower, int upper) {
    m_nLower = lower;
    m_nUpper = upper;
}

void CUpDownCtrl::SetPos(int position) {
    const int lo = std::min(m_nLower, m_nUpper);
    const int hi = std::max(m_nLower, m_nUpper);
    m_nPos = std::clamp(position, lo, hi);
    if (m_pBuddy != nullptr) {
        m_pBuddy->setText(QString::number(m_nPos));
    }
}

// Not const, because an accepted text becomes the new stored position.
int CUpDownCtrl::GetPos() {
    if (m_pBuddy != nullptr) {
        const auto value = ParseWholeNumber(m_pBuddy->text());
        const int lo = std::min(m_nLower, m_nUpper);
        const int hi = std::max(m_nLower, m_nUpper);
        if (value && *value >= lo && *value <= hi) {
            m_nPos = static_cast<int>(*value);
        }
    }
    return m_nPos;
}

void CUpDownCtrl::Step(int delta) {
    // Up moves towards m_nUpper even in a reversed range: with lower 100 and upper 0, up from 50
    // gives 49.
    const int direction = m_nUpper >= m_nLower ? 1 : -1;
    SetPos(GetPos() + delta * direction);
}

void CUpDownCtrl::keyPressEvent(QKeyEvent* e) {
    if (e->key() == Qt::Key_Up) {
        Step(+1);
    } else if (e->key() == Qt::Key_Down) {
        Step(-1);
    } else {
        QWidget::keyPressEvent(e);
    }
}

bool CUpDownCtrl::eventFilter(QObject* watched, QEvent* e) {
    if (watched == m_pBuddy && e->type() == QEvent::KeyPress) {
        const int key = static_cast<QKeyEvent*>(e)->key();
        if (key == Qt::Key_Up || key == Qt::Key_Down) {
            Step(key == Qt::Key_Up ? +1 : -1);
            // The key is used up here and does not reach the edit.
            return true;
        }
    }
    return QWidget::eventFilter(watched, e);
}
