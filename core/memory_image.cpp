#include "memory_image.h"

#ifdef _WIN32
#include <windows.h>
#else
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>
#endif

#include <algorithm>
#include <array>
#include <cerrno>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include "regular_file.h"

namespace {

using Image = std::array<std::uint8_t, MemoryImage::kSize>;

void PutI32(Image& image, std::size_t offset, std::int32_t value) {
    const auto u = static_cast<std::uint32_t>(value);
    for (std::size_t i = 0; i < 4; ++i) {
        image[offset + i] = static_cast<std::uint8_t>(u >> (8 * i));
    }
}

std::int32_t GetI32(const Image& image, std::size_t offset) {
    std::uint32_t u = 0;
    for (std::size_t i = 0; i < 4; ++i) {
        u |= static_cast<std::uint32_t>(image[offset + i]) << (8 * i);
    }
    return static_cast<std::int32_t>(u);
}

constexpr const char* kWriteStoppedText = "write stopped short";

#ifndef _WIN32

Outcome WriteAll(int fd, const std::uint8_t* data, std::size_t size, off_t offset) {
    while (size > 0) {
        const ssize_t n = ::pwrite(fd, data, size, offset);
        if (n < 0) {
            if (errno == EINTR) {
                continue;
            }
            return Outcome::FromErrno(errno);
        }
        if (n == 0) {
            return Outcome::Failure(FailureKind::kWriteStopped, kWriteStoppedText);
        }
        data += n;
        offset += n;
        size -= static_cast<std::size_t>(n);
    }
    return Outcome::Success();
}

// Reads until size bytes are in or the file ends; got says how many came.
Outcome ReadAll(int fd, std::uint8_t* data, std::size_t size, off_t offset, std::size_t* got) {
    *got = 0;
    while (*got < size) {
        const ssize_t n = ::pread(fd, data + *got, size - *got, offset + static_cast<off_t>(*got));
        if (n < 0) {
            if (errno == EINTR) {
                continue;
            }
            return Outcome::FromErrno(errno);
        }
        if (n == 0) {
            break;
        }
        *got += static_cast<std::size_t>(n);
    }
    return Outcome::Success();
}

// The sequential form of ReadAll for files that cannot seek (a pipe, a device).
Outcome ReadStream(int fd, std::uint8_t* data, std::size_t size, std::size_t* got) {
    *got = 0;
    while (*got < size) {
        const ssize_t n = ::read(fd, data + *got, size - *got);
        if (n < 0) {
            if (errno == EINTR) {
                continue;
            }
            return Outcome::FromErrno(errno);
        }
        if (n == 0) {
            break;
        }
        *got += static_cast<std::size_t>(n);
    }
    return Outcome::Success();
}

// Closes fd and says whether that lost data, keeping an earlier failure first.
Outcome CloseAfter(int fd, Outcome outcome) {
    if (::close(fd) != 0 && outcome.ok()) {
        return Outcome::FromErrno(errno);
    }
    return outcome;
}

std::string FolderOf(const std::string& path) {
    const std::size_t slash = path.rfind('/');
    if (slash == std::string::npos) {
        return ".";
    }
    return path.substr(0, slash == 0 ? 1 : slash);
}

// The file a save really writes: links are followed to their end, also when that end does not
// exist yet, so a link stays a link and a dangling one gets its file. Errors of the path itself
// show when the file is opened.
Outcome ResolveTarget(const std::string& path, std::string* target) {
    std::string current = path;
    for (int hops = 0; hops < 40; ++hops) {  // the kernel's own limit for a path
        struct stat st {};
        if (::lstat(current.c_str(), &st) != 0 || !S_ISLNK(st.st_mode)) {
            *target = current;
            return Outcome::Success();
        }
        std::vector<char> buffer(PATH_MAX);
        const ssize_t n = ::readlink(current.c_str(), buffer.data(), buffer.size());
        if (n < 0) {
            return Outcome::FromErrno(errno);
        }
        if (static_cast<std::size_t>(n) == buffer.size()) {
            return Outcome::FromErrno(ENAMETOOLONG);
        }
        const std::string next(buffer.data(), static_cast<std::size_t>(n));
        if (next.front() == '/') {
            current = next;
        } else {
            // Relative to the folder that holds the link, as the kernel reads it.
            const std::string folder = FolderOf(current);
            current = (folder == "/" ? folder : folder + "/") + next;
        }
    }
    return Outcome::FromErrno(ELOOP);
}

// Mode of a new file: what an ordinary create with 0666 would get under the current umask.
mode_t NewFileMode() {
    const mode_t mask = ::umask(0);
    ::umask(mask);
    return 0666 & ~mask;
}

void SyncFolder(const std::string& folder) {
    const int fd = ::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (fd >= 0) {
        ::fsync(fd);  // best effort: the data itself is already on disk
        ::close(fd);
    }
}

// The new file takes the replaced one's owner and group, as far as this process may give them:
// root may give both, an owner may give the file to another of its groups. Before the mode is
// set, since a change of owner clears the set-id bits.
void KeepOwner(int fd, const struct stat& replaced) {
    if (::fchown(fd, replaced.st_uid, replaced.st_gid) != 0) {
        static_cast<void>(::fchown(fd, static_cast<uid_t>(-1), replaced.st_gid));
    }
}

bool IsFolderNotWritable(int error) {
    return error == EACCES || error == EPERM || error == EROFS;
}

// Writes the image over the file itself (fd, open for writing). Only for a folder where no new
// file can be made: a save that fails halfway here can leave a damaged file, so the bytes it
// overwrites are kept and put back on failure, as far as the file can be read and still takes
// them.
Outcome WriteInPlace(const std::string& target, int fd, const Image& image) {
    struct stat st {};
    if (::fstat(fd, &st) != 0) {
        return Outcome::FromErrno(errno);
    }
    Image old{};
    std::size_t oldBytes = 0;
    bool kept = false;
    const int reader = ::open(target.c_str(), O_RDONLY | O_CLOEXEC | O_NOCTTY);
    if (reader >= 0) {
        kept = ReadAll(reader, old.data(), old.size(), 0, &oldBytes).ok();
        ::close(reader);
    }
    Outcome outcome = WriteAll(fd, image.data(), image.size(), 0);
    if (outcome && ::fsync(fd) != 0) {
        outcome = Outcome::FromErrno(errno);
    }
    if (!outcome) {
        if (kept) {
            WriteAll(fd, old.data(), oldBytes, 0);
            if (::ftruncate(fd, st.st_size) == 0) {
                ::fsync(fd);
            }
        }
        return outcome;
    }
    // Best effort: a load reads the image at the start and ignores whatever follows it.
    if (st.st_size > static_cast<off_t>(image.size()) &&
        ::ftruncate(fd, static_cast<off_t>(image.size())) == 0) {
        ::fsync(fd);
    }
    return outcome;
}

// Reads the first bytes of the regular file at path: up to size of them. Anything else is
// refused before a byte is read: a FIFO or a device could keep the read, and the device's whole
// loop with it, waiting for ever.
Outcome ReadImageFile(const std::string& path, std::uint8_t* data, std::size_t size,
                      std::size_t* got) {
    int fd = -1;
    if (Outcome opened = OpenRegularFileForReading(path, &fd); !opened) {
        return opened;
    }
    Outcome outcome = ReadStream(fd, data, size, got);
    ::close(fd);  // read only: closing loses nothing
    return outcome;
}

// Writes the image to a fresh file beside the target and renames it over the target only when
// all of it is on disk, so a failed save never leaves a truncated or half-written image behind.
Outcome WriteImageFile(const std::string& path, const Image& image) {
    std::string target;
    if (Outcome resolved = ResolveTarget(path, &target); !resolved) {
        return resolved;
    }
    mode_t mode = NewFileMode();
    int existing = -1;  // the old file, open for writing
    struct stat st {};
    bool replacing = false;
    if (::stat(target.c_str(), &st) == 0) {
        if (S_ISDIR(st.st_mode)) {
            return Outcome::FromErrno(EISDIR);
        }
        if (!S_ISREG(st.st_mode)) {
            return Outcome::Failure(FailureKind::kNotRegular, kNotRegularFileText);
        }
        // A file that cannot be opened for writing is not replaced either.
        // Never waits: should the file have become a FIFO meanwhile, the open fails.
        existing = ::open(target.c_str(), O_WRONLY | O_NONBLOCK | O_CLOEXEC | O_NOCTTY);
        if (existing < 0) {
            return Outcome::FromErrno(errno);
        }
        mode = st.st_mode & 07777;
        replacing = true;
    } else if (errno != ENOENT) {
        return Outcome::FromErrno(errno);
    }

    // Same folder, so the rename cannot cross file systems; a short name, so it fits wherever
    // the target's name does.
    const std::string folder = FolderOf(target);
    std::string temp = folder + "/.hmg-save-XXXXXX";
    std::vector<char> name(temp.begin(), temp.end());
    name.push_back('\0');
    const int fd = ::mkostemp(name.data(), O_CLOEXEC);
    if (fd < 0) {
        const int error = errno;
        if (!IsFolderNotWritable(error)) {
            return existing >= 0 ? CloseAfter(existing, Outcome::FromErrno(error))
                                 : Outcome::FromErrno(error);
        }
        // The user may write the file but not the folder: as before, the file is written in
        // place. Only here is the old file at risk when the save fails halfway.
        if (existing < 0) {
            existing =
                ::open(target.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC | O_NOCTTY, mode);
            if (existing < 0) {
                return Outcome::FromErrno(errno);
            }
        }
        return CloseAfter(existing, WriteInPlace(target, existing, image));
    }
    if (existing >= 0) {
        ::close(existing);  // opened only to learn that it may be written
    }
    temp.assign(name.data());

    Outcome outcome = WriteAll(fd, image.data(), image.size(), 0);
    if (outcome && replacing) {
        KeepOwner(fd, st);
    }
    if (outcome && ::fchmod(fd, mode) != 0) {
        outcome = Outcome::FromErrno(errno);
    }
    if (outcome && ::fsync(fd) != 0) {
        outcome = Outcome::FromErrno(errno);
    }
    outcome = CloseAfter(fd, outcome);
    if (outcome && ::rename(temp.c_str(), target.c_str()) != 0) {
        outcome = Outcome::FromErrno(errno);
    }
    if (!outcome) {
        ::unlink(temp.c_str());
        return outcome;
    }
    SyncFolder(folder);
    return Outcome::Success();
}
#else   // _WIN32

// The errno nearest to a Windows error, so that the reasons read as on Linux.
int ErrnoOf(DWORD error) {
    switch (error) {
        case ERROR_FILE_NOT_FOUND:
        case ERROR_PATH_NOT_FOUND:
        case ERROR_INVALID_NAME:
        case ERROR_BAD_PATHNAME:
        case ERROR_INVALID_DRIVE:
            return ENOENT;
        case ERROR_ACCESS_DENIED:
        case ERROR_SHARING_VIOLATION:
        case ERROR_LOCK_VIOLATION:
            return EACCES;
        case ERROR_WRITE_PROTECT:
            return EROFS;
        case ERROR_DISK_FULL:
        case ERROR_HANDLE_DISK_FULL:
            return ENOSPC;
        case ERROR_FILENAME_EXCED_RANGE:
            return ENAMETOOLONG;
        case ERROR_NOT_ENOUGH_MEMORY:
        case ERROR_OUTOFMEMORY:
            return ENOMEM;
        case ERROR_DIRECTORY:
            return ENOTDIR;
        default:
            return EIO;
    }
}

Outcome LastError() {
    return Outcome::FromErrno(ErrnoOf(::GetLastError()));
}

// Closes h and says whether that lost data, keeping an earlier failure first.
Outcome CloseAfter(HANDLE h, Outcome outcome) {
    if (!::CloseHandle(h) && outcome.ok()) {
        return LastError();
    }
    return outcome;
}

Outcome WriteAll(HANDLE h, const std::uint8_t* data, std::size_t size) {
    while (size > 0) {
        DWORD written = 0;
        if (!::WriteFile(h, data, static_cast<DWORD>(size), &written, nullptr)) {
            return LastError();
        }
        if (written == 0) {
            return Outcome::Failure(FailureKind::kWriteStopped, kWriteStoppedText);
        }
        data += written;
        size -= written;
    }
    return Outcome::Success();
}

std::string FolderOf(const std::string& path) {
    const std::size_t slash = path.find_last_of("/\\");
    if (slash == std::string::npos) {
        return ".";
    }
    return path.substr(0, slash);  // "C:" for "C:\\x.dat", which still names the folder
}

Outcome ReadImageFile(const std::string& path, std::uint8_t* data, std::size_t size,
                      std::size_t* got) {
    *got = 0;
    const DWORD attributes = ::GetFileAttributesA(path.c_str());
    if (attributes != INVALID_FILE_ATTRIBUTES && (attributes & FILE_ATTRIBUTE_DIRECTORY) != 0) {
        return Outcome::FromErrno(EISDIR);
    }
    HANDLE h = ::CreateFileA(path.c_str(), GENERIC_READ, FILE_SHARE_READ | FILE_SHARE_WRITE,
                             nullptr, OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, nullptr);
    if (h == INVALID_HANDLE_VALUE) {
        return LastError();
    }
    if (::GetFileType(h) != FILE_TYPE_DISK) {
        ::CloseHandle(h);
        return Outcome::Failure(FailureKind::kNotRegular, kNotRegularFileText);
    }
    while (*got < size) {
        DWORD n = 0;
        if (!::ReadFile(h, data + *got, static_cast<DWORD>(size - *got), &n, nullptr)) {
            const Outcome failed = LastError();
            ::CloseHandle(h);
            return failed;
        }
        if (n == 0) {
            break;
        }
        *got += n;
    }
    ::CloseHandle(h);  // read only: closing loses nothing
    return Outcome::Success();
}

// Writes the image to a fresh file beside the target and moves it over the target only when
// all of it is on disk, so a failed save never leaves a truncated or half-written image behind.
// A folder that takes no new file gets the image written over the file itself.
Outcome WriteImageFile(const std::string& path, const Image& image) {
    const DWORD attributes = ::GetFileAttributesA(path.c_str());
    if (attributes != INVALID_FILE_ATTRIBUTES) {
        if ((attributes & FILE_ATTRIBUTE_DIRECTORY) != 0) {
            return Outcome::FromErrno(EISDIR);
        }
        // A file that cannot be opened for writing is not replaced either.
        HANDLE existing = ::CreateFileA(path.c_str(), GENERIC_WRITE, FILE_SHARE_READ, nullptr,
                                        OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, nullptr);
        if (existing == INVALID_HANDLE_VALUE) {
            return LastError();
        }
        const bool regular = ::GetFileType(existing) == FILE_TYPE_DISK;
        ::CloseHandle(existing);
        if (!regular) {
            return Outcome::Failure(FailureKind::kNotRegular, kNotRegularFileText);
        }
    } else if (ErrnoOf(::GetLastError()) != ENOENT) {
        return LastError();
    }

    const std::string folder = FolderOf(path);
    std::string temp;
    HANDLE h = INVALID_HANDLE_VALUE;
    for (unsigned attempt = 0; attempt < 100 && h == INVALID_HANDLE_VALUE; ++attempt) {
        temp = folder + "\\.hmg-save-" + std::to_string(::GetCurrentProcessId()) + "-" +
               std::to_string(::GetTickCount64() % 1000000 + attempt);
        h = ::CreateFileA(temp.c_str(), GENERIC_WRITE, 0, nullptr, CREATE_NEW,
                          FILE_ATTRIBUTE_NORMAL, nullptr);
        if (h == INVALID_HANDLE_VALUE && ::GetLastError() != ERROR_FILE_EXISTS) {
            break;
        }
    }
    if (h == INVALID_HANDLE_VALUE) {
        const DWORD error = ::GetLastError();
        if (error != ERROR_ACCESS_DENIED && error != ERROR_WRITE_PROTECT) {
            return Outcome::FromErrno(ErrnoOf(error));
        }
        // The user may write the file but not the folder: the file is written in place.
        HANDLE inPlace = ::CreateFileA(path.c_str(), GENERIC_WRITE, FILE_SHARE_READ, nullptr,
                                       OPEN_ALWAYS, FILE_ATTRIBUTE_NORMAL, nullptr);
        if (inPlace == INVALID_HANDLE_VALUE) {
            return LastError();
        }
        Outcome outcome = WriteAll(inPlace, image.data(), image.size());
        if (outcome && (!::SetEndOfFile(inPlace) || !::FlushFileBuffers(inPlace))) {
            outcome = LastError();
        }
        return CloseAfter(inPlace, outcome);
    }

    Outcome outcome = WriteAll(h, image.data(), image.size());
    if (outcome && !::FlushFileBuffers(h)) {
        outcome = LastError();
    }
    outcome = CloseAfter(h, outcome);
    if (outcome && !::MoveFileExA(temp.c_str(), path.c_str(),
                                  MOVEFILE_REPLACE_EXISTING | MOVEFILE_WRITE_THROUGH)) {
        outcome = LastError();
    }
    if (!outcome) {
        ::DeleteFileA(temp.c_str());
    }
    return outcome;
}
#endif  // _WIN32

}  // namespace

Outcome LoadMemoryImage(CMeasurementMemory& memory, const std::string& path) {
    Image image{};
    std::size_t got = 0;
    if (Outcome outcome = ReadImageFile(path, image.data(), image.size(), &got); !outcome) {
        return outcome;
    }
    if (got < MEMORY_BLOCK_SIZE) {
        return Outcome::Failure(FailureKind::kFileTooShort, "file too short");
    }

    // Each trailing field counts only when the file holds it completely; the first missing one
    // ends the reading.
    if (got >= MemoryImage::kPhaseOffset + 4) {
        memory.m_nStepTestPhase = GetI32(image, MemoryImage::kPhaseOffset);
        if (got >= MemoryImage::kLastNumberOffset + 4) {
            memory.m_nLastNumber = GetI32(image, MemoryImage::kLastNumberOffset);
            if (got >= MemoryImage::kHmgIdOffset + MemoryImage::kHmgIdSize) {
                const auto* id = reinterpret_cast<const char*>(&image[MemoryImage::kHmgIdOffset]);
                const auto* end = std::find(id, id + MemoryImage::kHmgIdSize, '\0');
                memory.m_strHmgId.assign(id, end);
                if (got >= MemoryImage::kVersionOffset + 4) {
                    memory.m_nSwVersion = GetI32(image, MemoryImage::kVersionOffset);
                }
            }
        }
    }

    std::copy_n(image.begin() + MemoryImage::kBlockOffset, MEMORY_BLOCK_SIZE,
                memory.m_abBlock.begin());
    memory.UnpackAll();
    return Outcome::Success();
}

Outcome SaveMemoryImage(CMeasurementMemory& memory, const std::string& path) {
    memory.PackAll();

    Image image{};
    std::copy(memory.m_abBlock.begin(), memory.m_abBlock.end(),
              image.begin() + MemoryImage::kBlockOffset);
    PutI32(image, MemoryImage::kPhaseOffset, memory.m_nStepTestPhase);
    PutI32(image, MemoryImage::kLastNumberOffset, memory.m_nLastNumber);
    const std::size_t idLength = std::min(memory.m_strHmgId.size(), MemoryImage::kHmgIdSize);
    std::copy_n(memory.m_strHmgId.begin(), idLength, image.begin() + MemoryImage::kHmgIdOffset);
    PutI32(image, MemoryImage::kVersionOffset, memory.m_nSwVersion);

    return WriteImageFile(path, image);
}

namespace {

// The members' old way to report: -1 with errno, which the system's reason overrides.
int ToStatus(const Outcome& outcome, int errnoBefore) {
    if (outcome) {
        return 0;
    }
    errno = outcome.sysErrno != 0 ? outcome.sysErrno : errnoBefore;
    return -1;
}

}  // namespace

int CMeasurementMemory::Load(const std::string& path) {
    const int errnoBefore = errno;
    return ToStatus(LoadMemoryImage(*this, path), errnoBefore);
}

int CMeasurementMemory::Save(const std::string& path) {
    const int errnoBefore = errno;
    return ToStatus(SaveMemoryImage(*this, path), errnoBefore);
}
