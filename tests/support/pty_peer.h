// The PC's side of a pseudo-terminal pair, for tests that talk to the
// simulator as the PC software would. The simulator opens SlavePath(); the
// test reads and writes the master with deadlines, never fixed sleeps.
#pragma once

#include <chrono>
#include <cstdint>
#include <string>
#include <vector>

class PtyPeer {
public:
    PtyPeer();  // aborts the test program if no pair can be made
    ~PtyPeer();
    PtyPeer(const PtyPeer&) = delete;
    PtyPeer& operator=(const PtyPeer&) = delete;

    const std::string& SlavePath() const { return m_slavePath; }
    int MasterFd() const { return m_master; }

    // Makes the pair raw on both sides, so that no byte is translated.
    void MakeRaw();

    bool Write(const std::string& bytes);
    bool Write(const std::vector<std::uint8_t>& bytes);

    // Reads exactly n bytes or fewer when the deadline passes.
    std::vector<std::uint8_t> ReadExactly(
        std::size_t n, std::chrono::milliseconds timeout = std::chrono::seconds(5));
    std::string ReadString(std::size_t n,
                           std::chrono::milliseconds timeout = std::chrono::seconds(5));
    // Everything that arrives until the line has been quiet for `quiet`.
    std::vector<std::uint8_t> ReadUntilQuiet(
        std::chrono::milliseconds quiet = std::chrono::milliseconds(200));

private:
    int m_master = -1;
    int m_slave = -1;  // kept open so the pair does not hang up while the simulator reopens it
    std::string m_slavePath;
};
