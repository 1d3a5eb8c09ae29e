// The simulated device's measurement memory: 250 slots used as a ring, the
// 3500-byte memory block (all slots packed, oldest first) with its CRC-16, the
// device identity and the step-test bookkeeping.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <string>

#include "measurement.h"

inline constexpr int MEMORY_SLOTS = 250;
inline constexpr std::size_t MEMORY_BLOCK_SIZE = MEMORY_SLOTS * PACKED_MEASUREMENT_SIZE;  // 3500

// Numbers run 1 .. 65535 and then start again at 1; 0 marks a record that was never added.
inline constexpr std::int32_t MAX_MEASUREMENT_NUMBER = 65535;

// The number that follows `number`: one above it, 1 after 65535. Numbers beyond the
// 16-bit range (only a loaded image can hold such a last number) step on in 32 bits.
constexpr std::int32_t NextMeasurementNumber(std::int32_t number) {
    if (number == MAX_MEASUREMENT_NUMBER) {
        return 1;  // 0 is skipped: it marks a record that was never added
    }
    return static_cast<std::int32_t>(static_cast<std::uint32_t>(number) + 1U);
}

// CRC-16/ARC: poly 0x8005 reflected (0xA001), init 0, no final XOR.
std::uint16_t Crc16Arc(const std::uint8_t* data, std::size_t length);

class CMeasurementMemory {
public:
    CMeasurementMemory();
    ~CMeasurementMemory();

    // Slot index of the oldest / newest used slot, or -1 when none is used. Ties go to the
    // lowest index. When the used numbers straddle the wrap (some above 65535 - 250, some at
    // most 250), the low ones count as newer than the high ones.
    int FindOldest() const;
    int FindNewest() const;

    // The slot at position p (0-249) counted from the oldest.
    CMeasurement& SlotAt(int position);
    const CMeasurement& SlotAt(int position) const;

    // Stores a copy of the measurement after the newest one; returns its number, which is one
    // above the newest number, or 1 after 65535.
    std::int32_t Add(const CMeasurement& measurement);
    void Clear();

    void PackAll();
    void CopyBlock(std::uint8_t* destination) const;  // needs MEMORY_BLOCK_SIZE bytes
    void UnpackAll();
    std::uint16_t ComputeCrc() const;

    // Memory image file (3523 bytes); 0 on success, -1 on failure.
    int Load(const std::string& path);
    int Save(const std::string& path);

    std::array<CMeasurement, MEMORY_SLOTS> m_aSlots;
    std::array<std::uint8_t, MEMORY_BLOCK_SIZE> m_abBlock{};
    std::string m_strHmgId;             // 8-bit text, code page 1252 bytes
    std::int32_t m_nSwVersion = 0;      // hundredths: 106 is "1.06"
    std::int32_t m_nStepTestPhase = 0;  // 0: no step test; 1-3: TestType of the latest stage
    std::int32_t m_nLastNumber = 0;
};
