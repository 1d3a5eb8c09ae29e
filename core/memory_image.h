// Layout of the memory image file (*.dat): no header, little-endian integers,
// and the loading and saving of it with the reason when either fails.
#pragma once

#include <cstddef>
#include <string>

#include "measurement_memory.h"
#include "outcome.h"

namespace MemoryImage {
inline constexpr std::size_t kBlockOffset = 0;
inline constexpr std::size_t kPhaseOffset = 3500;
inline constexpr std::size_t kLastNumberOffset = 3504;
inline constexpr std::size_t kHmgIdOffset = 3508;
inline constexpr std::size_t kHmgIdSize = 11;
inline constexpr std::size_t kVersionOffset = 3519;
inline constexpr std::size_t kSize = 3523;
}  // namespace MemoryImage

// Reads the image at path into memory. On failure the memory stays as it was and the outcome
// says why: the system's errno (a folder gives EISDIR), kNotRegular for anything but a regular
// file (a FIFO, a device: refused at once, never waited for), or kFileTooShort for a file
// shorter than the block.
Outcome LoadMemoryImage(CMeasurementMemory& memory, const std::string& path);

// Packs the memory and writes its image to path; a link is followed to the file it names, which
// is created when missing. A replaced file's mode is kept, and its owner and group as far as this
// process may give them. On failure the file at path stays as it was and the outcome says why:
// the system's errno (a folder gives EISDIR), kNotRegular for anything but a regular file (a
// device or FIFO is never replaced), or kWriteStopped when a write stopped without an errno.
Outcome SaveMemoryImage(CMeasurementMemory& memory, const std::string& path);
