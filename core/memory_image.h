// Layout of the memory image file (*.dat): no header, little-endian integers.
// Load and Save are members of CMeasurementMemory.
#pragma once

#include <cstddef>

#include "measurement_memory.h"

namespace MemoryImage {
inline constexpr std::size_t kBlockOffset = 0;
inline constexpr std::size_t kPhaseOffset = 3500;
inline constexpr std::size_t kLastNumberOffset = 3504;
inline constexpr std::size_t kHmgIdOffset = 3508;
inline constexpr std::size_t kHmgIdSize = 11;
inline constexpr std::size_t kVersionOffset = 3519;
inline constexpr std::size_t kSize = 3523;
}  // namespace MemoryImage

#include <string>

#include "outcome.h"

// Load and Save with the reason of a failure; a failed one changes nothing.
Outcome LoadMemoryImage(CMeasurementMemory& memory, const std::string& path);
Outcome SaveMemoryImage(CMeasurementMemory& memory, const std::string& path);
