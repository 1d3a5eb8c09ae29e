/*
 * Opens a path first and judges it afterwards by its open descriptor, so the file checked is the
 * very one the caller reads.
 */
#include "regular_file.h"

#ifndef _WIN32

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

Outcome OpenRegularFileForReading(const std::string& path, int* fd) {
    // O_NONBLOCK lets the open of a FIFO return without a writer; O_NOCTTY keeps a terminal from
    // becoming the controlling one.
    const int opened = ::open(path.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC | O_NOCTTY);
    if (opened < 0) {
        return Outcome::FromErrno(errno);
    }
    struct stat st {};
    Outcome refused = Outcome::Success();
    if (::fstat(opened, &st) != 0) {
        refused = Outcome::FromErrno(errno);
    } else if (S_ISDIR(st.st_mode)) {
        refused = Outcome::FromErrno(EISDIR);
    } else if (!S_ISREG(st.st_mode)) {
        refused = Outcome::Failure(FailureKind::kNotRegular, kNotRegularFileText);
    }
    // The refusals meet here, so the descriptor is closed in one place and *fd stays untouched.
    if (!refused.ok()) {
        ::close(opened);  // read only: closing loses nothing
        return refused;
    }
    *fd = opened;
    return Outcome::Success();
}

#endif
