// The few rules of dialog controls that the window relies on, in one place:
// - setting an edit's text from code runs its change handler (textChanged);
// - setting a check box, a radio button or a list selection from code runs no
//   click or selection handler;
// - a radio button can be unchecked from code even when it is the group's
//   checked one, and all four type buttons can end up unchecked;
// - a list box notifies its selection handler on every click on an entry,
//   also on the entry that is already selected.
#pragma once

#include <QString>

#include <functional>

class QAbstractButton;
class QLineEdit;
class QLabel;
class QListWidget;
class QObject;
class QWidget;

namespace dlg {

void SetWindowText(QLineEdit* edit, const QString& text);  // runs the change handler
void SetWindowText(QLabel* label, const QString& text);
QString GetWindowText(const QLineEdit* edit);

void SetCheck(QAbstractButton* button, bool checked);  // runs no click handler
bool GetCheck(const QAbstractButton* button);

void EnableWindow(QWidget* widget, bool enable);

// List boxes: the selected row, or -1 when nothing is selected.
int GetCurSel(const QListWidget* list);
void SetCurSel(QListWidget* list, int row);  // -1 clears; runs no selection handler
void ResetContent(QListWidget* list);        // removes entries and selection silently
// Appends at the end; a sorted list box (sortingEnabled) puts it in its sorted place.
void AddString(QListWidget* list, const QString& text);

// Runs the handler when the operator changes the selection (mouse or keys) and
// when he clicks the entry that is already selected; the latter lets him open
// the same port again after a failure. Changes made by code run nothing.
void OnSelChange(QListWidget* list, std::function<void()> handler);

}  // namespace dlg
