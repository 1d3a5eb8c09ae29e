// Shared by the window tests of the form, the memory view and the memory
// commands: a window on a pseudo-terminal, operator-style input, and a script
// that answers the modal dialogs (message boxes, file dialogs) the window opens.
#pragma once

#include <QAbstractButton>
#include <QApplication>
#include <QCheckBox>
#include <QDateEdit>
#include <QFileDialog>
#include <QLabel>
#include <QLineEdit>
#include <QListWidget>
#include <QMessageBox>
#include <QPointer>
#include <QPushButton>
#include <QRadioButton>
#include <QStringList>
#include <QTest>
#include <QTimeEdit>
#include <QTimer>

#include <chrono>
#include <cstdint>
#include <cstdlib>
#include <ctime>
#include <deque>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "com_ports.h"
#include "dialog_semantics.h"
#include "pty_peer.h"
#include "simulator_dlg.h"

namespace uitest {

// Local time of every window test; Europe/Berlin has daylight saving.
inline void UseBerlinTime() {
    setenv("TZ", "Europe/Berlin", 1);
    tzset();
}

// The child control of that name; a missing one ends the test program,
// since every test after it would fail for the same reason.
template <typename T>
T* NamedChild(const QObject* parent, const char* name) {
    T* child = parent->findChild<T*>(QString::fromLatin1(name));
    if (child == nullptr) {
        qFatal("no control named %s", name);
    }
    return child;
}

// Everything that arrives within the time while the windows handle their events.
inline std::string ReadFor(PtyPeer& peer, std::chrono::milliseconds span) {
    std::string out;
    const auto deadline = std::chrono::steady_clock::now() + span;
    while (std::chrono::steady_clock::now() < deadline) {
        QCoreApplication::processEvents(QEventLoop::AllEvents, 10);
        const auto part = peer.ReadExactly(4096, std::chrono::milliseconds(10));
        out.append(part.begin(), part.end());
    }
    return out;
}

// A window on the given COM ports, created, shown and active.
struct PortWindow {
    std::unique_ptr<CSimulatorDlg> dlg;

    explicit PortWindow(const ComPortTable& ports) {
        dlg = std::make_unique<CSimulatorDlg>(nullptr, ports);
        dlg->Create();
        dlg->show();
        dlg->activateWindow();
    }

    template <typename T>
    T* Child(const char* name) const {
        return NamedChild<T>(dlg.get(), name);
    }
    QString Status() const { return dlg->m_staticComStatus->text(); }
};

inline ComPortTable Com1On(const PtyPeer& peer) {
    ComPortTable ports;
    ports.AssignFromOption("COM1=" + peer.SlavePath());
    return ports;
}

// Holds the pseudo-terminal before the window that opens it.
struct PeerHolder {
    PtyPeer peer;
};

// The window with COM1 on a pseudo-terminal, so nothing probes a real port.
struct WindowOnPty : PeerHolder, PortWindow {
    WindowOnPty() : PortWindow(Com1On(peer)) {}

    QPushButton* Button(const char* name) const { return Child<QPushButton>(name); }
    QLineEdit* StageLengthEdit() const { return Child<QLineEdit>("IDC_1030"); }

    // Everything the PC has received so far, waiting until the line is quiet.
    std::string Received(std::chrono::milliseconds quiet = std::chrono::milliseconds(150)) {
        const auto bytes = peer.ReadUntilQuiet(quiet);
        return std::string(bytes.begin(), bytes.end());
    }

    // Reads n bytes while the window keeps handling its events (it answers the
    // PC on this thread, so a plain blocking read would starve it).
    std::vector<std::uint8_t> ReadAnswer(
        std::size_t n, std::chrono::milliseconds timeout = std::chrono::seconds(10)) {
        std::vector<std::uint8_t> out;
        const auto deadline = std::chrono::steady_clock::now() + timeout;
        while (out.size() < n && std::chrono::steady_clock::now() < deadline) {
            QCoreApplication::processEvents(QEventLoop::AllEvents, 10);
            const auto part = peer.ReadExactly(n - out.size(), std::chrono::milliseconds(10));
            out.insert(out.end(), part.begin(), part.end());
        }
        return out;
    }
};

// A click where the operator would click: on the indicator of a check box or
// radio button (their centre may lie beyond the label), else the middle.
inline void Click(QWidget* widget) {
    if (qobject_cast<QCheckBox*>(widget) != nullptr ||
        qobject_cast<QRadioButton*>(widget) != nullptr) {
        QTest::mouseClick(widget, Qt::LeftButton, Qt::NoModifier, QPoint(6, widget->height() / 2));
    } else {
        QTest::mouseClick(widget, Qt::LeftButton);
    }
}

// Replaces the text of an edit by typing, as the operator would.
inline void Type(QLineEdit* edit, const QString& text) {
    edit->setFocus();
    QTest::keyClick(edit, Qt::Key_A, Qt::ControlModifier);
    QTest::keyClick(edit, Qt::Key_Delete);
    QTest::keyClicks(edit, text);
}

inline void SelectRow(QListWidget* list, int row) {
    const QRect rect = list->visualItemRect(list->item(row));
    QTest::mouseClick(list->viewport(), Qt::LeftButton, Qt::NoModifier, rect.center());
}

inline QStringList Entries(const QListWidget* list) {
    QStringList entries;
    for (int i = 0; i < list->count(); ++i) {
        entries << list->item(i)->text();
    }
    return entries;
}

// Answers the modal dialogs that appear while it lives, step by step. A step
// looks at the active modal widget and returns the action to take on it, or
// nothing to wait for another one. Actions run from the event loop, not from
// the poll, because one may open a further modal (the overwrite question).
// A modal left over when the steps are used up is rejected and recorded, so a
// test fails instead of hanging.
class ModalScript {
public:
    using Action = std::function<void()>;
    using Step = std::function<Action(QWidget*)>;

    explicit ModalScript(std::vector<Step> steps) : m_steps(steps.begin(), steps.end()) {
        QObject::connect(&m_timer, &QTimer::timeout, [this] { Poll(); });
        m_timer.start(10);
    }

    bool Done() const { return m_steps.empty(); }
    const QStringList& Unexpected() const { return m_unexpected; }

private:
    void Poll() {
        QWidget* modal = QApplication::activeModalWidget();
        if (m_pending || modal == nullptr || !modal->isVisible()) {
            return;
        }
        Action action;
        if (m_steps.empty()) {
            // A dialog already answered may still be on its way out (a file dialog
            // closes only after its overwrite question has returned): not a new modal.
            if (m_answered.contains(modal)) {
                return;
            }
            auto* box = qobject_cast<QMessageBox*>(modal);
            m_unexpected << (modal->objectName() + QLatin1Char(':') +
                             (box ? box->text() : QString()));
            QPointer<QWidget> guarded(modal);
            action = [guarded] {
                if (auto* dialog = qobject_cast<QDialog*>(guarded.data())) {
                    dialog->reject();
                }
            };
        } else {
            action = m_steps.front()(modal);
            if (!action) {
                return;
            }
            m_steps.pop_front();
            m_answered << QPointer<QWidget>(modal);
        }
        m_pending = true;
        QTimer::singleShot(0, [this, action] {
            m_pending = false;
            action();
        });
    }

    std::deque<Step> m_steps;
    QList<QPointer<QWidget>> m_answered;
    QStringList m_unexpected;
    bool m_pending = false;
    QTimer m_timer;
};

// Step: a message box; keeps its text and presses the given button.
inline ModalScript::Step AnswerMessageBox(QString* text,
                                          QMessageBox::StandardButton button = QMessageBox::Ok) {
    return [text, button](QWidget* modal) -> ModalScript::Action {
        auto* box = qobject_cast<QMessageBox*>(modal);
        if (box == nullptr) {
            return {};
        }
        if (text != nullptr) {
            *text = box->text();
        }
        QPointer<QMessageBox> guarded(box);
        return [guarded, button] {
            if (guarded.isNull()) {
                return;
            }
            if (QAbstractButton* b = guarded->button(button)) {
                b->click();
            } else {
                guarded->reject();
            }
        };
    };
}

// Step: the window's file dialog of that name; types the name and confirms it
// (or cancels when name is empty). Hands the dialog to inspect before that.
inline ModalScript::Step AnswerFileDialog(const QString& objectName, const QString& name,
                                          std::function<void(QFileDialog*)> inspect = {}) {
    return [=](QWidget* modal) -> ModalScript::Action {
        auto* dialog = qobject_cast<QFileDialog*>(modal);
        if (dialog == nullptr || dialog->objectName() != objectName) {
            return {};
        }
        if (inspect) {
            inspect(dialog);
        }
        QPointer<QFileDialog> guarded(dialog);
        return [guarded, name] {
            if (guarded.isNull()) {
                return;
            }
            if (name.isEmpty()) {
                guarded->reject();
                return;
            }
            auto* edit = guarded->findChild<QLineEdit*>(QStringLiteral("fileNameEdit"));
            if (edit == nullptr) {
                qFatal("file dialog without a name field");
            }
            edit->setText(name);
            QTest::keyClick(edit, Qt::Key_Return);
        };
    };
}

// Step: the same file dialog once more, given up (after a refused overwrite).
inline ModalScript::Step CancelFileDialog(const QString& objectName) {
    return AnswerFileDialog(objectName, QString());
}

}  // namespace uitest

// Main of a window test: Berlin time before anything reads the clock, the
// offscreen platform unless another one was asked for.
#define HMG_WINDOW_TEST_MAIN(TestClass)                       \
    int main(int argc, char** argv) {                         \
        uitest::UseBerlinTime();                              \
        if (qEnvironmentVariableIsEmpty("QT_QPA_PLATFORM")) { \
            qputenv("QT_QPA_PLATFORM", "offscreen");          \
        }                                                     \
        QApplication app(argc, argv);                         \
        TestClass test;                                       \
        return QTest::qExec(&test, argc, argv);               \
    }
