// The control channel on an Asio loop: standard input and output, a
// Unix-domain socket (not on Windows) or a TCP socket on the loopback address,
// the sockets with up to kMaxClients clients at once (standard input and
// output may be served beside a socket).
//
// Everything runs on the loop's thread, as the device session does. The
// rules for a client's lines, bounds and end are ControlClientStream's; this
// class moves the bytes.
#pragma once

#include <asio/io_context.hpp>
#include <asio/ip/tcp.hpp>
#include <asio/steady_timer.hpp>
#if !defined(_WIN32)
#include <asio/local/stream_protocol.hpp>
#endif

#include <array>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "control_channel.h"
#include "control_client_stream.h"
#include "control_connections.h"
#include "control_transport.h"

// One client's bytes in and out (defined with the server).
class ControlStream;

class AsioControlServer final : public StdioControlHost {
public:
    // Socket clients served at once; one more is refused with `busy`.
    static constexpr std::size_t kMaxClients = kControlMaxClients;

    // quit ends the program in order (status 0); it is called once, after a
    // quit request, when standard input is closed, or when a stdio client is
    // dropped.
    AsioControlServer(asio::io_context& io, DeviceSession& session, std::function<void()> quit);
    ~AsioControlServer() override;

    AsioControlServer(const AsioControlServer&) = delete;
    AsioControlServer& operator=(const AsioControlServer&) = delete;

    // Takes standard input and output (standard output then goes to standard
    // error for everything else written there), or listens at the socket.
    // Called twice, it serves standard input and output and a socket at once.
    Outcome Start(const ControlOption& option);
    // Closes the clients and the socket, and removes the socket's file.
    void Stop();
    // The TCP port listened on once started with tcp: (the one the system
    // picked for port 0), else 0.
    std::uint16_t TcpPort() const { return m_nTcpPort; }

    ControlChannel& Channel() { return m_channel; }

    // Each later client's output bounds, in place of OutgoingQueue's (a test
    // that wants a client dropped without megabytes of events).
    void SetClientOutputLimits(std::size_t soft, std::size_t hard) {
        m_nSoftLimit = soft;
        m_nHardLimit = hard;
    }

    double SecondsSinceStart() const override;

private:
    IControlPeer* StdioPeer() const override;

    // One client: its bytes, its timers and its stream's rules.
    class Connection;

#if !defined(_WIN32)
    // False (both closed) when the loop cannot watch them.
    bool Adopt(int inFd, int outFd, bool stdio);
    void StartAccept();
#endif
    Outcome ListenTcp(const std::string& host, std::uint16_t port);
    void StartTcpAccept();
    void Adopt(std::unique_ptr<ControlStream> client, bool stdio);
    // Why a newcomer is refused; empty when it is welcome.
    std::string Refusal() const;
    // The connection is closed; it goes once the loop is out of its calls.
    void Release(Connection& connection);
    void Quit();

    asio::io_context& m_io;
    std::function<void()> m_fnQuit;
    bool m_bQuitCalled = false;
    const std::chrono::steady_clock::time_point m_start = std::chrono::steady_clock::now();
    ControlChannel m_channel;

#if !defined(_WIN32)
    std::unique_ptr<asio::local::stream_protocol::acceptor> m_pAcceptor;
    UnixSocketFile m_socketFile;
#endif
    std::unique_ptr<asio::ip::tcp::acceptor> m_pTcpAcceptor;
    std::uint16_t m_nTcpPort = 0;
    std::size_t m_nSoftLimit = OutgoingQueue::kSoftLimit;
    std::size_t m_nHardLimit = OutgoingQueue::kHardLimit;

    // Standard input and output, if served, and the socket clients.
    std::shared_ptr<Connection> m_pStdio;
    std::vector<std::shared_ptr<Connection>> m_sockets;
    bool m_bQuitting = false;
};
