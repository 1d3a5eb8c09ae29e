// The window with a virtual port: where the PC connects is shown in a row of
// its own, the status field keeps its texts, and a traffic log tapped onto the
// window's channel sees both directions.
#include <QFileInfo>
#include <QLabel>
#include <QtTest>

#include <mutex>

#include <memory>
#include <thread>

#include "cable_test_support.h"
#include "simulator_app.h"
#include "simulator_dlg.h"
#include "virtual_cable.h"
#include "window_test_driver.h"

namespace {

class RecordingObserver final : public ISerialTrafficObserver {
public:
    void OnReceived(const std::uint8_t* data, std::size_t length) override {
        std::lock_guard lock(m_lock);
        m_received.append(data, data + length);
    }
    void OnSent(const std::uint8_t* data, std::size_t length) override {
        std::lock_guard lock(m_lock);
        m_sent.append(data, data + length);
    }
    std::string Received() {
        std::lock_guard lock(m_lock);
        return m_received;
    }
    std::string Sent() {
        std::lock_guard lock(m_lock);
        return m_sent;
    }

private:
    std::mutex m_lock;
    std::string m_received;
    std::string m_sent;
};

QLabel* VirtualPortRow(const CSimulatorDlg& dlg) {
    return dlg.findChild<QLabel*>(QStringLiteral("m_staticVirtualPorts"));
}

}  // namespace

class TstVirtualPortWindow : public QObject {
    Q_OBJECT

private slots:
    void init() {
        std::string error;
        QVERIFY2(m_cable.Start(m_dir / "COM1", LineSpeed::kFast, &error), error.c_str());
        QVERIFY(m_ports.Assign(1, m_cable.DeviceEnd()));
    }
    void cleanup() { m_cable.Stop(); }

    void showsWhereThePcConnectsBelowTheGroups() {
        int plainHeight = 0;
        {
            CSimulatorDlg plain(nullptr, m_ports);
            plain.Create();
            QVERIFY(VirtualPortRow(plain) == nullptr);
            plainHeight = plain.height();
        }
        const QString note = QStringLiteral("COM1 virtuell, PC-Seite: %1")
                                 .arg(QString::fromStdString(m_cable.PcEnd()));
        CSimulatorDlg dlg(nullptr, m_ports);
        dlg.SetVirtualPortNote(note);
        dlg.Create();
        dlg.show();

        QLabel* row = VirtualPortRow(dlg);
        QVERIFY(row != nullptr);
        QCOMPARE(row->text(), note);
        QCOMPARE(row->accessibleName(), QStringLiteral("Virtuelle ComPorts"));
        QVERIFY(row->isVisible());
        QVERIFY(row->geometry().top() >= plainHeight);
        QVERIFY(row->geometry().bottom() < dlg.height());
        QCOMPARE(dlg.m_staticComStatus->text(), QStringLiteral("COM1 opened."));
    }

    void trafficLogSeesWhatThePcAndTheWindowSay() {
        RecordingObserver observer;
        CSimulatorDlg dlg(nullptr, m_ports);
        dlg.SetTrafficObserver(&observer);
        dlg.Create();
        dlg.show();
        End pc(m_cable.PcEnd());
        QVERIFY(pc.Write("gethmgid"));
        QTRY_COMPARE(QString::fromStdString(observer.Sent()),
                     QStringLiteral("puthmgid0000102031106"));
        QCOMPARE(QString::fromStdString(observer.Received()), QStringLiteral("gethmgid"));
        QCOMPARE(pc.ReadText(21), std::string("puthmgid0000102031106"));
    }

    // A second start (from the desktop menu, where nobody reads standard
    // error) finds the link held by the first: it says why in a message box
    // before it ends, and the first keeps its link.
    void aSecondStartSaysWhyInAMessageBox() {
        const std::string link = m_dir / "COM1";  // held by this test's cable
        SimulatorOptions options;
        options.virtualPorts.push_back(VirtualPortOption{1, link});
        CSimulatorApp app(options);
        QString text;
        uitest::ModalScript script({uitest::AnswerMessageBox(&text)});
        QStringList lines;
        QString error;
        QVERIFY(!app.StartLine(&lines, &error));
        QVERIFY(script.Done());
        QVERIFY2(text.startsWith(QStringLiteral("Der Simulator kann nicht starten:\n")),
                 qPrintable(text));
        QVERIFY2(text.contains(error), qPrintable(text));
        QVERIFY2(error.contains(QStringLiteral("in use by another running simulator")),
                 qPrintable(error));
        QVERIFY2(text.contains(QStringLiteral("Läuft der Simulator schon?")), qPrintable(text));
        QVERIFY(lines.isEmpty());
        QCOMPARE(QString::fromStdString(m_cable.PcEndTarget()),
                 QFileInfo(QString::fromStdString(link)).symLinkTarget());
    }

    // A control channel that cannot start ends the window program the same way.
    void aControlChannelThatCannotStartSaysWhyInAMessageBox() {
        SimulatorOptions options;
        options.ports = m_ports;
        options.control.kind = ControlOption::Kind::kUnix;
        options.control.path = m_dir / "no-folder/deeper/ctl";
        CSimulatorApp app(options);
        QString text;
        bool windowSeen = false;
        uitest::ModalScript script({[&](QWidget* modal) -> uitest::ModalScript::Action {
            windowSeen = windowSeen || qobject_cast<CSimulatorDlg*>(modal) != nullptr;
            return uitest::AnswerMessageBox(&text)(modal);
        }});
        QCOMPARE(app.InitInstance(), false);
        QVERIFY(script.Done());
        QVERIFY(app.StartFailed());
        QVERIFY(!windowSeen);
        QVERIFY2(text.startsWith(QStringLiteral("Der Simulator kann nicht starten:\n--control: ")),
                 qPrintable(text));
        QVERIFY2(!text.contains(QStringLiteral("Läuft der Simulator schon?")), qPrintable(text));
    }

    // Exit sends "swhmgoff" and ends the program; a PC that reads its port
    // only now and then must still find it after the program has taken its
    // line down.
    void exitLeavesTheSwitchOffReadableForALatePc() {
        const std::string link = m_dir / "exit-COM2";
        SimulatorOptions options;
        options.virtualPorts.push_back(VirtualPortOption{2, link});
        options.lineSpeed = LineSpeed::kFast;
        auto app = std::make_unique<CSimulatorApp>(options);
        QStringList lines;
        QString error;
        QVERIFY2(app->StartLine(&lines, &error), qPrintable(error));
        End pc(link);
        QVERIFY(pc.IsOpen());
        uitest::ModalScript script({[](QWidget* modal) -> uitest::ModalScript::Action {
            if (qobject_cast<CSimulatorDlg*>(modal) == nullptr) {
                return {};
            }
            return [modal] { QTest::keyClick(modal, Qt::Key_Return); };
        }});
        QCOMPARE(app->InitInstance(), false);
        QVERIFY(script.Done());
        std::thread ending([&app] { app.reset(); });  // the rest of the program's end
        std::this_thread::sleep_for(std::chrono::milliseconds(300));
        QCOMPARE(pc.ReadText(8), std::string("swhmgoff"));
        ending.join();
    }

private:
    TempDir m_dir;
    VirtualCable m_cable;
    ComPortTable m_ports;
};

QTEST_MAIN(TstVirtualPortWindow)
#include "virtual_port_window_test.moc"
