/*
 * Moves one measurement between its plain fields and its packed record, in both directions. The
 * record holds local time with no zone or offset, so Pack and Unpack agree on a time only under
 * the same time zone rules. The year keeps two digits, which Unpack places in 2000-2099.
 */
#include "measurement.h"

#include <array>
#include <optional>

#include "local_time.h"

namespace {

// Puts the tens digit in the high four bits and the units in the low: 59 becomes 0x59.
constexpr std::array<std::uint8_t, 100> MakeBcd() {
    std::array<std::uint8_t, 100> bcd{};
    for (int value = 0; value < 100; ++value) {
        bcd[value] = static_cast<std::uint8_t>(((value / 10) << 4) | (value % 10));
    }
    return bcd;
}

constexpr std::array<std::uint8_t, 100> kBcd = MakeBcd();

// value: 0-99, as every field of a broken-down time (the year taken modulo 100) is.
std::uint8_t ToBcd(int value) {
    return kBcd[static_cast<std::size_t>(value)];
}

// Digits above 9 count at face value: 0x1F gives 25.
int FromBcd(std::uint8_t b) {
    return (b >> 4) * 10 + (b & 0x0F);
}

// Written byte by byte, so the layout does not depend on the host's byte order: 180 is stored as
// B4 00.
void PutU16(PackedMeasurement& p, std::size_t offset, std::uint16_t value) {
    p[offset] = static_cast<std::uint8_t>(value & 0xFF);
    p[offset + 1] = static_cast<std::uint8_t>(value >> 8);
}

std::uint16_t GetU16(const PackedMeasurement& p, std::size_t offset) {
    return static_cast<std::uint16_t>(p[offset] | (p[offset + 1] << 8));
}

}  // namespace

CMeasurement::CMeasurement() : m_time(CurrentTime()) {}

CMeasurement::~CMeasurement() = default;

void CMeasurement::Pack() {
    // A new breakdown for each call, so no offset from an earlier time zone is reused.
    LocalTimes times;
    Pack(times);
}

void CMeasurement::Pack(LocalTimes& times) {
    namespace off = packed_offset;
    PutU16(m_packed, off::kNumber, m_nNumber);
    PutU16(m_packed, off::kStageLength, m_nStageLength);
    // The masks keep an oversized status or type out of its neighbours' bits. Status 1 and type 2
    // give 0x21, and the first-measurement flag makes it 0x61.
    std::uint8_t kind = static_cast<std::uint8_t>((m_nStatus & 0x0F) | ((m_nTestType & 0x03) << 4));
    if (m_bFirstMeasurement != 0) {
        kind |= 0x40;
    }
    if (m_bLastMeasurement != 0) {
        kind |= 0x80;
    }
    m_packed[off::kKind] = kind;
    PutU16(m_packed, off::kLactate, m_nLactate);
    m_packed[off::kTemperature] = m_nTemperature;

    const std::optional<LocalDateTime> local = times.ToLocal(m_time);
    // The other fields are already packed by now; only the time bytes become 0, which Unpack reads
    // as 2000-01-01 00:00:00.
    if (!local) {
        // Only a time outside anything the clock or the pickers deliver gets here.
        for (std::size_t i = off::kSecond; i <= off::kYear; ++i) {
            m_packed[i] = 0;
        }
        return;
    }
    m_packed[off::kSecond] = ToBcd(local->second);
    m_packed[off::kMinute] = ToBcd(local->minute);
    m_packed[off::kHour] = ToBcd(local->hour);
    m_packed[off::kDay] = ToBcd(local->day);
    m_packed[off::kMonth] = ToBcd(local->month);
    // % keeps the sign of a negative year, so 100 is added to stay within the table: 2026 gives
    // 26, -1 gives 99.
    m_packed[off::kYear] = ToBcd(((local->year % 100) + 100) % 100);
}

void CMeasurement::Unpack() {
    namespace off = packed_offset;
    m_nNumber = GetU16(m_packed, off::kNumber);
    m_nStageLength = GetU16(m_packed, off::kStageLength);
    m_nLactate = GetU16(m_packed, off::kLactate);
    m_nTemperature = m_packed[off::kTemperature];

    const std::uint8_t kind = m_packed[off::kKind];
    m_nStatus = kind & 0x0F;
    m_nTestType = (kind >> 4) & 0x03;
    m_bFirstMeasurement = (kind >> 6) & 0x01;
    m_bLastMeasurement = (kind >> 7) & 0x01;
    if (m_nStatus == LEER) {
        return;  // an empty record keeps its time
    }

    LocalDateTime local;
    local.second = FromBcd(m_packed[off::kSecond]);
    local.minute = FromBcd(m_packed[off::kMinute]);
    local.hour = FromBcd(m_packed[off::kHour]);
    local.day = FromBcd(m_packed[off::kDay]);
    local.month = FromBcd(m_packed[off::kMonth]);
    local.year = 2000 + FromBcd(m_packed[off::kYear]);
    // Each field out of range is replaced alone and the others stand: minutes packed as 0x75 read
    // as 75 and become 0.
    if (local.second > 59) {
        local.second = 0;
    }
    if (local.minute > 59) {
        local.minute = 0;
    }
    if (local.hour > 23) {
        local.hour = 0;
    }
    // The month's length is not checked here; FromLocal carries the excess over, so 31 February
    // 2026 becomes 3 March.
    if (local.day < 1 || local.day > 31) {
        local.day = 1;
    }
    if (local.month < 1 || local.month > 12) {
        local.month = 1;
    }
    // FromBcd can return up to 165, so a damaged year byte can reach 2165.
    if (local.year > 2099) {
        local.year = 2000;
    }
    // Within these ranges the conversion cannot fail; the guard only keeps a bad zone harmless.
    if (const std::optional<std::int64_t> t = FromLocal(local)) {
        m_time = *t;
    }
}
