// The device's own answers read back: a "putmdata" answer (the memory dump)
// checked and taken apart, and a "puthmgid" answer read for the identity. A
// dump captured from a device becomes the simulator's memory this way.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>

#include "measurement_memory.h"

using MemoryBlock = std::array<std::uint8_t, MEMORY_BLOCK_SIZE>;

struct DumpIdentity {
    std::string hmgId;           // code page 1252 bytes, the field's zero padding removed
    std::int32_t swVersion = 0;  // hundredths
};

// The block of a "putmdata" answer of exactly 3512 bytes whose checksum bytes
// hold the block's CRC-16; otherwise nullopt and why (the length found, the
// keyword missing, both CRCs).
std::optional<MemoryBlock> ReadMDataAnswer(const std::uint8_t* data, std::size_t length,
                                           std::string* why);

// The identity of a "puthmgid" answer of exactly 21 bytes with a three-digit
// version; otherwise nullopt and why.
std::optional<DumpIdentity> ReadHmgIdAnswer(const std::uint8_t* data, std::size_t length,
                                            std::string* why);

// The memory as a dump loads it: the block unpacked into the slots, as an image
// that holds only its block loads; the identity and the rest stay.
void LoadMemoryBlock(CMeasurementMemory& memory, const MemoryBlock& block);
