// One measurement of the simulated device and its packed 14-byte record.
//
// The packed form is the device's own record format: the memory dump sent to
// the PC and the memory image file both carry sequences of these records.
// Dates and times are packed as BCD of the machine's local time.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>

class LocalTimes;

enum MeasurementStatus : std::uint8_t {
    LEER = 0,  // empty slot: the record holds no measurement
    MESSWERT = 1,
    MESSWERT_STOP = 2,
    DIAG_HARDWARE = 3,
    DIAG_CONNECTORTEST = 4,
    DIAG_SENSORTEST = 5,
    ERR_HIGH_VAL = 6,
    ERR_LOW_VAL = 7,
};

enum TestType : std::uint8_t {
    TEST_SINGLE = 0,
    TEST_PRELOAD = 1,
    TEST_MAINLOAD = 2,
    TEST_POSTLOAD = 3,
};

inline constexpr std::size_t PACKED_MEASUREMENT_SIZE = 14;

// Byte offsets inside a packed record; two-byte fields are little-endian.
namespace packed_offset {
inline constexpr std::size_t kNumber = 0;
inline constexpr std::size_t kStageLength = 2;
inline constexpr std::size_t kKind = 4;  // status bits 0-3, type bits 4-5, first 6, last 7
inline constexpr std::size_t kLactate = 5;
inline constexpr std::size_t kTemperature = 7;
inline constexpr std::size_t kSecond = 8;  // BCD from here on
inline constexpr std::size_t kMinute = 9;
inline constexpr std::size_t kHour = 10;
inline constexpr std::size_t kDay = 11;
inline constexpr std::size_t kMonth = 12;
inline constexpr std::size_t kYear = 13;  // year - 2000
}  // namespace packed_offset

using PackedMeasurement = std::array<std::uint8_t, PACKED_MEASUREMENT_SIZE>;

class CMeasurement {
public:
    CMeasurement();
    virtual ~CMeasurement();

    CMeasurement(const CMeasurement&) = default;
    CMeasurement& operator=(const CMeasurement&) = default;

    // Rewrites m_packed from the other fields.
    void Pack();
    // The same, the time broken down by `times`, which a pass over many records shares.
    void Pack(LocalTimes& times);
    // Rewrites the fields from m_packed; the time only when the packed status is not 0.
    void Unpack();

    std::uint16_t m_nNumber = 0;
    std::uint16_t m_nStageLength = 180;
    std::uint8_t m_nTestType = TEST_SINGLE;
    std::uint8_t m_bFirstMeasurement = 0;
    std::uint8_t m_bLastMeasurement = 0;
    std::uint8_t m_nStatus = LEER;
    std::uint16_t m_nLactate = 0;  // tenths of mmol/l
    std::uint8_t m_nTemperature = 23;
    std::int64_t m_time = 0;  // seconds since 1970-01-01 00:00:00 UTC; the constructor sets "now"
    PackedMeasurement m_packed{};
};
