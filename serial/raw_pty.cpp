/*
 * Creates pseudo-terminal pairs and tells whether a program holds the slave end. OpenRawPair
 * configures the slave through a short-lived descriptor and hands back only the master and the
 * slave's path. SlaveHeld later asks the kernel through that master, so the two share no other
 * state.
 */
#include "raw_pty.h"

#include <fcntl.h>
#include <poll.h>
#include <pty.h>
#include <termios.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

namespace {

std::string ErrnoText(const std::string& what, int err = errno) {
    return what + ": " + std::strerror(err);
}

bool SetFdFlags(int fd) {
    const int fl = ::fcntl(fd, F_GETFL);
    return fl >= 0 && ::fcntl(fd, F_SETFL, fl | O_NONBLOCK) == 0 &&
           ::fcntl(fd, F_SETFD, FD_CLOEXEC) == 0;
}

}  // namespace

bool OpenRawPair(int& master, std::string& slavePath, std::string* error) {
    int slave = -1;
    if (::openpty(&master, &slave, nullptr, nullptr, nullptr) != 0) {
        *error = ErrnoText("cannot create a pseudo-terminal");
        master = -1;
        return false;
    }
    char name[128] = {};
    bool ok = ::ptsname_r(master, name, sizeof name) == 0;
    if (ok) {
        slavePath = name;
        termios t{};
        ok = ::tcgetattr(slave, &t) == 0;
        if (ok) {
            ::cfmakeraw(&t);
            ::cfsetispeed(&t, B19200);
            ::cfsetospeed(&t, B19200);
            t.c_cflag |= CLOCAL | CREAD;
            t.c_cflag &= ~static_cast<tcflag_t>(CRTSCTS);
            ok = ::tcsetattr(slave, TCSANOW, &t) == 0;
        }
    }
    ok = ok && SetFdFlags(master);
    // Saved before the closes below, which may overwrite errno; line by line, the caller then
    // still sees the failure that stopped the setup.
    const int err = errno;
    if (!ok) {
        *error = ErrnoText("cannot set up a pseudo-terminal");
    }
    ::close(slave);
    if (!ok) {
        ::close(master);
        master = -1;
    }
    errno = err;
    return ok;
}

bool SlaveHeld(int master) {
    if (master < 0) {
        return false;
    }
    // No events are requested because poll reports POLLHUP regardless; Linux raises it on a master
    // whose slave nobody has open. The zero time-out keeps the check from blocking.
    pollfd p{master, 0, 0};
    int rc;
    do {
        rc = ::poll(&p, 1, 0);
    } while (rc < 0 && errno == EINTR);
    return rc >= 0 && (p.revents & POLLHUP) == 0;
}
