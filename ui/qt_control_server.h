// The control channel on the window's event loop: standard input and output,
// or a Unix-domain or loopback TCP socket with one client at a time.
//
// The window's loop watches the descriptors itself (socket notifiers) and
// runs the channel's timer, so requests run on the thread that owns the
// device session and the window, with no thread in between to hand them over.
// The rules for a client's lines, bounds and end are ControlClientStream's,
// as for the Asio transport; this class moves the bytes.
#pragma once

#include <QElapsedTimer>
#include <QObject>
#include <QTimer>

#include <array>
#include <cstdint>
#include <functional>
#include <memory>

#include "control_channel.h"
#include "control_client_stream.h"
#include "control_transport.h"

class QSocketNotifier;

class QtControlServer final : public QObject,
                              public IControlHost,
                              private ControlClientStream::ITransport {
    Q_OBJECT

public:
    // quit ends the program in order; called once (quit request, standard
    // input closed, a stdio client dropped).
    QtControlServer(DeviceSession& session, std::function<void()> quit, QObject* parent = nullptr);
    ~QtControlServer() override;

    Outcome Start(const ControlOption& option);
    void Stop();

    ControlChannel& Channel() { return m_channel; }
    // The port tcp: listens on, once started (the system's pick for port 0).
    std::uint16_t TcpPort() const { return m_nTcpPort; }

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
    // abort: the client does not read, so nothing may hold the close up.
    void CloseClient(bool abort);

    // ControlClientStream::ITransport
    void StreamChanged() override;
    void Defer(std::function<void()> fn) override;
    void StartFlushTimer(std::chrono::milliseconds delay) override;
    void CancelFlushTimer() override;
    void CloseConnection(bool abort) override;
    void Quit() override;

    std::function<void()> m_fnQuit;
    QElapsedTimer m_clock;
    ControlChannel m_channel;
    ControlClientStream m_stream{m_channel, *this};
    QTimer m_timer;
    QTimer m_flushTimer;

    int m_listenFd = -1;
    std::unique_ptr<QSocketNotifier> m_pAcceptNotifier;
    UnixSocketFile m_socketFile;
    std::uint16_t m_nTcpPort = 0;

    int m_inFd = -1;
    int m_outFd = -1;
    std::unique_ptr<QSocketNotifier> m_pReadNotifier;
    std::unique_ptr<QSocketNotifier> m_pWriteNotifier;
    std::array<char, 64 * 1024> m_readBuffer{};
};
