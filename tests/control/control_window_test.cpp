// The window (offscreen) driven over the control socket: what the control
// does shows in the window as if the operator had done it, and what the
// operator does comes back as events. A scenario the window program plays
// shows there the same way.
#include <QDateEdit>
#include <QLineEdit>
#include <QListWidget>
#include <QTest>
#include <QTimer>

#include <poll.h>

#include <array>
#include <cerrno>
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

// True once the server's side of the connection is closed, while the window runs.
bool PeerClosed(SocketClient& client, std::chrono::milliseconds timeout = 10s) {
    return QTest::qWaitFor(
        [&client] {
            pollfd p{client.Fd(), POLLRDHUP, 0};
            return ::poll(&p, 1, 0) == 1 && (p.revents & (POLLRDHUP | POLLHUP)) != 0;
        },
        static_cast<int>(timeout.count()));
}

// Reads all that has come; true once the client has seen the event numbered seq.
bool SeenUpTo(Client& client, std::uint64_t seq, std::chrono::milliseconds timeout = 10s) {
    return QTest::qWaitFor(
        [&client, seq] {
            while (client.ReadMessage(0ms)) {
            }
            return client.lastSeq >= seq;
        },
        static_cast<int>(timeout.count()));
}

// Reads and drops what comes until the server's side is closed (its end or
// a reset), while the window runs.
bool ReadsToItsEnd(SocketClient& client, std::chrono::milliseconds timeout = 20s) {
    ::fcntl(client.Fd(), F_SETFL, O_NONBLOCK);
    return QTest::qWaitFor(
        [&client] {
            std::array<char, 64 * 1024> scrap{};
            for (;;) {
                const ssize_t n = ::read(client.Fd(), scrap.data(), scrap.size());
                if (n == 0 || (n < 0 && errno != EAGAIN && errno != EINTR)) {
                    return true;
                }
                if (n < 0) {
                    return false;
                }
            }
        },
        static_cast<int>(timeout.count()));
}

bool IsClientEvent(const Json& m) {
    return m.value("event", "") == "client";
}

// The window on a pseudo-terminal with its control server on a Unix-domain
// or a loopback TCP socket (port 0: parallel runs never collide).
struct WindowWithControl {
    explicit WindowWithControl(bool tcp) : m_bTcp(tcp) {}

    Outcome Start() {
        const Outcome started =
            server.Start(m_bTcp ? ControlOption{ControlOption::Kind::kTcp, {}, 0}
                                : ControlOption{ControlOption::Kind::kUnix, socketPath});
        if (started) {
            server.Channel().DeviceReady();
        }
        return started;
    }

    std::unique_ptr<SocketClient> Open() const {
        return m_bTcp ? std::make_unique<SocketClient>(server.TcpPort())
                      : std::make_unique<SocketClient>(socketPath);
    }

    // A connected client that has read its greeting (null when it got none).
    std::unique_ptr<SocketClient> Connect() const {
        auto client = Open();
        if (!client->Connected() ||
            !Await(*client, [](const Json& m) { return m.contains("hello"); })) {
            return nullptr;
        }
        return client;
    }

    TempDir dir;
    const std::string socketPath = dir / "ctl";
    WindowOnPty w;
    bool quit = false;
    QtControlServer server{w.dlg->m_device, [this] { quit = true; }};

private:
    bool m_bTcp;
};

void TransportRows() {
    QTest::addColumn<bool>("tcp");
    QTest::newRow("unix") << false;
    QTest::newRow("tcp") << true;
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

    // Two clients of the window at once: each is greeted and answered alone
    // (both use id 1), both see every event in the same order, each one's
    // coming and going is told to the other, and a quit from one ends the
    // program for all: a newcomer is then refused.
    void twoClientsShareTheWindow_data() { TransportRows(); }
    void twoClientsShareTheWindow() {
        QFETCH(bool, tcp);
        WindowWithControl wc(tcp);
        const Outcome started = wc.Start();
        QVERIFY2(started.ok(), started.text.c_str());
        auto first = wc.Connect();
        QVERIFY(first);
        auto second = wc.Connect();
        QVERIFY(second);
        const auto joined = Await(*first, IsClientEvent);
        QVERIFY(joined.has_value());
        QCOMPARE((*joined)["open"].get<bool>(), true);
        QCOMPARE((*joined)["clients"].get<int>(), 2);
        const auto toldToo = Await(*second, IsClientEvent);
        QVERIFY(toldToo.has_value());
        QCOMPARE(toldToo->dump(), joined->dump());

        first->Send(R"({"id":1,"cmd":"add_measurement","args":{"lactate":2.5}})");
        second->Send(R"({"id":1,"cmd":"no_such"})");
        const auto isReply = [](const Json& m) { return m.contains("id") && !m.contains("event"); };
        const auto added = Await(*first, isReply);
        QVERIFY(added.has_value());
        QCOMPARE(added->dump(), std::string(R"({"id":1,"ok":{"number":1,"slot":0}})"));
        const auto refused = Await(*second, isReply);
        QVERIFY(refused.has_value());
        QCOMPARE((*refused)["id"].get<int>(), 1);
        QCOMPARE((*refused)["error"]["code"].get<std::string>(), std::string("unknown-command"));
        QCOMPARE(ListEntries(wc.w.dlg->m_listMeasurements), QStringList({"1"}));

        // The operator's measurement reaches both.
        Click(wc.w.Button("IDC_1001"));
        for (SocketClient* client : {first.get(), second.get()}) {
            const auto byOperator = Await(*client, [](const Json& m) {
                return m.value("event", "") == "measurement_added" && m["by"] == "operator";
            });
            QVERIFY(byOperator.has_value());
            QCOMPARE((*byOperator)["number"].get<int>(), 2);
        }
        QCOMPARE(Call(*second, "state")["ok"]["clients"].get<int>(), 2);
        const std::uint64_t last = wc.server.Channel().LastSeq();
        QVERIFY(SeenUpTo(*first, last));
        QVERIFY(SeenUpTo(*second, last));
        QCOMPARE(first->events.size(), second->events.size());
        for (std::size_t i = 0; i < first->events.size(); ++i) {
            QCOMPARE(first->events[i].dump(), second->events[i].dump());
        }

        second.reset();
        const auto left = Await(*first, IsClientEvent);
        QVERIFY(left.has_value());
        QCOMPARE((*left)["open"].get<bool>(), false);
        QCOMPARE((*left)["clients"].get<int>(), 1);
        QCOMPARE(Call(*first, "state")["ok"]["clients"].get<int>(), 1);

        auto third = wc.Connect();
        QVERIFY(third);
        QVERIFY(Await(*first, IsClientEvent).has_value());
        QCOMPARE(Call(*third, "quit")["ok"].dump(), std::string("{}"));
        QVERIFY(QTest::qWaitFor([&wc] { return wc.quit; }, 5000));
        auto late = wc.Open();
        QVERIFY(late->Connected());
        const auto busy = Await(*late, [](const Json&) { return true; });
        QVERIFY(busy.has_value());
        QCOMPARE(busy->dump(), BusyLine("the program is ending"));
        QVERIFY(PeerClosed(*late));
        wc.server.Stop();
        QVERIFY(PeerClosed(*first));
        QVERIFY(!std::filesystem::exists(wc.socketPath));
    }

    // Up to sixteen clients at once, each answered alone; the seventeenth is
    // told why it is refused and closed, and once one leaves the next is
    // greeted and served.
    void sixteenClientsTheSeventeenthRefused_data() { TransportRows(); }
    void sixteenClientsTheSeventeenthRefused() {
        QFETCH(bool, tcp);
        WindowWithControl wc(tcp);
        const Outcome started = wc.Start();
        QVERIFY2(started.ok(), started.text.c_str());
        std::vector<std::unique_ptr<SocketClient>> clients;
        for (std::size_t i = 0; i < QtControlServer::kMaxClients; ++i) {
            clients.push_back(wc.Connect());
            QVERIFY2(clients.back(), std::to_string(i).c_str());
        }
        auto extra = wc.Open();
        QVERIFY(extra->Connected());
        const auto busy = Await(*extra, [](const Json&) { return true; });
        QVERIFY(busy.has_value());
        QCOMPARE(busy->dump(), BusyLine("16 clients are connected already"));
        QVERIFY(PeerClosed(*extra));

        for (std::size_t i = 0; i < clients.size(); ++i) {
            clients[i]->Send(R"({"id":1,"cmd":"no_such_)" + std::to_string(i) + R"("})");
        }
        for (std::size_t i = 0; i < clients.size(); ++i) {
            const auto reply =
                Await(*clients[i], [](const Json& m) { return m.contains("error"); });
            QVERIFY2(reply.has_value(), std::to_string(i).c_str());
            QCOMPARE((*reply)["error"]["text"].get<std::string>(),
                     "no_such_" + std::to_string(i) + ": no such command");
        }
        QCOMPARE(Call(*clients[3], "state")["ok"]["clients"].get<std::size_t>(),
                 QtControlServer::kMaxClients);

        clients.front().reset();
        // Its place is free once the others are told it went.
        const auto left = Await(
            *clients[1], [](const Json& m) { return IsClientEvent(m) && m["open"] == false; });
        QVERIFY(left.has_value());
        QCOMPARE((*left)["clients"].get<std::size_t>(), QtControlServer::kMaxClients - 1);
        auto next = wc.Connect();
        QVERIFY(next);
        QCOMPARE(Call(*next, "clear")["ok"].dump(), std::string("{}"));
        QVERIFY(!wc.quit);
    }

    // A client that never reads is dropped alone: the device never waits,
    // and a client that reads is served all along, sees every event and
    // learns that the other went.
    void aClientThatDoesNotReadIsDroppedAlone_data() { TransportRows(); }
    void aClientThatDoesNotReadIsDroppedAlone() {
        QFETCH(bool, tcp);
        WindowWithControl wc(tcp);
        const Outcome started = wc.Start();
        QVERIFY2(started.ok(), started.text.c_str());
        // Bounds far below the real ones: dropped after some hundred events.
        wc.server.SetClientOutputLimits(16 * 1024, 64 * 1024);
        auto reader = wc.Connect();
        QVERIFY(reader);
        auto mute = wc.Connect();
        QVERIFY(mute);
        CMeasurement m;
        m.m_nStatus = MESSWERT;
        int added = 0;
        // Dropped: the server let it go, which the reader is told.
        std::optional<Json> gone;
        const auto seeGone = [&] {
            for (const Json& event : reader->events) {
                if (IsClientEvent(event) && event["open"] == false) {
                    gone = event;
                }
            }
            return gone.has_value();
        };
        bool readerKeepsUp = true;
        while (!seeGone() && readerKeepsUp && added < 400000) {
            for (int i = 0; i < 200; ++i, ++added) {
                wc.w.dlg->m_device.AddMeasurement(m, ChangeOrigin::kOperator, false);
            }
            // The reader reads all there is before more comes.
            readerKeepsUp = SeenUpTo(*reader, wc.server.Channel().LastSeq());
        }
        QVERIFY2(readerKeepsUp,
                 ("the reader fell behind at seq " + std::to_string(reader->lastSeq)).c_str());
        QVERIFY2(gone.has_value(), (std::to_string(added) + " measurements added").c_str());
        // What the mute one was sent ends: it is closed.
        QVERIFY(ReadsToItsEnd(*mute));
        QCOMPARE((*gone)["clients"].get<int>(), 1);
        for (std::size_t i = 1; i < reader->events.size(); ++i) {
            QCOMPARE(reader->events[i]["seq"].get<std::uint64_t>(),
                     reader->events[i - 1]["seq"].get<std::uint64_t>() + 1);
        }
        QCOMPARE(Call(*reader, "state")["ok"]["clients"].get<int>(), 1);
        QVERIFY(!wc.quit);
    }

    // A client whose unread lines pass the bound in one go is dropped, yet
    // what it was sent, the reason last, reaches it in order before its end
    // (no reset), while the other client goes on.
    void aDroppedClientGetsItsLinesAndTheReasonLast() {
        WindowWithControl wc(false);
        const Outcome started = wc.Start();
        QVERIFY2(started.ok(), started.text.c_str());
        auto reader = wc.Connect();
        QVERIFY(reader);
        // Only the later one has a small bound, which the socket's buffer
        // holds even at one small write a line.
        wc.server.SetClientOutputLimits(2 * 1024, 8 * 1024);
        auto burst = wc.Connect();
        QVERIFY(burst);
        QVERIFY(Await(*reader, IsClientEvent).has_value());
        QVERIFY(SeenUpTo(*burst, wc.server.Channel().LastSeq()));
        const std::uint64_t before = burst->lastSeq;

        CMeasurement m;
        m.m_nStatus = MESSWERT;
        for (int i = 0; i < 500; ++i) {
            wc.w.dlg->m_device.AddMeasurement(m, ChangeOrigin::kOperator, false);
        }
        const std::optional<Json> gone = Await(*reader, [](const Json& message) {
            return IsClientEvent(message) && message["open"] == false;
        });
        QVERIFY(gone.has_value());
        QCOMPARE(Call(*reader, "state")["ok"]["clients"].get<int>(), 1);

        std::vector<Json> got;
        while (std::optional<Json> message = burst->ReadMessage(10s)) {
            got.push_back(*message);
        }
        QVERIFY(got.size() > 1);
        QCOMPARE(got.back()["error"]["code"].get<std::string>(), std::string("dropped"));
        got.pop_back();
        for (std::size_t i = 0; i < got.size(); ++i) {
            QCOMPARE(got[i]["seq"].get<std::uint64_t>(), before + 1 + i);
        }
        // The end came in order, not as a reset.
        char c = 0;
        QCOMPARE(::read(burst->Fd(), &c, 1), ssize_t{0});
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
