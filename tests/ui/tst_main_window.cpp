// The main window as the operator and the PC meet it: start-up defaults, the
// port list over pseudo-terminals, the protocol through the running window,
// Exit, Escape and Close, the About box, the device clock, the application's
// start-up and its command line.
#include <QComboBox>
#include <QContextMenuEvent>
#include <QGroupBox>
#include <QLabel>
#include <QMenu>
#include <QToolButton>

#include <fcntl.h>
#include <sys/file.h>
#include <unistd.h>

#include "about_dlg.h"
#include "command_responder.h"
#include "dialog_semantics.h"
#include "dialog_templates.h"
#include "simulator_app.h"
#include "tst_form_driver.h"
#include "up_down_ctrl.h"

using namespace std::chrono_literals;

namespace {

const std::string kIdentityAnswer = "puthmgid0000102031106";

using uitest::PortWindow;

// Builds the table from option texts such as "COM2=<path>", so the tests use the table's own
// parsing. The order of the pairs is free; the list in the window sorts by number.
ComPortTable Ports(const std::vector<std::pair<int, std::string>>& assignments) {
    ComPortTable ports;
    for (const auto& [number, path] : assignments) {
        ports.AssignFromOption("COM" + std::to_string(number) + "=" + path);
    }
    return ports;
}

// Reads n bytes from the PC's side while the window keeps handling its events.
std::string ReadAnswer(PtyPeer& peer, std::size_t n, std::chrono::milliseconds timeout = 10s) {
    std::string out;
    const auto deadline = std::chrono::steady_clock::now() + timeout;
    while (out.size() < n && std::chrono::steady_clock::now() < deadline) {
        QCoreApplication::processEvents(QEventLoop::AllEvents, 10);
        // Asks just for the bytes still missing, so anything that follows the answer stays for the
        // next read.
        const auto part = peer.ReadExactly(n - out.size(), 10ms);
        out.append(part.begin(), part.end());
    }
    return out;
}

// Everything that arrives within the time while the window handles its events.
std::string ReadFor(PtyPeer& peer, std::chrono::milliseconds span) {
    std::string out;
    const auto deadline = std::chrono::steady_clock::now() + span;
    while (std::chrono::steady_clock::now() < deadline) {
        QCoreApplication::processEvents(QEventLoop::AllEvents, 10);
        const auto part = peer.ReadExactly(4096, 10ms);
        out.append(part.begin(), part.end());
    }
    return out;
}

// Another program that holds a port: an open descriptor with an exclusive lock.
class PortHolder {
public:
    // flock() locks belong to the open file description, so this lock also blocks a second open
    // from the same process, and the test can play the other program. LOCK_NB makes a taken port
    // fail at once, and O_NOCTTY keeps the pseudo-terminal from becoming the controlling terminal.
    // A constructor cannot report a failed check to Qt Test, hence qFatal.
    explicit PortHolder(const std::string& path)
        : m_fd(::open(path.c_str(), O_RDWR | O_NOCTTY | O_CLOEXEC)) {
        if (m_fd < 0 || ::flock(m_fd, LOCK_EX | LOCK_NB) != 0) {
            qFatal("cannot hold %s", path.c_str());
        }
    }
    ~PortHolder() { Release(); }
    // A copy would close the same descriptor a second time.
    PortHolder(const PortHolder&) = delete;
    PortHolder& operator=(const PortHolder&) = delete;
    // Closing the descriptor also gives up the lock. The -1 makes a second call harmless, which
    // matters because the destructor calls this too.
    void Release() {
        if (m_fd >= 0) {
            ::close(m_fd);
            m_fd = -1;
        }
    }

private:
    int m_fd;
};

bool IsTextControl(const QWidget* w) {
    return qobject_cast<const QLabel*>(w) || qobject_cast<const QAbstractButton*>(w);
}

}  // namespace

// Tests that need a port make their own pseudo-terminal and window. The peer is declared before
// the window and so is destroyed after it, which keeps the PC's end open as long as the window
// uses the port.
class TestMainWindow : public QObject {
    Q_OBJECT

private slots:
    void startupDefaults() {
        PtyPeer peer;
        PortWindow w(Ports({{2, peer.SlavePath()}}));
        CSimulatorDlg& d = *w.dlg;

        QCOMPARE(d.windowTitle(), QString::fromUtf8("Nubeo Simulator V1.06"));
        QVERIFY(!d.windowIcon().isNull());
        // Equal minimum and maximum sizes are what stops the operator from resizing the window.
        QCOMPARE(d.minimumSize(), d.maximumSize());  // a fixed frame
        QCOMPARE(d.m_editId->text(), QStringLiteral("1"));
        QVERIFY(d.m_editId->isReadOnly());
        QCOMPARE(w.Child<QLineEdit>("IDC_1030")->text(), QStringLiteral("180"));
        QCOMPARE(d.m_spinStageLength->GetPos(), 180);
        QCOMPARE(d.m_editTemperature->text(), QStringLiteral("22"));
        QCOMPARE(d.m_editValue->text(), QStringLiteral("2.0"));
        QVERIFY(d.m_radioSingle->isChecked());
        for (QRadioButton* r : {d.m_radioPreload, d.m_radioMainload, d.m_radioPostload}) {
            QVERIFY(!r->isChecked());
        }
        QStringList statuses;
        for (int i = 0; i < d.m_comboStatus->count(); ++i) {
            statuses << d.m_comboStatus->itemText(i);
        }
        // The extra parentheses are needed: the preprocessor would take the commas inside the
        // braces for separators between macro arguments.
        QCOMPARE(statuses, (QStringList{"LEER", "MESSWERT", "MESSWERT+STOP", "DIAG_HARDWARE",
                                        "DIAG_CONNECTORTEST", "DIAG_SENSORTEST", "ERR_HIGH_VAL",
                                        "ERR_LOW_VAL"}));
        QCOMPARE(d.m_comboStatus->currentIndex(), 1);
        QCOMPARE(d.m_editHmgId->text(), QStringLiteral("0000102031"));
        QCOMPARE(d.m_editSwVersion->text(), QStringLiteral("1.06"));
        QVERIFY(!d.m_checkManualTime->isChecked());
        QVERIFY(!d.m_dateMeasurement->isEnabled());
        QVERIFY(!d.m_timeMeasurement->isEnabled());
        for (QLabel* detail :
             {d.m_staticDetailId, d.m_staticDetailLactate, d.m_staticDetailTemperature,
              d.m_staticDetailType, d.m_staticDetailLast, d.m_staticDetailStatus,
              d.m_staticDetailFirst}) {
            QCOMPARE(detail->text(), QStringLiteral("- - -"));
        }
        // This one placeholder ends in a space, unlike the others in the loop above.
        QCOMPARE(d.m_staticDetailStageLength->text(), QStringLiteral("- - - "));
        QCOMPARE(d.m_listMeasurements->count(), 0);
        // The identity fields' change handlers gave the memory its identity.
        QCOMPARE(d.m_memory.m_strHmgId, std::string("0000102031"));
        // The version is held in hundredths, so "1.06" is 106.
        QCOMPARE(d.m_memory.m_nSwVersion, 106);
        QCOMPARE(w.Status(), QStringLiteral("COM2 opened."));
        // QCOMPARE wants the same type on both sides, so the constant is cast to the type of the
        // field.
        QCOMPARE(d.m_nLinkState, static_cast<std::int32_t>(LINK_READY));
        // The first tab stop has the focus.
        QCOMPARE(d.focusWidget(), static_cast<QWidget*>(d.m_editId));
    }

    // The rows name controls in both ways they can be found: by the member that points to them, or
    // by their template ID when no member does.
    void controlsCarryTheirNames_data() {
        QTest::addColumn<QString>("objectName");
        QTest::addColumn<QString>("accessibleName");
        QTest::newRow("member edit") << "m_editHmgId"
                                     << "HMG-ID";
        QTest::newRow("edit named by its label") << "m_editValue"
                                                 << "Messwert [mmol/l]";
        QTest::newRow("default button") << "IDOK"
                                        << "Exit";
        QTest::newRow("button without member")
            << "IDC_1001" << QString::fromUtf8("Messung hinzufügen");
        QTest::newRow("buddy edit") << "IDC_1030" << QString::fromUtf8("Stufenlänge [s]");
        QTest::newRow("status text") << "m_staticComStatus"
                                     << "ComPort-Status";
        QTest::newRow("port list") << "m_listComPorts"
                                   << "ComPort-Liste";
        QTest::newRow("wrapped check box") << "m_checkManualTime"
                                           << "manuelle Zeitvorgabe";
    }
    void controlsCarryTheirNames() {
        QFETCH(QString, objectName);
        QFETCH(QString, accessibleName);
        PtyPeer peer;
        PortWindow w(Ports({{1, peer.SlavePath()}}));
        // Searching for a plain QWidget finds the control by object name alone, whatever its
        // class.
        auto* control = w.dlg->findChild<QWidget*>(objectName);
        QVERIFY(control != nullptr);
        QCOMPARE(control->accessibleName(), accessibleName);
    }

    // Every text is readable in its place, and no two controls cover each
    // other except where the template nests them in a group box.
    void layoutKeepsTextsWhole() {
        PtyPeer peer;
        PortWindow w(Ports({{1, peer.SlavePath()}}));
        QList<QWidget*> controls;
        // Looks at direct children, so the inner parts of a date picker or a combo box are left
        // out. isWindow() drops separate windows that merely have the dialog as parent.
        for (QObject* child : w.dlg->children()) {
            if (auto* widget = qobject_cast<QWidget*>(child); widget && !widget->isWindow()) {
                controls << widget;
            }
        }
        // Without the count a control that was never created would go unnoticed, as the loops
        // below check just what they find.
        QCOMPARE(controls.size(),
                 static_cast<qsizetype>(res::MainDialogTemplate().controls.size()));
        for (QWidget* control : controls) {
            QVERIFY2(w.dlg->rect().contains(control->geometry()),
                     qPrintable(control->accessibleName()));
            if (IsTextControl(control)) {
                // sizeHint() is the width that the control wants for its text in the current font;
                // a narrower control would cut the text off.
                QVERIFY2(
                    control->sizeHint().width() <= control->width(),
                    qPrintable(control->accessibleName() + QStringLiteral(" needs %1 px, has %2")
                                                               .arg(control->sizeHint().width())
                                                               .arg(control->width())));
            }
        }
        for (QWidget* a : controls) {
            for (QWidget* b : controls) {
                // Comparing the pointers skips a control paired with itself and takes each
                // remaining pair once. Group boxes are left out because they enclose other
                // controls on purpose.
                if (a >= b || qobject_cast<QGroupBox*>(a) || qobject_cast<QGroupBox*>(b)) {
                    continue;
                }
                QVERIFY2(!a->geometry().intersects(b->geometry()),
                         qPrintable(a->objectName() + QLatin1Char('/') + a->accessibleName() +
                                    QStringLiteral(" overlaps ") + b->objectName() +
                                    QLatin1Char('/') + b->accessibleName()));
            }
        }
    }

    // Tab walks the enabled tab stops in the template's order and skips the
    // radio buttons, labels and the up-down.
    void tabOrderFollowsTheTemplate() {
        PtyPeer peer;
        PortWindow w(Ports({{1, peer.SlavePath()}}));
        // Until the window is active QApplication::focusWidget() can be null, and the walk would
        // have no start.
        QVERIFY(QTest::qWaitForWindowActive(w.dlg.get()));
        // Disabled at start: the manual-time pickers, the last-in-step-test box
        // (a single measurement is chosen) and the detail pickers.
        const QStringList expected{"m_editId",           "m_editValue",       "m_editTemperature",
                                   "m_listMeasurements", "m_editHmgId",       "IDOK",
                                   "IDC_1000",           "IDC_1001",          "IDC_1016",
                                   "IDC_1017",           "m_comboStatus",     "m_editSwVersion",
                                   "IDC_1030",           "m_dateDevice",      "m_timeDevice",
                                   "m_listComPorts",     "m_checkManualTime", "m_editId"};
        QStringList walked;
        for (int i = 0; i < expected.size(); ++i) {
            QWidget* focus = QApplication::focusWidget();
            // The focus may sit on an inner part of a control. Climbing to the direct child of the
            // dialog gives the control that the template knows; null means that the focus has left
            // the dialog.
            while (focus != nullptr && focus->parentWidget() != w.dlg.get()) {
                focus = focus->parentWidget();
            }
            QVERIFY(focus != nullptr);
            walked << focus->objectName();
            // The key goes to the widget that has the focus, as it would from the keyboard, and
            // not to the outer control recorded above.
            QTest::keyClick(QApplication::focusWidget(), Qt::Key_Tab);
        }
        QCOMPARE(walked, expected);
    }

    void twoPortsAndASwitchByTheOperator() {
        PtyPeer com2;
        PtyPeer com5;
        // COM5 is assigned first, yet the list must start with COM2, and the first entry is the
        // one opened at start.
        PortWindow w(Ports({{5, com5.SlavePath()}, {2, com2.SlavePath()}}));
        QListWidget* list = w.dlg->m_listComPorts;
        QCOMPARE(uitest::Entries(list), (QStringList{"COM2", "COM5"}));
        QCOMPARE(dlg::GetCurSel(list), 0);
        QCOMPARE(w.Status(), QStringLiteral("COM2 opened."));
        com2.Write("gethmgid");
        QCOMPARE(ReadAnswer(com2, kIdentityAnswer.size()), kIdentityAnswer);

        uitest::SelectRow(list, 1);
        QCOMPARE(w.Status(), QStringLiteral("COM5 opened."));
        QCOMPARE(w.dlg->m_nLinkState, static_cast<std::int32_t>(LINK_READY));
        com5.Write("gethmgid");
        QCOMPARE(ReadAnswer(com5, kIdentityAnswer.size()), kIdentityAnswer);
        com2.Write("gethmgid");
        // After the switch the old port is closed, so the request sent to COM2 must get no answer.
        QCOMPARE(ReadFor(com2, 300ms), std::string());

        // A command begun on one port is completed on the next: the switch keeps
        // the characters received so far.
        com5.Write("geth");
        // Half a command earns no answer. The wait also lets the window read the four characters
        // before the switch; unread ones would be lost to the test.
        QCOMPARE(ReadFor(com5, 200ms), std::string());
        uitest::SelectRow(list, 0);
        QCOMPARE(w.Status(), QStringLiteral("COM2 opened."));
        com2.Write("mgid");
        QCOMPARE(ReadAnswer(com2, kIdentityAnswer.size()), kIdentityAnswer);
    }

    // A port held during the probe stays off the list for good; a port that
    // fails on selection leaves no port open, and clicking its entry again,
    // though it is already selected, tries once more.
    void heldPortsAndARetryOnTheSameEntry() {
        PtyPeer com1;
        PtyPeer com3;
        PtyPeer com6;
        // Held before the window is built, since the probe that fills the list runs during its
        // start-up.
        auto heldCom1 = std::make_unique<PortHolder>(com1.SlavePath());
        PortWindow w(Ports({{1, com1.SlavePath()}, {3, com3.SlavePath()}, {6, com6.SlavePath()}}));
        // COM1 is free from here on, but the list must still leave it out.
        heldCom1.reset();
        QListWidget* list = w.dlg->m_listComPorts;
        QCOMPARE(uitest::Entries(list), (QStringList{"COM3", "COM6"}));
        QCOMPARE(w.Status(), QStringLiteral("COM3 opened."));

        // COM6 was free during the probe and so is listed; taken now, it can fail just when it is
        // selected.
        PortHolder heldCom6(com6.SlavePath());
        uitest::SelectRow(list, 1);
        QCOMPARE(w.Status(), QStringLiteral("COM Error."));
        QCOMPARE(w.dlg->m_nLinkState, static_cast<std::int32_t>(LINK_ERROR));
        // The failed switch has already given up COM3 as well, so the request on it stays
        // unanswered.
        QVERIFY(!w.dlg->m_pSerialPort->IsOpen());
        com3.Write("gethmgid");
        QCOMPARE(ReadFor(com3, 300ms), std::string());

        heldCom6.Release();
        // Row 1 is already the current one, so a window that reacted to changes of the selection
        // alone would miss this click.
        uitest::SelectRow(list, 1);
        QCOMPARE(w.Status(), QStringLiteral("COM6 opened."));
        QCOMPARE(w.dlg->m_nLinkState, static_cast<std::int32_t>(LINK_READY));
        com6.Write("gethmgid");
        QCOMPARE(ReadAnswer(com6, kIdentityAnswer.size()), kIdentityAnswer);

        // A click on the open port's entry opens it anew.
        dlg::SetWindowText(w.dlg->m_staticComStatus, QString());
        uitest::SelectRow(list, 1);
        QCOMPARE(w.Status(), QStringLiteral("COM6 opened."));
        QCOMPARE(uitest::Entries(list), (QStringList{"COM3", "COM6"}));
    }

    void noUsablePort() {
        PortWindow w(Ports({{3, "/nonexistent/hmg-tty"}}));
        QCOMPARE(w.dlg->m_listComPorts->count(), 0);
        QCOMPARE(w.Status(), QStringLiteral("Keine ComPorts."));
        // The port object exists even when nothing could be opened, so its state can still be
        // asked for.
        QVERIFY(w.dlg->m_pSerialPort != nullptr);
        QVERIFY(!w.dlg->m_pSerialPort->IsOpen());
        // The window still works; Exit ends it with nothing to announce.
        uitest::Click(w.Child<QPushButton>("IDOK"));
        QCOMPARE(w.dlg->result(), static_cast<int>(QDialog::Accepted));
    }

    void answersThePcThroughTheWindow() {
        PtyPeer peer;
        PortWindow w(Ports({{1, peer.SlavePath()}}));
        peer.Write("gethmgid");
        QCOMPARE(ReadAnswer(peer, kIdentityAnswer.size()), kIdentityAnswer);

        peer.Write("getmdata");
        const std::string dump = ReadAnswer(peer, protocol::kMDataAnswerLength);
        // ReadAnswer() may come back short. Checking the length first stops the test before
        // substr(8), which throws on a string of fewer than eight characters.
        QCOMPARE(dump.size(), protocol::kMDataAnswerLength);
        QCOMPARE(dump.substr(0, 8), std::string("putmdata"));
        // With no measurement stored, the memory block and the four bytes after it are all zero.
        QCOMPARE(dump.substr(8), std::string(MEMORY_BLOCK_SIZE + 4, '\0'));

        peer.Write("getddata");
        QCOMPARE(ReadAnswer(peer, 8), std::string("putddata"));
        // The status may change after the answer is already readable, so it is polled and not
        // compared at once.
        QTRY_COMPARE(w.Status(), QStringLiteral("ok"));
        // "getddata" is answered by its header alone; the wait makes sure that no data follows.
        QCOMPARE(ReadFor(peer, 200ms), std::string());
    }

    void exitAnnouncesTheSwitchOff() {
        PtyPeer peer;
        PortWindow w(Ports({{1, peer.SlavePath()}}));
        uitest::Click(w.Child<QPushButton>("IDOK"));
        // The announcement is read after the window has closed, so it must have been sent in full
        // before the port went away.
        QCOMPARE(ReadAnswer(peer, 8), std::string("swhmgoff"));
        QCOMPARE(w.dlg->result(), static_cast<int>(QDialog::Accepted));
        QVERIFY(!w.dlg->isVisible());
    }

    void enterInAnEditActivatesExit_data() {
        QTest::addColumn<QString>("edit");
        QTest::newRow("value") << "m_editValue";
        QTest::newRow("read-only id") << "m_editId";
        QTest::newRow("hmg id") << "m_editHmgId";
    }
    void enterInAnEditActivatesExit() {
        QFETCH(QString, edit);
        PtyPeer peer;
        PortWindow w(Ports({{1, peer.SlavePath()}}));
        QVERIFY(QTest::qWaitForWindowActive(w.dlg.get()));
        // The field is looked up by object name, so one test body serves all rows. The read-only
        // ID is among them because Enter must reach the default button from there too.
        auto* field = w.Child<QLineEdit>(qPrintable(edit));
        field->setFocus();
        QTest::keyClick(field, Qt::Key_Return);
        QCOMPARE(ReadAnswer(peer, 8), std::string("swhmgoff"));
        QTRY_COMPARE(w.dlg->result(), static_cast<int>(QDialog::Accepted));
    }

    void cancelEndsWithoutAnnouncement_data() {
        QTest::addColumn<int>("way");
        QTest::newRow("Escape") << 0;
        QTest::newRow("close box") << 1;
    }
    void cancelEndsWithoutAnnouncement() {
        QFETCH(int, way);
        PtyPeer peer;
        PortWindow w(Ports({{1, peer.SlavePath()}}));
        QVERIFY(QTest::qWaitForWindowActive(w.dlg.get()));
        if (way == 0) {
            // The key is pressed in an edit field, which must pass Escape on to the dialog and not
            // keep it.
            QTest::keyClick(w.dlg->m_editValue, Qt::Key_Escape);
        } else {
            // close() takes the same path as the close box and returns true when the window
            // accepted it.
            QVERIFY(w.dlg->close());
        }
        QTRY_VERIFY(!w.dlg->isVisible());
        QCOMPARE(w.dlg->result(), static_cast<int>(QDialog::Rejected));
        // The silence is the difference from Exit, which sends "swhmgoff".
        QCOMPARE(ReadFor(peer, 300ms), std::string());
    }

    // While the About box runs its own loop the window answers the PC and its
    // clock runs on.
    void aboutBoxKeepsTheWindowServing() {
        PtyPeer peer;
        PortWindow w(Ports({{1, peer.SlavePath()}}));
        // Midnight serves as a marker: if it is gone while the About box is open, the clock has
        // ticked in the meantime.
        w.dlg->m_timeDevice->setTime(QTime(0, 0, 0));
        QString aboutText;
        std::string answer;
        QTime clockWhileOpen;
        // The step first looks at the modal and returns an empty action for one it did not expect.
        // Otherwise it returns the work to do while the box is open. about is captured by value
        // because the returned action runs after this function has ended.
        uitest::ModalScript script({[&](QWidget* modal) -> uitest::ModalScript::Action {
            auto* about = qobject_cast<CAboutDlg*>(modal);
            if (about == nullptr) {
                return {};
            }
            return [&, about] {
                aboutText = about->findChild<QLabel*>(QStringLiteral("IDC_STATIC"))->text();
                peer.Write("gethmgid");
                answer = ReadAnswer(peer, kIdentityAnswer.size());
                QTest::qWait(700);  // more than one clock period
                // Read before OK is clicked, so the tick must have come while the box was still
                // open.
                clockWhileOpen = w.dlg->m_timeDevice->time();
                uitest::Click(about->findChild<QPushButton*>(QStringLiteral("IDOK")));
            };
        }});
        // Returns after the About box has closed, so the values gathered in the script are
        // complete below.
        w.dlg->OnSysCommand(IDM_ABOUTBOX);
        QVERIFY(script.Done());
        QCOMPARE(aboutText, QStringLiteral("Nubeo Simulator Version 1.06"));
        QCOMPARE(answer, kIdentityAnswer);
        QVERIFY(clockWhileOpen != QTime(0, 0, 0));
    }

    void contextMenuOffersTheAboutBox() {
        PtyPeer peer;
        PortWindow w(Ports({{1, peer.SlavePath()}}));
        QString menuText;
        QString aboutTitle;
        uitest::ModalScript script({[&](QWidget* modal) -> uitest::ModalScript::Action {
            auto* about = qobject_cast<CAboutDlg*>(modal);
            if (about == nullptr) {
                return {};
            }
            aboutTitle = about->windowTitle();
            return [about] { about->accept(); };
        }});
        // The timer is set before the event is sent, because the open menu runs its own loop and
        // sendEvent() does not return until it closes. The callback then runs inside that loop.
        QTimer::singleShot(50, [&] {
            auto* menu = qobject_cast<QMenu*>(QApplication::activePopupWidget());
            if (menu == nullptr || menu->actions().isEmpty()) {
                return;
            }
            QAction* action = menu->actions().front();
            menuText = action->text();
            // The click lands in the middle of the entry's rectangle, in the menu's own
            // coordinates, as a user's would.
            QTest::mouseClick(menu, Qt::LeftButton, {}, menu->actionGeometry(action).center());
        });
        QTimer::singleShot(3000, [] {  // never hang on a menu that stayed open
            if (QWidget* popup = QApplication::activePopupWidget()) {
                popup->close();
            }
        });
        const QPoint background(2, 2);  // a spot that no control covers
        QContextMenuEvent event(QContextMenuEvent::Mouse, background,
                                w.dlg->mapToGlobal(background));
        QCoreApplication::sendEvent(w.dlg.get(), &event);
        QCOMPARE(menuText, QString::fromUtf8("&Info über Fennix..."));
        QTRY_VERIFY(script.Done());
        QCOMPARE(aboutTitle, QString::fromUtf8("Info über Fennix"));
    }

    void deviceClockShowsNowAndOverridesTheOperator() {
        PtyPeer peer;
        PortWindow w(Ports({{1, peer.SlavePath()}}));
        QVERIFY(QTest::qWaitForWindowActive(w.dlg.get()));
        QTimeEdit* clock = w.dlg->m_timeDevice;
        // Two seconds of tolerance cover the time since the last tick and a slow machine, yet are
        // far below the hour by which the operator's step moves the clock.
        auto closeToNow = [&] {
            return std::abs(clock->time().secsTo(QTime::currentTime())) <= 2 &&
                   w.dlg->m_dateDevice->date() == QDate::currentDate();
        };
        QTRY_VERIFY_WITH_TIMEOUT(closeToNow(), 1000);
        // The operator steps the hour; the next tick puts the clock back.
        clock->setFocus();
        clock->setCurrentSection(QDateTimeEdit::HourSection);
        // Up before noon and Down from noon on, so the hour never meets the end of its range: 11
        // becomes 12 and 12 becomes 11.
        QTest::keyClick(clock, QTime::currentTime().hour() < 12 ? Qt::Key_Up : Qt::Key_Down);
        QVERIFY(!closeToNow());
        QTRY_VERIFY_WITH_TIMEOUT(closeToNow(), 1000);
    }

    // The range is 0 to 600. "700" lies outside it, so the step counts from the last valid
    // position, the 180 from the start, and gives 181. An empty text leaves the field as it was at
    // start.
    void stageLengthUpDown_data() {
        QTest::addColumn<QString>("typed");
        QTest::addColumn<int>("key");
        QTest::addColumn<int>("expected");
        QTest::newRow("up from default") << "" << int(Qt::Key_Up) << 181;
        QTest::newRow("down from typed") << "42" << int(Qt::Key_Down) << 41;
        QTest::newRow("held at the top") << "600" << int(Qt::Key_Up) << 600;
        QTest::newRow("held at the bottom") << "0" << int(Qt::Key_Down) << 0;
        QTest::newRow("text out of range steps from the last position")
            << "700" << int(Qt::Key_Up) << 181;
    }
    void stageLengthUpDown() {
        QFETCH(QString, typed);
        QFETCH(int, key);
        QFETCH(int, expected);
        PtyPeer peer;
        PortWindow w(Ports({{1, peer.SlavePath()}}));
        auto* buddy = w.Child<QLineEdit>("IDC_1030");
        if (!typed.isEmpty()) {
            uitest::Type(buddy, typed);
        }
        QTest::keyClick(buddy, static_cast<Qt::Key>(key));
        // The text and the control's position are compared separately, since the step has to
        // update both.
        QCOMPARE(buddy->text(), QString::number(expected));
        QCOMPARE(w.dlg->m_spinStageLength->GetPos(), expected);
        // The arrow buttons step the same way.
        QTest::mouseClick(w.dlg->m_spinStageLength->findChild<QToolButton*>("down"),
                          Qt::LeftButton);
        // One step down from the position just reached, held at the lower end: 181 gives 180 and 0
        // stays 0.
        QCOMPARE(w.dlg->m_spinStageLength->GetPos(), std::max(0, expected - 1));
    }

    void socketStartFailureEndsBeforeTheWindow() {
        SimulatorOptions options;
        options.ports = Ports({{1, "/nonexistent/hmg-tty"}});
        CSimulatorApp app(options);
        // The initialisation is a replaceable function, so the test can make it fail without
        // touching the system.
        app.m_fnSocketInit = [] { return false; };
        QString text;
        bool windowSeen = false;
        // Looks for a main window while the message box is open, then hands the modal to the usual
        // answer, which stores its text.
        uitest::ModalScript script({[&](QWidget* modal) -> uitest::ModalScript::Action {
            for (QWidget* top : QApplication::topLevelWidgets()) {
                windowSeen = windowSeen || qobject_cast<CSimulatorDlg*>(top) != nullptr;
            }
            return uitest::AnswerMessageBox(&text)(modal);
        }});
        // InitInstance() returns false after a normal run too, as the next test shows;
        // StartFailed() is what tells the two outcomes apart.
        QCOMPARE(app.InitInstance(), false);
        QVERIFY(script.Done());
        QCOMPARE(text, QStringLiteral("Fehler beim Initialisieren der Windows-Sockets."));
        QVERIFY(!windowSeen);
        QVERIFY(app.StartFailed());
    }

    void startRunsTheWindowModally() {
        PtyPeer peer;
        SimulatorOptions options;
        options.ports = Ports({{1, peer.SlavePath()}});
        CSimulatorApp app(options);
        QWidget* mainWindow = nullptr;
        uitest::ModalScript script({[&](QWidget* modal) -> uitest::ModalScript::Action {
            if (qobject_cast<CSimulatorDlg*>(modal) == nullptr) {
                return {};
            }
            // Taken while the window is running, because the pointer is null again once
            // InitInstance() has returned.
            mainWindow = app.m_pMainWnd;
            return [modal] { uitest::Click(modal->findChild<QPushButton*>("IDOK")); };
        }});
        // Runs the window to its end: the script clicks Exit from inside, and the call returns
        // after that.
        QCOMPARE(app.InitInstance(), false);
        QVERIFY(script.Done());
        QVERIFY(mainWindow != nullptr);
        QVERIFY(!app.StartFailed());
        QVERIFY(app.m_pMainWnd == nullptr);
        QCOMPARE(ReadAnswer(peer, 8), std::string("swhmgoff"));
    }
};

HMG_WINDOW_TEST_MAIN(TestMainWindow)

#include "tst_main_window.moc"
