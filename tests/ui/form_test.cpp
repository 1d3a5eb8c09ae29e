// The new-measurement form driven as an operator would: what it reads from the
// fields, the step test through the type controls, manual time, and the
// announcement to the PC.
#include <QComboBox>
#include <QMenu>

#include <memory>

#include "local_time.h"
#include "number_text.h"
#include "window_test_driver.h"

using uitest::Click;
using uitest::Type;

namespace {

// Returns a reference into the dialog's own memory, so it shows the live slot and should be
// fetched again after each add. With an empty memory FindNewest gives -1 and this falls back to
// slot 0 instead of indexing out of range. The result then looks like a measurement, which is why
// the tests that expect nothing stored check FindNewest against -1 directly.
const CMeasurement& Newest(const CSimulatorDlg& dlg) {
    const int slot = dlg.m_memory.FindNewest();
    return dlg.m_memory.m_aSlots[static_cast<std::size_t>(slot < 0 ? 0 : slot)];
}

}  // namespace

// QtTest runs the private slots as tests and pairs readsTheTypedFields with its _data function by
// the name suffix. The helpers above the slots section are plain methods, so they are not run as
// tests.
class FormTest : public QObject {
    Q_OBJECT

private:
    // Rebuilt by init before each test function and each data row, and dropped by cleanup. That is
    // why numbering starts at 1 and the fields hold their defaults in every row.
    std::unique_ptr<uitest::WindowOnPty> w;

    CSimulatorDlg& Dlg() { return *w->dlg; }
    // Adds through the button; a message box would fail the test, not hang it.
    void Add() {
        // An empty script expects no message box, and the script has to exist before the click so
        // that it can deal with one that opens during it.
        uitest::ModalScript none({});
        Click(w->Button("IDC_1001"));
        // By default a failed QVERIFY2 returns from this helper alone, so the calling test goes on
        // to its next check although it is already marked as failed.
        QVERIFY2(none.Unexpected().isEmpty(), qPrintable(none.Unexpected().join('\n')));
    }

private slots:
    void init() { w = std::make_unique<uitest::WindowOnPty>(); }
    void cleanup() { w.reset(); }

    // Typed text -> stored value, or a German refusal that names the field and
    // its range and stores nothing (expected -1). Values in range are stored
    // exactly as the device's own reading stores them.
    void readsTheTypedFields_data() {
        // The expected column holds the stored integer: tenths for lactate, whole degrees for
        // temperature, hundredths for the version. 0 is a valid stored value in all three, so -1
        // is what marks a refusal.
        QTest::addColumn<QString>("field");
        QTest::addColumn<QString>("text");
        QTest::addColumn<int>("expected");

        // Surplus digits are cut, not rounded: 2.35 is stored as 23, and 6553,59 as 65535, the
        // largest 16-bit value. The versions 0.29 and 1.15 catch a naive conversion, because in
        // binary floating point 0.29 * 100 comes out just below 29 and would be cut to 28. -0.05
        // must be refused although cutting it would give 0, and the twenty-digit temperature is
        // too long even for a 64-bit integer.
        const struct {
            const char* name;
            const char* field;
            const char* text;
            int expected;
        } rows[] = {
            {"lactate 2.0", "value", "2.0", 20},
            {"lactate 2.35 cut", "value", "2.35", 23},
            {"lactate comma 2,5", "value", "2,5", 25},
            {"lactate comma 1,5", "value", "1,5", 15},
            {"lactate comma 0,05 cut", "value", "0,05", 0},
            {"lactate 0", "value", "0", 0},
            {"lactate 6553.5", "value", "6553.5", 65535},
            {"lactate 6553,59 cut", "value", "6553,59", 65535},
            {"lactate exponent", "value", "0.25e1", 25},
            {"lactate blanks around", "value", " 3.5 ", 35},
            {"lactate 6553.6 refused", "value", "6553.6", -1},
            {"lactate 99999 refused", "value", "99999", -1},
            {"lactate -0.5 refused", "value", "-0.5", -1},
            {"lactate -0.05 refused", "value", "-0.05", -1},
            {"lactate letters refused", "value", "abc", -1},
            {"lactate empty refused", "value", "", -1},
            {"lactate trailing letters refused", "value", "2.5abc", -1},
            {"lactate two commas refused", "value", "1,2,3", -1},
            {"lactate point and comma refused", "value", "1.5,2", -1},
            {"temperature 22", "temperature", "22", 22},
            {"temperature 0", "temperature", "0", 0},
            {"temperature 255", "temperature", "255", 255},
            {"temperature leading zeros", "temperature", "0007", 7},
            {"temperature 256 refused", "temperature", "256", -1},
            {"temperature 300 refused", "temperature", "300", -1},
            {"temperature long refused", "temperature", "99999999999999999999", -1},
            {"temperature empty refused", "temperature", "", -1},
            {"version 1.06", "version", "1.06", 106},
            {"version comma 1,06", "version", "1,06", 106},
            {"version 1.15", "version", "1.15", 115},
            {"version 0.29", "version", "0.29", 29},
            {"version 2", "version", "2", 200},
            {"version 9.99", "version", "9.99", 999},
            {"version 0", "version", "0", 0},
            {"version 1.159 cut", "version", "1.159", 115},
            {"version -1.5 refused", "version", "-1.5", -1},
            {"version 10 refused", "version", "10", -1},
            {"version letters refused", "version", "abc", -1},
            {"version empty refused", "version", "", -1},
        };
        for (const auto& row : rows) {
            QTest::newRow(row.name) << row.field << QString::fromUtf8(row.text) << row.expected;
        }
    }

    void readsTheTypedFields() {
        QFETCH(QString, field);
        QFETCH(QString, text);
        QFETCH(int, expected);

        // A field name other than "value" or "temperature" selects the version field, here and in
        // the expected caption and range below.
        QLineEdit* edit = field == "value"         ? Dlg().m_editValue
                          : field == "temperature" ? Dlg().m_editTemperature
                                                   : Dlg().m_editSwVersion;
        Type(edit, text);
        // Makes sure the field took the text unchanged, blanks and letters included, so that the
        // outcome below comes from reading the text at the add and not from filtering while
        // typing.
        QCOMPARE(edit->text(), text);

        if (expected < 0) {
            QString message;
            {
                // The answer is scripted before the click because the box opens while the click is
                // being handled. The message variable lives outside the block, so its text can
                // still be checked once the script is gone.
                uitest::ModalScript script({uitest::AnswerMessageBox(&message)});
                Click(w->Button("IDC_1001"));
                QVERIFY(script.Done());
                QVERIFY2(script.Unexpected().isEmpty(), qPrintable(script.Unexpected().join('\n')));
            }
            const QString caption = field == "value"         ? QString("Messwert [mmol/l]")
                                    : field == "temperature" ? QString::fromUtf8("Temperatur [°C]")
                                                             : QString("SW-Version");
            const QString range = field == "value"         ? QString("0 bis 6553,5")
                                  : field == "temperature" ? QString("0 bis 255")
                                                           : QString("0,00 bis 9,99");
            // The refusal quotes the typed text as it stands, for example Temperatur [°C]: "256",
            // and an empty field shows as a pair of quotes with nothing between them.
            QVERIFY2(message.startsWith(caption + ": \"" + text + "\""), qPrintable(message));
            QVERIFY2(message.contains(range), qPrintable(message));
            QCOMPARE(Dlg().m_memory.FindNewest(), -1);
            QCOMPARE(Dlg().m_listMeasurements->count(), 0);
            QCOMPARE(edit->text(), text);  // left for the operator to mend
            QCOMPARE(Dlg().focusWidget(), edit);
            // 106 is the version a new window starts with, so a refused lactate or temperature
            // must leave it alone. Rows that refuse the version itself do not check the stored
            // version.
            if (field != "version") {
                QCOMPARE(Dlg().m_memory.m_nSwVersion, 106);
            }
            // A refused entry must not be announced to the PC.
            QCOMPARE(w->Received(), std::string());
            return;
        }
        Add();

        const CMeasurement& m = Newest(Dlg());
        QCOMPARE(m.m_nNumber, std::uint16_t{1});
        if (field == "value") {
            QCOMPARE(int{m.m_nLactate}, expected);
            // The field that was not typed into keeps its default, 22 degrees here and 2.0 mmol/l,
            // stored as 20, in the temperature rows. This also shows that the two values are not
            // mixed up.
            QCOMPARE(int{m.m_nTemperature}, 22);
        } else if (field == "temperature") {
            QCOMPARE(int{m.m_nTemperature}, expected);
            QCOMPARE(int{m.m_nLactate}, 20);
        } else {
            // The version belongs to the memory as a whole and not to the single measurement, so
            // it is read from there. For the typed text 1.159 the stored value is 115, and the
            // field must then show what FormatVersion makes of 115.
            QCOMPARE(Dlg().m_memory.m_nSwVersion, expected);
            // The refresh after the add writes the version back; it must read the same.
            QCOMPARE(Dlg().m_editSwVersion->text(),
                     QString::fromStdString(numtext::FormatVersion(expected)));
            QCOMPARE(Dlg().m_memory.m_nSwVersion, expected);
        }
        QCOMPARE(int{m.m_nStatus}, int{MESSWERT});
        QCOMPARE(int{m.m_nStageLength}, 180);
    }

    // All steps share one window, so each result depends on the one before: 700 and abc keep the
    // 30, and -1 keeps the 600. Both 0 and 600 are accepted. Unlike the fields above, a bad stage
    // length brings up no message box, since Add would fail on one.
    void stageLengthOutsideTheRangeKeepsThePosition() {
        const struct {
            const char* text;
            int collected;
        } steps[] = {{"30", 30}, {"700", 30}, {"abc", 30}, {"600", 600}, {"-1", 600}, {"0", 0}};
        for (const auto& s : steps) {
            Type(w->StageLengthEdit(), QString::fromLatin1(s.text));
            Add();
            QCOMPARE_EQ(int{Newest(Dlg()).m_nStageLength}, s.collected);
        }
    }

    // Tab reaches the type group once, at its checked button; the arrow keys
    // move and check within it, running the same handler as a click.
    void typeGroupByKeyboard() {
        CSimulatorDlg& d = Dlg();
        // Without an active window the application has no focus widget, and the key clicks below
        // would have no target.
        QVERIFY(QTest::qWaitForWindowActive(&d));
        // Asked anew at each use, because every key press may move the focus.
        const auto focus = [] { return QApplication::focusWidget(); };
        d.m_editId->setFocus();
        QTest::keyClick(focus(), Qt::Key_Backtab);
        QCOMPARE(focus(), d.m_radioSingle);
        QVERIFY(!d.m_checkLastInStepTest->isEnabled());

        QTest::keyClick(focus(), Qt::Key_Down);
        QCOMPARE(focus(), d.m_radioPreload);
        QVERIFY(d.m_radioPreload->isChecked());
        QVERIFY(!d.m_radioSingle->isChecked());
        QVERIFY(d.m_checkLastInStepTest->isEnabled());  // the click handler ran
        QTest::keyClick(focus(), Qt::Key_Down);
        QCOMPARE(focus(), d.m_radioMainload);
        QTest::keyClick(focus(), Qt::Key_Up);
        QCOMPARE(focus(), d.m_radioPreload);
        QVERIFY(d.m_radioPreload->isChecked());

        // The last-in-step-test box is enabled by now, yet Tab goes straight to the ID field.
        // Going back lands on the pre-load button, which is the checked one, and not on the first
        // button of the group.
        QTest::keyClick(focus(), Qt::Key_Tab);  // out of the group at once
        QCOMPARE(focus(), d.m_editId);
        QTest::keyClick(focus(), Qt::Key_Backtab);
        QCOMPARE(focus(), d.m_radioPreload);
        // Shows that a type chosen with the keys reaches the stored measurement and not just the
        // button.
        Add();
        QCOMPARE(int{Newest(d).m_nTestType}, int{TEST_PRELOAD});
    }

    // Shift+F10 opens the window's menu wherever the focus is.
    void menuByKeyboard() {
        CSimulatorDlg& d = Dlg();
        QVERIFY(QTest::qWaitForWindowActive(&d));
        // An edit field, a combo box and a list stand for controls that handle keys in different
        // ways. The casts give the braced list one common element type.
        for (QWidget* control :
             {static_cast<QWidget*>(d.m_editValue), static_cast<QWidget*>(d.m_comboStatus),
              static_cast<QWidget*>(d.m_listMeasurements)}) {
            control->setFocus();
            QStringList entries;
            // Started before the key press, because an open menu may run its own event loop and
            // hold up the key click until it closes. The timer fires inside that loop, collects
            // the entries and closes the menu.
            QTimer::singleShot(50, &d, [&entries] {
                if (auto* menu = qobject_cast<QMenu*>(QApplication::activePopupWidget())) {
                    for (QAction* action : menu->actions()) {
                        entries << action->text();
                    }
                    menu->close();
                }
            });
            // Tied to the dialog as its context object, so a timer still pending when the dialog
            // is destroyed does not fire.
            QTimer::singleShot(5000, &d, [] {  // never hang on a menu that stayed open
                if (QWidget* popup = QApplication::activePopupWidget()) {
                    popup->close();
                }
            });
            QTest::keyClick(QApplication::focusWidget(), Qt::Key_F10, Qt::ShiftModifier);
            // Retries for a while, so it works whether or not the key click waits for the menu. A
            // separator has an empty text and would show up as an additional entry.
            QTRY_COMPARE(entries, (QStringList{QString::fromUtf8("&Info über Fennix..."),
                                               QStringLiteral("&Fehler...")}));
        }
    }

    void statusIsTheComboIndex() {
        QComboBox* combo = Dlg().m_comboStatus;
        // The order goes down and up again, so a status left over from the add before would not
        // match.
        for (int index : {6, 2, 7}) {
            combo->setFocus();
            combo->setCurrentIndex(index);  // as picked from the drop-down list
            Add();
            QCOMPARE(int{Newest(Dlg()).m_nStatus}, index);
        }
    }

    void addShowsTheNextIdAndAnnouncesIt() {
        for (int n = 1; n <= 3; ++n) {
            Add();
            QCOMPARE(Dlg().m_editId->text(), QString::number(n + 1));
            // Reads exactly the eight characters of one announcement. Anything sent beyond one per
            // add would be left over for the check after the loop.
            QCOMPARE(w->peer.ReadString(8), std::string("menotify"));
        }
        QCOMPARE(uitest::Entries(Dlg().m_listMeasurements), QStringList({"1", "2", "3"}));
        QCOMPARE(w->Received(), std::string());
    }

    // The five type controls and the stored flags through a whole step test.
    void stepTestThroughTheTypeControls() {
        // What the operator clicks before pressing the add button. With kNone the add uses the
        // controls just as the previous step left them.
        enum Action { kNone, kPreload, kMainload, kPostloadLast, kPreloadLastThenSingle };
        struct State {
            bool enabled[5];  // single, pre-load, main load, post-load, last in step test
            bool checked[5];
        };
        // The rows form one sequence and depend on their order. The pre-load opens the step test
        // (first 1, phase 1) and locks the single button, and the main load (phase 2) locks the
        // pre-load as well. The post-load marked as last closes the test: phase returns to 0, the
        // selection goes back to single, and the last box is cleared and disabled. A single
        // measurement is stored as both first and last.
        const struct {
            const char* name;
            Action action;
            bool lastEnabledAfterClicks;
            int type, first, last;  // of the stored measurement
            int phase;
            State after;
        } steps[] = {
            {"pre-load",
             kPreload,
             true,
             1,
             1,
             0,
             1,
             {{false, true, true, true, true}, {false, true, false, false, false}}},
            {"main load",
             kMainload,
             true,
             2,
             0,
             0,
             2,
             {{false, false, true, true, true}, {false, false, true, false, false}}},
            {"main load again",
             kNone,
             true,
             2,
             0,
             0,
             2,
             {{false, false, true, true, true}, {false, false, true, false, false}}},
            {"post-load, last",
             kPostloadLast,
             true,
             3,
             0,
             1,
             0,
             {{true, true, true, true, false}, {true, false, false, false, false}}},
            {"single",
             kNone,
             false,
             0,
             1,
             1,
             0,
             {{true, true, true, true, false}, {true, false, false, false, false}}},
            // The last flag stays checked, though disabled, when "Einzelmessung" follows.
            {"single with last checked",
             kPreloadLastThenSingle,
             false,
             0,
             1,
             1,
             0,
             {{true, true, true, true, false}, {true, false, false, false, false}}},
        };

        CSimulatorDlg& d = Dlg();
        // The order must match the arrays in State, since both are walked with the same index.
        QAbstractButton* controls[5] = {d.m_radioSingle, d.m_radioPreload, d.m_radioMainload,
                                        d.m_radioPostload, d.m_checkLastInStepTest};
        for (const auto& s : steps) {
            const QByteArray step(s.name);
            switch (s.action) {
                case kNone:
                    break;
                case kPreload:
                    Click(d.m_radioPreload);
                    break;
                case kMainload:
                    Click(d.m_radioMainload);
                    break;
                case kPostloadLast:
                    Click(d.m_radioPostload);
                    Click(d.m_checkLastInStepTest);
                    break;
                case kPreloadLastThenSingle:
                    Click(d.m_radioPreload);
                    Click(d.m_checkLastInStepTest);
                    Click(d.m_radioSingle);
                    QVERIFY2(d.m_checkLastInStepTest->isChecked(), step);
                    break;
            }
            // Checked before the add, because the add itself changes which controls are enabled:
            // after the closing post-load the box is disabled again.
            QVERIFY2(d.m_checkLastInStepTest->isEnabled() == s.lastEnabledAfterClicks, step);
            Add();
            // The stored last flag is 1 for a single measurement even with the box unchecked, as
            // the step before shows. The form's own record is therefore checked as well.
            if (s.action == kPreloadLastThenSingle) {
                QVERIFY2(d.m_newMeasurement.m_bLastMeasurement == 1, step);
            }
            const CMeasurement& m = Newest(d);
            QVERIFY2(m.m_nTestType == s.type, step);
            QVERIFY2(m.m_bFirstMeasurement == s.first, step);
            QVERIFY2(m.m_bLastMeasurement == s.last, step);
            QVERIFY2(d.m_memory.m_nStepTestPhase == s.phase, step);
            for (int i = 0; i < 5; ++i) {
                // Names the step and the control in a failure, for example "main load control 3"
                // for the post-load button.
                const QByteArray what = step + " control " + QByteArray::number(i);
                QVERIFY2(controls[i]->isEnabled() == s.after.enabled[i], what);
                QVERIFY2(controls[i]->isChecked() == s.after.checked[i], what);
            }
        }
    }

    void manualTimeOutsideTheCalendarIsRefused() {
        CSimulatorDlg& d = Dlg();
        QVERIFY(!d.m_dateMeasurement->isEnabled());
        Click(d.m_checkManualTime);
        QVERIFY(d.m_dateMeasurement->isEnabled());
        QVERIFY(d.m_timeMeasurement->isEnabled());
        // A date before 1970, the first year the form accepts.
        d.m_dateMeasurement->setDate(QDate(1965, 6, 1));
        d.m_timeMeasurement->setTime(QTime(10, 0, 0));
        Type(d.m_editValue, "4.5");
        Type(d.m_editHmgId, "99");

        QString message;
        {
            uitest::ModalScript script({uitest::AnswerMessageBox(&message)});
            Click(w->Button("IDC_1001"));
            QVERIFY(script.Done());
        }
        QVERIFY2(message.contains("1965"), qPrintable(message));
        QCOMPARE(d.m_memory.FindNewest(), -1);
        // A refusal uses up no number: the counter stays at 0 and the ID field still offers 1.
        QCOMPARE(d.m_memory.m_nLastNumber, 0);
        QCOMPARE(d.m_listMeasurements->count(), 0);
        QCOMPARE(d.m_editId->text(), QString("1"));
        QCOMPARE(w->Received(), std::string());
        // Read before the time: kept in the record. The identity is read after it.
        QCOMPARE(int{d.m_newMeasurement.m_nLactate}, 45);
        QCOMPARE(d.m_memory.m_strHmgId, std::string("99"));  // by the field's own handler

        // Manual time off: the picker's 1965 no longer matters.
        Click(d.m_checkManualTime);
        QVERIFY(!d.m_dateMeasurement->isEnabled());
        QVERIFY(!d.m_timeMeasurement->isEnabled());
        // The clock is read on both sides of the add, so the check holds however long the add
        // takes.
        const std::int64_t before = CurrentTime();
        Add();
        const std::int64_t after = CurrentTime();
        // The refused attempt took no slot, so the first stored measurement lands in slot 0.
        QCOMPARE(d.m_memory.FindNewest(), 0);
        const CMeasurement& m = Newest(d);
        QVERIFY(m.m_time >= before && m.m_time <= after);
        // One announcement in total, from the accepted add.
        QCOMPARE(w->Received(), std::string("menotify"));
    }

    // Builds its own dialog, because the shared window is connected to a working pseudo-terminal
    // and this case needs a port that cannot be opened.
    void addWithoutAPortStillStores() {
        ComPortTable ports;
        QVERIFY(ports.Assign(1, "/nonexistent/hmg-form-test-port"));
        CSimulatorDlg d(nullptr, ports);
        d.Create();
        d.show();
        // Either no port object or a closed one is acceptable here.
        QVERIFY(d.m_pSerialPort == nullptr || !d.m_pSerialPort->IsOpen());
        uitest::ModalScript none({});
        Click(d.findChild<QPushButton*>("IDC_1001"));
        QVERIFY(none.Unexpected().isEmpty());
        QCOMPARE(uitest::Entries(d.m_listMeasurements), QStringList("1"));
        QCOMPARE(d.m_editId->text(), QString("2"));
    }

    // The expected seconds assume Central European local time. Noon on 15 January is 11:00 UTC,
    // while noon on 15 July is 10:00 UTC because of summer time. 01:00 on 1 January 1970 is
    // exactly second 0.
    void manualTimeIsTakenInLocalTime() {
        const struct {
            QDate date;
            QTime time;
            std::int64_t utc;
        } cases[] = {
            {QDate(2024, 1, 15), QTime(12, 0, 0), 1705316400},  // CET, UTC+1
            {QDate(2024, 7, 15), QTime(12, 0, 0), 1721037600},  // CEST, UTC+2
            {QDate(1970, 1, 1), QTime(1, 0, 0), 0},             // the first second there is
            {QDate(3000, 12, 31), QTime(23, 59, 59), 32535212399},
        };
        CSimulatorDlg& d = Dlg();
        // Ticked once for the whole test, as the manual time setting has to survive each add.
        Click(d.m_checkManualTime);
        for (const auto& c : cases) {
            d.m_dateMeasurement->setDate(c.date);
            d.m_timeMeasurement->setTime(c.time);
            Add();
            QCOMPARE(Newest(d).m_time, c.utc);
        }
        d.m_dateMeasurement->setDate(QDate(1970, 1, 1));
        // One second earlier than the accepted third case: 00:59:59 local time is 23:59:59 UTC on
        // 31 December 1969, which is second -1.
        d.m_timeMeasurement->setTime(QTime(0, 59, 59));  // 1969 in UTC
        QString message;
        uitest::ModalScript script({uitest::AnswerMessageBox(&message)});
        // Clicks the button directly because Add would report the expected message box as a
        // failure.
        Click(w->Button("IDC_1001"));
        QVERIFY(script.Done());
        // Four cases were stored, and the refused one does not advance the number.
        QCOMPARE(Dlg().m_memory.m_nLastNumber, 4);
    }
};

// The test class is declared in a source file and not in a header, so its generated moc code has
// to be included at the end, after the class.
HMG_WINDOW_TEST_MAIN(FormTest)
#include "form_test.moc"
