// Pseudo-terminal pairs for the tests and the benchmarks: a bare pair with
// its descriptors, reads and writes that loop until done or a deadline, and
// the PC's side of a pair (PtyPeer) for tests that talk to the simulator as
// the PC software would. No test framework in here: the benchmarks use it too.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

// One openpty pair; every descriptor it still holds is closed with it. The
// slave stays open so the line does not hang up while a program reopens it.
class PtyPair {
public:
    enum Line {
        kRaw,     // both sides raw, so that no byte is translated
        kCooked,  // the kernel's defaults, for tests that set the line up themselves
    };

    explicit PtyPair(Line line = kRaw);
    ~PtyPair();
    PtyPair(const PtyPair&) = delete;
    PtyPair& operator=(const PtyPair&) = delete;

    // False when no pair could be made; Error() says why.
    bool IsOpen() const { return master >= 0 && slave >= 0; }
    const std::string& Error() const { return m_error; }

    void MakeRaw();
    // Each closes its side once; false when close itself fails.
    bool CloseMaster();
    bool CloseSlave();

    int master = -1;
    int slave = -1;
    std::string slavePath;

private:
    std::string m_error;
};

// Writes all of data. A non-blocking descriptor that is full is waited on for
// room, up to timeout each time it fills; false on an error or when the time
// is up.
bool WriteAll(int fd, const void* data, std::size_t length,
              std::chrono::milliseconds timeout = std::chrono::seconds(5));
bool WriteAll(int fd, const std::vector<std::uint8_t>& bytes,
              std::chrono::milliseconds timeout = std::chrono::seconds(5));

// Reads n bytes into out, or fewer when the deadline passes or the line ends
// or fails; the count read.
std::size_t ReadExactly(int fd, void* out, std::size_t n,
                        std::chrono::milliseconds timeout = std::chrono::seconds(5));
std::vector<std::uint8_t> ReadExactly(int fd, std::size_t n,
                                      std::chrono::milliseconds timeout = std::chrono::seconds(5));

// Everything that arrives until the line has been quiet for `quiet`. Quiet
// counts only once atLeast bytes are in (or after `patience`): a loaded machine
// may be slow to begin an answer, and that must not look like its end.
std::vector<std::uint8_t> ReadUntilQuiet(
    int fd, std::chrono::milliseconds quiet, std::size_t atLeast = 0,
    std::chrono::milliseconds patience = std::chrono::seconds(5));

// The PC's side of a raw pair: the simulator opens SlavePath(); the test reads
// and writes the master with deadlines, never fixed sleeps.
class PtyPeer {
public:
    PtyPeer();  // aborts the test program if no pair can be made

    const std::string& SlavePath() const { return m_pair.slavePath; }
    int MasterFd() const { return m_pair.master; }

    // Makes the pair raw again, after a program changed its line.
    void MakeRaw() { m_pair.MakeRaw(); }

    bool Write(const std::string& bytes);
    bool Write(const std::vector<std::uint8_t>& bytes);

    // Reads exactly n bytes or fewer when the deadline passes.
    std::vector<std::uint8_t> ReadExactly(
        std::size_t n, std::chrono::milliseconds timeout = std::chrono::seconds(5));
    std::string ReadString(std::size_t n,
                           std::chrono::milliseconds timeout = std::chrono::seconds(5));
    // Everything that arrives until the line has been quiet for `quiet`, once
    // atLeast bytes are in.
    std::vector<std::uint8_t> ReadUntilQuiet(
        std::chrono::milliseconds quiet = std::chrono::milliseconds(200), std::size_t atLeast = 0);

private:
    PtyPair m_pair;
};
