/*
 * Turns the signals that end the program into reads from a signalfd, using one signal set for both
 * the blocking mask and the descriptor.
 */
#include "quit_signals.h"

#ifndef _WIN32

#include <sys/signalfd.h>
#include <unistd.h>

#include <cerrno>
#include <csignal>
#include <initializer_list>

namespace quit_signals {

namespace {

sigset_t EndingSignals() {
    sigset_t set;
    sigemptyset(&set);
    for (const int signal : {SIGINT, SIGTERM, SIGHUP, SIGQUIT}) {
        sigaddset(&set, signal);
    }
    return set;
}

}  // namespace

void Block() {
    const sigset_t set = EndingSignals();
    ::pthread_sigmask(SIG_BLOCK, &set, nullptr);
}

int Open() {
    // An unblocked signal would take its default action instead of waiting for the descriptor.
    Block();
    const sigset_t set = EndingSignals();
    return ::signalfd(-1, &set, SFD_NONBLOCK | SFD_CLOEXEC);
}

int Take(int descriptor) {
    signalfd_siginfo info{};
    for (;;) {
        const ssize_t n = ::read(descriptor, &info, sizeof info);
        if (n == static_cast<ssize_t>(sizeof info)) {
            return static_cast<int>(info.ssi_signo);
        }
        if (n < 0 && errno == EINTR) {
            continue;
        }
        // An empty descriptor fails with EAGAIN and ends here; only EINTR is retried.
        return 0;
    }
}

int ExitStatus(int signal) {
    // SIGQUIT is 3 on Linux, which makes 131.
    return signal == SIGQUIT ? 128 + SIGQUIT : 0;
}

}  // namespace quit_signals

#endif
