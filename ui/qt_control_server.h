// The control channel on the window's event loop: standard input and output,
// or a Unix-domain socket with one client at a time.
//
// The window's loop watches the descriptors itself (socket notifiers) and
// runs the channel's timer, so requests run on the thread that owns the
// device session and the window, with no thread in between to hand them over.
// The rules are the Asio transport's: output bounded, a client that does not
// read is slowed down and then dropped, end of standard input ends the program.
#pragma once

#include <QElapsedTimer>
#include <QObject>
#include <QTimer>

#include <array>
#include <functional>
#include <memory>

#include "control_channel.h"
#include "control_transport.h"

class QSocketNotifier;

class QtControlServer final : public QObject, public IControlHost {
    Q_OBJECT

public:
    static constexpr int kFlushLimitMs = 500;

    // quit ends the program in order; called once (quit request, standard
    // input closed, a stdio client dropped).
    QtControlServer(DeviceSession& session, std::function<void()> quit, QObject* parent = nullptr);
    ~QtControlServer() override;

    Outcome Start(const ControlOption& option);
    void Stop();

    ControlChannel& Channel() { return m_channel; }

    // IControlHost
    void WriteLine(const std::string& line) override;
    void StartTimer(std::chrono::milliseconds delay) override;
    void CancelTimer() override;
    double SecondsSinceStart() const override;
    void RequestQuit() override;
    void PauseInput(bool paused) override;

private:
    void Adopt(int inFd, int outFd);
    void OnAcceptable();
    void OnReadable();
    void OnWritable();
    void UpdateNotifiers();
    void ClientEnded(const char* why);
    void CloseClient();
    void QuitWhenFlushed();
    void QuitNow();

    std::function<void()> m_fnQuit;
    QElapsedTimer m_clock;
    ControlChannel m_channel;
    ControlOption::Kind m_kind = ControlOption::Kind::kNone;
    QTimer m_timer;
    QTimer m_flushTimer;

    int m_listenFd = -1;
    std::unique_ptr<QSocketNotifier> m_pAcceptNotifier;
    UnixSocketFile m_socketFile;

    int m_inFd = -1;
    int m_outFd = -1;
    std::unique_ptr<QSocketNotifier> m_pReadNotifier;
    std::unique_ptr<QSocketNotifier> m_pWriteNotifier;
    LineFramer m_framer{ControlChannel::kMaxLineBytes};
    OutgoingQueue m_out;
    std::array<char, 64 * 1024> m_readBuffer{};
    bool m_bPaused = false;
    bool m_bDropping = false;  // over the output bound: the client is being dropped
    bool m_bQuitting = false;
    bool m_bQuitCalled = false;
};
