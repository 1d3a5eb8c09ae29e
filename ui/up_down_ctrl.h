// An up-down control with a buddy edit: the pair behind "Stufenlänge [s]".
// The control keeps a position within its range and writes it into the buddy
// as an integer. Reading the position takes the buddy's text when that is a
// whole number within the range; any other text leaves the previous position.
#pragma once

#include <QWidget>

class QLineEdit;
class QToolButton;

class CUpDownCtrl : public QWidget {
    Q_OBJECT

public:
    explicit CUpDownCtrl(QWidget* parent = nullptr);

    // The edit before it in tab order; the control sits at its right edge.
    void SetBuddy(QLineEdit* buddy);
    QLineEdit* Buddy() const { return m_pBuddy; }

    void SetRange(int lower, int upper);
    // Sets the position (clamped to the range) and writes it into the buddy.
    void SetPos(int position);
    // The position, after following the buddy's text as described above.
    int GetPos();

protected:
    void keyPressEvent(QKeyEvent* e) override;
    // The arrow keys pressed in the buddy step the position.
    bool eventFilter(QObject* watched, QEvent* e) override;

private:
    void Step(int delta);

    QLineEdit* m_pBuddy = nullptr;
    QToolButton* m_pUp = nullptr;
    QToolButton* m_pDown = nullptr;
    int m_nLower = 0;
    int m_nUpper = 100;
    int m_nPos = 0;
};
