// Many simulated devices side by side, as a CI machine runs them: 50 headless
// programs, each on a virtual cable of its own, each answering one getmdata.
// Reports the time from start to the ready line (median, max), the resident
// memory of each program and the CPU all of them use while idle for 10 s.
#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

// POSIX leaves this declaration to the program; Spawn passes it on so that the children run in the
// same environment.
extern char** environ;

namespace {

using Clock = std::chrono::steady_clock;

constexpr int kInstances = 50;
constexpr auto kIdleWindow = std::chrono::seconds(10);

// The -1 values mean not started or not open; a negative readyMs is also how AwaitReady tells
// which instances it still waits for.
struct Instance {
    pid_t pid = -1;
    int out = -1;
    int pc = -1;
    std::string link;
    Clock::time_point started;
    double readyMs = -1;
};

bool Spawn(Instance& instance, const std::string& link) {
    int out[2];
    // Close-on-exec keeps these ends out of the instances spawned later. The copy that adddup2
    // makes as the child's standard output does not carry the flag.
    if (::pipe2(out, O_CLOEXEC) != 0) {
        return false;
    }
    std::vector<std::string> args{HMG_SIMULATOR_BINARY, "--headless",   "--virtual",
                                  "COM1=" + link,       "--line-speed", "fast"};
    // These pointers lead into the strings of args, so args must not change until posix_spawn has
    // returned.
    std::vector<char*> argv;
    for (auto& a : args) {
        argv.push_back(a.data());
    }
    argv.push_back(nullptr);
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_adddup2(&actions, out[1], STDOUT_FILENO);
    posix_spawn_file_actions_addopen(&actions, STDERR_FILENO, "/dev/null", O_WRONLY, 0);
    instance.link = link;
    // Taken before the spawn, so the ready time includes creating and loading the process.
    instance.started = Clock::now();
    const int rc = posix_spawn(&instance.pid, argv[0], &actions, nullptr, argv.data(), environ);
    posix_spawn_file_actions_destroy(&actions);
    ::close(out[1]);
    // The parent's write end is closed by now, so a child that exits early shows up as end of file
    // here instead of a wait until the deadline.
    instance.out = out[0];
    return rc == 0;
}

// Waits for every ready line ("COM1: PC end at ..."), each timed when it came.
bool AwaitReady(std::vector<Instance>& instances) {
    const auto deadline = Clock::now() + std::chrono::seconds(60);
    std::size_t waiting = instances.size();
    while (waiting > 0 && Clock::now() < deadline) {
        std::vector<pollfd> fds;
        for (const auto& instance : instances) {
            // poll skips negative descriptors and reports no events for them. Ready instances
            // therefore keep their place, and index i means the same instance in both vectors.
            fds.push_back(pollfd{instance.readyMs < 0 ? instance.out : -1, POLLIN, 0});
        }
        if (::poll(fds.data(), fds.size(), 100) <= 0) {
            continue;
        }
        // One time stamp serves all instances reported by the same poll, so reading the earlier
        // ones does not lengthen the times of the later ones.
        const auto now = Clock::now();
        for (std::size_t i = 0; i < fds.size(); ++i) {
            if ((fds[i].revents & (POLLIN | POLLHUP)) == 0) {
                continue;
            }
            char buf[256];
            const ssize_t got = ::read(fds[i].fd, buf, sizeof buf);
            // End of file or an error before the ready line means that the program has gone, and
            // the whole wait is given up.
            if (got <= 0) {
                return false;
            }
            // A newline is what counts as ready; the text of the line is not compared.
            if (std::string(buf, static_cast<std::size_t>(got)).find('\n') != std::string::npos) {
                instances[i].readyMs =
                    std::chrono::duration<double, std::milli>(now - instances[i].started).count();
                --waiting;
            }
        }
    }
    return waiting == 0;
}

bool ReadExactly(int fd, std::size_t n, std::string& out) {
    const auto deadline = Clock::now() + std::chrono::seconds(30);
    char buf[4096];
    while (out.size() < n && Clock::now() < deadline) {
        pollfd p{fd, POLLIN, 0};
        if (::poll(&p, 1, 100) <= 0) {
            continue;
        }
        // Never asks for more than is still missing, so bytes behind the expected answer stay in
        // the line. The count includes what out held at the call, so callers pass an empty string.
        const ssize_t got = ::read(fd, buf, std::min(sizeof buf, n - out.size()));
        if (got > 0) {
            out.append(buf, static_cast<std::size_t>(got));
        }
    }
    return out.size() == n;
}

bool AskForDump(Instance& instance) {
    // O_NOCTTY keeps the cable's terminal from becoming this process's controlling terminal.
    instance.pc = ::open(instance.link.c_str(), O_RDWR | O_NOCTTY | O_NONBLOCK | O_CLOEXEC);
    if (instance.pc < 0 || ::write(instance.pc, "getmdata", 8) != 8) {
        return false;
    }
    std::string dump;
    // Both the full length and the leading "putmdata" must match, so a cut-off or different answer
    // fails the run.
    return ReadExactly(instance.pc, 3512, dump) && dump.compare(0, 8, "putmdata") == 0;
}

long ResidentKb(pid_t pid) {
    std::ifstream status("/proc/" + std::to_string(pid) + "/status");
    std::string line;
    while (std::getline(status, line)) {
        if (line.rfind("VmRSS:", 0) == 0) {
            // Skips the six characters of "VmRSS:"; strtol passes over the blanks and stops at the
            // unit, so "VmRSS:   5120 kB" gives 5120.
            return std::strtol(line.c_str() + 6, nullptr, 10);
        }
    }
    return -1;
}

// User and system time of the process so far, in clock ticks.
long long CpuTicks(pid_t pid) {
    std::ifstream stat("/proc/" + std::to_string(pid) + "/stat");
    std::string text((std::istreambuf_iterator<char>(stat)), std::istreambuf_iterator<char>());
    // The second field is the program's name in parentheses and may itself contain blanks or
    // parentheses, so counting starts behind the last one. Skipping ") " makes the first field
    // read number 3.
    const auto close = text.rfind(')');
    if (close == std::string::npos) {
        return -1;
    }
    std::istringstream fields(text.substr(close + 2));
    std::string field;
    long long utime = 0;
    long long stime = 0;
    // Fields 14 and 15 are the user and system time in the layout of /proc/PID/stat.
    for (int i = 3; i <= 15 && fields >> field; ++i) {
        if (i == 14) {
            utime = std::atoll(field.c_str());
        } else if (i == 15) {
            stime = std::atoll(field.c_str());
        }
    }
    return utime + stime;
}

// Sorts its own copy and rounds the index down: for 50 values, 0.5 gives index 24 and 1.0 gives
// index 49. The values must not be empty.
double Percentile(std::vector<double> values, double fraction) {
    std::sort(values.begin(), values.end());
    return values[static_cast<std::size_t>(fraction * static_cast<double>(values.size() - 1))];
}

void BM_FiftyHeadlessInstances(benchmark::State& state) {
    char pattern[] = "/tmp/hmg-bench-XXXXXX";
    const std::string folder = ::mkdtemp(pattern);
    for (auto _ : state) {
        std::vector<Instance> instances(kInstances);
        bool ok = true;
        for (int i = 0; i < kInstances && ok; ++i) {
            ok = Spawn(instances[static_cast<std::size_t>(i)],
                       folder + "/COM1-" + std::to_string(i));
        }
        ok = ok && AwaitReady(instances);
        // The instances are asked one after the other, before memory and CPU are read, so the
        // figures describe programs that have already served a request.
        for (auto& instance : instances) {
            ok = ok && AskForDump(instance);
        }
        std::vector<double> ready;
        std::vector<double> rss;
        long long ticksBefore = 0;
        for (const auto& instance : instances) {
            ready.push_back(instance.readyMs);
            rss.push_back(static_cast<double>(ResidentKb(instance.pid)));
            ticksBefore += CpuTicks(instance.pid);
        }
        std::this_thread::sleep_for(kIdleWindow);
        long long ticksAfter = 0;
        for (const auto& instance : instances) {
            ticksAfter += CpuTicks(instance.pid);
        }
        // All are signalled before the first is waited for, so they shut down side by side.
        for (auto& instance : instances) {
            ::kill(instance.pid, SIGTERM);
        }
        for (auto& instance : instances) {
            ::close(instance.pc);  // the program waits for no reader that has gone
            ::waitpid(instance.pid, nullptr, 0);
            ::close(instance.out);
        }
        if (!ok) {
            state.SkipWithError("an instance did not start or did not answer");
            break;
        }
        const double seconds = std::chrono::duration<double>(kIdleWindow).count();
        // Ticks over ticks per second give CPU seconds, here as a share of one core: 50 ticks at
        // 100 per second are 0.5 s, which over 10 s is 5 percent in total and 0.1 per instance.
        const double idleCpuPercent = 100.0 * static_cast<double>(ticksAfter - ticksBefore) /
                                      static_cast<double>(::sysconf(_SC_CLK_TCK)) / seconds;
        state.counters["ready_median_ms"] = Percentile(ready, 0.5);
        state.counters["ready_max_ms"] = Percentile(ready, 1.0);
        state.counters["rss_median_kB"] = Percentile(rss, 0.5);
        state.counters["rss_max_kB"] = Percentile(rss, 1.0);
        state.counters["idle_cpu_total_pct"] = idleCpuPercent;
        state.counters["idle_cpu_per_instance_pct"] = idleCpuPercent / kInstances;
    }
    std::filesystem::remove_all(folder);
}
// One iteration is enough, as it already covers 50 programs. Its time includes the idle window and
// the shutdown, so the counters are the figures to read.
BENCHMARK(BM_FiftyHeadlessInstances)->Iterations(1)->Unit(benchmark::kSecond);

}  // namespace

BENCHMARK_MAIN();
