#include "control_client_stream.h"

#include <cstdio>

namespace {

constexpr char kDroppedWhy[] = "the client does not read its answers; dropped";

}  // namespace

void ControlClientStream::Connected() {
    ++m_nGeneration;
    m_bClient = true;
    m_framer.Reset();
    m_out.Clear();
    m_bPaused = false;
    m_bInputEnded = false;
    m_bDropping = false;
    m_channel.ClientConnected(m_client);
    m_transport.StreamChanged();
}

void ControlClientStream::Disconnected() {
    Forget();
}

void ControlClientStream::Forget() {
    ++m_nGeneration;
    m_bClient = false;
    m_framer.Reset();
    m_out.Clear();
    m_bInputEnded = false;
    m_bDropping = false;
}

bool ControlClientStream::WantsRead() const {
    return m_bClient && !m_bInputEnded && !m_bPaused && !m_bQuitting && !m_bDropping &&
           !m_out.OverSoftLimit();
}

// --- Input ---

void ControlClientStream::OnReceived(const char* data, std::size_t length) {
    const std::uint64_t generation = m_nGeneration;
    const auto open = [this, generation] {
        return generation == m_nGeneration && !m_bQuitting && !m_bInputEnded;
    };
    m_framer.Feed(
        data, length,
        [this, &open](std::string_view line) {
            if (open()) {
                m_channel.OnLine(line, m_client);
            }
        },
        [this, &open] {
            if (open()) {
                m_channel.OnLineTooLong(m_client);
            }
        });
    m_transport.StreamChanged();
}

void ControlClientStream::OnInputEnded() {
    if (!m_bClient || m_bInputEnded) {
        return;
    }
    if (!m_bQuitting) {
        m_framer.Finish([this](std::string_view line) { m_channel.OnLine(line, m_client); },
                        [this] { m_channel.OnLineTooLong(m_client); });
    }
    // What was read has been served; what waits behind an unfinished request
    // is given up, as its reply could not come in time.
    m_channel.ClientGone(m_client);
    if (m_bEndsProgram) {
        QuitWhenFlushed();
        return;
    }
    m_bInputEnded = true;
    if (m_out.Empty()) {
        // At once: the next client may be knocking already.
        LetClientGo();
        return;
    }
    m_transport.StreamChanged();
    m_transport.StartFlushTimer(kFlushLimit);
}

void ControlClientStream::OnReadFailed() {
    if (m_bEndsProgram) {
        OnInputEnded();  // a broken standard input is its end, too
    } else {
        ClientEnded(nullptr, false);
    }
}

// --- Output ---

void ControlClientStream::WriteLine(const std::string& line) {
    if (!m_bClient || m_bDropping) {
        return;
    }
    if (!m_out.Push(line)) {
        // The client learns why it goes, after what it has not read yet; that
        // gets kFlushLimit to leave, as the client is not reading.
        m_bDropping = true;
        m_out.PushLast(R"({"id":null,"error":{"code":"dropped","text":")" +
                       std::string(kDroppedWhy) + R"("}})");
        m_transport.StreamChanged();
        // Not from inside the channel's call: it goes on with its work first.
        m_transport.Defer([this, generation = m_nGeneration] {
            if (generation == m_nGeneration && m_bDropping) {
                m_transport.StartFlushTimer(kFlushLimit);
            }
        });
        return;
    }
    m_transport.StreamChanged();
}

void ControlClientStream::OnSent(std::size_t length) {
    m_out.Consume(length);
    if (m_out.Empty()) {
        if (m_bDropping && !m_bQuitting) {
            m_transport.CancelFlushTimer();
            ClientEnded(kDroppedWhy, false);  // its last line has left
            return;
        }
        if (m_bQuitting) {
            QuitNow();
            return;
        }
        if (m_bInputEnded) {
            LetClientGo();
            return;
        }
    }
    m_transport.StreamChanged();  // below the soft bound again, perhaps
}

void ControlClientStream::OnWriteFailed() {
    ClientEnded(m_bQuitting || m_bInputEnded ? nullptr : "the client's output is closed", false);
}

void ControlClientStream::OnFlushTimeout() {
    if (m_bQuitting) {
        QuitNow();
    } else if (m_bClient && m_bDropping) {
        ClientEnded(kDroppedWhy, true);  // it did not read even its last line
    } else if (m_bClient && m_bInputEnded) {
        LetClientGo();  // it reads too slowly: what is left is dropped
    }
}

// --- Ends ---

void ControlClientStream::LetClientGo() {
    m_transport.CancelFlushTimer();
    m_transport.CloseConnection(false);
    Forget();
    m_transport.StreamChanged();
}

void ControlClientStream::ClientEnded(const char* why, bool abort) {
    if (m_bEndsProgram) {
        if (why != nullptr) {
            std::fprintf(stderr, "hmg-simulator: control: %s\n", why);
        }
        m_channel.ClientGone(m_client);
        m_transport.CloseConnection(abort);
        Forget();
        QuitNow();
        return;
    }
    m_transport.CloseConnection(abort);
    Forget();
    m_channel.ClientGone(m_client);
    m_transport.StreamChanged();
}

void ControlClientStream::PauseInput(bool paused) {
    m_bPaused = paused;
    m_transport.StreamChanged();
}

void ControlClientStream::QuitWhenFlushed() {
    if (m_bQuitting) {
        return;
    }
    m_bQuitting = true;
    m_transport.StreamChanged();
    if (m_out.Empty() || !m_bClient) {
        // Not from inside the handler that asked: let it finish first.
        m_transport.Defer([this] { QuitNow(); });
        return;
    }
    m_transport.StartFlushTimer(kFlushLimit);
}

void ControlClientStream::QuitNow() {
    if (m_bQuitCalled) {
        return;
    }
    m_bQuitCalled = true;
    m_bQuitting = true;
    m_transport.CancelFlushTimer();
    m_transport.Quit();
}
