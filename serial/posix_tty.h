// The serial port seen through POSIX termios: the few things the channel needs
// of a terminal device, each a plain function on a file descriptor.
//
// How this works:
// - A port is opened non-blocking (O_NONBLOCK) and every wait is a poll() with a
//   deadline, so the read and write time-outs are ours, not the driver's.
// - Exclusive use takes two locks: flock(LOCK_EX) refuses every other program
//   that asks (root included), and TIOCEXCL makes the kernel refuse plain opens
//   by anyone but root. Root gets past another program's TIOCEXCL, so the mark
//   is read first (TIOCGEXCL) and a marked terminal is refused with EBUSY, as
//   the kernel refuses it to everybody else. TIOCEXCL belongs to the terminal,
//   not to our descriptor, and outlives it while any other descriptor holds the
//   terminal open, so TtyClose clears it again; since a marked terminal is
//   never opened, the mark cleared is always the one we set.
// - The line is raw 8N1 at 19200 baud without flow control or translation; DTR
//   is raised and RTS dropped. Devices without modem lines (pseudo-terminals)
//   refuse the two modem calls with ENOTTY or EINVAL, which is not a failure.
// - Every call is retried on EINTR; writes finish partial writes until the
//   deadline.
//
// Interface:
//   TtyOpenExclusive   open a device for exclusive use
//   TtyConfigure       apply the line settings and modem lines
//   TtyClose           drop the exclusive mark and close
//   TtyBytesWaiting    number of received bytes waiting (FIONREAD)
//   TtyRead            read with an interval and a total time-out
//   TtyWrite           write with a total time-out
//   TtyWaitReadable    wait for the port or a wake descriptor, with a limit
//   MakeWakePipe, Wake, DrainWakePipe, CloseWakePipe   the reader's wake-up
// and, on top of these, the channel's platform interface (serial_platform.h).
//
// Errors come back as TtyError: the call that failed and errno's text.
#pragma once

#include <cstddef>
#include <string>

#include "serial_platform.h"

namespace tty {

// Returns the descriptor or -1. A device that another program holds gives
// EBUSY ("open", marked exclusive) or EWOULDBLOCK ("flock").
int TtyOpenExclusive(const std::string& path, TtyError* error);

// Raw 8-bit line at 19200 baud, 8N1, no flow control, no translation, DTR up,
// RTS down. Bytes still waiting in either direction are discarded. Either every
// setting takes effect or false is returned.
bool TtyConfigure(int fd, TtyError* error);

void TtyClose(int fd);

// Bytes waiting in the driver, or -1 on failure.
long TtyBytesWaiting(int fd, TtyError* error);

// Reads up to `length` bytes. Returns once all have come, when more than
// intervalMs pass between two bytes, after totalMs in all, or as soon as the
// line reports a hang-up. The result is the count read (possibly 0), or -1 when
// the device failed before any byte was read.
long TtyRead(int fd, void* buffer, std::size_t length, int intervalMs, int totalMs,
             TtyError* error);

// Hands `length` bytes to the driver, waiting at most totalMs in all. Returns
// the count handed over; error->code is ETIMEDOUT when the time ran out, or the
// device's error.
std::size_t TtyWrite(int fd, const void* data, std::size_t length, int totalMs, TtyError* error);

// Waits up to limitMs (no limit when negative) for bytes on fd (ignored when
// -1) or for wakeFd (ignored when -1).
WaitResult TtyWaitReadable(int fd, int wakeFd, int limitMs);

// A non-blocking, close-on-exec pipe; false when none could be made.
bool MakeWakePipe(int fds[2]);
void Wake(const int fds[2]);
void DrainWakePipe(const int fds[2]);
void CloseWakePipe(int fds[2]);

}  // namespace tty
