// The network lines beside their peer, in one run: the program's `--listen tcp:` and
// `--listen rfc2217:` lines, and ser2net (raw and telnet(rfc2217), with its default
// chardelay and without it) in front of a small responder on a pseudo-terminal pair. Each
// round asks every one of them in turn for the identity ("gethmgid") and times the 8 bytes
// out to the 21st byte of the answer in; a TCP echo of the same 8 bytes, timed the same way
// in the same round, is the floor. Prints each line's median as a ratio to the echo's (goal
// for ours: at most 2.5, ahead of ser2net's best). Where ser2net is not installed (Debian's
// package ser2net), its rows are left out with one line that says so.
#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include <benchmark/benchmark.h>

#include "command_responder.h"
#include "loopback_socket.h"
#include "pty_peer.h"
#include "simulator_process.h"

namespace {

using Clock = std::chrono::steady_clock;
constexpr auto kPatience = std::chrono::seconds(10);
constexpr std::uint8_t kAsk[] = {'g', 'e', 't', 'h', 'm', 'g', 'i', 'd'};
constexpr int kWarmUpRounds = 20;

// The identity answer as the device sends it: keyword, ten-byte id, three-digit version.
std::vector<std::uint8_t> IdentityAnswer() {
    std::string answer = "puthmgid0000102031106";
    return {answer.begin(), answer.end()};
}

int ConnectTo(std::uint16_t port) {
    return ConnectLoopback(port, true);
}

// Connects, retrying while the server is still starting, up to the patience.
int ConnectWhenListening(std::uint16_t port) {
    const auto deadline = Clock::now() + kPatience;
    while (Clock::now() < deadline) {
        const int fd = ConnectTo(port);
        if (fd >= 0) {
            return fd;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    return -1;
}

// A free loopback port, for a server that must be told its port in advance.
std::uint16_t FreePort() {
    std::uint16_t port = 0;
    ::close(ListenLoopback(&port));
    return port;
}

// One thread that serves several descriptors until stopped: an echo writes back what it
// reads; a responder answers every 8 bytes it reads with the identity answer.
class Server {
public:
    enum class Kind { kEcho, kResponder };

    void Add(int fd, Kind kind) { m_ends.push_back({fd, kind, 0}); }
    void Start() {
        m_thread = std::thread([this] { Run(); });
    }
    ~Server() {
        m_stop = true;
        if (m_thread.joinable()) {
            m_thread.join();
        }
    }

private:
    struct End {
        int fd;
        Kind kind;
        std::size_t asked;  // bytes of the current request read so far
    };

    void Run() {
        const std::vector<std::uint8_t> answer = IdentityAnswer();
        std::vector<pollfd> fds;
        for (const End& end : m_ends) {
            fds.push_back(pollfd{end.fd, POLLIN, 0});
        }
        std::uint8_t buf[4096];
        while (!m_stop) {
            if (::poll(fds.data(), fds.size(), 20) <= 0) {
                continue;
            }
            for (std::size_t i = 0; i < fds.size(); ++i) {
                if ((fds[i].revents & POLLIN) == 0) {
                    continue;
                }
                const ssize_t n = ::read(fds[i].fd, buf, sizeof buf);
                if (n <= 0) {
                    continue;
                }
                End& end = m_ends[i];
                if (end.kind == Kind::kEcho) {
                    WriteAll(end.fd, buf, static_cast<std::size_t>(n), kPatience);
                    continue;
                }
                end.asked += static_cast<std::size_t>(n);
                for (; end.asked >= sizeof kAsk; end.asked -= sizeof kAsk) {
                    WriteAll(end.fd, answer, kPatience);
                }
            }
        }
    }

    std::vector<End> m_ends;
    std::atomic<bool> m_stop{false};
    std::thread m_thread;
};

// Agrees, as an RFC 2217 client does, to BINARY and SUPPRESS-GO-AHEAD both ways and to the
// COM port option, and sets 19200 baud. The servers' own requests and answers are skipped
// by ReadStreamData in the warm-up rounds.
bool AgreeAsRfc2217Client(int fd) {
    const std::uint8_t agree[] = {255, 253, 0,   255, 251, 0, 255, 253, 3,  255, 251, 3,  255,
                                  251, 44,  255, 250, 44,  1, 0,   0,   75, 0,   255, 240};
    return WriteAll(fd, agree, sizeof agree, kPatience);
}

struct Line {
    std::string name;
    int fd = -1;
    bool telnet = false;
    std::size_t answer = 0;  // data bytes that end the round
    std::vector<double> us;
};

double Round(Line& line) {
    const auto begin = Clock::now();
    if (!WriteAll(line.fd, kAsk, sizeof kAsk, kPatience) ||
        !ReadStreamData(line.fd, line.answer, line.telnet, kPatience)) {
        return -1;
    }
    return std::chrono::duration<double, std::micro>(Clock::now() - begin).count();
}

double Median(std::vector<double> values) {
    if (values.empty()) {
        return 0;
    }
    std::sort(values.begin(), values.end());
    return values[values.size() / 2];
}

// The port of the program's "COM1: PC end at ...://HOST:PORT" line; 0 if none comes.
std::uint16_t AwaitPcEndPort(SimulatorProcess& program) {
    while (const std::optional<std::string> line = program.ReadLine(kPatience)) {
        if (line->find("PC end at ") != std::string::npos) {
            return static_cast<std::uint16_t>(std::atoi(line->c_str() + line->rfind(':') + 1));
        }
    }
    return 0;
}

std::string Ser2netPath() {
    for (const char* path : {"/usr/sbin/ser2net", "/usr/bin/ser2net"}) {
        if (::access(path, X_OK) == 0) {
            return path;
        }
    }
    return {};
}

void BM_GetHmgIdBesidePeers(benchmark::State& state) {
    std::vector<std::unique_ptr<SimulatorProcess>> children;
    std::vector<std::unique_ptr<PtyPair>> ptys;  // outlive the server that reads them
    std::vector<Line> lines;

    // The floor: a TCP echo over loopback.
    std::uint16_t echoPort = 0;
    const int listener = ListenLoopback(&echoPort);
    lines.push_back({"TCP echo (floor)", ConnectTo(echoPort), false, sizeof kAsk, {}});
    const int served = ::accept(listener, nullptr, nullptr);
    const int one = 1;
    ::setsockopt(served, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
    Server server;
    server.Add(served, Server::Kind::kEcho);

    // Ours: the program, one network line each, unpaced.
    for (const char* kind : {"tcp", "rfc2217"}) {
        auto child = std::make_unique<SimulatorProcess>(
            HMG_SIMULATOR_BINARY,
            std::vector<std::string>{"--headless", "--listen",
                                     std::string("COM1=") + kind + ":127.0.0.1:0", "--line-speed",
                                     "fast"});
        const std::uint16_t port = child->Started() ? AwaitPcEndPort(*child) : 0;
        const int fd = port == 0 ? -1 : ConnectTo(port);
        if (fd < 0) {
            state.SkipWithError("the program's network line cannot be reached");
            return;
        }
        const bool telnet = std::string(kind) == "rfc2217";
        if (telnet) {
            AgreeAsRfc2217Client(fd);
        }
        lines.push_back({std::string("ours --listen ") + kind + ":",
                         fd,
                         telnet,
                         protocol::kHmgIdAnswerLength,
                         {}});
        children.push_back(std::move(child));
    }

    // The peer: ser2net, its YAML configuration listening on 127.0.0.1 only, each
    // connection in front of a responder on a pseudo-terminal pair of its own.
    const std::string ser2net = Ser2netPath();
    const std::filesystem::path config =
        std::filesystem::temp_directory_path() /
        ("hmg-bench-ser2net-" + std::to_string(::getpid()) + ".yaml");
    if (ser2net.empty()) {
        std::printf("ser2net is not installed (Debian package ser2net): its rows are left out\n");
    } else {
        struct Peer {
            const char* name;
            const char* accepter;  // before ",tcp,127.0.0.1,PORT"
            bool chardelay;
        };
        const Peer peers[] = {
            {"ser2net raw, no chardelay", "", false},
            {"ser2net raw, chardelay", "", true},
            {"ser2net telnet(rfc2217), no chardelay", "telnet(rfc2217),", false},
            {"ser2net telnet(rfc2217), chardelay", "telnet(rfc2217),", true},
        };
        std::ofstream yaml(config);
        std::vector<std::uint16_t> ports;
        for (const Peer& peer : peers) {
            ptys.push_back(std::make_unique<PtyPair>());
            if (!ptys.back()->IsOpen()) {
                state.SkipWithError(ptys.back()->Error().c_str());
                return;
            }
            server.Add(ptys.back()->master, Server::Kind::kResponder);
            ports.push_back(FreePort());
            yaml << "connection: &line" << ports.size() << "\n"
                 << "  accepter: " << peer.accepter << "tcp,127.0.0.1," << ports.back() << "\n"
                 << "  connector: serialdev," << ptys.back()->slavePath << ",19200n81,local\n"
                 << "  options:\n"
                 << "    kickolduser: true\n";
            if (!peer.chardelay) {
                yaml << "    chardelay: false\n";
            }
        }
        yaml.close();
        auto child = std::make_unique<SimulatorProcess>(
            ser2net, std::vector<std::string>{"-n", "-u", "-c", config.string(), "-P",
                                              config.string() + ".pid"});
        if (!child->Started()) {
            state.SkipWithError("ser2net does not start");
            return;
        }
        children.push_back(std::move(child));
        for (std::size_t i = 0; i < std::size(peers); ++i) {
            const int fd = ConnectWhenListening(ports[i]);
            if (fd < 0) {
                state.SkipWithError("ser2net does not listen");
                return;
            }
            const bool telnet = *peers[i].accepter != '\0';
            if (telnet) {
                AgreeAsRfc2217Client(fd);
            }
            lines.push_back({peers[i].name, fd, telnet, protocol::kHmgIdAnswerLength, {}});
        }
    }
    server.Start();

    // Warm-up rounds also carry the servers' negotiation past.
    for (int i = 0; i < kWarmUpRounds; ++i) {
        for (Line& line : lines) {
            if (Round(line) < 0) {
                state.SkipWithError(("no answer on " + line.name).c_str());
                return;
            }
        }
    }
    std::size_t turn = 0;
    for (auto _ : state) {
        // Each round in another order, so that none of them always follows the same one.
        for (std::size_t k = 0; k < lines.size(); ++k) {
            Line& line = lines[(turn + k) % lines.size()];
            const double us = Round(line);
            if (us < 0) {
                state.SkipWithError(("no answer on " + line.name).c_str());
                break;
            }
            line.us.push_back(us);
        }
        ++turn;
        state.SetIterationTime(lines[1].us.empty() ? 0 : lines[1].us.back() * 1e-6);
    }

    const double floor = Median(lines[0].us);
    std::printf("%-40s %10s %8s\n", "gethmgid to the 21st byte", "median us", "ratio");
    for (const Line& line : lines) {
        const double median = Median(line.us);
        std::printf("%-40s %10.1f %8.2f\n", line.name.c_str(), median,
                    floor > 0 ? median / floor : 0);
        ::close(line.fd);
    }
    state.counters["echo_us"] = floor;
    state.counters["tcp_ratio"] = floor > 0 ? Median(lines[1].us) / floor : 0;
    state.counters["rfc2217_ratio"] = floor > 0 ? Median(lines[2].us) / floor : 0;
    ::close(served);
    ::close(listener);
    for (auto& child : children) {
        child->WaitForExit(SIGTERM);
    }
    std::filesystem::remove(config);
    std::filesystem::remove(config.string() + ".pid");
}

BENCHMARK(BM_GetHmgIdBesidePeers)->Iterations(1000)->UseManualTime()->Unit(benchmark::kMicrosecond);

}  // namespace

BENCHMARK_MAIN();
