// The signals that end the programs (SIGINT, SIGTERM, SIGHUP, SIGQUIT) come to
// the event loop as data: blocked in every thread and read from a descriptor
// the loop watches. A handler that only flags the loop can be held back by a
// build that defers handlers (ThreadSanitizer does) until after the loop went
// back to its wait; a descriptor wakes the wait itself.
#pragma once

#ifndef _WIN32

namespace quit_signals {

// Blocks the ending signals in the calling thread. Called first in main,
// before any thread exists, so that every thread inherits the mask and none
// takes a signal in its default way. The mask survives exec: a program
// started by exec calls this again and reads them in the same way.
void Block();

// A descriptor (non-blocking, closed on exec) that turns readable while an
// ending signal is pending; blocks them in the calling thread too. -1 on
// failure, with errno.
int Open();

// The number of a pending ending signal taken from the descriptor; 0 when none.
int Take(int descriptor);

// The exit status after the signal: 128 + SIGQUIT for SIGQUIT, which asks for
// an end a caller can tell from a normal one; 0 for the others.
int ExitStatus(int signal);

}  // namespace quit_signals

#endif
