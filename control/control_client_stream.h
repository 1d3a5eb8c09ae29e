// One control client's stream, whatever carries it and whatever loop runs it:
// the rules both transports (the Asio loop's and the window's) follow.
//
// - Requests are cut into lines of at most ControlChannel::kMaxLineBytes for
//   the channel; a longer one is discarded and answered with an error.
// - Lines going out are queued. Past the queue's soft bound no more requests
//   are read (a writer-only client is slowed down); past the hard bound the
//   client does not read its answers and is dropped. The device never waits.
// - The end of the client's input means no more requests, not no more
//   replies: what was read has been served, and what is queued still leaves,
//   for at most kFlushLimit. Then a socket client is let go, and standard
//   input and output end the program.
//
// The transport moves the bytes: it reads while WantsRead(), writes
// PendingOutput() while WantsWrite(), and reports each result here.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <string>
#include <string_view>

#include "control_channel.h"
#include "control_transport.h"

class ControlClientStream {
public:
    // What only the transport can do, on its loop.
    class ITransport {
    public:
        virtual ~ITransport() = default;
        // WantsRead() or WantsWrite() may have changed.
        virtual void StreamChanged() = 0;
        // fn on the loop soon, never inside the call that asks.
        virtual void Defer(std::function<void()> fn) = 0;
        // OnFlushTimeout() after delay; a new start replaces a running one.
        virtual void StartFlushTimer(std::chrono::milliseconds delay) = 0;
        virtual void CancelFlushTimer() = 0;
        // Lets the client's connection go. abort: the client does not read,
        // so nothing that is still on its way may hold the close up.
        virtual void CloseConnection(bool abort) = 0;
        // Ends the program in order (status 0).
        virtual void Quit() = 0;
    };

    // How long output may take to leave once the client's input or the
    // program is to end.
    static constexpr std::chrono::milliseconds kFlushLimit{500};

    // client: the channel's name for the client this stream carries.
    ControlClientStream(ControlChannel& channel, ITransport& transport,
                        ControlChannel::ClientId client = ControlChannel::kHostClient)
        : m_channel(channel), m_transport(transport), m_client(client) {}

    // The output queue's bounds, in place of OutgoingQueue's.
    void SetOutputLimits(std::size_t soft, std::size_t hard) { m_out.SetLimits(soft, hard); }

    // On standard input and output the client's end is the program's end.
    void SetEndsProgram(bool endsProgram) { m_bEndsProgram = endsProgram; }

    // The transport has a new client (any earlier one it has let go).
    void Connected();
    // The transport let the client go on its own (the program stops).
    void Disconnected();
    bool HasClient() const { return m_bClient; }
    bool Quitting() const { return m_bQuitting; }

    bool WantsRead() const;
    bool WantsWrite() const { return m_bClient && !m_out.Empty(); }
    // The bytes to write next: all that waits, which may be several lines.
    std::string_view PendingOutput() const { return m_out.Waiting(); }

    // What the transport saw.
    void OnReceived(const char* data, std::size_t length);
    void OnInputEnded();
    void OnReadFailed();
    void OnSent(std::size_t length);
    void OnWriteFailed();
    void OnFlushTimeout();

    // The channel's host calls, passed on by the transport.
    void WriteLine(const std::string& line);
    void RequestQuit() { QuitWhenFlushed(); }
    void PauseInput(bool paused);

private:
    // The client went away or is sent away; why goes to standard error when
    // the program ends with it.
    void ClientEnded(const char* why, bool abort);
    // The client's input ended and its output has left (or the time is up).
    void LetClientGo();
    void Forget();
    void QuitWhenFlushed();
    void QuitNow();

    ControlChannel& m_channel;
    ITransport& m_transport;
    ControlChannel::ClientId m_client;
    bool m_bEndsProgram = false;

    bool m_bClient = false;
    std::uint64_t m_nGeneration = 0;  // deferred work for an earlier client does nothing
    LineFramer m_framer{ControlChannel::kMaxLineBytes};
    OutgoingQueue m_out;
    bool m_bPaused = false;
    bool m_bInputEnded = false;
    bool m_bDropping = false;  // over the output bound: the client is being dropped
    bool m_bQuitting = false;
    bool m_bQuitCalled = false;
};
