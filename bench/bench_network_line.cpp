// What a network line costs. First: a command's last byte written by the PC
// over loopback RFC 2217 to the first byte back, with an echo at the device's
// end, beside a plain TCP echo's round trip timed the same way in the same run
// ("ratio", goal at most 2). The device's end is a pseudo-terminal, and a
// pseudo-terminal's own round trip ("pty_us", timed the same way) is about
// twice a TCP one on Linux, so no relay between the two can be faster than
// "floor" = (tcp_us + pty_us) / tcp_us; "relay_us" is what the line adds
// beyond both round trips (its own reading, decoding and writing). Then a whole memory dump (3512
// bytes) from the device's end to the PC: on the wire pace "of_ideal" is the time taken over 3512
// ten-bit bytes at 19200 baud (goal 1.00 +- 0.02); fast mode shows the throughput.
#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <string>
#include <thread>
#include <vector>

#include <benchmark/benchmark.h>

#include "command_responder.h"
#include "loopback_socket.h"
#include "network_line.h"
#include "pty_peer.h"

namespace {

using Clock = std::chrono::steady_clock;
constexpr auto kPatience = std::chrono::seconds(10);

int ConnectTo(std::uint16_t port) {
    return ConnectLoopback(port, true);
}

// Writes back what it reads, until stopped: the device's end, or a plain
// TCP peer for the comparison.
class Echo {
public:
    explicit Echo(int fd) : m_fd(fd), m_thread([this] { Run(); }) {}
    ~Echo() {
        m_stop = true;
        m_thread.join();
    }

private:
    void Run() {
        std::uint8_t buf[4096];
        while (!m_stop) {
            pollfd p{m_fd, POLLIN, 0};
            if (::poll(&p, 1, 20) <= 0) {
                continue;
            }
            const ssize_t n = ::read(m_fd, buf, sizeof buf);
            if (n > 0) {
                WriteAll(m_fd, buf, static_cast<std::size_t>(n), kPatience);
            }
        }
    }
    int m_fd;
    std::atomic<bool> m_stop{false};
    std::thread m_thread;
};

// Reads the server's requests, agrees to BINARY and SUPPRESS-GO-AHEAD both
// ways as an RFC 2217 client does, and waits for the answer to a speed query,
// which the server sends only once it has read the agreement before it.
bool AgreeBinary(int pc) {
    std::uint8_t greeting[12];
    if (ReadExactly(pc, greeting, sizeof greeting, kPatience) != sizeof greeting) {
        return false;
    }
    const std::uint8_t agree[] = {255, 253, 0,   255, 251, 0, 255, 253, 3, 255, 251,
                                  3,   255, 250, 44,  1,   0, 0,   0,   0, 255, 240};
    if (!WriteAll(pc, agree, sizeof agree, kPatience)) {
        return false;
    }
    std::uint8_t speed[10];  // IAC SB 44 101, four bytes of 19200, IAC SE
    return ReadExactly(pc, speed, sizeof speed, kPatience) == sizeof speed;
}

// One round: eight bytes out, the time from the last one to the first byte back.
double RoundTrip(int fd) {
    const std::uint8_t command[8] = {'g', 'e', 't', 'h', 'm', 'g', 'i', 'd'};
    WriteAll(fd, command, 7, kPatience);
    const auto begin = Clock::now();
    WriteAll(fd, command + 7, 1, kPatience);
    std::uint8_t first = 0;
    if (ReadExactly(fd, &first, 1, kPatience) != 1) {
        return -1;
    }
    const double took = std::chrono::duration<double, std::micro>(Clock::now() - begin).count();
    std::uint8_t rest[7];
    ReadExactly(fd, rest, 7, kPatience);
    return took;
}

double Median(std::vector<double> values) {
    std::sort(values.begin(), values.end());
    return values.empty() ? 0 : values[values.size() / 2];
}

void BM_FirstByteOverRfc2217(benchmark::State& state) {
    NetworkLine line;
    std::string error;
    if (!line.Start(ListenOption{1, ListenOption::Kind::kRfc2217, "127.0.0.1", 0}, LineSpeed::kFast,
                    "bench", &error)) {
        state.SkipWithError(error.c_str());
        return;
    }
    const int device = ::open(line.DeviceEnd().c_str(), O_RDWR | O_NOCTTY | O_NONBLOCK);
    const int pc = ConnectTo(line.Port());
    if (!AgreeBinary(pc)) {
        state.SkipWithError("no Telnet negotiation");
        return;
    }

    // The comparison: a plain TCP echo over loopback.
    std::uint16_t port = 0;
    const int listener = ListenLoopback(&port);
    const int plain = ConnectTo(port);
    const int served = ::accept(listener, nullptr, nullptr);
    const int one = 1;
    ::setsockopt(served, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
    // The floor's other half: a bare pseudo-terminal pair, raw both sides.
    PtyPair pty;
    if (!pty.IsOpen()) {
        state.SkipWithError(pty.Error().c_str());
        return;
    }
    ::fcntl(pty.master, F_SETFL, ::fcntl(pty.master, F_GETFL) | O_NONBLOCK);
    ::fcntl(pty.slave, F_SETFL, ::fcntl(pty.slave, F_GETFL) | O_NONBLOCK);
    std::vector<double> overLine;
    std::vector<double> overTcp;
    std::vector<double> overPty;
    {
        Echo deviceEcho(device);
        Echo tcpEcho(served);
        Echo ptyEcho(pty.slave);
        for (auto _ : state) {
            const double line_us = RoundTrip(pc);
            const double tcp_us = RoundTrip(plain);
            const double pty_us = RoundTrip(pty.master);
            if (line_us < 0 || tcp_us < 0 || pty_us < 0) {
                state.SkipWithError("no answer");
                break;
            }
            overLine.push_back(line_us);
            overTcp.push_back(tcp_us);
            overPty.push_back(pty_us);
            state.SetIterationTime(line_us * 1e-6);
        }
    }
    const double viaLine = Median(overLine);
    const double tcp = Median(overTcp);
    const double bare = Median(overPty);
    state.counters["line_us"] = viaLine;
    state.counters["tcp_us"] = tcp;
    state.counters["pty_us"] = bare;
    state.counters["ratio"] = tcp > 0 ? viaLine / tcp : 0;
    state.counters["floor"] = tcp > 0 ? (tcp + bare) / tcp : 0;
    state.counters["relay_us"] = viaLine - tcp - bare;
    for (const int fd : {pc, plain, served, listener, device}) {
        ::close(fd);
    }
    line.Stop();
}

BENCHMARK(BM_FirstByteOverRfc2217)->Iterations(500)->UseManualTime()->Unit(benchmark::kMicrosecond);

void BM_DumpThroughNetworkLine(benchmark::State& state) {
    const auto speed = static_cast<LineSpeed>(state.range(0));
    const auto kind = static_cast<ListenOption::Kind>(state.range(1));
    NetworkLine line;
    std::string error;
    if (!line.Start(ListenOption{1, kind, "127.0.0.1", 0}, speed, "bench", &error)) {
        state.SkipWithError(error.c_str());
        return;
    }
    const int device = ::open(line.DeviceEnd().c_str(), O_RDWR | O_NOCTTY | O_NONBLOCK);
    const int pc = ConnectTo(line.Port());
    if (kind == ListenOption::Kind::kRfc2217 && !AgreeBinary(pc)) {
        state.SkipWithError("no Telnet negotiation");
        return;
    }
    std::vector<std::uint8_t> dump(protocol::kMDataAnswerLength);
    for (std::size_t i = 0; i < dump.size(); ++i) {
        dump[i] = static_cast<std::uint8_t>(i * 31);  // 0xFF among them
    }
    double worst = 0;
    for (auto _ : state) {
        const auto begin = Clock::now();
        if (!WriteAll(device, dump, kPatience)) {
            state.SkipWithError("the device's end takes nothing");
            break;
        }
        const bool arrived = kind == ListenOption::Kind::kRfc2217
                                 ? ReadStreamData(pc, dump.size(), true, kPatience)
                                 : ReadExactly(pc, dump.size(), kPatience).size() == dump.size();
        if (!arrived) {
            state.SkipWithError("dump did not arrive");
            break;
        }
        const auto took = Clock::now() - begin;
        state.SetIterationTime(std::chrono::duration<double>(took).count());
        const double ideal = std::chrono::duration<double>(static_cast<std::int64_t>(dump.size()) *
                                                           VirtualCable::kByteTime)
                                 .count();
        worst = std::max(worst, std::chrono::duration<double>(took).count() / ideal);
    }
    if (speed == LineSpeed::kWire) {
        state.counters["of_ideal"] = worst;  // worst iteration
    }
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * dump.size()));
    ::close(pc);
    ::close(device);
    line.Stop();
}

BENCHMARK(BM_DumpThroughNetworkLine)
    ->ArgNames({"fast", "rfc2217"})
    ->Args({static_cast<int>(LineSpeed::kWire), static_cast<int>(ListenOption::Kind::kRfc2217)})
    ->Args({static_cast<int>(LineSpeed::kWire), static_cast<int>(ListenOption::Kind::kRaw)})
    ->Iterations(3)
    ->UseManualTime()
    ->Unit(benchmark::kMillisecond);
BENCHMARK(BM_DumpThroughNetworkLine)
    ->ArgNames({"fast", "rfc2217"})
    ->Args({static_cast<int>(LineSpeed::kFast), static_cast<int>(ListenOption::Kind::kRfc2217)})
    ->Args({static_cast<int>(LineSpeed::kFast), static_cast<int>(ListenOption::Kind::kRaw)})
    ->Iterations(50)
    ->UseManualTime()
    ->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
