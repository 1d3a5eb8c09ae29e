// MERGE: replaced by core's LoadMemoryImage/SaveMemoryImage.
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

#include "memory_image.h"
#include "outcome.h"

// Turns the zero-or-not result of a memory's Load and Save into an Outcome with a reason. A failed
// load is explained by examining the path afterwards, a failed save by errno alone.
Outcome LoadMemoryImage(CMeasurementMemory& memory, const std::string& path) {
    errno = 0;
    if (memory.Load(path) == 0) {
        return Outcome::Success();
    }
    // Kept now because the stat below may overwrite errno.
    const int loadErrno = errno;
    struct stat info {};
    if (::stat(path.c_str(), &info) != 0) {
        return Outcome::FromErrno(errno);
    }
    if (S_ISDIR(info.st_mode)) {
        return Outcome::FromErrno(EISDIR);
    }
    // Size is judged for regular files only; for a pipe, st_size says nothing about the content.
    if (S_ISREG(info.st_mode) && info.st_size < static_cast<off_t>(MEMORY_BLOCK_SIZE)) {
        return Outcome::Failure(FailureKind::kFileTooShort, "Datei zu kurz");
    }
    return loadErrno != 0 ? Outcome::FromErrno(loadErrno)
                          : Outcome::Failure(FailureKind::kSystem, "Lesefehler");
}

Outcome SaveMemoryImage(CMeasurementMemory& memory, const std::string& path) {
    // Cleared so that a leftover errno can't pass for this save's reason; still zero after a
    // failure, it selects the general text.
    errno = 0;
    if (memory.Save(path) == 0) {
        return Outcome::Success();
    }
    const int saveErrno = errno;
    return saveErrno != 0 ? Outcome::FromErrno(saveErrno)
                          : Outcome::Failure(FailureKind::kSystem, "Schreibfehler");
}
