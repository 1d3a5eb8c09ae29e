// The built program run as a user's test harness runs it: its standard
// output read line by line, its standard error collected, signals sent, the
// exit status awaited with a deadline.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <optional>
#include <string>
#include <vector>

class SimulatorProcess {
public:
    struct Environment {
        std::vector<std::string> set;    // "NAME=VALUE"
        std::vector<std::string> unset;  // "NAME"
    };

    // Starts binary with args; the environment is this process's, changed by env.
    SimulatorProcess(const std::string& binary, const std::vector<std::string>& args,
                     const Environment& env = {});
    ~SimulatorProcess();  // kills what still runs

    SimulatorProcess(const SimulatorProcess&) = delete;
    SimulatorProcess& operator=(const SimulatorProcess&) = delete;

    bool Started() const { return m_pid > 0; }
    pid_t Pid() const { return m_pid; }

    // One line of standard output, without its newline; nullopt at the end
    // of the output or when the deadline passes.
    std::optional<std::string> ReadLine(
        std::chrono::milliseconds timeout = std::chrono::seconds(20));
    // What standard error holds so far (never waits for more).
    std::string Stderr();
    // Waits until standard error contains text, up to the deadline.
    bool WaitForStderr(const std::string& text,
                       std::chrono::milliseconds timeout = std::chrono::seconds(20));
    // The write end of the program's standard input; -1 once closed.
    int StdinFd() const { return m_in; }
    void CloseStdin();

    // Sends the signal (if not 0) and waits for the end: the exit status, or
    // 128 + the signal that ended it, or -1 when it did not end in time.
    int WaitForExit(int signal, std::chrono::milliseconds timeout = std::chrono::seconds(20));

private:
    pid_t m_pid = -1;
    int m_in = -1;
    int m_out = -1;
    int m_err = -1;
    std::string m_stderr;
};
