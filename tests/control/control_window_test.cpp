// The window (offscreen) driven over the control socket: what the control
// does shows in the window as if the operator had done it, and what the
// operator does comes back as events. A scenario the window program plays
// shows there the same way.
#include <QDateEdit>
#include <QLineEdit>
#include <QListWidget>
#include <QTest>
#include <QTimer>

#include <filesystem>
#include <fstream>
#include <memory>

#include "control_process.h"
#include "qt_control_server.h"
#include "simulator_app.h"
#include "window_test_driver.h"

namespace {

using namespace control_test;
using uitest::Click;
using uitest::WindowOnPty;

// The next message that satisfies the condition, while the window runs.
std::optional<Json> Await(Client& client, const std::function<bool(const Json&)>& wanted,
                          std::chrono::milliseconds timeout = 10s) {
    const auto deadline = std::chrono::steady_clock::now() + timeout;
    while (std::chrono::steady_clock::now() < deadline) {
        QCoreApplication::processEvents(QEventLoop::AllEvents, 10);
        while (std::optional<Json> message = client.ReadMessage(0ms)) {
            if (wanted(*message)) {
                return message;
            }
        }
    }
    return std::nullopt;
}

int g_nextId = 100;

// Sends a request and returns its reply, while the window runs.
Json Call(Client& client, const std::string& cmd, const Json& args = Json::object()) {
    const int id = ++g_nextId;
    Json request{{"id", id}, {"cmd", cmd}};
    if (!args.empty()) {
        request["args"] = args;
    }
    client.Send(request.dump());
    return Await(client, [id](const Json& m) { return m.contains("id") && m["id"] == id; })
        .value_or(Json());
}

QStringList ListEntries(QListWidget* list) {
    QStringList entries;
    for (int i = 0; i < list->count(); ++i) {
        entries << list->item(i)->text();
    }
    return entries;
}

}  // namespace

class TestControlWindow : public QObject {
    Q_OBJECT

private slots:
    void initTestCase() { uitest::UseBerlinTime(); }

    void controlShowsInTheWindowAndOperatorActionsAreEvents() {
        TempDir dir;
        const std::string socketPath = dir / "ctl";
        WindowOnPty w;
        bool quit = false;
        QtControlServer server(w.dlg->m_device, [&quit] { quit = true; });
        const Outcome started = server.Start(ControlOption{ControlOption::Kind::kUnix, socketPath});
        QVERIFY2(started.ok(), started.text.c_str());
        server.Channel().DeviceReady();

        SocketClient client(socketPath);
        QVERIFY(client.Connected());
        const auto hello = Await(client, [](const Json& m) { return m.contains("hello"); });
        QVERIFY(hello.has_value());
        QVERIFY((*hello)["hello"]["port"] == Json("COM1"));

        // The control's additions in the list and the ID field.
        QCOMPARE(Call(client, "add_measurement", {{"lactate", 3.7}}).dump(),
                 std::string(R"({"id":101,"ok":{"number":1,"slot":0}})"));
        QCOMPARE(Call(client, "step_test", {{"mainload", {2.0, 3.0}}})["ok"]["numbers"].dump(),
                 std::string("[2,3]"));
        QCOMPARE(ListEntries(w.dlg->m_listMeasurements), QStringList({"1", "2", "3"}));
        QCOMPARE(w.dlg->m_editId->text(), QStringLiteral("4"));
        QCOMPARE(
            Call(client, "set_identity", {{"hmg_id", "Gerät 7"}, {"sw_version", "2.01"}}).dump(),
            std::string(R"({"id":103,"ok":{}})"));
        QCOMPARE(w.dlg->m_editHmgId->text(), QStringLiteral("Gerät 7"));
        QCOMPARE(w.dlg->m_editSwVersion->text(), QStringLiteral("2.01"));

        // The operator's add and clear reach the client as events.
        const std::uint64_t before = client.lastSeq;
        Click(w.Button("IDC_1001"));
        const auto added = Await(
            client, [](const Json& m) { return m.value("event", "") == "measurement_added"; });
        QVERIFY(added.has_value());
        QVERIFY((*added)["by"] == Json("operator"));
        QVERIFY((*added)["number"] == Json(4));
        QVERIFY((*added)["seq"].get<std::uint64_t>() > before);
        const auto announced = Await(client, [](const Json& m) {
            return m.value("event", "") == "announce" && m["name"] == "menotify";
        });
        QVERIFY(announced.has_value());
        QCOMPARE(w.Received(), std::string("menotify") + "menotify" + "menotify" + "menotify");

        Click(w.Button("IDC_1000"));
        const auto cleared = Await(client, [](const Json& m) {
            return m.value("event", "") == "memory_changed" && m["reason"] == "clear";
        });
        QVERIFY(cleared.has_value());
        QCOMPARE(Call(client, "state")["ok"]["measurements"].size(), std::size_t{0});

        // The PC's request as the window answers it, waited for without polling.
        const std::uint64_t seq = client.lastSeq;
        w.peer.Write(std::string("gethmgid"));
        const Json answer =
            Call(client, "wait", {{"event", "answer"}, {"after_seq", seq}, {"timeout_ms", 10000}});
        QVERIFY(answer["ok"]["name"] == Json("puthmgid"));
        QVERIFY(answer["ok"]["bytes"] == Json(21));

        QCOMPARE(Call(client, "quit").dump(), std::string(R"({"id":106,"ok":{}})"));
        QVERIFY(QTest::qWaitFor([&quit] { return quit; }, 5000));
        server.Stop();
        QVERIFY(!std::filesystem::exists(socketPath));
    }

    // The window program's application with a virtual cable, a scenario at
    // ten times the speed and a control socket: the scenario's requests show
    // in the window and reach the client as events, and its quit ends the
    // window.
    void aScenarioPlaysInTheWindowWhileTheControlWatches() {
        TempDir dir;
        const std::string link = dir / "COM1";
        const std::string socketPath = dir / "ctl";
        const std::string scenario = dir / "s.jsonl";
        std::ofstream(scenario)
            << "{\"at\":0,\"cmd\":\"add_measurement\",\"args\":{\"lactate\":3.7}}\n"
               "{\"after\":\"command:gethmgid\",\"cmd\":\"set_identity\",\"args\":"
               "{\"hmg_id\":\"Gerät 7\",\"sw_version\":\"2.01\"}}\n"
               "{\"at\":30,\"cmd\":\"add_measurement\",\"args\":{\"lactate\":5.2}}\n"
               "{\"after\":\"command:getddata\",\"cmd\":\"quit\"}\n";
        SimulatorOptions options;
        options.virtualPorts.push_back(VirtualPortOption{1, link});
        options.lineSpeed = LineSpeed::kFast;
        options.scenarioPath = scenario;
        options.speed = 10;
        std::string why;
        options.clock = ParseLocalTimeText("2024-07-01T12:00:00", &why);
        QVERIFY2(options.clock.has_value(), why.c_str());
        options.control = ControlOption{ControlOption::Kind::kUnix, socketPath};
        CSimulatorApp app(options);
        app.m_bStartFailureBox = false;
        QVERIFY(app.LoadPlayFiles());
        QStringList lines;
        QString error;
        QVERIFY2(app.StartLine(&lines, &error), qPrintable(error));

        QStringList atReady;
        // The PC holds its end until the window has ended: what a PC that
        // leaves has not had read is dropped, its last command included.
        std::unique_ptr<End> pc;
        bool played = false;
        bool endedByTest = false;
        app.m_fnReady = [&](CSimulatorDlg& dlg) {
            // The line due at the start has run when the device is ready.
            atReady = ListEntries(dlg.m_listMeasurements);
            QTimer::singleShot(0, &dlg, [&] {
                PlayWhileWatching(dlg, link, socketPath, pc);
                played = !QTest::currentTestFailed();
                // Should the scenario not end the window, the test does.
                const int wait = played ? 20000 : 0;
                QTimer::singleShot(wait, &dlg, [&endedByTest] {
                    endedByTest = true;
                    QCoreApplication::exit(0);
                });
            });
        };
        QCOMPARE(app.InitInstance(), false);
        QVERIFY(!app.StartFailed());
        QCOMPARE(atReady, QStringList({"1"}));
        QVERIFY(played);
        QVERIFY2(!endedByTest, "the scenario's quit did not end the window");
    }

private:
    // The PC and a control client meet the scenario on the window's loop.
    static void PlayWhileWatching(CSimulatorDlg& dlg, const std::string& link,
                                  const std::string& socketPath, std::unique_ptr<End>& pcEnd) {
        SocketClient client(socketPath);
        QVERIFY(client.Connected());
        QVERIFY(Await(client, [](const Json& m) { return m.contains("hello"); }).has_value());
        pcEnd = std::make_unique<End>(link);
        End& pc = *pcEnd;
        QVERIFY(pc.IsOpen());
        QVERIFY(pc.Write("gethmgid"));

        // The PC's question sets the identity and arms the second measurement,
        // due 30 s of scenario time after the start (3 s at ten times the
        // speed) and stamped then on the device's clock.
        const auto added = Await(client, [](const Json& m) {
            return m.value("event", "") == "measurement_added" && m["number"] == 2;
        });
        QVERIFY(added.has_value());
        QCOMPARE(ListEntries(dlg.m_listMeasurements), QStringList({"1", "2"}));
        QCOMPARE(dlg.m_editId->text(), QStringLiteral("3"));
        QCOMPARE(dlg.m_editHmgId->text(), QStringLiteral("Gerät 7"));
        QCOMPARE(dlg.m_editSwVersion->text(), QStringLiteral("2.01"));
        const Json state = Call(client, "state");
        QCOMPARE(state["ok"]["measurements"].size(), std::size_t{2});
        QCOMPARE(state["ok"]["measurements"][1]["time"].get<std::string>(),
                 std::string("2024-07-01T12:00:30"));
        // The window's clock shows the scenario's day.
        QTRY_COMPARE(dlg.m_dateDevice->date(), QDate(2024, 7, 1));

        // The scenario's last line ends the window when the PC asks this.
        QVERIFY(pc.Write("getddata"));
    }
};

QTEST_MAIN(TestControlWindow)
#include "control_window_test.moc"
