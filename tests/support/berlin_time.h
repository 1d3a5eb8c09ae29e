// Puts the test process into the Europe/Berlin time zone. On Linux through TZ;
// on Windows the C runtime follows the system's zone (the Wine runner sets it
// to Central Europe), since its TZ cannot describe the European rules.
#pragma once

#include <gtest/gtest.h>

#include <cstdint>
#include <cstdlib>
#include <ctime>

#ifdef _WIN32
#include <windows.h>
#endif

inline void UseBerlinTime() {
#ifdef _WIN32
    _putenv_s("TZ", "");
    _tzset();
    TIME_ZONE_INFORMATION zone{};
    ::GetTimeZoneInformation(&zone);
    // UTC+1, summer time from the last Sunday of March to the last Sunday of October.
    ASSERT_TRUE(zone.Bias == -60 && zone.DaylightBias == -60 && zone.DaylightDate.wMonth == 3 &&
                zone.DaylightDate.wDay == 5 && zone.StandardDate.wMonth == 10 &&
                zone.StandardDate.wDay == 5)
        << "these tests need the system time zone of Central Europe (Berlin); under Wine "
           "scripts/wine-run.sh sets it";
#else
    setenv("TZ", "Europe/Berlin", 1);
    tzset();
#endif
}

// timegm: the time of broken-down UTC fields, whatever the time zone.
inline std::int64_t UtcTimeOf(std::tm& utc) {
#ifdef _WIN32
    return static_cast<std::int64_t>(_mkgmtime64(&utc));
#else
    return static_cast<std::int64_t>(timegm(&utc));
#endif
}
