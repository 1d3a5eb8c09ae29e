#include "memory_image.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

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

bool WriteAll(int fd, const std::uint8_t* data, std::size_t size) {
    while (size > 0) {
        const ssize_t n = ::write(fd, data, size);
        if (n < 0) {
            if (errno == EINTR) {
                continue;
            }
            return false;
        }
        if (n == 0) {
            return false;
        }
        data += n;
        size -= static_cast<std::size_t>(n);
    }
    return true;
}

// The file a save really replaces: a link is followed, so the link itself stays a link.
std::string ResolveTarget(const std::string& path) {
    struct stat st {};
    if (::lstat(path.c_str(), &st) == 0 && S_ISLNK(st.st_mode)) {
        if (char* real = ::realpath(path.c_str(), nullptr)) {
            std::string resolved(real);
            std::free(real);
            return resolved;
        }
    }
    return path;
}

// Mode of a new file: what an ordinary create with 0666 would get under the current umask.
mode_t NewFileMode() {
    const mode_t mask = ::umask(0);
    ::umask(mask);
    return 0666 & ~mask;
}

std::string FolderOf(const std::string& path) {
    const std::size_t slash = path.rfind('/');
    if (slash == std::string::npos) {
        return ".";
    }
    return path.substr(0, slash == 0 ? 1 : slash);
}

void SyncFolder(const std::string& folder) {
    const int fd = ::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (fd >= 0) {
        ::fsync(fd);  // best effort: the data itself is already on disk
        ::close(fd);
    }
}

}  // namespace

int CMeasurementMemory::Load(const std::string& path) {
    std::FILE* file = std::fopen(path.c_str(), "rb");
    if (file == nullptr) {
        return -1;
    }
    Image image{};
    const std::size_t got = std::fread(image.data(), 1, image.size(), file);
    std::fclose(file);
    if (got < MEMORY_BLOCK_SIZE) {
        return -1;
    }

    // Each trailing field counts only when the file holds it completely; the first missing one
    // ends the reading.
    if (got >= MemoryImage::kPhaseOffset + 4) {
        m_nStepTestPhase = GetI32(image, MemoryImage::kPhaseOffset);
        if (got >= MemoryImage::kLastNumberOffset + 4) {
            m_nLastNumber = GetI32(image, MemoryImage::kLastNumberOffset);
            if (got >= MemoryImage::kHmgIdOffset + MemoryImage::kHmgIdSize) {
                const auto* id = reinterpret_cast<const char*>(&image[MemoryImage::kHmgIdOffset]);
                const auto* end = std::find(id, id + MemoryImage::kHmgIdSize, '\0');
                m_strHmgId.assign(id, end);
                if (got >= MemoryImage::kVersionOffset + 4) {
                    m_nSwVersion = GetI32(image, MemoryImage::kVersionOffset);
                }
            }
        }
    }

    std::copy_n(image.begin() + MemoryImage::kBlockOffset, MEMORY_BLOCK_SIZE, m_abBlock.begin());
    UnpackAll();
    return 0;
}

// Writes the image to a fresh file beside the target and renames it over the target only when
// all of it is on disk, so a failed save never leaves a truncated or half-written image behind.
int CMeasurementMemory::Save(const std::string& path) {
    PackAll();

    Image image{};
    std::copy(m_abBlock.begin(), m_abBlock.end(), image.begin() + MemoryImage::kBlockOffset);
    PutI32(image, MemoryImage::kPhaseOffset, m_nStepTestPhase);
    PutI32(image, MemoryImage::kLastNumberOffset, m_nLastNumber);
    const std::size_t idLength = std::min(m_strHmgId.size(), MemoryImage::kHmgIdSize);
    std::copy_n(m_strHmgId.begin(), idLength, image.begin() + MemoryImage::kHmgIdOffset);
    PutI32(image, MemoryImage::kVersionOffset, m_nSwVersion);

    const std::string target = ResolveTarget(path);
    mode_t mode = NewFileMode();
    struct stat st {};
    if (::stat(target.c_str(), &st) == 0) {
        // A file that could not be opened for writing is not replaced either.
        if (!S_ISREG(st.st_mode) || ::access(target.c_str(), W_OK) != 0) {
            return -1;
        }
        mode = st.st_mode & 07777;
    }

    // Same folder, so the rename cannot cross file systems; a short name, so it fits wherever
    // the target's name does.
    const std::string folder = FolderOf(target);
    std::string temp = folder + "/.hmg-save-XXXXXX";
    std::vector<char> name(temp.begin(), temp.end());
    name.push_back('\0');
    const int fd = ::mkostemp(name.data(), O_CLOEXEC);
    if (fd < 0) {
        return -1;
    }
    temp.assign(name.data());

    bool ok = WriteAll(fd, image.data(), image.size());
    ok = ok && ::fchmod(fd, mode) == 0;
    ok = ok && ::fsync(fd) == 0;
    ok = (::close(fd) == 0) && ok;
    ok = ok && ::rename(temp.c_str(), target.c_str()) == 0;
    if (!ok) {
        ::unlink(temp.c_str());
        return -1;
    }
    SyncFolder(folder);
    return 0;
}
