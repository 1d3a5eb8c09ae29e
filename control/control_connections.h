// What every control transport does with its connections, whatever loop runs
// them: standard input and output are the channel's own client (kHostClient),
// the socket clients are peers of their own.
#pragma once

#include <chrono>
#include <string>
#include <utility>
#include <vector>

#include "control_channel.h"

// The host's calls go to the connection on standard input and output while
// it is served, and nowhere otherwise.
class StdioControlHost : public IControlHost {
public:
    void WriteLine(const std::string& line) override {
        if (IControlPeer* stdio = StdioPeer()) {
            stdio->WriteLine(line);
        }
    }
    void StartTimer(std::chrono::milliseconds delay) override {
        if (IControlPeer* stdio = StdioPeer()) {
            stdio->StartTimer(delay);
        }
    }
    void CancelTimer() override {
        if (IControlPeer* stdio = StdioPeer()) {
            stdio->CancelTimer();
        }
    }
    void RequestQuit() override {
        if (IControlPeer* stdio = StdioPeer()) {
            stdio->RequestQuit();
        }
    }
    void PauseInput(bool paused) override {
        if (IControlPeer* stdio = StdioPeer()) {
            stdio->PauseInput(paused);
        }
    }

protected:
    // Null while standard input and output are not served.
    virtual IControlPeer* StdioPeer() const = 0;
};

// The program stops: every connection is told first (End()), so that none is
// written to once closed, then each leaves the channel (by its Id()). Owner
// holds one connection; both lists are empty afterwards.
template <class Owner>
void EndConnections(ControlChannel& channel, Owner& stdio, std::vector<Owner>& sockets) {
    std::vector<Owner> all = std::move(sockets);
    sockets.clear();
    if (stdio) {
        all.push_back(std::move(stdio));
    }
    for (const Owner& connection : all) {
        connection->End();
    }
    for (const Owner& connection : all) {
        channel.RemovePeer(connection->Id());
    }
}
