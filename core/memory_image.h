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
// says why: the system's errno (a folder gives EISDIR), kFileTooShort for a file shorter than
// the block, or "Lesefehler" when a read came up short without an errno.
Outcome LoadMemoryImage(CMeasurementMemory& memory, const std::string& path);

// Packs the memory and writes its image to path; a link is followed to the file it names, which
// is created when missing. On failure the file at path stays as it was and the outcome says why:
// the system's errno (a folder gives EISDIR), kNotRegular for anything but a regular file, or
// "Schreibfehler" when a write stopped without an errno.
Outcome SaveMemoryImage(CMeasurementMemory& memory, const std::string& path);
