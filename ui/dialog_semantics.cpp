#include "dialog_semantics.h"

#include <QAbstractButton>
#include <QLabel>
#include <QLineEdit>
#include <QListWidget>
#include <QMouseEvent>
#include <QSignalBlocker>

namespace dlg {

namespace {

// Watches the list's viewport: a press that changes the selection notifies
// through itemSelectionChanged; a press on the selected entry changes nothing
// there, so its release notifies instead.
class SelChangeNotifier final : public QObject {
public:
    SelChangeNotifier(QListWidget* list, std::function<void()> handler)
        : QObject(list),
          m_pList(list),
          m_pViewport(list->viewport()),
          m_fnHandler(std::move(handler)) {
        connect(list, &QListWidget::itemSelectionChanged, this, [this] {
            m_bChangedByPress = true;
            m_fnHandler();
        });
        m_pViewport->installEventFilter(this);
    }

protected:
    bool eventFilter(QObject* watched, QEvent* e) override {
        // Compared by address only: while the list is destroyed its viewport
        // still sends events, and the list must not be touched then.
        if (watched != m_pViewport) {
            return false;
        }
        if (e->type() == QEvent::MouseButtonPress) {
            m_bPressed = true;
            m_bChangedByPress = false;
        } else if (e->type() == QEvent::MouseButtonRelease && m_bPressed) {
            m_bPressed = false;
            const QListWidgetItem* item =
                m_pList->itemAt(static_cast<QMouseEvent*>(e)->position().toPoint());
            if (!m_bChangedByPress && item != nullptr && item->isSelected()) {
                m_fnHandler();
            }
        }
        return false;
    }

private:
    QListWidget* m_pList;
    QObject* m_pViewport;
    std::function<void()> m_fnHandler;
    bool m_bPressed = false;
    bool m_bChangedByPress = false;
};

}  // namespace

void SetWindowText(QLineEdit* edit, const QString& text) {
    // QLineEdit::setText emits textChanged only when the text differs; an edit
    // control notifies on every set, and the identity handlers rely on it.
    if (edit->text() == text) {
        emit edit->textChanged(text);
    } else {
        edit->setText(text);
    }
}

void SetWindowText(QLabel* label, const QString& text) {
    label->setText(text);
}

QString GetWindowText(const QLineEdit* edit) {
    return edit->text();
}

void SetCheck(QAbstractButton* button, bool checked) {
    if (button->isChecked() == checked) {
        return;
    }
    // Handlers are bound to clicked(), which setChecked never emits. An
    // auto-exclusive radio button refuses to be unchecked directly, so drop
    // the exclusivity for the moment of the change.
    const bool exclusive = button->autoExclusive();
    if (!checked && exclusive) {
        button->setAutoExclusive(false);
    }
    button->setChecked(checked);
    if (!checked && exclusive) {
        button->setAutoExclusive(true);
    }
}

bool GetCheck(const QAbstractButton* button) {
    return button->isChecked();
}

void EnableWindow(QWidget* widget, bool enable) {
    widget->setEnabled(enable);
}

int GetCurSel(const QListWidget* list) {
    const auto selected = list->selectedItems();
    if (selected.isEmpty()) {
        return -1;
    }
    return list->row(selected.front());
}

void SetCurSel(QListWidget* list, int row) {
    const QSignalBlocker blocker(list);
    const QSignalBlocker selectionBlocker(list->selectionModel());
    if (row < 0 || row >= list->count()) {
        list->clearSelection();
        list->setCurrentRow(-1);
        return;
    }
    list->setCurrentRow(row);
    list->item(row)->setSelected(true);
}

void ResetContent(QListWidget* list) {
    const QSignalBlocker blocker(list);
    const QSignalBlocker selectionBlocker(list->selectionModel());
    list->clear();
}

void AddString(QListWidget* list, const QString& text) {
    const QSignalBlocker blocker(list);
    list->addItem(text);
}

void OnSelChange(QListWidget* list, std::function<void()> handler) {
    new SelChangeNotifier(list, std::move(handler));
}

}  // namespace dlg
