// The control channel on an Asio loop: standard input and output, a
// Unix-domain socket (not on Windows) or a TCP socket on the loopback address,
// the sockets with one client at a time.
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
#include <cstdint>
#include <functional>
#include <memory>
#include <string>

#include "control_channel.h"
#include "control_client_stream.h"
#include "control_transport.h"

// One client's bytes in and out (defined with the server).
class ControlStream;

class AsioControlServer final : public IControlHost, private ControlClientStream::ITransport {
public:
    // quit ends the program in order (status 0); it is called once, after a
    // quit request, when standard input is closed, or when a stdio client is
    // dropped.
    AsioControlServer(asio::io_context& io, DeviceSession& session, std::function<void()> quit);
    ~AsioControlServer() override;

    AsioControlServer(const AsioControlServer&) = delete;
    AsioControlServer& operator=(const AsioControlServer&) = delete;

    // Takes standard input and output (standard output then goes to standard
    // error for everything else written there), or listens at the socket.
    Outcome Start(const ControlOption& option);
    // Closes the client and the socket, and removes the socket's file.
    void Stop();
    // The TCP port listened on once started with tcp: (the one the system
    // picked for port 0), else 0.
    std::uint16_t TcpPort() const { return m_nTcpPort; }

    ControlChannel& Channel() { return m_channel; }

    // IControlHost
    void WriteLine(const std::string& line) override;
    void StartTimer(std::chrono::milliseconds delay) override;
    void CancelTimer() override;
    double SecondsSinceStart() const override;
    void RequestQuit() override;
    void PauseInput(bool paused) override;

private:
#if !defined(_WIN32)
    // False (both closed) when the loop cannot watch them.
    bool Adopt(int inFd, int outFd);
    void StartAccept();
#endif
    Outcome ListenTcp(const std::string& host, std::uint16_t port);
    void StartTcpAccept();
    void Adopt(std::unique_ptr<ControlStream> client);
    void StartRead();
    void StartWrite();
    void CloseClient(bool abort);

    // ControlClientStream::ITransport
    void StreamChanged() override;
    void Defer(std::function<void()> fn) override;
    void StartFlushTimer(std::chrono::milliseconds delay) override;
    void CancelFlushTimer() override;
    void CloseConnection(bool abort) override {
        CloseClient(abort);
    }
    void Quit() override;

    asio::io_context& m_io;
    std::function<void()> m_fnQuit;
    const std::chrono::steady_clock::time_point m_start = std::chrono::steady_clock::now();
    ControlChannel m_channel;
    ControlClientStream m_stream{m_channel, *this};

    asio::steady_timer m_timer;
    std::uint64_t m_nTimerGeneration = 0;
    asio::steady_timer m_flushTimer;

#if !defined(_WIN32)
    std::unique_ptr<asio::local::stream_protocol::acceptor> m_pAcceptor;
    UnixSocketFile m_socketFile;
#endif
    std::unique_ptr<asio::ip::tcp::acceptor> m_pTcpAcceptor;
    std::uint16_t m_nTcpPort = 0;

    // The client, if any.
    std::unique_ptr<ControlStream> m_pClient;
    std::uint64_t m_nClientGeneration = 0;
    std::array<char, 64 * 1024> m_readBuffer{};
    bool m_bReading = false;
    bool m_bWriting = false;
};
