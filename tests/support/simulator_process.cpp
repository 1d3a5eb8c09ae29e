/*
 * Starts a program with its standard streams on three pipes and watches it through the parent's
 * ends. The constructor prepares environment and arguments, spawns, and keeps the pid and the pipe
 * ends that the other methods share. Standard error gathers in m_stderr, so a search covers
 * everything since the start. WaitForExit collects the ended process and resets the pid, after
 * which the destructor has no process to kill.
 */
#include "simulator_process.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstring>
#include <thread>

extern char** environ;

SimulatorProcess::SimulatorProcess(const std::string& binary, const std::vector<std::string>& args,
                                   const Environment& env) {
    int in[2];
    int out[2];
    int err[2];
    // Close-on-exec keeps the parent's ends out of the child. If the child inherited in[1], it
    // would hold its own input open and see no end of it after CloseStdin.
    if (::pipe2(in, O_CLOEXEC) != 0 || ::pipe2(out, O_CLOEXEC) != 0 ||
        ::pipe2(err, O_CLOEXEC) != 0) {
        return;
    }
    std::vector<std::string> environment;
    for (char** e = environ; *e != nullptr; ++e) {
        const std::string entry(*e);
        // Whole names are compared, so unsetting "TZ" drops "TZ=UTC" but keeps "TZDIR=/x".
        const std::string name = entry.substr(0, entry.find('='));
        bool replaced = false;
        for (const std::string& u : env.unset) {
            replaced = replaced || u == name;
        }
        for (const std::string& s : env.set) {
            replaced = replaced || s.substr(0, s.find('=')) == name;
        }
        if (!replaced) {
            environment.push_back(entry);
        }
    }
    // Added last, so a name in both unset and set ends up set.
    environment.insert(environment.end(), env.set.begin(), env.set.end());

    std::vector<std::string> argv{binary};
    argv.insert(argv.end(), args.begin(), args.end());
    std::vector<char*> cargv;
    std::vector<char*> cenv;
    // The pointers lead into the strings of argv and environment, so neither vector may change
    // from here until the spawn.
    for (auto& a : argv) {
        cargv.push_back(a.data());
    }
    for (auto& e : environment) {
        cenv.push_back(e.data());
    }
    cargv.push_back(nullptr);
    cenv.push_back(nullptr);
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_adddup2(&actions, in[0], STDIN_FILENO);
    posix_spawn_file_actions_adddup2(&actions, out[1], STDOUT_FILENO);
    posix_spawn_file_actions_adddup2(&actions, err[1], STDERR_FILENO);
    if (posix_spawn(&m_pid, cargv[0], &actions, nullptr, cargv.data(), cenv.data()) != 0) {
        m_pid = -1;
    }
    // The child's ends are closed next in the parent; while it held out[1] itself, reading m_out
    // would never reach the end of output.
    posix_spawn_file_actions_destroy(&actions);
    ::close(in[0]);
    ::close(out[1]);
    ::close(err[1]);
    m_in = in[1];
    m_out = out[0];
    m_err = err[0];
    ::fcntl(m_err, F_SETFL, O_NONBLOCK);  // read what is there, never wait for more
}

SimulatorProcess::~SimulatorProcess() {
    // The pid is positive only while the process has not been collected, so the signal cannot hit
    // a stranger that got the same number.
    if (m_pid > 0) {
        ::kill(m_pid, SIGKILL);
        ::waitpid(m_pid, nullptr, 0);
    }
    CloseStdin();
    ::close(m_out);
    ::close(m_err);
}

void SimulatorProcess::CloseStdin() {
    if (m_in >= 0) {
        ::close(m_in);
        m_in = -1;
    }
}

std::optional<std::string> SimulatorProcess::ReadLine(std::chrono::milliseconds timeout) {
    const auto deadline = std::chrono::steady_clock::now() + timeout;
    std::string line;
    while (std::chrono::steady_clock::now() < deadline) {
        pollfd p{m_out, POLLIN, 0};
        // Short polls let the loop look at the deadline again every 50 ms.
        if (::poll(&p, 1, 50) <= 0) {
            continue;
        }
        char c;
        // Reading single bytes leaves the following lines in the pipe for the next call. At the
        // end of output an unfinished line is dropped.
        if (::read(m_out, &c, 1) != 1) {
            return std::nullopt;
        }
        if (c == '\n') {
            return line;
        }
        line += c;
    }
    return std::nullopt;
}

std::string SimulatorProcess::Stderr() {
    char buf[1024];
    for (ssize_t n; (n = ::read(m_err, buf, sizeof buf)) > 0;) {
        m_stderr.append(buf, static_cast<std::size_t>(n));
    }
    return m_stderr;
}

bool SimulatorProcess::WaitForStderr(const std::string& text, std::chrono::milliseconds timeout) {
    const auto deadline = std::chrono::steady_clock::now() + timeout;
    // The text is looked for before the deadline is checked, and in all that was collected, so it
    // is found even if it came in two reads or an earlier call read it.
    while (Stderr().find(text) == std::string::npos) {
        if (std::chrono::steady_clock::now() > deadline) {
            return false;
        }
        pollfd p{m_err, POLLIN, 0};
        ::poll(&p, 1, 20);
    }
    return true;
}

int SimulatorProcess::WaitForExit(int signal, std::chrono::milliseconds timeout) {
    if (m_pid <= 0) {
        return -1;
    }
    if (signal != 0) {
        ::kill(m_pid, signal);
    }
    const auto deadline = std::chrono::steady_clock::now() + timeout;
    int status = 0;
    while (::waitpid(m_pid, &status, WNOHANG) != m_pid) {
        if (std::chrono::steady_clock::now() > deadline) {
            // The pid stays set, so the caller can wait again and the destructor still ends the
            // process.
            return -1;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(2));
    }
    m_pid = -1;
    // Collects what the program wrote just before it ended.
    Stderr();
    if (WIFEXITED(status)) {
        return WEXITSTATUS(status);
    }
    // An end by SIGKILL, signal 9, gives 137.
    return WIFSIGNALED(status) ? 128 + WTERMSIG(status) : -1;
}
