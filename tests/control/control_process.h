// The built simulator driven over its control channel, as a test harness
// drives it: a child process with its standard input and output on pipes, or
// a client of its Unix-domain or TCP socket. Every read has a deadline.
#pragma once

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <iterator>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "cable_test_support.h"

// Exchanges JSON lines with a simulator and sorts replies from events. Client numbers and writes
// the requests, LineReader cuts the incoming bytes into lines, and the derived classes supply the
// descriptors: pipes to a child they start, or a connected socket. Request keeps calling
// ReadMessage until the reply with its id comes, while events met on the way collect in the
// client. A derived constructor must pass its descriptor to reader through Reset, and a caller
// should check Started or Connected before the first request. POSIX leaves declaring environ to
// the program; the child's environment is built from it.
extern char** environ;

namespace control_test {

using namespace std::chrono_literals;
using Json = nlohmann::ordered_json;

// Shared with the cable tests.
using ::TempDir;
using ::WaitUntil;

// Lines from a descriptor, with deadlines.
class LineReader {
public:
    // With -1 poll ignores the entry, so ReadLine waits out its timeout and returns nothing.
    explicit LineReader(int fd = -1) : m_fd(fd) {}
    // Bytes left from the former descriptor are dropped, so they cannot run into the new one's
    // first line. The old descriptor is not closed.
    void Reset(int fd) {
        m_fd = fd;
        m_buffer.clear();
    }

    // Serves buffered lines before touching the descriptor: after one read of "a\nb\n" this call
    // returns "a" and the next returns "b" without reading. An empty result means either that time
    // ran out or that the stream ended; an unfinished line stays in the buffer.
    std::optional<std::string> ReadLine(std::chrono::milliseconds timeout = 20s) {
        const auto deadline = std::chrono::steady_clock::now() + timeout;
        for (;;) {
            const std::size_t end = m_buffer.find('\n');
            if (end != std::string::npos) {
                std::string line = m_buffer.substr(0, end);
                m_buffer.erase(0, end + 1);
                return line;
            }
            const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
                deadline - std::chrono::steady_clock::now());
            pollfd p{m_fd, POLLIN, 0};
            // Clamped to 0, since a negative timeout would make poll wait without limit. With 0 it
            // still picks up bytes that have already arrived.
            if (::poll(&p, 1, static_cast<int>(std::max<long>(left.count(), 0))) <= 0) {
                if (left.count() <= 0) {
                    return std::nullopt;
                }
                // A signal or the end of the wait came first; the next round works out the time
                // left again.
                continue;
            }
            char chunk[65536];
            const ssize_t n = ::read(m_fd, chunk, sizeof chunk);
            if (n <= 0) {
                return std::nullopt;  // closed
            }
            m_buffer.append(chunk, static_cast<std::size_t>(n));
        }
    }

    // True when the other side closed (no more lines will come).
    bool SeesEnd(std::chrono::milliseconds timeout = 5s) {
        // Reads and discards the remaining lines, each with the full timeout. ReadLine's empty
        // result does not tell a timeout from an end, so the poll and read below decide: only a
        // read of 0 bytes counts as the end.
        while (auto line = ReadLine(timeout)) {
        }
        pollfd p{m_fd, POLLIN, 0};
        char c;
        return ::poll(&p, 1, 0) == 1 && ::read(m_fd, &c, 1) == 0;
    }

private:
    // Not owned; the client that set it closes it.
    int m_fd;
    std::string m_buffer;
};

// Requests with ids counted from 1; events seen on the way are kept.
class Client {
public:
    virtual ~Client() = default;

    // A write may take only part of the bytes, so the loop goes on from where it stopped. False
    // can therefore mean that part of the line has already gone out.
    bool Send(const std::string& line) {
        std::string bytes = line + "\n";
        std::size_t done = 0;
        while (done < bytes.size()) {
            const ssize_t n = ::write(OutFd(), bytes.data() + done, bytes.size() - done);
            if (n <= 0) {
                return false;
            }
            done += static_cast<std::size_t>(n);
        }
        return true;
    }

    std::optional<Json> ReadMessage(std::chrono::milliseconds timeout = 20s) {
        const std::optional<std::string> line = reader.ReadLine(timeout);
        if (!line) {
            return std::nullopt;
        }
        // Parsing without exceptions turns a malformed line into a discarded value, which contains
        // no key and is returned as it is; an empty optional means that no line came.
        Json message = Json::parse(*line, nullptr, false);
        if (message.contains("event")) {
            // An event must carry a number in "seq", or get throws.
            lastSeq = message["seq"].get<std::uint64_t>();
            events.push_back(message);
        }
        return message;
    }

    // The reply to the request, reading past events.
    Json Request(const std::string& cmd, const Json& args = Json::object(),
                 std::chrono::milliseconds timeout = 20s) {
        // The first request gets id 1. The number is used up even when sending fails, so a late
        // reply cannot match a later request.
        const int id = ++m_nextId;
        Json request{{"id", id}, {"cmd", cmd}};
        if (!args.empty()) {
            request["args"] = args;
        }
        if (!Send(request.dump())) {
            // A null Json stands for every failure: not sent, timed out or stream ended.
            return Json();
        }
        // One deadline covers all messages read here, so a steady flow of events cannot prolong
        // the wait. Replies with another id are dropped.
        const auto deadline = std::chrono::steady_clock::now() + timeout;
        while (std::chrono::steady_clock::now() < deadline) {
            const std::optional<Json> message =
                ReadMessage(std::chrono::duration_cast<std::chrono::milliseconds>(
                    deadline - std::chrono::steady_clock::now()));
            if (!message) {
                break;
            }
            // A fault event has an "id" of its own: only a reply answers.
            if (!message->contains("event") && message->contains("id") && (*message)["id"] == id) {
                return *message;
            }
        }
        return Json();
    }

    LineReader reader;
    // In order of arrival, and not cleared by this class.
    std::vector<Json> events;
    std::uint64_t lastSeq = 0;

protected:
    // Asked again for each write, so Send fails once a derived class has given up its descriptor
    // and returns -1.
    virtual int OutFd() const = 0;

private:
    int m_nextId = 0;
};

#ifdef HMG_SIMULATOR_BINARY
// Owns the child, the test's two pipe ends and the file that takes the child's standard error.
class SimulatorProcess final : public Client {
public:
    explicit SimulatorProcess(const std::vector<std::string>& args) {
        int in[2];
        int out[2];
        // Close-on-exec keeps the test's ends out of the child. If the child held a copy of in[1],
        // CloseInput would not give it an end of input. The dup2 copies made below do not carry
        // the flag and stay open.
        if (::pipe2(in, O_CLOEXEC) != 0 || ::pipe2(out, O_CLOEXEC) != 0) {
            return;
        }
        std::vector<std::string> env{"QT_QPA_PLATFORM=offscreen", "TZ=Europe/Berlin"};
        for (char** e = environ; *e != nullptr; ++e) {
            // Inherited values of the two variables set above are skipped, so each has one entry;
            // 16 and 3 are the lengths of the compared prefixes.
            if (std::strncmp(*e, "QT_QPA_PLATFORM=", 16) != 0 && std::strncmp(*e, "TZ=", 3) != 0) {
                env.emplace_back(*e);
            }
        }
        std::vector<std::string> argv{HMG_SIMULATOR_BINARY};
        argv.insert(argv.end(), args.begin(), args.end());
        // These pointers lead into the strings of argv and env, so neither vector may change from
        // here until posix_spawn returns.
        std::vector<char*> cargv;
        std::vector<char*> cenv;
        for (auto& a : argv) {
            cargv.push_back(a.data());
        }
        for (auto& e : env) {
            cenv.push_back(e.data());
        }
        cargv.push_back(nullptr);
        cenv.push_back(nullptr);
        // An array, not a literal pointer, because mkstemp writes the chosen name into it. With a
        // file instead of a pipe the child cannot block on unread error output.
        char errPattern[] = "/tmp/control-stderr-XXXXXX";
        const int err = ::mkstemp(errPattern);
        m_strErrPath = errPattern;
        posix_spawn_file_actions_t actions;
        posix_spawn_file_actions_init(&actions);
        posix_spawn_file_actions_adddup2(&actions, in[0], STDIN_FILENO);
        posix_spawn_file_actions_adddup2(&actions, out[1], STDOUT_FILENO);
        posix_spawn_file_actions_adddup2(&actions, err, STDERR_FILENO);
        if (posix_spawn(&m_pid, cargv[0], &actions, nullptr, cargv.data(), cenv.data()) != 0) {
            // After a failed spawn the value of m_pid is unspecified, and Started and the
            // destructor rely on it.
            m_pid = -1;
        }
        // The child has its own copies by now. The test must close out[1] in particular: while a
        // write end stays open here, ReadLine sees no end when the child exits.
        posix_spawn_file_actions_destroy(&actions);
        ::close(in[0]);
        ::close(out[1]);
        ::close(err);
        m_in = in[1];
        m_out = out[0];
        reader.Reset(m_out);
    }
    ~SimulatorProcess() override {
        // The test on m_pid matters: kill with -1 would signal every process it may reach. waitpid
        // then collects the child so that no zombie stays behind.
        if (m_pid > 0) {
            ::kill(m_pid, SIGKILL);
            ::waitpid(m_pid, nullptr, 0);
        }
        CloseInput();
        ::close(m_out);
        ::unlink(m_strErrPath.c_str());
    }

    // Also false once WaitForExit has collected the exit.
    bool Started() const { return m_pid > 0; }
    pid_t Pid() const { return m_pid; }
    void CloseInput() {
        if (m_in >= 0) {
            ::close(m_in);
            // Makes a second call and the destructor's call do nothing, and later Sends fail.
            m_in = -1;
        }
    }

    std::string Stderr() const {
        std::ifstream file(m_strErrPath);
        return std::string(std::istreambuf_iterator<char>(file), {});
    }

    // The exit code once the process has ended, -1 when it has not in time.
    int WaitForExit(std::chrono::milliseconds timeout = 20s) {
        int status = 0;
        // WNOHANG makes waitpid return 0 while the child runs, so the condition holds only once
        // its exit is collected.
        if (!WaitUntil([&] { return ::waitpid(m_pid, &status, WNOHANG) == m_pid; }, timeout)) {
            return -1;
        }
        // The system may give the number to another process now, so the destructor must not signal
        // it.
        m_pid = -1;
        // A death by signal is reported as shells do: SIGKILL, 9, gives 137.
        return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
    }

    // Resident memory in KiB, from the kernel's view of the process.
    long RssKib() const {
        std::ifstream status("/proc/" + std::to_string(m_pid) + "/status");
        std::string key;
        while (status >> key) {
            if (key == "VmRSS:") {
                long kib = 0;
                status >> kib;
                return kib;
            }
            // Skips the rest of the line so that the next word read is a label again. Without a
            // VmRSS line, or without the file, the result is -1.
            status.ignore(1 << 16, '\n');
        }
        return -1;
    }

protected:
    int OutFd() const override { return m_in; }

private:
    pid_t m_pid = -1;
    int m_in = -1;
    int m_out = -1;
    std::string m_strErrPath;
};

#endif  // HMG_SIMULATOR_BINARY

class SocketClient final : public Client {
public:
    // Connects, retrying until the socket is there.
    explicit SocketClient(const std::string& path, std::chrono::milliseconds timeout = 20s) {
        sockaddr_un address{};
        address.sun_family = AF_UNIX;
        // The last byte stays 0 from the initialisation and ends the string, so the path must fit
        // in one byte less than sun_path.
        std::strncpy(address.sun_path, path.c_str(), sizeof address.sun_path - 1);
        ConnectUntil(reinterpret_cast<const sockaddr*>(&address), sizeof address, timeout);
    }
    // The same to 127.0.0.1:port.
    explicit SocketClient(std::uint16_t port, std::chrono::milliseconds timeout = 20s) {
        sockaddr_in address{};
        address.sin_family = AF_INET;
        address.sin_port = htons(port);
        address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        ConnectUntil(reinterpret_cast<const sockaddr*>(&address), sizeof address, timeout);
    }
    ~SocketClient() override {
        if (m_fd >= 0) {
            ::close(m_fd);
        }
    }
    bool Connected() const { return m_fd >= 0; }
    int Fd() const { return m_fd; }

protected:
    int OutFd() const override { return m_fd; }

private:
    void ConnectUntil(const sockaddr* address, socklen_t length,
                      std::chrono::milliseconds timeout) {
        WaitUntil(
            [&] {
                // Each try takes a new socket, because POSIX leaves a socket's state unspecified
                // after a failed connect.
                m_fd = ::socket(address->sa_family, SOCK_STREAM | SOCK_CLOEXEC, 0);
                if (::connect(m_fd, address, length) == 0) {
                    return true;
                }
                ::close(m_fd);
                // If time runs out, this is what makes Connected return false, so WaitUntil's
                // result is not needed.
                m_fd = -1;
                return false;
            },
            timeout);
        reader.Reset(m_fd);
    }

    int m_fd = -1;
};

}  // namespace control_test
