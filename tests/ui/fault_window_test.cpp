// The fault window as the operator meets it: opened from the main window's
// context menu beside the unchanged main window; the common faults armed for
// the next answer, which the PC then receives changed; the list of armed
// faults kept current whoever arms, spends or clears them; bad values and the
// device's refusals told in a message box; cable_cut only on a virtual cable.
#include <QComboBox>
#include <QContextMenuEvent>
#include <QDir>
#include <QLabel>
#include <QMenu>
#include <QScreen>
#include <QTreeWidget>

#include <memory>
#include <optional>

#include "dialog_templates.h"
#include "fault_dlg.h"
#include "reference_crc.h"
#include "window_test_driver.h"

using namespace std::chrono_literals;
using uitest::Click;
using uitest::ReadFor;
using uitest::Type;

namespace {

const std::string kIdentityAnswer = "puthmgid0000102031106";
const QString kNotArmed = QString::fromUtf8("Der Fehler wurde nicht scharf geschaltet:\n");

// Opens the fault window as the operator does, with the entry of the main
// window's context menu; entries receives the menu's texts.
CFaultDlg* OpenFromMenu(CSimulatorDlg* window, QStringList* entries = nullptr) {
    auto seen = std::make_shared<QStringList>();
    QTimer::singleShot(50, window, [seen] {
        auto* menu = qobject_cast<QMenu*>(QApplication::activePopupWidget());
        if (menu == nullptr) {
            return;
        }
        QAction* faults = nullptr;
        for (QAction* action : menu->actions()) {
            *seen << action->text();
            if (action->text() == QStringLiteral("&Fehler...")) {
                faults = action;
            }
        }
        if (faults != nullptr) {
            QTest::mouseClick(menu, Qt::LeftButton, {}, menu->actionGeometry(faults).center());
        } else {
            menu->close();
        }
    });
    QTimer::singleShot(3000, window, [] {  // never hang on a menu that stayed open
        if (QWidget* popup = QApplication::activePopupWidget()) {
            popup->close();
        }
    });
    const QPoint background(2, 2);  // a spot that no control covers
    QContextMenuEvent event(QContextMenuEvent::Mouse, background, window->mapToGlobal(background));
    QCoreApplication::sendEvent(window, &event);
    if (entries != nullptr) {
        *entries = *seen;
    }
    return window->findChild<CFaultDlg*>();
}

std::string AsText(const std::vector<std::uint8_t>& bytes) {
    return std::string(bytes.begin(), bytes.end());
}

// The fault window's controls, and the operator's hand on them.
struct FaultWindow {
    CFaultDlg* dlg;

    template <typename T>
    T* Child(const char* name) const {
        return uitest::NamedChild<T>(dlg, name);
    }
    QTreeWidget* List() const { return Child<QTreeWidget>("m_listFaults"); }
    QComboBox* Kind() const { return Child<QComboBox>("m_comboKind"); }
    QComboBox* Answer() const { return Child<QComboBox>("m_comboAnswer"); }
    QComboBox* CrcMode() const { return Child<QComboBox>("m_comboCrcMode"); }
    QLineEdit* Ms() const { return Child<QLineEdit>("m_editMs"); }
    QLineEdit* After() const { return Child<QLineEdit>("m_editAfter"); }
    QPushButton* Button(const char* name) const { return Child<QPushButton>(name); }

    // The entry the operator picks, by the value behind it ("crc", "putmdata").
    static void Choose(QComboBox* combo, const QString& value) {
        const int index = combo->findData(value);
        if (index < 0) {
            qFatal("%s offers no %s", qPrintable(combo->objectName()), qPrintable(value));
        }
        combo->setCurrentIndex(index);
    }
    static QStringList Values(const QComboBox* combo) {
        QStringList values;
        for (int i = 0; i < combo->count(); ++i) {
            values << combo->itemData(i).toString();
        }
        return values;
    }

    // Fills in the fields the kind reads and clicks "Scharf schalten".
    void Arm(const QString& kind, const QString& answer, const QString& ms = QString(),
             const QString& after = QString(), const QString& mode = QString()) const {
        Choose(Kind(), kind);
        if (Answer()->isEnabled()) {
            Choose(Answer(), answer);
        }
        if (Ms()->isEnabled()) {
            Type(Ms(), ms);
        }
        if (After()->isEnabled()) {
            Type(After(), after);
        }
        if (!mode.isEmpty()) {
            Choose(CrcMode(), mode);
        }
        Click(Button("m_btnArm"));
    }

    // Each row as shown: id, kind, message, parameters.
    QList<QStringList> Rows() const {
        QList<QStringList> rows;
        for (int i = 0; i < List()->topLevelItemCount(); ++i) {
            QStringList row;
            for (int column = 0; column < CFaultDlg::kColumnCount; ++column) {
                row << List()->topLevelItem(i)->text(column);
            }
            rows << row;
        }
        return rows;
    }
    void SelectRow(int row) const {
        QTreeWidget* list = List();
        const QRect rect = list->visualItemRect(list->topLevelItem(row));
        QTest::mouseClick(list->viewport(), Qt::LeftButton, Qt::NoModifier, rect.center());
    }
};

std::vector<int> ArmedIds(const DeviceSession& device) {
    std::vector<int> ids;
    for (const auto& armed : device.ArmedFaults()) {
        ids.push_back(armed.id);
    }
    return ids;
}

// Arms as the control channel and the command line do.
int ArmElsewhere(DeviceSession& device, const std::string& option) {
    std::string error;
    std::optional<FaultRequest> request = ParseFaultOption(option, &error);
    if (!request) {
        qFatal("%s: %s", option.c_str(), error.c_str());
    }
    int id = 0;
    const Outcome armed = device.ArmFault(std::move(*request), &id);
    if (!armed) {
        qFatal("%s refused: %s", option.c_str(), armed.text.c_str());
    }
    return id;
}

// With HMG_WINDOW_SHOTS naming a directory, a picture of the window for a look.
void SaveShot(QWidget* window, const char* name) {
    const QString dir = qEnvironmentVariable("HMG_WINDOW_SHOTS");
    if (!dir.isEmpty()) {
        window->grab().save(QDir(dir).filePath(QString::fromLatin1(name)));
    }
}

// The PC end of a virtual cable, as far as the device drives it.
class FakeCable : public ICableFaults {
public:
    struct CutOrder {
        std::uint32_t ms;
        bool afterDelivered;
    };
    bool Cut(std::uint32_t ms, bool afterDelivered, std::string* /*error*/) override {
        cuts.push_back({ms, afterDelivered});
        return true;
    }
    void Restore() override { ++restores; }
    void SetSlowLine(std::uint32_t /*baud*/) override {}
    void SetNoise(double /*ber*/, std::uint64_t /*seed*/) override {}
    void ClearLine() override { ++clears; }
    double SecondsPerByte() const override { return 0; }

    std::vector<CutOrder> cuts;
    int restores = 0;
    int clears = 0;
};

// COM1 and COM2 on pseudo-terminals; COM1 is laid as a virtual cable.
struct CableAndPlainPort {
    PtyPeer com1;
    PtyPeer com2;
    FakeCable cable;
    uitest::PortWindow w;

    CableAndPlainPort() : w(Ports()) {
        w.dlg->m_device.SetCables([this](const std::string& port) -> ICableFaults* {
            return port == "COM1" ? &cable : nullptr;
        });
    }
    ComPortTable Ports() const {
        ComPortTable ports;
        ports.AssignFromOption("COM1=" + com1.SlavePath());
        ports.AssignFromOption("COM2=" + com2.SlavePath());
        return ports;
    }
};

}  // namespace

class TestFaultWindow : public QObject {
    Q_OBJECT

private slots:
    // One non-modal window per main window, beside it: the main window keeps
    // its controls, Escape and "Schließen" close only the fault window, and
    // the menu raises the same window again.
    void contextMenuOpensTheOneFaultWindow() {
        uitest::WindowOnPty w;
        QStringList entries;
        CFaultDlg* faults = OpenFromMenu(w.dlg.get(), &entries);
        QCOMPARE(entries, (QStringList{QString::fromUtf8("&Info über Fennix..."), "&Fehler..."}));
        QVERIFY(faults != nullptr);
        QVERIFY(faults->isVisible());
        QVERIFY(faults->isWindow());
        QVERIFY(!faults->isModal());
        QCOMPARE(faults->windowTitle(), QStringLiteral("Fehler"));
        QCOMPARE(FaultWindow{faults}.List()->accessibleName(),
                 QStringLiteral("Scharf geschaltete Fehler"));
        // Beside the main window, not over its form, where the screen has room.
        const QRect area = w.dlg->screen()->availableGeometry();
        if (area.width() >= w.dlg->frameGeometry().width() + faults->frameGeometry().width() + 16) {
            QVERIFY(!faults->frameGeometry().intersects(w.dlg->frameGeometry()));
        } else {
            QVERIFY(faults->x() > w.dlg->x());
        }

        qsizetype controls = 0;
        for (QObject* child : w.dlg->children()) {
            if (auto* widget = qobject_cast<QWidget*>(child); widget && !widget->isWindow()) {
                ++controls;
            }
        }
        QCOMPARE(controls, static_cast<qsizetype>(res::MainDialogTemplate().controls.size()));

        // The main window serves the PC while the fault window is open.
        QVERIFY(w.peer.Write(std::string("gethmgid")));
        QCOMPARE(AsText(w.ReadAnswer(kIdentityAnswer.size())), kIdentityAnswer);

        Click(FaultWindow{faults}.Button("m_btnClose"));
        QVERIFY(!faults->isVisible());
        QVERIFY(w.dlg->isVisible());
        QCOMPARE(OpenFromMenu(w.dlg.get()), faults);
        QVERIFY(faults->isVisible());
        QTest::keyClick(faults, Qt::Key_Escape);
        QVERIFY(!faults->isVisible());
        QVERIFY(w.dlg->isVisible());
        QCOMPARE(OpenFromMenu(w.dlg.get()), faults);
        QCOMPARE(w.dlg->findChildren<CFaultDlg*>().size(), qsizetype{1});
    }

    // The program runs the main window modally; the fault window beside it
    // must still take the operator's clicks, which the window system hands
    // only to the modal window and the windows that belong to it.
    void takesClicksWhileTheMainWindowRunsModally() {
        PtyPeer peer;
        CSimulatorDlg window(nullptr, uitest::Com1On(peer));
        std::vector<DeviceSession::ArmedFault> armed;
        bool belongs = false;
        uitest::ModalScript script({[&](QWidget* modal) -> uitest::ModalScript::Action {
            if (modal != &window) {
                return {};
            }
            return [&] {
                window.OnFaults();
                FaultWindow f{window.findChild<CFaultDlg*>()};
                if (f.dlg == nullptr || !QTest::qWaitForWindowExposed(f.dlg)) {
                    window.reject();
                    return;
                }
                belongs = window.windowHandle()->isAncestorOf(f.dlg->windowHandle(),
                                                              QWindow::IncludeTransients);
                f.Choose(f.Kind(), "silence");
                QPushButton* arm = f.Button("m_btnArm");
                const QPoint at = arm->mapTo(f.dlg, arm->rect().center());
                QTest::mouseClick(f.dlg->windowHandle(), Qt::LeftButton, {}, at);
                armed = window.m_device.ArmedFaults();
                window.reject();
            };
        }});
        window.DoModal();
        QVERIFY(script.Done());
        QVERIFY(belongs);
        QCOMPARE(armed.size(), std::size_t{1});
        QCOMPARE(armed.front().request.kind, FaultKind::kSilence);
    }

    // The PC gets the dump with its checksum wrong in the way chosen, the
    // block intact, once: the spent fault leaves the list and the next dump
    // is right again.
    void crcOnTheDumpActsOnce_data() {
        QTest::addColumn<QString>("mode");
        QTest::newRow("flip") << "flip";
        QTest::newRow("zero") << "zero";
        QTest::newRow("swap") << "swap";
    }
    void crcOnTheDumpActsOnce() {
        QFETCH(QString, mode);
        uitest::WindowOnPty w;
        // A measurement at a fixed time: a checksum with two different bytes.
        Click(w.dlg->m_checkManualTime);
        w.dlg->m_dateMeasurement->setDate(QDate(2024, 5, 17));
        w.dlg->m_timeMeasurement->setTime(QTime(10, 30, 0));
        Click(w.Button("IDC_1001"));
        QCOMPARE(AsText(w.ReadAnswer(8)), std::string("menotify"));

        FaultWindow f{OpenFromMenu(w.dlg.get())};
        QVERIFY(f.dlg != nullptr);
        f.Choose(f.Kind(), "crc");
        // A checksum exists only in the dump.
        QCOMPARE(f.Answer()->currentData().toString(), QStringLiteral("putmdata"));
        QVERIFY(!f.Answer()->isEnabled());
        QVERIFY(!f.Ms()->isEnabled());
        QVERIFY(!f.After()->isEnabled());
        QVERIFY(f.CrcMode()->isEnabled());
        uitest::ModalScript none({});
        f.Arm("crc", "putmdata", {}, {}, mode);
        QVERIFY2(none.Unexpected().isEmpty(), qPrintable(none.Unexpected().join('\n')));
        QCOMPARE(f.Rows(), (QList<QStringList>{{"1", "crc", "putmdata", "mode=" + mode}}));

        QVERIFY(w.peer.Write(std::string("getmdata")));
        const std::vector<std::uint8_t> faulted = w.ReadAnswer(protocol::kMDataAnswerLength);
        QCOMPARE(faulted.size(), protocol::kMDataAnswerLength);
        QCOMPARE(std::string(faulted.begin(), faulted.begin() + 8), std::string("putmdata"));
        QTRY_COMPARE(f.Rows(), QList<QStringList>());
        QCOMPARE(f.Child<QLabel>("m_staticLastFault")->text(),
                 QStringLiteral("Zuletzt gewirkt: Nr. 1 crc auf putmdata"));

        QVERIFY(w.peer.Write(std::string("getmdata")));
        const std::vector<std::uint8_t> clean = w.ReadAnswer(protocol::kMDataAnswerLength);
        QCOMPARE(clean.size(), protocol::kMDataAnswerLength);
        const std::uint16_t crc = test_support::ReferenceCrc16Arc(clean.data() + 8, 3500);
        const int low = crc & 0xFF;
        const int high = crc >> 8;
        QVERIFY2(low != high && low != 0 && high != 0, "the block gives no telling checksum");
        QCOMPARE(int{clean[3508]}, low);
        QCOMPARE(int{clean[3509]}, high);
        QVERIFY(std::equal(faulted.begin(), faulted.begin() + 3508, clean.begin()));
        const std::pair<int, int> expected = mode == "flip"   ? std::pair(low ^ 1, high)
                                             : mode == "zero" ? std::pair(0, 0)
                                                              : std::pair(high, low);
        QCOMPARE((std::pair<int, int>(faulted[3508], faulted[3509])), expected);
        QCOMPARE(int{faulted[3510]}, 0);
        QCOMPARE(int{faulted[3511]}, 0);
    }

    // Return in the field arms; the identity arrives whole, but late.
    void delayHoldsTheAnswer() {
        uitest::WindowOnPty w;
        FaultWindow f{OpenFromMenu(w.dlg.get())};
        QVERIFY(f.dlg != nullptr);
        f.Choose(f.Kind(), "delay");
        f.Choose(f.Answer(), "puthmgid");
        QVERIFY(!f.CrcMode()->isEnabled());
        QVERIFY(!f.After()->isEnabled());
        Type(f.Ms(), "400");
        QTest::keyClick(f.Ms(), Qt::Key_Return);
        QTRY_COMPARE(f.Rows(), (QList<QStringList>{{"1", "delay", "puthmgid", "ms=400"}}));
        QVERIFY(f.dlg->isVisible());

        const auto asked = std::chrono::steady_clock::now();
        QVERIFY(w.peer.Write(std::string("gethmgid")));
        QCOMPARE(ReadFor(w.peer, 250ms), std::string());
        QCOMPARE(AsText(w.ReadAnswer(kIdentityAnswer.size())), kIdentityAnswer);
        QVERIFY(std::chrono::steady_clock::now() - asked >= 400ms);
        QCOMPARE(f.Rows(), QList<QStringList>());

        // The dump was not its message.
        QVERIFY(w.peer.Write(std::string("getmdata")));
        QCOMPARE(w.ReadAnswer(protocol::kMDataAnswerLength).size(), protocol::kMDataAnswerLength);
    }

    // Checked as the command line checks it; the reason is shown and nothing
    // is armed, so the PC's next answers are plain.
    void badValueArmsNothing_data() {
        QTest::addColumn<QString>("kind");
        QTest::addColumn<QString>("ms");
        QTest::addColumn<QString>("after");
        QTest::addColumn<QString>("reason");
        QTest::newRow("delay without ms") << "delay"
                                          << ""
                                          << ""
                                          << "Dauer [ms]: Bitte einen Wert eingeben.";
        const QString msRange =
            QString::fromUtf8("Dauer [ms]: Erlaubt sind ganze Zahlen von 0 bis 600000.");
        QTest::newRow("ms not a number") << "delay"
                                         << "abc"
                                         << "" << msRange;
        QTest::newRow("ms beyond ten minutes") << "delay"
                                               << "600001"
                                               << "" << msRange;
        QTest::newRow("negative ms") << "delay"
                                     << "-5"
                                     << "" << msRange;
        QTest::newRow("after with a comma") << "truncate"
                                            << ""
                                            << "1,5"
                                            << "Nach [Bytes]: Erlaubt sind ganze Zahlen von 0 bis";
    }
    void badValueArmsNothing() {
        QFETCH(QString, kind);
        QFETCH(QString, ms);
        QFETCH(QString, after);
        QFETCH(QString, reason);
        uitest::WindowOnPty w;
        FaultWindow f{OpenFromMenu(w.dlg.get())};
        QVERIFY(f.dlg != nullptr);
        QString text;
        QString title;
        uitest::ModalScript script({[&](QWidget* modal) -> uitest::ModalScript::Action {
            title = modal->windowTitle();
            return uitest::AnswerMessageBox(&text)(modal);
        }});
        f.Arm(kind, "any", ms, after);
        QTRY_VERIFY(script.Done());
        QVERIFY2(script.Unexpected().isEmpty(), qPrintable(script.Unexpected().join('\n')));
        QVERIFY2(text.startsWith(kNotArmed + reason), qPrintable(text));
        QCOMPARE(title, QStringLiteral("Fehler"));
        QCOMPARE(f.Rows(), QList<QStringList>());
        QVERIFY(w.dlg->m_device.ArmedFaults().empty());

        QVERIFY(w.peer.Write(std::string("gethmgid")));
        QCOMPARE(AsText(w.ReadAnswer(kIdentityAnswer.size())), kIdentityAnswer);
        QCOMPARE(ReadFor(w.peer, 200ms), std::string());
    }

    // A value the parser takes but the device refuses: too many armed.
    void refusalOfTheDeviceIsShown() {
        uitest::WindowOnPty w;
        for (std::size_t i = 0; i < FaultInjector::kMaxArmed; ++i) {
            ArmElsewhere(w.dlg->m_device, "delay,on=menotify,ms=1");
        }
        FaultWindow f{OpenFromMenu(w.dlg.get())};
        QVERIFY(f.dlg != nullptr);
        QCOMPARE(f.List()->topLevelItemCount(), static_cast<int>(FaultInjector::kMaxArmed));
        QString text;
        uitest::ModalScript script({uitest::AnswerMessageBox(&text)});
        f.Arm("silence", "putddata");
        QTRY_VERIFY(script.Done());
        QCOMPARE(text, kNotArmed + QString::fromUtf8("Es sind schon zu viele Fehler scharf "
                                                     "geschaltet; bitte erst Fehler entfernen."));
        QCOMPARE(w.dlg->m_device.ArmedFaults().size(), FaultInjector::kMaxArmed);
        QCOMPARE(f.List()->topLevelItemCount(), static_cast<int>(FaultInjector::kMaxArmed));
        QVERIFY(w.peer.Write(std::string("getddata")));
        QCOMPARE(AsText(w.ReadAnswer(8)), std::string("putddata"));
    }

    // "Entfernen" takes the selected fault, also when the list was refilled
    // since it was selected; "Alle entfernen" takes the rest.
    void removeOneAndRemoveAll() {
        uitest::WindowOnPty w;
        DeviceSession& device = w.dlg->m_device;
        FaultWindow f{OpenFromMenu(w.dlg.get())};
        QVERIFY(f.dlg != nullptr);
        QPushButton* remove = f.Button("m_btnRemove");
        QVERIFY(!remove->isEnabled());
        f.Arm("delay", "puthmgid", "3000");
        f.Arm("silence", "putddata");
        f.Arm("truncate", "putmdata", {}, "8");
        QCOMPARE(f.Rows(), (QList<QStringList>{{"1", "delay", "puthmgid", "ms=3000"},
                                               {"2", "silence", "putddata", ""},
                                               {"3", "truncate", "putmdata", "after=8"}}));
        SaveShot(f.dlg, "fault_dlg.png");

        f.SelectRow(1);
        QVERIFY(remove->isEnabled());
        ArmElsewhere(device, "junk,hex=00FF");  // the list is refilled under the selection
        QCOMPARE(f.List()->topLevelItemCount(), 4);
        Click(remove);
        QCOMPARE(ArmedIds(device), (std::vector<int>{1, 3, 4}));
        QCOMPARE(f.Rows().size(), qsizetype{3});
        QVERIFY(!remove->isEnabled());
        QVERIFY(w.peer.Write(std::string("getddata")));
        QCOMPARE(AsText(w.ReadAnswer(10)), std::string("\x00\xFFputddata", 10));

        Click(f.Button("m_btnRemoveAll"));
        QCOMPARE(f.Rows(), QList<QStringList>());
        QVERIFY(device.ArmedFaults().empty());
        QVERIFY(w.peer.Write(std::string("gethmgid")));
        QCOMPARE(AsText(w.ReadAnswer(kIdentityAnswer.size(), 1500ms)), kIdentityAnswer);
        QVERIFY(w.peer.Write(std::string("getmdata")));
        QCOMPARE(w.ReadAnswer(protocol::kMDataAnswerLength).size(), protocol::kMDataAnswerLength);
    }

    // Faults armed through the device (control channel, command line) are
    // listed as armed, also those armed while the window was closed; one
    // with a count stays until its last message.
    void faultsArmedElsewhereFollow() {
        uitest::WindowOnPty w;
        DeviceSession& device = w.dlg->m_device;
        ArmElsewhere(device, "split,on=putmdata,at=8,gap_ms=100");
        FaultWindow f{OpenFromMenu(w.dlg.get())};
        QVERIFY(f.dlg != nullptr);
        QCOMPARE(f.Rows(), (QList<QStringList>{{"1", "split", "putmdata", "at=8 gap_ms=100"}}));

        ArmElsewhere(device, "silence,on=puthmgid,count=2");
        ArmElsewhere(device, "corrupt,at=10,xor=0x01");
        QCOMPARE(f.Rows(), (QList<QStringList>{{"1", "split", "putmdata", "at=8 gap_ms=100"},
                                               {"2", "silence", "puthmgid", "count=2"},
                                               {"3", "corrupt", "jede", "at=10 xor=0x01"}}));
        QVERIFY(device.ClearFault(1));
        QCOMPARE(f.Rows().size(), qsizetype{2});
        QCOMPARE(f.Rows().front().front(), QStringLiteral("2"));

        Click(f.Button("m_btnClose"));
        QVERIFY(w.peer.Write(std::string("gethmgid")));  // silence and corrupt fire on it
        QCOMPARE(ReadFor(w.peer, 300ms), std::string());
        QCOMPARE(OpenFromMenu(w.dlg.get()), f.dlg);
        QCOMPARE(f.Rows(), (QList<QStringList>{{"2", "silence", "puthmgid", "count=2"}}));
        QVERIFY(w.peer.Write(std::string("gethmgid")));
        QCOMPARE(ReadFor(w.peer, 300ms), std::string());
        QCOMPARE(f.Rows(), QList<QStringList>());
    }

    // At its smallest the window still shows its whole note and several
    // rows of the list (also run at scale 2 by ctest), whichever note the
    // open port gives it.
    void nothingClipsAtTheSmallestSize_data() {
        QTest::addColumn<bool>("cable");
        QTest::newRow("plain port") << false;
        QTest::newRow("cable") << true;
    }
    void nothingClipsAtTheSmallestSize() {
        QFETCH(bool, cable);
        std::optional<uitest::WindowOnPty> plain;
        std::optional<CableAndPlainPort> ports;
        CSimulatorDlg* window = cable ? ports.emplace().w.dlg.get() : plain.emplace().dlg.get();
        FaultWindow f{OpenFromMenu(window)};
        QVERIFY(f.dlg != nullptr);
        f.dlg->resize(1, 1);
        QTRY_VERIFY(f.dlg->width() > 1);
        auto* note = f.Child<QLabel>("m_staticCable");
        QVERIFY2(note->height() >= note->heightForWidth(note->width()),
                 qPrintable(QStringLiteral("%1 < %2")
                                .arg(note->height())
                                .arg(note->heightForWidth(note->width()))));
        const int rows = (f.List()->viewport()->height()) / f.List()->fontMetrics().height();
        QVERIFY2(rows >= 6, qPrintable(QString::number(rows)));
        for (QWidget* child : f.dlg->findChildren<QWidget*>()) {
            if (child->isVisible() && !child->isWindow()) {
                QVERIFY2(
                    f.dlg->rect().contains(QRect(child->mapTo(f.dlg, QPoint()), child->size())),
                    qPrintable(child->objectName()));
            }
        }
    }

    void cableCutNotOfferedOnAPlainPort() {
        uitest::WindowOnPty w;
        FaultWindow f{OpenFromMenu(w.dlg.get())};
        QVERIFY(f.dlg != nullptr);
        QCOMPARE(FaultWindow::Values(f.Kind()),
                 (QStringList{"delay", "silence", "crc", "truncate"}));
        QCOMPARE(f.Child<QLabel>("m_staticCable")->text(),
                 QString::fromUtf8("cable_cut gibt es nur an virtuellen ComPorts und im Netz."));
    }

    // Offered while the open port is a virtual cable, following the port the
    // operator picks; armed from here, the cable falls during the answer,
    // after the bytes given, and "Alle entfernen" lays it again.
    void cableCutFollowsTheOpenPort() {
        CableAndPlainPort ports;
        uitest::PortWindow& w = ports.w;
        FaultWindow f{OpenFromMenu(w.dlg.get())};
        QVERIFY(f.dlg != nullptr);
        const QStringList withCable{"delay", "silence", "crc", "truncate", "cable_cut"};
        QCOMPARE(FaultWindow::Values(f.Kind()), withCable);
        f.Choose(f.Kind(), "cable_cut");
        QVERIFY(f.Ms()->isEnabled());
        QVERIFY(f.After()->isEnabled());

        uitest::SelectRow(w.dlg->m_listComPorts, 1);
        QCOMPARE(w.Status(), QStringLiteral("COM2 opened."));
        QCOMPARE(FaultWindow::Values(f.Kind()),
                 (QStringList{"delay", "silence", "crc", "truncate"}));
        // The choice moved on, and the fields with it.
        QCOMPARE(f.Ms()->isEnabled(), f.Kind()->currentData().toString() == "delay");
        QCOMPARE(f.After()->isEnabled(), f.Kind()->currentData().toString() == "truncate");

        uitest::SelectRow(w.dlg->m_listComPorts, 0);
        QCOMPARE(w.Status(), QStringLiteral("COM1 opened."));
        QCOMPARE(FaultWindow::Values(f.Kind()), withCable);

        uitest::ModalScript none({});
        f.Arm("cable_cut", "putmdata", {}, "8");
        QVERIFY2(none.Unexpected().isEmpty(), qPrintable(none.Unexpected().join('\n')));
        QCOMPARE(f.Rows(), (QList<QStringList>{{"1", "cable_cut", "putmdata", "after=8"}}));
        SaveShot(f.dlg, "fault_dlg_cable.png");
        QVERIFY(ports.cable.cuts.empty());
        QVERIFY(ports.com1.Write(std::string("getmdata")));
        QCOMPARE(ReadFor(ports.com1, 400ms), std::string("putmdata"));
        QCOMPARE(ports.cable.cuts.size(), std::size_t{1});
        QCOMPARE(ports.cable.cuts.front().ms, std::uint32_t{0});
        QVERIFY(ports.cable.cuts.front().afterDelivered);
        // Cut until removed: listed as acting while the cable is down.
        QCOMPARE(f.Rows(), (QList<QStringList>{{"1", "cable_cut (wirkt)", "putmdata", "after=8"}}));
        QCOMPARE(w.Status(), QStringLiteral("Kabel getrennt"));

        Click(f.Button("m_btnRemoveAll"));
        QCOMPARE(ports.cable.clears, 1);
        QCOMPARE(f.Rows(), QList<QStringList>());
        QCOMPARE(w.Status(), QString::fromStdString(w.dlg->m_device.StatusText()));
    }

    // A cut until removed stays listed, and the main window shows it in its
    // title, its port status and the row that names the PC's end, until
    // "Entfernen" lays the cable again.
    void cableCutListedUntilRemoved() {
        PtyPeer com1;
        FakeCable cable;
        ComPortTable ports;
        ports.AssignFromOption("COM1=" + com1.SlavePath());
        CSimulatorDlg window(nullptr, ports);
        window.SetVirtualPortNote(QStringLiteral("COM1 virtuell, PC-Seite: /tmp/x/COM1"));
        window.m_device.SetCables([&cable](const std::string&) { return &cable; });
        window.Create();
        window.show();
        const QString title = window.windowTitle();
        auto* note = uitest::NamedChild<QLabel>(&window, "m_staticVirtualPorts");
        QCOMPARE(window.m_staticComStatus->text(), QStringLiteral("COM1 opened."));

        FaultWindow f{OpenFromMenu(&window)};
        QVERIFY(f.dlg != nullptr);
        uitest::ModalScript none({});
        f.Arm("cable_cut", "any");  // "Dauer [ms]" empty: until removed
        QVERIFY2(none.Unexpected().isEmpty(), qPrintable(none.Unexpected().join('\n')));
        QCOMPARE(window.windowTitle(), title + QString::fromUtf8(" – 1 Fehler scharf"));
        QVERIFY(com1.Write(std::string("gethmgid")));  // the cut falls instead of the answer
        QTRY_COMPARE_WITH_TIMEOUT(cable.cuts.size(), std::size_t{1}, 10000);
        QCOMPARE(f.Rows(), (QList<QStringList>{{"1", "cable_cut (wirkt)", "jede", ""}}));
        QCOMPARE(window.windowTitle(), title + QString::fromUtf8(" – Kabel getrennt"));
        QCOMPARE(window.m_staticComStatus->text(), QStringLiteral("Kabel getrennt"));
        QCOMPARE(note->text(),
                 QString::fromUtf8("Kabel getrennt – COM1 virtuell, PC-Seite: /tmp/x/COM1"));
        QCOMPARE(f.Child<QLabel>("m_staticLastFault")->text(),
                 QStringLiteral("Zuletzt gewirkt: Nr. 1 cable_cut auf puthmgid"));

        QPushButton* remove = f.Button("m_btnRemove");
        f.SelectRow(0);
        QVERIFY(remove->isEnabled());
        Click(remove);
        QCOMPARE(cable.restores, 1);
        QCOMPARE(cable.clears, 0);  // nothing else on the line was touched
        QCOMPARE(f.Rows(), QList<QStringList>());
        QCOMPARE(window.windowTitle(), title);
        QCOMPARE(window.m_staticComStatus->text(), QStringLiteral("ok"));
        QCOMPARE(note->text(), QStringLiteral("COM1 virtuell, PC-Seite: /tmp/x/COM1"));
    }

    // A timed cut leaves the list and the main window when its time is up.
    void timedCutEndsByItself() {
        CableAndPlainPort ports;
        uitest::PortWindow& w = ports.w;
        const QString title = w.dlg->windowTitle();
        FaultWindow f{OpenFromMenu(w.dlg.get())};
        QVERIFY(f.dlg != nullptr);
        f.Arm("cable_cut", "any", "300");
        QVERIFY(ports.com1.Write(std::string("gethmgid")));
        QTRY_COMPARE_WITH_TIMEOUT(ports.cable.cuts.size(), std::size_t{1}, 10000);
        QCOMPARE(ports.cable.cuts.front().ms, std::uint32_t{300});
        QCOMPARE(f.Rows().size(), qsizetype{1});
        QCOMPARE(w.Status(), QStringLiteral("Kabel getrennt"));
        QTRY_COMPARE_WITH_TIMEOUT(f.Rows(), QList<QStringList>(), 10000);
        QCOMPARE(w.Status(), QStringLiteral("ok"));
        QCOMPARE(w.dlg->windowTitle(), title);
    }

    // Armed faults are named in the title and turn the port status red; the
    // fault that acted is shown also by a window opened after it acted.
    void armedFaultsInTheTitleAndLastActedLater() {
        uitest::WindowOnPty w;
        const QString title = w.dlg->windowTitle();
        const QColor normal = w.dlg->m_staticComStatus->palette().color(QPalette::WindowText);
        ArmElsewhere(w.dlg->m_device, "silence,on=puthmgid");
        ArmElsewhere(w.dlg->m_device, "delay,on=putddata,ms=10");
        QCOMPARE(w.dlg->windowTitle(), title + QString::fromUtf8(" – 2 Fehler scharf"));
        QCOMPARE(w.Status(), QStringLiteral("COM1 opened."));
        QCOMPARE(w.dlg->m_staticComStatus->toolTip(), QStringLiteral("2 Fehler scharf"));
        QVERIFY(w.dlg->m_staticComStatus->palette().color(QPalette::WindowText) != normal);

        QVERIFY(w.peer.Write(std::string("gethmgid")));
        QCOMPARE(ReadFor(w.peer, 300ms), std::string());
        QCOMPARE(w.dlg->windowTitle(), title + QString::fromUtf8(" – 1 Fehler scharf"));

        FaultWindow f{OpenFromMenu(w.dlg.get())};
        QVERIFY(f.dlg != nullptr);
        QCOMPARE(f.Child<QLabel>("m_staticLastFault")->text(),
                 QStringLiteral("Zuletzt gewirkt: Nr. 1 silence auf puthmgid"));
        Click(f.Button("m_btnRemoveAll"));
        QCOMPARE(w.dlg->windowTitle(), title);
        QCOMPARE(w.dlg->m_staticComStatus->palette().color(QPalette::WindowText), normal);
        QCOMPARE(w.dlg->m_staticComStatus->toolTip(), QString());
    }
};

HMG_WINDOW_TEST_MAIN(TestFaultWindow)

#include "fault_window_test.moc"
