// The control channel on the window's event loop: standard input and output,
// a Unix-domain or loopback TCP socket with up to kMaxClients clients at once,
// or standard input and output beside a socket.
//
// The window's loop watches the descriptors itself (socket notifiers) and
// runs the channel's timers, so requests run on the thread that owns the
// device session and the window, with no thread in between to hand them over.
// The rules for a client's lines, bounds and end are ControlClientStream's,
// as for the Asio transport; this class moves the bytes.
#pragma once

#include <QElapsedTimer>
#include <QObject>

#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <vector>

#include "control_channel.h"
#include "control_client_stream.h"
#include "control_connections.h"
#include "control_transport.h"

class QSocketNotifier;

class QtControlServer final : public QObject, public StdioControlHost {
    Q_OBJECT

public:
    // Socket clients served at once; one more is refused with `busy`.
    static constexpr std::size_t kMaxClients = kControlMaxClients;

    // quit ends the program in order; called once (quit request, standard
    // input closed, a stdio client dropped).
    QtControlServer(DeviceSession& session, std::function<void()> quit, QObject* parent = nullptr);
    ~QtControlServer() override;

    // Called twice, it serves standard input and output and a socket at once.
    Outcome Start(const ControlOption& option);
    // Closes the clients and the socket, and removes the socket's file.
    void Stop();

    ControlChannel& Channel() { return m_channel; }
    // The port tcp: listens on, once started (the system's pick for port 0).
    std::uint16_t TcpPort() const { return m_nTcpPort; }

    // Each later client's output bounds, in place of OutgoingQueue's (a test
    // that wants a client dropped without megabytes of events).
    void SetClientOutputLimits(std::size_t soft, std::size_t hard) {
        m_nSoftLimit = soft;
        m_nHardLimit = hard;
    }

    double SecondsSinceStart() const override;

private:
    IControlPeer* StdioPeer() const override;

    // One client: its descriptors, its timers and its stream's rules.
    class Connection;

    void OnAcceptable();
    void Adopt(int inFd, int outFd, bool stdio);
    // Socket clients not yet let go.
    std::size_t OpenSockets() const;
    // The connection is closed; it goes once the loop is out of its calls.
    void Release(const Connection& connection);
    void Quit();

    std::function<void()> m_fnQuit;
    bool m_bQuitCalled = false;
    bool m_bQuitting = false;
    QElapsedTimer m_clock;
    ControlChannel m_channel;

    int m_listenFd = -1;
    std::unique_ptr<QSocketNotifier> m_pAcceptNotifier;
    UnixSocketFile m_socketFile;
    std::uint16_t m_nTcpPort = 0;
    std::size_t m_nSoftLimit = OutgoingQueue::kSoftLimit;
    std::size_t m_nHardLimit = OutgoingQueue::kHardLimit;

    // Standard input and output, if served, and the socket clients.
    std::unique_ptr<Connection> m_pStdio;
    std::vector<std::unique_ptr<Connection>> m_sockets;
    std::uint64_t m_nNextSerial = 0;  // names a connection for its deferred release
};
