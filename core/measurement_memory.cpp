#include "measurement_memory.h"

#include <algorithm>
#include <array>
#include <cstring>
#include <limits>

#include "local_time.h"

namespace {

bool IsUsed(const CMeasurement& m) {
    return m.m_nStatus != LEER;
}

// Numbers near both ends of the range at once mean the numbering has wrapped: 250 slots can
// only hold 250 consecutive numbers, so high and low ones cannot both be there otherwise.
constexpr std::int32_t kWrapWindow = MEMORY_SLOTS;

// Order key of a slot's number: numbers that came after a wrap sort above the ones before it.
class NumberOrder {
public:
    explicit NumberOrder(const std::array<CMeasurement, MEMORY_SLOTS>& slots) {
        bool high = false;
        bool low = false;
        for (const CMeasurement& m : slots) {
            if (!IsUsed(m)) {
                continue;
            }
            high = high || m.m_nNumber > MAX_MEASUREMENT_NUMBER - kWrapWindow;
            low = low || (m.m_nNumber >= 1 && m.m_nNumber <= kWrapWindow);
        }
        m_bWrapped = high && low;
    }

    std::int32_t Key(std::uint16_t number) const {
        if (m_bWrapped && number >= 1 && number <= kWrapWindow) {
            return number + MAX_MEASUREMENT_NUMBER;
        }
        return number;
    }

private:
    bool m_bWrapped = false;
};

}  // namespace

namespace {

// CRC-16/ARC sixteen bytes per step ("slicing"): kCrcTables[0][n] is the CRC of the byte n
// alone, kCrcTables[k][n] that CRC carried on over k more zero bytes. The look-ups of a step do
// not wait on each other, so the block costs a sixteenth of the dependent steps of the plain
// one-table loop (which alone took about 8 µs of the 3500-byte block here; 0.8 µs this way).
constexpr std::size_t kCrcSlice = 16;
using CrcTable = std::array<std::uint16_t, 256>;

constexpr std::array<CrcTable, kCrcSlice> MakeCrcTables() {
    std::array<CrcTable, kCrcSlice> tables{};
    for (unsigned n = 0; n < 256; ++n) {
        unsigned crc = n;
        for (int bit = 0; bit < 8; ++bit) {
            crc = (crc & 1U) != 0 ? (crc >> 1) ^ 0xA001U : crc >> 1;
        }
        tables[0][n] = static_cast<std::uint16_t>(crc);
    }
    for (std::size_t k = 1; k < tables.size(); ++k) {
        for (unsigned n = 0; n < 256; ++n) {
            const unsigned crc = tables[k - 1][n];
            tables[k][n] = static_cast<std::uint16_t>((crc >> 8) ^ tables[0][crc & 0xFFU]);
        }
    }
    return tables;
}

constexpr std::array<CrcTable, kCrcSlice> kCrcTables = MakeCrcTables();
static_assert(kCrcTables[0][1] == 0xC0C1 && kCrcTables[0][128] == 0xA001 &&
              kCrcTables[0][255] == 0x4040);

}  // namespace

std::uint16_t Crc16Arc(const std::uint8_t* data, std::size_t length) {
    const auto& t = kCrcTables;
    unsigned crc = 0;
    std::size_t i = 0;
    for (; i + kCrcSlice <= length; i += kCrcSlice) {
        const std::uint8_t* d = data + i;
        crc ^= static_cast<unsigned>(d[0]) | (static_cast<unsigned>(d[1]) << 8);
        unsigned next = t[kCrcSlice - 1][crc & 0xFFU] ^ t[kCrcSlice - 2][crc >> 8];
        for (std::size_t j = 2; j < kCrcSlice; ++j) {
            next ^= t[kCrcSlice - 1 - j][d[j]];
        }
        crc = next;
    }
    for (; i < length; ++i) {
        crc = (crc >> 8) ^ t[0][(crc ^ data[i]) & 0xFFU];
    }
    return static_cast<std::uint16_t>(crc);
}

CMeasurementMemory::CMeasurementMemory() = default;

CMeasurementMemory::~CMeasurementMemory() = default;

int CMeasurementMemory::FindOldest() const {
    const NumberOrder order(m_aSlots);
    int result = -1;
    // Above every key, so that a slot numbered 65535 can be the oldest once the numbers wrapped.
    std::int32_t best = std::numeric_limits<std::int32_t>::max();
    for (int i = 0; i < MEMORY_SLOTS; ++i) {
        const CMeasurement& m = m_aSlots[i];
        if (IsUsed(m) && order.Key(m.m_nNumber) < best) {
            best = order.Key(m.m_nNumber);
            result = i;
        }
    }
    return result;
}

int CMeasurementMemory::FindNewest() const {
    const NumberOrder order(m_aSlots);
    int result = -1;
    std::int32_t best = 0;  // a slot numbered 0 was never added and is never the newest
    for (int i = 0; i < MEMORY_SLOTS; ++i) {
        const CMeasurement& m = m_aSlots[i];
        if (IsUsed(m) && order.Key(m.m_nNumber) > best) {
            best = order.Key(m.m_nNumber);
            result = i;
        }
    }
    return result;
}

namespace {

int SlotIndex(int oldest, int position) {
    if (oldest < 0) {
        return position;
    }
    const int index = oldest + position;
    return index > MEMORY_SLOTS - 1 ? index - MEMORY_SLOTS : index;
}

}  // namespace

CMeasurement& CMeasurementMemory::SlotAt(int position) {
    return m_aSlots[SlotIndex(FindOldest(), position)];
}

const CMeasurement& CMeasurementMemory::SlotAt(int position) const {
    return m_aSlots[SlotIndex(FindOldest(), position)];
}

std::int32_t CMeasurementMemory::Add(const CMeasurement& measurement) {
    const int newest = FindNewest();
    int target = 0;
    std::int32_t number = 1;
    if (newest >= 0) {
        target = newest + 1 == MEMORY_SLOTS ? 0 : newest + 1;
        number = NextMeasurementNumber(m_aSlots[newest].m_nNumber);
    }

    CMeasurement& slot = m_aSlots[target];
    slot.m_nNumber = static_cast<std::uint16_t>(number);
    slot.m_nStageLength = measurement.m_nStageLength;
    slot.m_nTestType = measurement.m_nTestType;
    slot.m_bFirstMeasurement = measurement.m_bFirstMeasurement;
    slot.m_bLastMeasurement = measurement.m_bLastMeasurement;
    slot.m_nStatus = measurement.m_nStatus;
    slot.m_nLactate = measurement.m_nLactate;
    slot.m_nTemperature = measurement.m_nTemperature;
    slot.m_time = measurement.m_time;

    switch (measurement.m_nTestType) {
        case TEST_SINGLE:
            m_nStepTestPhase = 0;
            slot.m_bFirstMeasurement = 1;
            slot.m_bLastMeasurement = 1;
            break;
        case TEST_PRELOAD:
        case TEST_MAINLOAD:
        case TEST_POSTLOAD:
            slot.m_bFirstMeasurement = m_nStepTestPhase == 0 ? 1 : 0;
            m_nStepTestPhase = measurement.m_nTestType;
            break;
        default:
            break;
    }
    if (measurement.m_bLastMeasurement != 0) {
        m_nStepTestPhase = 0;
    }

    m_nLastNumber = number;
    return number;
}

void CMeasurementMemory::Clear() {
    for (CMeasurement& slot : m_aSlots) {
        slot = CMeasurement();
    }
    m_nStepTestPhase = 0;
    m_nLastNumber = 0;
}

void CMeasurementMemory::PackAll() {
    // Packing changes neither numbers nor statuses, so the oldest is found once.
    const int oldest = FindOldest();
    // Records follow each other in time, most within the hour of the one before: one
    // breakdown of local time for the whole pass saves most calls into the platform.
    LocalTimes times;
    for (int p = 0; p < MEMORY_SLOTS; ++p) {
        CMeasurement& slot = m_aSlots[SlotIndex(oldest, p)];
        std::uint8_t* entry = m_abBlock.data() + p * PACKED_MEASUREMENT_SIZE;
        if (IsUsed(slot)) {
            slot.Pack(times);
            std::memcpy(entry, slot.m_packed.data(), PACKED_MEASUREMENT_SIZE);
        } else {
            std::fill(entry, entry + PACKED_MEASUREMENT_SIZE, std::uint8_t{0});
        }
    }
}

void CMeasurementMemory::CopyBlock(std::uint8_t* destination) const {
    std::copy(m_abBlock.begin(), m_abBlock.end(), destination);
}

void CMeasurementMemory::UnpackAll() {
    for (int k = 0; k < MEMORY_SLOTS; ++k) {
        CMeasurement& slot = m_aSlots[k];
        const std::uint8_t* entry = m_abBlock.data() + k * PACKED_MEASUREMENT_SIZE;
        std::copy(entry, entry + PACKED_MEASUREMENT_SIZE, slot.m_packed.begin());
        slot.Unpack();
    }
}

std::uint16_t CMeasurementMemory::ComputeCrc() const {
    return Crc16Arc(m_abBlock.data(), m_abBlock.size());
}
