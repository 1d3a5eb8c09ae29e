// The main window as the operator and the PC meet it: start-up defaults, what
// a screen reader is told, the layout with every text it can show, the date
// pickers' calendars, Qt's own texts in German, the port list over
// pseudo-terminals, the protocol through the running window, Exit, Escape and
// Close, the About box, the device clock, the application's start-up and its
// command line.
#include <QAbstractItemView>
#include <QAccessible>
#include <QComboBox>
#include <QContextMenuEvent>
#include <QDialog>
#include <QGroupBox>
#include <QLabel>
#include <QLocale>
#include <QMenu>
#include <QScreen>
#include <QSet>
#include <QTemporaryDir>
#include <QToolButton>
#include <QTranslator>

#include <array>
#include <cstdint>
#include <cstdlib>
#include <ctime>

#include <fcntl.h>
#include <sys/file.h>
#include <unistd.h>

#include "about_dlg.h"
#include "command_responder.h"
#include "dialog_semantics.h"
#include "dialog_templates.h"
#include "local_time.h"
#include "simulator_app.h"
#include "translations.h"
#include "up_down_ctrl.h"
#include "window_test_driver.h"

using namespace std::chrono_literals;

namespace {

// Eight characters of header, the ten digits of the HMG-ID and the version without its point: 8 +
// 10 + 3 = 21 characters. It matches the identity fields' start values, 0000102031 and 1.06, so a
// test that edits those fields first cannot compare against it.
const std::string kIdentityAnswer = "puthmgid0000102031106";

using uitest::PortWindow;
using uitest::ReadFor;

// Goes through the same text form as the command line option, for example "COM5=" followed by the
// path. The pairs may come in any order; twoPortsAndASwitchByTheOperator passes 5 before 2 and
// still expects COM2 first in the list.
ComPortTable Ports(const std::vector<std::pair<int, std::string>>& assignments) {
    ComPortTable ports;
    for (const auto& [number, path] : assignments) {
        ports.AssignFromOption("COM" + std::to_string(number) + "=" + path);
    }
    return ports;
}

// Reads n bytes from the PC's side while the window keeps handling its events.
std::string ReadAnswer(PtyPeer& peer, std::size_t n, std::chrono::milliseconds timeout = 10s) {
    // The window lives in this same thread, so a single long blocking read would keep it from ever
    // answering. The loop therefore alternates short turns of event handling and reading. It asks
    // only for the bytes still missing, which leaves later ones for the next read. On timeout it
    // returns what has arrived, and the caller's comparison shows the shortfall.
    std::string out;
    const auto deadline = std::chrono::steady_clock::now() + timeout;
    while (out.size() < n && std::chrono::steady_clock::now() < deadline) {
        QCoreApplication::processEvents(QEventLoop::AllEvents, 10);
        const auto part = peer.ReadExactly(n - out.size(), 10ms);
        out.append(part.begin(), part.end());
    }
    return out;
}

// Another program that holds a port: an open descriptor with an exclusive lock.
class PortHolder {
public:
    // LOCK_NB makes a lock held elsewhere fail at once instead of hanging the test, and O_NOCTTY
    // keeps the terminal from becoming the test's controlling one. Without the lock the test would
    // prove nothing, hence the fatal end.
    explicit PortHolder(const std::string& path)
        : m_fd(::open(path.c_str(), O_RDWR | O_NOCTTY | O_CLOEXEC)) {
        if (m_fd < 0 || ::flock(m_fd, LOCK_EX | LOCK_NB) != 0) {
            qFatal("cannot hold %s", path.c_str());
        }
    }
    ~PortHolder() { Release(); }
    PortHolder(const PortHolder&) = delete;
    PortHolder& operator=(const PortHolder&) = delete;
    // Closing the descriptor gives up the lock. The -1 makes a second call do nothing, so the
    // destructor after an explicit Release cannot close a descriptor number that has been reused
    // since.
    void Release() {
        if (m_fd >= 0) {
            ::close(m_fd);
            m_fd = -1;
        }
    }

private:
    int m_fd;
};

// Guards the calls to TextCut, which takes everything that is not a label for a button and would
// dereference a null pointer for other widgets.
bool IsTextControl(const QWidget* w) {
    return qobject_cast<const QLabel*>(w) || qobject_cast<const QAbstractButton*>(w);
}

QString AccessibleText(QWidget* control, QAccessible::Text which) {
    QAccessibleInterface* accessible = QAccessible::queryAccessibleInterface(control);
    // The marker keeps a control without an interface apart from one whose text is empty, which
    // several tests expect as a valid result.
    return accessible != nullptr ? accessible->text(which) : QStringLiteral("<no interface>");
}

// Serves the failure messages: object name and accessible name together, because many controls are
// known only by an id such as IDC_1030.
QString Describe(QWidget* control) {
    return control->objectName() + QLatin1Char('/') + AccessibleText(control, QAccessible::Name);
}

// Empty when the control shows its whole text; else what is cut. A label that
// wraps may use the lines its height holds, with no word wider than the label.
QString TextCut(QWidget* control) {
    auto* label = qobject_cast<QLabel*>(control);
    // The control must be a QLabel or a QAbstractButton; the second cast is not checked.
    const QString text =
        label != nullptr ? label->text() : qobject_cast<QAbstractButton*>(control)->text();
    const auto cut = [&](const QString& why) {
        return Describe(control) + QStringLiteral(" \"") + text + QStringLiteral("\": ") + why;
    };
    if (label != nullptr && label->wordWrap()) {
        const QFontMetrics metrics(label->font());
        // Wrapping breaks only between words, so a single word wider than the label would be
        // clipped even when the height suffices. The height test below cannot be relied on to
        // notice that.
        for (const QString& word : text.split(QLatin1Char(' '), Qt::SkipEmptyParts)) {
            if (metrics.horizontalAdvance(word) > label->contentsRect().width()) {
                return cut(QStringLiteral("\"%1\" is wider than the label").arg(word));
            }
        }
        // With wrapping the width is given and the height is what can run out: a text that needs
        // 32 px at this width is reported in a label 30 px high and accepted in one of 32.
        const int needed = label->heightForWidth(label->width());
        return needed <= label->height() ? QString()
                                         : cut(QStringLiteral("needs %1 px high, has %2")
                                                   .arg(needed)
                                                   .arg(label->height()));
    }
    // Without wrapping the width decides. The size hint includes what surrounds the text, such as
    // a button's frame or a check box's indicator, so the text must fit beside those too.
    const int needed = control->sizeHint().width();
    return needed <= control->width()
               ? QString()
               : cut(QStringLiteral("needs %1 px, has %2").arg(needed).arg(control->width()));
}

// The texts of a dialog's buttons, without their '&' marks, sorted.
QStringList ButtonTexts(QWidget* dialog) {
    QStringList texts;
    for (QAbstractButton* button : dialog->findChildren<QAbstractButton*>()) {
        // Restricting the list to push buttons drops the tool buttons a file dialog also has, and
        // hidden ones are not offered to the operator. Sorting afterwards makes the result
        // independent of the button order, which differs between platform styles.
        if (qobject_cast<QPushButton*>(button) != nullptr && button->isVisible()) {
            texts << button->text().remove(QLatin1Char('&'));
        }
    }
    texts.sort();
    return texts;
}

// Opens a date picker's calendar as the operator does, with a click on its
// arrow; returns the calendar, or nullptr when none appeared.
QWidget* OpenCalendar(QDateEdit* picker) {
    // Five pixels in from the right edge at half the height lies on the arrow; a click further
    // left would land in the date text and open nothing.
    QTest::mouseClick(picker, Qt::LeftButton, Qt::NoModifier,
                      QPoint(picker->width() - 5, picker->height() / 2));
    QWidget* calendar = nullptr;
    const auto deadline = std::chrono::steady_clock::now() + 5s;
    // The popup need not be up when the click returns, so events are handled until one appears or
    // five seconds have passed. Whatever popup is active is returned, so an earlier one must be
    // gone before the call.
    while (calendar == nullptr && std::chrono::steady_clock::now() < deadline) {
        QCoreApplication::processEvents(QEventLoop::AllEvents, 10);
        calendar = QApplication::activePopupWidget();
    }
    return calendar;
}

// Qt's German for one test, taken back afterwards so the other tests keep
// the texts they were written against.
struct GermanForThisTest {
    // Must stay the first member. Members are initialised in the order of declaration, so this
    // copy of the default locale is taken before the next line installs the translations.
    const QLocale before;
    const bool installed = InstallGermanTranslations(*QCoreApplication::instance());
    ~GermanForThisTest() {
        // Takes down every translator that is a child of the application, not only those installed
        // here. Each is removed before it is deleted, and the default locale comes back last.
        for (QTranslator* translator : QCoreApplication::instance()->findChildren<QTranslator*>()) {
            QCoreApplication::removeTranslator(translator);
            delete translator;
        }
        QLocale::setDefault(before);
    }
};

// 2024-03-15 12:00:00 UTC: 13:00 in Berlin.
constexpr std::int64_t kMarch15Noon = 1710504000;

// The device clock stands still at t, in Berlin's time zone: what the window's
// clock tick shows is then known, however late a loaded machine lets it come.
void FreezeDeviceClock(CSimulatorDlg& dlg, std::int64_t t) {
    // The C library takes up a changed TZ reliably only after tzset. The zone stays set for the
    // rest of the process. In mid-March Berlin is still on winter time, one hour ahead of UTC,
    // which is why 12:00 UTC shows as 13:00.
    setenv("TZ", "Europe/Berlin", 1);
    tzset();
    dlg.m_device.Clock().Set(t);
    dlg.m_device.Clock().SetRunning(false);
}

}  // namespace

class TestMainWindow : public QObject {
    Q_OBJECT

private slots:
    void startupDefaults() {
        PtyPeer peer;
        // One usable port given as COM2, so that the status text checked below must come from the
        // number assigned and not from a fixed COM1.
        PortWindow w(Ports({{2, peer.SlavePath()}}));
        CSimulatorDlg& d = *w.dlg;

        QCOMPARE(d.windowTitle(), QString::fromUtf8("Nubeo Simulator V1.06"));
        QVERIFY(!d.windowIcon().isNull());
        QCOMPARE(d.minimumSize(), d.maximumSize());  // a fixed frame
        QCOMPARE(d.m_editId->text(), QStringLiteral("1"));
        QVERIFY(d.m_editId->isReadOnly());
        QCOMPARE(w.Child<QLineEdit>("IDC_1030")->text(), QStringLiteral("180"));
        // The up-down keeps a position of its own beside the text of the edit, so both are
        // checked; stageLengthUpDown has a case where the two differ.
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
        // The order is part of the contract: an entry's index is its status code. Other tests
        // select by code, as with setCurrentIndex(ERR_HIGH_VAL), and index 1 is MESSWERT.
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
        // Unlike the other details this placeholder ends in a blank, and the comparison is exact.
        QCOMPARE(d.m_staticDetailStageLength->text(), QStringLiteral("- - - "));
        QCOMPARE(d.m_listMeasurements->count(), 0);
        // The identity fields' change handlers gave the memory its identity.
        QCOMPARE(d.m_memory.m_strHmgId, std::string("0000102031"));
        // The memory holds the version as a whole number, 1.06 becoming 106, the form in which it
        // also ends the identity answer.
        QCOMPARE(d.m_memory.m_nSwVersion, 106);
        QCOMPARE(w.Status(), QStringLiteral("COM2 opened."));
        QCOMPARE(d.m_nLinkState, static_cast<std::int32_t>(LINK_READY));
        // The first tab stop has the focus: the type group at its checked button.
        QCOMPARE(d.focusWidget(), static_cast<QWidget*>(d.m_radioSingle));
        // Nothing is shown in the details yet, the pickers included.
        QCOMPARE(d.m_dateDetail->text(), QStringLiteral("- - -"));
        QCOMPARE(d.m_timeDetail->text(), QStringLiteral("- - -"));
    }

    // What a screen reader is told about each control: the name, and for the
    // labels the window writes into, the current text as name and their
    // caption as description.
    void controlsCarryTheirNames_data() {
        // Each row names one control and the exact texts it must report. An empty description is
        // also checked, so a control that gains one unexpectedly fails its row.
        QTest::addColumn<QString>("objectName");
        QTest::addColumn<QString>("name");
        QTest::addColumn<QString>("description");
        QTest::newRow("member edit") << "m_editHmgId"
                                     << "HMG-ID" << QString();
        QTest::newRow("edit named by its label") << "m_editValue"
                                                 << "Messwert [mmol/l]" << QString();
        QTest::newRow("default button") << "IDOK"
                                        << "Exit" << QString();
        QTest::newRow("button without member")
            << "IDC_1001" << QString::fromUtf8("Messung hinzufügen") << QString();
        QTest::newRow("buddy edit")
            << "IDC_1030" << QString::fromUtf8("Stufenlänge [s]") << QString();
        // The name here is live text, so this row depends on the test body giving its terminal the
        // number COM1.
        QTest::newRow("port status") << "m_staticComStatus"
                                     << "COM1 opened."
                                     << "ComPort-Status";
        QTest::newRow("detail value") << "m_staticDetailLactate"
                                      << "- - -"
                                      << "Laktat:";
        QTest::newRow("detail without caption") << "m_staticDetailFirst"
                                                << "- - -" << QString();
        QTest::newRow("caption") << "IDC_1041"
                                 << "Datum/Zeit" << QString();
        QTest::newRow("new measurement date") << "m_dateMeasurement"
                                              << "Neue Messung Datum" << QString();
        QTest::newRow("new measurement time") << "m_timeMeasurement"
                                              << "Neue Messung Zeit" << QString();
        QTest::newRow("device date")
            << "m_dateDevice" << QString::fromUtf8("Gerätedaten Datum") << QString();
        QTest::newRow("device time")
            << "m_timeDevice" << QString::fromUtf8("Gerätedaten Zeit") << QString();
        QTest::newRow("detail date") << "m_dateDetail"
                                     << "Messdaten Datum" << QString();
        QTest::newRow("detail time") << "m_timeDetail"
                                     << "Messdaten Zeit" << QString();
        // The two arrow buttons sit inside the up-down and not directly in the dialog; the body
        // finds them because findChild searches all levels.
        QTest::newRow("spinner up") << "up" << QString::fromUtf8("Höher") << QString();
        QTest::newRow("spinner down") << "down"
                                      << "Niedriger" << QString();
        QTest::newRow("port list") << "m_listComPorts"
                                   << "ComPort-Liste" << QString();
        QTest::newRow("wrapped check box") << "m_checkManualTime"
                                           << "manuelle Zeitvorgabe" << QString();
    }
    void controlsCarryTheirNames() {
        QFETCH(QString, objectName);
        QFETCH(QString, name);
        QFETCH(QString, description);
        PtyPeer peer;
        PortWindow w(Ports({{1, peer.SlavePath()}}));
        auto* control = w.dlg->findChild<QWidget*>(objectName);
        QVERIFY(control != nullptr);
        QCOMPARE(AccessibleText(control, QAccessible::Name), name);
        QCOMPARE(AccessibleText(control, QAccessible::Description), description);
    }

    // The pickers report the value they show; the Status combo is labelled by
    // its caption, so a screen reader names it from there.
    void pickersReportTheirValueAndTheComboItsLabel() {
        PtyPeer peer;
        PortWindow w(Ports({{1, peer.SlavePath()}}));
        CSimulatorDlg& d = *w.dlg;
        d.m_dateMeasurement->setDate(QDate(2026, 7, 1));
        d.m_timeMeasurement->setTime(QTime(9, 30, 15));
        // The value follows the format on display, with the day first and leading zeros, so 1 July
        // 2026 reads 01.07.2026.
        QCOMPARE(AccessibleText(d.m_dateMeasurement, QAccessible::Value),
                 QStringLiteral("01.07.2026"));
        QCOMPARE(AccessibleText(d.m_timeMeasurement, QAccessible::Value),
                 QStringLiteral("09:30:15"));

        QAccessibleInterface* combo = QAccessible::queryAccessibleInterface(d.m_comboStatus);
        QVERIFY(combo != nullptr);
        QStringList labels;
        // A relation is a pair of the other control's interface and the kind of relation.
        // Collecting all of them before comparing makes a missing label fail as well as a second
        // one.
        for (const auto& [other, relation] : combo->relations(QAccessible::Label)) {
            labels << other->text(QAccessible::Name);
        }
        QCOMPARE(labels, QStringList{QStringLiteral("Status")});
    }

    // The Status list that drops down shows every entry whole.
    void statusListShowsEveryEntryWhole() {
        PtyPeer peer;
        PortWindow w(Ports({{1, peer.SlavePath()}}));
        QComboBox* combo = w.dlg->m_comboStatus;
        combo->showPopup();
        QAbstractItemView* view = combo->view();
        // The rows have their final width only once the list is on the screen, so the measuring
        // waits for it.
        QTRY_VERIFY(view->isVisible());
        for (int i = 0; i < combo->count(); ++i) {
            const int needs = view->fontMetrics().horizontalAdvance(combo->itemText(i));
            // Strictly greater, so a row exactly as wide as its text fails: the item needs some
            // room beside the letters. For a text of 120 px the row must be at least 121 px wide.
            QVERIFY2(view->visualRect(combo->model()->index(i, 0)).width() > needs,
                     qPrintable(combo->itemText(i)));
        }
        combo->hidePopup();
    }

    // A measurement beyond the visible rows scrolls into view, whoever adds
    // it, and the list's listeners are told of the new row.
    void newMeasurementScrollsIntoViewAndIsAnnounced() {
        PtyPeer peer;
        PortWindow w(Ports({{1, peer.SlavePath()}}));
        CSimulatorDlg& d = *w.dlg;
        // The update handler is a plain function pointer, so its lambda can capture nothing and
        // reaches these two only because they are static. Being static they also outlive the test,
        // hence the reset right below.
        static QList<int> inserted;
        static QObject* list = nullptr;
        inserted.clear();
        list = d.m_listMeasurements;
        QAccessible::installUpdateHandler([](QAccessibleEvent* e) {
            // The handler is called for the whole application. The object check keeps only this
            // list's events, and the cast below is valid only for the event type tested here.
            if (e->type() == QAccessible::TableModelChanged && e->object() == list) {
                const auto* change = static_cast<QAccessibleTableModelChangeEvent*>(e);
                if (change->modelChangeType() == QAccessibleTableModelChangeEvent::RowsInserted) {
                    inserted << change->firstRow();
                }
            }
        });
        QAccessible::setActive(true);
        // A row counts as visible only when its whole rectangle lies inside the viewport; one cut
        // at the edge does not.
        const auto visible = [&d](int row) {
            const QRect rect =
                d.m_listMeasurements->visualItemRect(d.m_listMeasurements->item(row));
            return d.m_listMeasurements->viewport()->rect().contains(rect);
        };
        CMeasurement m;
        m.m_nStatus = MESSWERT;
        m.m_nLactate = 20;
        for (int i = 0; i < 20; ++i) {
            m.m_time = CurrentTime();
            // These enter through the device and not through the window's button, so the list must
            // follow changes that it did not start itself.
            d.m_device.AddMeasurement(m, ChangeOrigin::kControl, false);
        }
        const int last = d.m_listMeasurements->count() - 1;
        QCOMPARE(last, 19);
        // Row 0 being out of sight proves that twenty rows exceed the viewport. Without that, the
        // last row would be visible even if nothing had scrolled.
        QVERIFY(!visible(0));
        QVERIFY(visible(last));
        // Only a platform with an accessibility bridge passes the events on
        // (the offscreen one has none); there the new row must be the last told.
        const bool bridge = QAccessible::isActive();
        if (bridge) {
            QVERIFY(!inserted.isEmpty());
            QCOMPARE(inserted.back(), last);
        }

        // The view still stands at the bottom from the adds above. Moving it to the top makes sure
        // that the next add has to scroll by itself.
        d.m_listMeasurements->scrollToTop();
        uitest::ModalScript none({});
        // The twenty-first measurement comes from the operator's button this time, so both ways of
        // adding are covered. It lands in row 20, and the empty script records any dialog that
        // gets in the way.
        QTest::mouseClick(d.findChild<QPushButton*>(QStringLiteral("IDC_1001")), Qt::LeftButton);
        QVERIFY(none.Unexpected().isEmpty());
        QCOMPARE(d.m_listMeasurements->count(), 21);
        QVERIFY(visible(20));
        if (bridge) {
            QCOMPARE(inserted.back(), 20);
        }
        // The handler compares against a pointer to this window's list, so it is taken out before
        // the window goes and before other tests raise events.
        QAccessible::installUpdateHandler(nullptr);
        QAccessible::setActive(false);
    }

    // The measurement's details and the link state reach a screen reader as
    // they change: each value label's accessible name is its current text.
    // (QLabel announces the change itself when no fixed name is set; the
    // offscreen platform has no accessibility bridge to observe that.)
    void valueLabelsSpeakTheirCurrentText() {
        PtyPeer peer;
        PortWindow w(Ports({{1, peer.SlavePath()}}));
        CSimulatorDlg& d = *w.dlg;

        // Typed into a fresh window where the single measurement is chosen, so the record carries
        // both the first and the last flag, as the table below expects.
        uitest::Type(d.m_editValue, QStringLiteral("12.3"));
        uitest::Click(w.Child<QPushButton>("IDC_1001"));
        uitest::SelectRow(d.m_listMeasurements, 0);
        // Each label is paired with the exact text to be spoken, units included. The number is 1
        // because this is the first measurement in an empty memory.
        const struct {
            QLabel* label;
            QString spoken;
        } details[] = {
            {d.m_staticDetailId, "1"},
            {d.m_staticDetailFirst, "Erste Messung"},
            {d.m_staticDetailLast, "Letzte Messung"},
            {d.m_staticDetailType, "Einzelmessung"},
            {d.m_staticDetailStageLength, "180 s"},
            {d.m_staticDetailTemperature, QString::fromUtf8("22 °C")},
            {d.m_staticDetailLactate, "12.3 mmol/l"},
            {d.m_staticDetailStatus, "Messwert"},
        };
        for (const auto& detail : details) {
            QCOMPARE(AccessibleText(detail.label, QAccessible::Name), detail.spoken);
        }

        // Selecting another measurement: the names follow; an empty flag reads as nothing.
        uitest::Click(d.m_radioPreload);
        uitest::Click(w.Child<QPushButton>("IDC_1001"));
        uitest::Click(d.m_radioMainload);
        // The combo index doubles as the status code. Status and value are set independently, so
        // 0.7 mmol/l together with "Messwert zu hoch" is a legitimate record here.
        d.m_comboStatus->setCurrentIndex(ERR_HIGH_VAL);
        uitest::Type(d.m_editValue, QStringLiteral("0.7"));
        uitest::Click(w.Child<QPushButton>("IDC_1001"));
        // Row 2 is the third measurement, the main load one, because the preload one was added in
        // between. It is neither first nor last, which gives the empty flag text.
        uitest::SelectRow(d.m_listMeasurements, 2);
        QCOMPARE(AccessibleText(d.m_staticDetailId, QAccessible::Name), QStringLiteral("3"));
        QCOMPARE(AccessibleText(d.m_staticDetailFirst, QAccessible::Name), QString());
        QCOMPARE(AccessibleText(d.m_staticDetailType, QAccessible::Name),
                 QStringLiteral("Hauptbelastung"));
        QCOMPARE(AccessibleText(d.m_staticDetailLactate, QAccessible::Name),
                 QStringLiteral("0.7 mmol/l"));
        QCOMPARE(AccessibleText(d.m_staticDetailStatus, QAccessible::Name),
                 QStringLiteral("Messwert zu hoch"));
        QCOMPARE(AccessibleText(d.m_staticDetailStatus, QAccessible::Description),
                 QStringLiteral("Status:"));

        // Three adds sent three announcements of eight characters. Reading all 24 clears the line,
        // so that the next read begins with the answer to getddata.
        QCOMPARE(ReadAnswer(peer, 24), std::string("menotifymenotifymenotify"));  // the adds
        peer.Write("getddata");
        QCOMPARE(ReadAnswer(peer, 8), std::string("putddata"));
        // The answer can reach the PC before the label shows its final text, so the label is
        // polled and not read once.
        QTRY_COMPARE(AccessibleText(d.m_staticComStatus, QAccessible::Name), QStringLiteral("ok"));
        QCOMPARE(AccessibleText(d.m_staticComStatus, QAccessible::Description),
                 QStringLiteral("ComPort-Status"));
    }

    // Every text is readable in its place, and no two controls cover each
    // other except where the template nests them in a group box.
    void layoutKeepsTextsWhole() {
        PtyPeer peer;
        PortWindow w(Ports({{1, peer.SlavePath()}}));
        QList<QWidget*> controls;
        for (QObject* child : w.dlg->children()) {
            // Only direct children count, so the inner parts of composite controls, such as the
            // edit of a picker, are not measured on their own. Child windows such as popups are
            // left out because they have no place in the layout.
            if (auto* widget = qobject_cast<QWidget*>(child); widget && !widget->isWindow()) {
                controls << widget;
            }
        }
        // Ties the widgets found to the template. Were a control missing or added, the loops below
        // would go on without noticing it.
        QCOMPARE(controls.size(),
                 static_cast<qsizetype>(res::MainDialogTemplate().controls.size()));
        for (QWidget* control : controls) {
            QVERIFY2(w.dlg->rect().contains(control->geometry()), qPrintable(Describe(control)));
            if (IsTextControl(control)) {
                const QString cut = TextCut(control);
                QVERIFY2(cut.isEmpty(), qPrintable(cut));
            }
        }
        for (QWidget* a : controls) {
            for (QWidget* b : controls) {
                // Comparing the pointers lets each pair through once and never a control with
                // itself: three controls make nine passes but three comparisons. Group boxes are
                // skipped because they enclose other controls by design.
                if (a >= b || qobject_cast<QGroupBox*>(a) || qobject_cast<QGroupBox*>(b)) {
                    continue;
                }
                QVERIFY2(!a->geometry().intersects(b->geometry()),
                         qPrintable(Describe(a) + QStringLiteral(" overlaps ") + Describe(b)));
            }
        }
    }

    // The details show every text they can show whole: each status and type
    // text, both flags, and the widest numbers the record holds; the port
    // status likewise with each of its texts.
    void everyDetailTextFits() {
        PtyPeer peer;
        PortWindow w(Ports({{1, peer.SlavePath()}}));
        CSimulatorDlg& d = *w.dlg;
        // Every status the list can show (0 marks an empty slot) with every
        // type, numbered up to 65535 in slot order, so slot i is entry i.
        int added = 0;
        // Seven statuses with four types make 28 entries. They are written straight into the
        // slots, past the form and its input checks, because the widest values a record can hold
        // are wanted here.
        for (std::uint8_t status = MESSWERT; status <= ERR_LOW_VAL; ++status) {
            for (std::uint8_t type = TEST_SINGLE; type <= TEST_POSTLOAD; ++type) {
                CMeasurement& m = d.m_memory.m_aSlots[static_cast<std::size_t>(added)];
                m.m_nStatus = status;
                m.m_nTestType = type;
                // The two remainders run through all four combinations in every four entries:
                // neither flag, first only, last only, both.
                m.m_bFirstMeasurement = added % 2;
                m.m_bLastMeasurement = (added / 2) % 2;
                m.m_nStageLength = 65535;
                m.m_nLactate = 65535;
                m.m_nTemperature = 255;
                ++added;
            }
        }
        // The numbers need the final count, hence a second pass. With 28 entries and a maximum of
        // 65535 the first slot gets 65535 - 28 + 1 + 0 = 65508 and the last one 65535, so slot
        // order and number order agree.
        for (int i = 0; i < added; ++i) {
            d.m_memory.m_aSlots[static_cast<std::size_t>(i)].m_nNumber =
                static_cast<std::uint16_t>(MAX_MEASUREMENT_NUMBER - added + 1 + i);
        }
        // Slots changed directly do not reach the list by themselves; it is rebuilt from the
        // memory here, and the count shows that no entry was dropped.
        d.FillMeasurementList();
        QCOMPARE(d.m_listMeasurements->count(), added);

        QLabel* const labels[] = {d.m_staticDetailId,          d.m_staticDetailFirst,
                                  d.m_staticDetailLast,        d.m_staticDetailType,
                                  d.m_staticDetailStageLength, d.m_staticDetailTemperature,
                                  d.m_staticDetailLactate,     d.m_staticDetailStatus};
        QSet<QString> statuses;
        QSet<QString> types;
        QSet<QString> flags;
        for (int row = 0; row < added; ++row) {
            // The row must be inside the viewport before it is selected as an operator would do
            // it. The check after the selection confirms that the intended row was hit, since the
            // labels would otherwise show another entry.
            d.m_listMeasurements->scrollToItem(d.m_listMeasurements->item(row));
            uitest::SelectRow(d.m_listMeasurements, row);
            QCOMPARE(dlg::GetCurSel(d.m_listMeasurements), row);
            // Every label is measured for every row, as the texts change with the selection and a
            // short one in the last row would hide a longer one before it.
            for (QLabel* label : labels) {
                const QString cut = TextCut(label);
                QVERIFY2(cut.isEmpty(), qPrintable(cut));
            }
            statuses << d.m_staticDetailStatus->text();
            types << d.m_staticDetailType->text();
            flags << d.m_staticDetailFirst->text() << d.m_staticDetailLast->text();
        }
        // The widest numbers were on show, and every text was met.
        QCOMPARE(d.m_staticDetailLactate->text(), QStringLiteral("6553.5 mmol/l"));
        QCOMPARE(d.m_staticDetailStageLength->text(), QStringLiteral("65535 s"));
        QCOMPARE(d.m_staticDetailTemperature->text(), QString::fromUtf8("255 °C"));
        // Seven statuses lead to five texts, so some statuses share one. Comparing whole sets
        // fails on a text that never appeared as well as on one that is not known here.
        QCOMPARE(statuses, (QSet<QString>{"Messwert", "Messwert + gestoppte Stufendauer",
                                          "ungenutzt", "Messwert zu hoch", "Messwert zu niedrig"}));
        QCOMPARE(types, (QSet<QString>{"Einzelmessung", "Vorbelastung", "Hauptbelastung",
                                       "Nachbelastung"}));
        QCOMPARE(flags, (QSet<QString>{"Erste Messung", "Letzte Messung", QString()}));

        for (const char* status :
             {"COM8 opened.", "COM Error.", "Keine ComPorts.", protocol::kStatusSendHmgId,
              protocol::kStatusSendDData, protocol::kStatusSendMData, protocol::kStatusOk}) {
            // The texts are put into the label directly because only their width matters; bringing
            // the link into each of these states is left to the other tests.
            dlg::SetWindowText(d.m_staticComStatus, QString::fromLatin1(status));
            const QString cut = TextCut(d.m_staticComStatus);
            QVERIFY2(cut.isEmpty(), qPrintable(cut));
        }
    }

    // The template asks for the calendars of the three date pickers to drop
    // down right-aligned: the calendar's right edge meets the picker's.
    void calendarsDropDownRightAligned_data() {
        QTest::addColumn<QString>("picker");
        QTest::newRow("measurement date") << "m_dateMeasurement";
        QTest::newRow("device date") << "m_dateDevice";
        QTest::newRow("detail date") << "m_dateDetail";
    }
    void calendarsDropDownRightAligned() {
        QFETCH(QString, picker);
        PtyPeer peer;
        PortWindow w(Ports({{1, peer.SlavePath()}}));
        // The calendar is a popup opened by a mouse click, so the window is brought to the active
        // state before the first one.
        QVERIFY(QTest::qWaitForWindowActive(w.dlg.get()));
        auto* date = w.Child<QDateEdit>(qPrintable(picker));
        // Two are disabled at start (no manual time; the details only show);
        // their calendars drop down the same way once enabled.
        dlg::EnableWindow(date, true);
        for (int opening = 0; opening < 2; ++opening) {  // placed anew each time
            QWidget* calendar = OpenCalendar(date);
            QVERIFY(calendar != nullptr);
            const QRect control(date->mapToGlobal(QPoint(0, 0)), date->size());
            const QRect popup = calendar->geometry();
            // A precondition of the next check: with a calendar exactly as wide as the picker,
            // left and right alignment would look the same and the comparison of the edges would
            // prove nothing.
            QVERIFY2(popup.width() > control.width(), "the calendar is wider than the picker");
            QCOMPARE(popup.right(), control.right());
            // Above or below are both accepted, since the side depends on the room left on the
            // screen; covering the picker is not.
            QVERIFY(popup.top() >= control.bottom() || popup.bottom() < control.top());
            calendar->close();
            // OpenCalendar returns whichever popup is active, so the second round must not start
            // while the first calendar is still closing.
            QTRY_VERIFY(QApplication::activePopupWidget() == nullptr);
        }
    }

    // Without the style the calendar stays left-aligned; with it, a picker at
    // the screen's left edge keeps its calendar on the screen.
    void calendarAlignmentFollowsTheStyle_data() {
        QTest::addColumn<int>("x");  // dialog units from the dialog's left edge
        QTest::addColumn<bool>("rightAlign");
        QTest::addColumn<QString>("expected");
        QTest::newRow("plain") << 100 << false << "left edges meet";
        QTest::newRow("right-aligned") << 100 << true << "right edges meet";
        QTest::newRow("right-aligned at the screen's edge") << 0 << true << "on the screen";
    }
    void calendarAlignmentFollowsTheStyle() {
        QFETCH(int, x);
        QFETCH(bool, rightAlign);
        QFETCH(QString, expected);
        // A dialog with a single picker 60 units wide, built by the same function from the same
        // kind of template as the main window, so that position and style can vary while all else
        // stays equal.
        const std::array<res::ControlTemplate, 1> controls{{
            {1, 2000, res::ControlKind::DatePicker, "", x, 10, 60, 15,
             rightAlign ? res::kRightAlign : res::kNoStyle, "picker", "Datum"},
        }};
        const res::DialogTemplate dialogTemplate{2000, "Kalender", 200, 120, controls};
        QDialog dialog;
        res::BuildDialog(&dialog, dialogTemplate);
        const QRect screen = QGuiApplication::primaryScreen()->availableGeometry();
        // With the dialog in the screen's top left corner, x = 0 puts the picker at the screen's
        // left edge; anywhere else the third row would not test the edge at all.
        dialog.move(screen.topLeft());
        dialog.show();
        QVERIFY(QTest::qWaitForWindowExposed(&dialog));
        auto* date = dialog.findChild<QDateEdit*>(QStringLiteral("picker"));
        QVERIFY(date != nullptr);
        QWidget* calendar = OpenCalendar(date);
        QVERIFY(calendar != nullptr);
        const QRect control(date->mapToGlobal(QPoint(0, 0)), date->size());
        // The geometry is copied before the calendar closes, and closing comes before the checks,
        // so a failed one does not leave a popup open for the tests that follow.
        const QRect popup = calendar->geometry();
        calendar->close();
        if (expected == "left edges meet") {
            // Qt's own placement; the offscreen platform moves it by its window frame.
            QVERIFY2(std::abs(popup.left() - control.left()) <= 2,
                     qPrintable(QStringLiteral("calendar at x %1, picker at x %2")
                                    .arg(popup.left())
                                    .arg(control.left())));
        } else if (expected == "right edges meet") {
            QCOMPARE(popup.right(), control.right());
        } else {
            // Confirms that the case is a real one: were the right edges to meet, the calendar
            // would start left of the screen. If it fitted anyway, the next check would pass
            // without the correction having done anything.
            QVERIFY(control.right() - popup.width() < screen.left());  // would stick out
            QVERIFY(screen.contains(popup));
        }
    }

    // Qt's own texts in German: the standard buttons, the file dialog with its
    // overwrite question, and the calendar's month names.
    void qtTextsInGerman() {
        // Declared before the window so that it is destroyed after it: the window is built with
        // the German texts installed and is gone when they are withdrawn.
        GermanForThisTest german;
        if (!german.installed) {
            QSKIP(
                "Qt's German translations (qtbase_de.qm, Debian package "
                "qt6-translations-l10n) are not installed: Qt's own texts stay English");
        }
        // Two lookups without any window come first, so that a gap in the translations themselves
        // shows up apart from a fault in the dialogs.
        QCOMPARE(QCoreApplication::translate("QPlatformTheme", "Cancel"),
                 QStringLiteral("Abbrechen"));
        QCOMPARE(QCoreApplication::translate("QFileDialog", "Save As"),
                 QStringLiteral("Speichern unter"));

        QTemporaryDir dir;
        QVERIFY(dir.isValid());
        const QString existing = dir.filePath(QStringLiteral("vorhanden.dat"));
        {
            // The overwrite question comes up only for a file that exists. An empty one is enough,
            // and the inner block closes it before the dialog looks.
            QFile file(existing);
            QVERIFY(file.open(QIODevice::WriteOnly));
        }
        PtyPeer peer;
        PortWindow w(Ports({{1, peer.SlavePath()}}));
        QString title;
        QStringList fileButtons;
        QString question;
        QStringList questionButtons;
        // The steps follow the dialogs in order: choose the existing file, refuse to overwrite it,
        // then cancel the file dialog that comes back after the refusal. The captured strings are
        // filled while the dialogs are open and checked once all are closed.
        uitest::ModalScript script({
            uitest::AnswerFileDialog(QStringLiteral("fileDialogSave"), existing,
                                     [&](QFileDialog* dialog) {
                                         title = dialog->windowTitle();
                                         fileButtons = ButtonTexts(dialog);
                                     }),
            [&](QWidget* modal) -> uitest::ModalScript::Action {
                auto* box = qobject_cast<QMessageBox*>(modal);
                if (box == nullptr) {
                    // An empty action says that this step does not recognise the dialog.
                    return {};
                }
                question = box->text();
                questionButtons = ButtonTexts(box);
                QPointer<QMessageBox> guarded(box);
                // The action runs later than the step that returns it, so the box is held through
                // a QPointer, which turns null should the box be gone by then.
                return [guarded] {
                    if (guarded) {
                        guarded->button(QMessageBox::No)->click();
                    }
                };
            },
            uitest::CancelFileDialog(QStringLiteral("fileDialogSave")),
        });
        uitest::Click(w.Child<QPushButton>("IDC_1017"));
        QTRY_VERIFY(script.Done());
        QVERIFY2(script.Unexpected().isEmpty(), qPrintable(script.Unexpected().join('\n')));
        QCOMPARE(title, QStringLiteral("Speichern unter"));
        // ButtonTexts sorts the captions, so this is alphabetical order and not the order on the
        // screen.
        QCOMPARE(fileButtons, (QStringList{"Abbrechen", "Speichern"}));
        QCOMPARE(question, QString::fromUtf8("Die Datei vorhanden.dat existiert bereits.\n"
                                             "Soll sie überschrieben werden?"));
        QCOMPARE(questionButtons, (QStringList{"Ja", "Nein"}));

        // The clock's tick sets the picker to the device's day: that day is 15.03.2024.
        FreezeDeviceClock(*w.dlg, kMarch15Noon);
        w.dlg->m_dateDevice->setDate(QDate(2024, 3, 15));
        QWidget* calendar = OpenCalendar(w.dlg->m_dateDevice);
        // The month name is read from the calendar's own button, found by the object name that Qt
        // gives it; the check for null comes first because that name belongs to Qt.
        QVERIFY(calendar != nullptr);
        auto* month = calendar->findChild<QToolButton*>(QStringLiteral("qt_calendar_monthbutton"));
        QVERIFY(month != nullptr);
        QCOMPARE(month->text(), QString::fromUtf8("März"));
        calendar->close();
    }

    // Tab walks the enabled tab stops in the template's order: the type group
    // once, at its checked button; never the labels and the up-down.
    void tabOrderFollowsTheTemplate() {
        PtyPeer peer;
        PortWindow w(Ports({{1, peer.SlavePath()}}));
        // Key presses follow the application's focus widget, which exists only while the window is
        // active.
        QVERIFY(QTest::qWaitForWindowActive(w.dlg.get()));
        // Disabled at start: the manual-time pickers, the last-in-step-test box
        // (a single measurement is chosen) and the detail pickers.
        const QStringList expected{
            "m_radioSingle",      "m_editId",          "m_editValue",  "m_editTemperature",
            "m_listMeasurements", "m_editHmgId",       "IDOK",         "IDC_1000",
            "IDC_1001",           "IDC_1016",          "IDC_1017",     "m_comboStatus",
            "m_editSwVersion",    "IDC_1030",          "m_dateDevice", "m_timeDevice",
            "m_listComPorts",     "m_checkManualTime", "m_radioSingle"};
        QStringList walked;
        for (int i = 0; i < expected.size(); ++i) {
            QWidget* focus = QApplication::focusWidget();
            // The focus can sit on an inner part of a composite control. Climbing to the direct
            // child of the dialog gives the widget that carries the template's name.
            while (focus != nullptr && focus->parentWidget() != w.dlg.get()) {
                focus = focus->parentWidget();
            }
            QVERIFY(focus != nullptr);
            walked << focus->objectName();
            // The key goes to the widget that really has the focus and not to the ancestor found
            // above. The name is recorded before the key is sent, so the first entry is the focus
            // at start-up.
            QTest::keyClick(QApplication::focusWidget(), Qt::Key_Tab);
        }
        QCOMPARE(walked, expected);
    }

    void twoPortsAndASwitchByTheOperator() {
        PtyPeer com2;
        PtyPeer com5;
        PortWindow w(Ports({{5, com5.SlavePath()}, {2, com2.SlavePath()}}));
        QListWidget* list = w.dlg->m_listComPorts;
        QCOMPARE(uitest::Entries(list), (QStringList{"COM2", "COM5"}));
        QCOMPARE(dlg::GetCurSel(list), 0);
        QCOMPARE(w.Status(), QStringLiteral("COM2 opened."));
        // The command goes in from the PC's end and the answer is read there, which proves more
        // than the status text: the port named in it is the one that is served.
        com2.Write("gethmgid");
        QCOMPARE(ReadAnswer(com2, kIdentityAnswer.size()), kIdentityAnswer);

        uitest::SelectRow(list, 1);
        QCOMPARE(w.Status(), QStringLiteral("COM5 opened."));
        QCOMPARE(w.dlg->m_nLinkState, static_cast<std::int32_t>(LINK_READY));
        com5.Write("gethmgid");
        QCOMPARE(ReadAnswer(com5, kIdentityAnswer.size()), kIdentityAnswer);
        com2.Write("gethmgid");
        // Silence can only be shown over a span of time. For 300 ms the window handles its events,
        // and the port it has left must stay without an answer.
        QCOMPARE(ReadFor(com2, 300ms), std::string());

        // A command begun on one port is completed on the next: the switch keeps
        // the characters received so far.
        com5.Write("geth");
        // Half a command must not be answered; the window goes on waiting for the rest.
        QCOMPARE(ReadFor(com5, 200ms), std::string());
        uitest::SelectRow(list, 0);
        QCOMPARE(w.Status(), QStringLiteral("COM2 opened."));
        // "geth" from COM5 and "mgid" from COM2 join to gethmgid, and the answer goes out on the
        // port that is open at that moment.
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
        // Held through a pointer so that the lock can end at a chosen point, after the window has
        // been built and its probe is over.
        auto heldCom1 = std::make_unique<PortHolder>(com1.SlavePath());
        PortWindow w(Ports({{1, com1.SlavePath()}, {3, com3.SlavePath()}, {6, com6.SlavePath()}}));
        // The port is free from here on, yet the list checked next still lacks COM1.
        heldCom1.reset();
        QListWidget* list = w.dlg->m_listComPorts;
        QCOMPARE(uitest::Entries(list), (QStringList{"COM3", "COM6"}));
        QCOMPARE(w.Status(), QStringLiteral("COM3 opened."));

        // COM6 was free while the window probed it and is therefore listed. Taking the lock only
        // now makes the opening fail on selection and not during the probe.
        PortHolder heldCom6(com6.SlavePath());
        uitest::SelectRow(list, 1);
        QCOMPARE(w.Status(), QStringLiteral("COM Error."));
        QCOMPARE(w.dlg->m_nLinkState, static_cast<std::int32_t>(LINK_ERROR));
        QVERIFY(!w.dlg->m_pSerialPort->IsOpen());
        // COM3 was open until the failed switch. Its silence shows that the window does not fall
        // back to the previous port.
        com3.Write("gethmgid");
        QCOMPARE(ReadFor(com3, 300ms), std::string());

        heldCom6.Release();
        uitest::SelectRow(list, 1);
        QCOMPARE(w.Status(), QStringLiteral("COM6 opened."));
        QCOMPARE(w.dlg->m_nLinkState, static_cast<std::int32_t>(LINK_READY));
        com6.Write("gethmgid");
        QCOMPARE(ReadAnswer(com6, kIdentityAnswer.size()), kIdentityAnswer);

        // A click on the open port's entry opens it anew.
        dlg::SetWindowText(w.dlg->m_staticComStatus, QString());
        // The status text was blanked just before, so "COM6 opened." can only come from a new
        // opening and not from the one above.
        uitest::SelectRow(list, 1);
        QCOMPARE(w.Status(), QStringLiteral("COM6 opened."));
        QCOMPARE(uitest::Entries(list), (QStringList{"COM3", "COM6"}));
    }

    void noUsablePort() {
        PortWindow w(Ports({{3, "/nonexistent/hmg-tty"}}));
        QCOMPARE(w.dlg->m_listComPorts->count(), 0);
        QCOMPARE(w.Status(), QStringLiteral("Keine ComPorts."));
        // The port object exists even when there is nothing to open, and the next line
        // dereferences it.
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
        // Header, block and four trailing bytes, the same layout that a filled memory gives; the
        // length is checked first because ReadAnswer returns a short string on timeout.
        const std::string dump = ReadAnswer(peer, protocol::kMDataAnswerLength);
        QCOMPARE(dump.size(), protocol::kMDataAnswerLength);
        QCOMPARE(dump.substr(0, 8), std::string("putmdata"));
        // An empty memory packs as zero bytes, and CRC-16/ARC starts from zero, so its value over
        // a block of zeros is zero as well. That is why the four bytes after the block can be
        // compared together with it.
        QCOMPARE(dump.substr(8), std::string(MEMORY_BLOCK_SIZE + 4, '\0'));

        peer.Write("getddata");
        QCOMPARE(ReadAnswer(peer, 8), std::string("putddata"));
        QTRY_COMPARE(w.Status(), QStringLiteral("ok"));
        // The header is the whole answer to getddata; anything sent after it would turn up in this
        // wait.
        QCOMPARE(ReadFor(peer, 200ms), std::string());
    }

    void exitAnnouncesTheSwitchOff() {
        PtyPeer peer;
        PortWindow w(Ports({{1, peer.SlavePath()}}));
        uitest::Click(w.Child<QPushButton>("IDOK"));
        // The announcement is still readable after the window has closed, as the test holds the
        // PC's end of the terminal.
        QCOMPARE(ReadAnswer(peer, 8), std::string("swhmgoff"));
        QCOMPARE(w.dlg->result(), static_cast<int>(QDialog::Accepted));
        QVERIFY(!w.dlg->isVisible());
    }

    void enterInAnEditActivatesExit_data() {
        QTest::addColumn<QString>("edit");
        QTest::newRow("value") << "m_editValue";
        // A read-only edit takes no text but must still pass Return on to the default button.
        QTest::newRow("read-only id") << "m_editId";
        QTest::newRow("hmg id") << "m_editHmgId";
    }
    void enterInAnEditActivatesExit() {
        QFETCH(QString, edit);
        PtyPeer peer;
        PortWindow w(Ports({{1, peer.SlavePath()}}));
        QVERIFY(QTest::qWaitForWindowActive(w.dlg.get()));
        auto* field = w.Child<QLineEdit>(qPrintable(edit));
        // The focus is set explicitly, because at start it lies on the type buttons and not on an
        // edit.
        field->setFocus();
        QTest::keyClick(field, Qt::Key_Return);
        QCOMPARE(ReadAnswer(peer, 8), std::string("swhmgoff"));
        // ReadAnswer can return as soon as the eight characters are in, possibly ahead of the
        // dialog's result, so the result is polled.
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
            // The key is sent to an edit and not to the dialog, so the edit has to let it through.
            QTest::keyClick(w.dlg->m_editValue, Qt::Key_Escape);
        } else {
            QVERIFY(w.dlg->close());
        }
        QTRY_VERIFY(!w.dlg->isVisible());
        QCOMPARE(w.dlg->result(), static_cast<int>(QDialog::Rejected));
        // The result alone would not tell whether the PC was informed. This wait does, and it is
        // what separates these two ways out from Exit, which sends swhmgoff.
        QCOMPARE(ReadFor(peer, 300ms), std::string());
    }

    // While the About box runs its own loop the window answers the PC and its
    // clock runs on.
    void aboutBoxKeepsTheWindowServing() {
        PtyPeer peer;
        PortWindow w(Ports({{1, peer.SlavePath()}}));
        FreezeDeviceClock(*w.dlg, kMarch15Noon);
        // Midnight differs from the frozen 13:00:00, so the expected time can appear only when a
        // tick writes it while the About box is open.
        w.dlg->m_timeDevice->setTime(QTime(0, 0, 0));
        QString aboutText;
        std::string answer;
        bool clockTicked = false;
        uitest::ModalScript script({[&](QWidget* modal) -> uitest::ModalScript::Action {
            auto* about = qobject_cast<CAboutDlg*>(modal);
            if (about == nullptr) {
                return {};
            }
            // The action runs inside the About box's own event loop. The locals taken by reference
            // are still alive then, because OnSysCommand below does not return before the box is
            // closed.
            return [&, about] {
                aboutText = about->findChild<QLabel*>(QStringLiteral("IDC_STATIC"))->text();
                peer.Write("gethmgid");
                answer = ReadAnswer(peer, kIdentityAnswer.size());
                // Waiting here handles events without leaving the box, so a window that only
                // worked in its main loop would run into the ten seconds.
                clockTicked = QTest::qWaitFor(
                    [&] { return w.dlg->m_timeDevice->time() == QTime(13, 0, 0); }, 10000);
                // Has to come last: without this click the box stays open and OnSysCommand never
                // returns.
                uitest::Click(about->findChild<QPushButton*>(QStringLiteral("IDOK")));
            };
        }});
        w.dlg->OnSysCommand(IDM_ABOUTBOX);
        QVERIFY(script.Done());
        QCOMPARE(aboutText, QStringLiteral("Nubeo Simulator Version 1.06"));
        QCOMPARE(answer, kIdentityAnswer);
        QVERIFY2(clockTicked, "the device clock did not tick while the About box was open");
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
        // Both timers are set before the event is sent, because the menu holds up the calling code
        // while it is open; only something already scheduled can act on it.
        QTimer::singleShot(50, [&] {
            auto* menu = qobject_cast<QMenu*>(QApplication::activePopupWidget());
            if (menu == nullptr || menu->actions().isEmpty()) {
                return;
            }
            // The About entry is taken to be the first action. It is clicked at the centre of its
            // area, as the operator would, and its text is kept for the check after the menu has
            // closed.
            QAction* action = menu->actions().front();
            menuText = action->text();
            QTest::mouseClick(menu, Qt::LeftButton, {}, menu->actionGeometry(action).center());
        });
        QTimer::singleShot(3000, [] {  // never hang on a menu that stayed open
            if (QWidget* popup = QApplication::activePopupWidget()) {
                popup->close();
            }
        });
        const QPoint background(2, 2);  // a spot that no control covers
        // The event is built by hand with the position both in the window and on the screen, since
        // the menu needs the latter to know where to open.
        QContextMenuEvent event(QContextMenuEvent::Mouse, background,
                                w.dlg->mapToGlobal(background));
        QCoreApplication::sendEvent(w.dlg.get(), &event);
        QCOMPARE(menuText, QString::fromUtf8("&Info über Fennix..."));
        // The About box may open only after the menu has closed, so the script gets time to
        // finish.
        QTRY_VERIFY(script.Done());
        QCOMPARE(aboutTitle, QString::fromUtf8("Info über Fennix"));
    }

    void deviceClockShowsItsTimeAndOverridesTheOperator() {
        PtyPeer peer;
        PortWindow w(Ports({{1, peer.SlavePath()}}));
        QVERIFY(QTest::qWaitForWindowActive(w.dlg.get()));
        FreezeDeviceClock(*w.dlg, kMarch15Noon);
        QTimeEdit* clock = w.dlg->m_timeDevice;
        // Date and time are tested together, because a tick is complete only when both pickers
        // show the device.
        auto showsTheDevice = [&] {
            return clock->time() == QTime(13, 0, 0) &&
                   w.dlg->m_dateDevice->date() == QDate(2024, 3, 15);
        };
        // Waiting for the first tick gives a known start: the key press below then steps from 13
        // to 14, whatever the pickers showed before.
        QTRY_VERIFY_WITH_TIMEOUT(showsTheDevice(), 10000);
        // The operator steps the hour; the next tick puts the clock back.
        clock->setFocus();
        // An arrow key steps the section that is current, so the hour has to be chosen first;
        // otherwise minutes or seconds could change.
        clock->setCurrentSection(QDateTimeEdit::HourSection);
        QTest::keyClick(clock, Qt::Key_Up);
        QCOMPARE(clock->time(), QTime(14, 0, 0));
        QTRY_VERIFY_WITH_TIMEOUT(showsTheDevice(), 10000);
    }

    void stageLengthUpDown_data() {
        QTest::addColumn<QString>("typed");
        QTest::addColumn<int>("key");
        QTest::addColumn<int>("expected");
        // An empty text stands for leaving the default in place, so this row steps from 180 to
        // 181.
        QTest::newRow("up from default") << "" << int(Qt::Key_Up) << 181;
        QTest::newRow("down from typed") << "42" << int(Qt::Key_Down) << 41;
        QTest::newRow("held at the top") << "600" << int(Qt::Key_Up) << 600;
        // The range runs from 0 to 600, and a step beyond either end leaves the position where it
        // is; it does not wrap round.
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
        // The key goes to the edit and not to the up-down, so the edit's arrow keys have to reach
        // the control beside it.
        QTest::keyClick(buddy, static_cast<Qt::Key>(key));
        QCOMPARE(buddy->text(), QString::number(expected));
        // Text and position must agree after the step, also in the row with 700: that text is out
        // of range, the position is still 180, and one step up brings both to 181.
        QCOMPARE(w.dlg->m_spinStageLength->GetPos(), expected);
        // The arrow buttons step the same way.
        QTest::mouseClick(w.dlg->m_spinStageLength->findChild<QToolButton*>("down"),
                          Qt::LeftButton);
        // One step down from the expected value, held at zero: 181 becomes 180, 600 becomes 599,
        // and 0 stays 0.
        QCOMPARE(w.dlg->m_spinStageLength->GetPos(), std::max(0, expected - 1));
    }

    void socketStartFailureEndsBeforeTheWindow() {
        SimulatorOptions options;
        options.ports = Ports({{1, "/nonexistent/hmg-tty"}});
        CSimulatorApp app(options);
        // Replacing the function makes the start fail on demand, without touching the system. It
        // has to happen before InitInstance runs.
        app.m_fnSocketInit = [] { return false; };
        QString text;
        bool windowSeen = false;
        uitest::ModalScript script({[&](QWidget* modal) -> uitest::ModalScript::Action {
            for (QWidget* top : QApplication::topLevelWidgets()) {
                // Looks for the main window at the moment the message box is up, hidden windows
                // included, since topLevelWidgets lists those too. A look after InitInstance could
                // miss one that had already been destroyed.
                windowSeen = windowSeen || qobject_cast<CSimulatorDlg*>(top) != nullptr;
            }
            // AnswerMessageBox returns a step of its own, which is called here with the same
            // dialog so that the search above can be added in front of it.
            return uitest::AnswerMessageBox(&text)(modal);
        }});
        QCOMPARE(app.InitInstance(), false);
        QVERIFY(script.Done());
        QCOMPARE(text, QStringLiteral("Fehler beim Initialisieren der Windows-Sockets."));
        QVERIFY(!windowSeen);
        // InitInstance returns false both here and after a normal run, so only StartFailed tells
        // the two apart; startRunsTheWindowModally checks the opposite case.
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
            // The pointer is copied while the window is running, because it is null again once
            // InitInstance has returned, as checked below.
            mainWindow = app.m_pMainWnd;
            // InitInstance runs the window's loop itself and returns only when the window ends, so
            // Exit must be clicked from within that loop.
            return [modal] { uitest::Click(modal->findChild<QPushButton*>("IDOK")); };
        }});
        QCOMPARE(app.InitInstance(), false);
        QVERIFY(script.Done());
        QVERIFY(mainWindow != nullptr);
        QVERIFY(!app.StartFailed());
        QVERIFY(app.m_pMainWnd == nullptr);
        // Exit announces the switch-off here too, so the modal run ends in the same way as the
        // windows that the other tests open directly.
        QCOMPARE(ReadAnswer(peer, 8), std::string("swhmgoff"));
    }
};

HMG_WINDOW_TEST_MAIN(TestMainWindow)

#include "main_window_test.moc"
