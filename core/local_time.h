// Local calendar time: the conversions the record, the form and the view share.
// They follow the process's time zone (TZ) and let the zone's rules decide on
// daylight saving.
#pragma once

#include <cstdint>
#include <optional>

struct LocalDateTime {
    int year = 1970;  // full year, e.g. 2026
    int month = 1;    // 1-12
    int day = 1;      // 1-31; a day past the month's end carries into the next month
    int hour = 0;
    int minute = 0;
    int second = 0;
};

// The current time in seconds since 1970-01-01 00:00:00 UTC.
std::int64_t CurrentTime();

// Breaks a time down into local calendar fields; nullopt if the platform cannot.
std::optional<LocalDateTime> ToLocal(std::int64_t t);

// The time of local calendar fields, daylight saving decided by the zone's rules.
// nullopt when the result lies outside 1970-01-01 00:00:00 UTC .. 3000-12-31 23:59:59 local.
std::optional<std::int64_t> FromLocal(const LocalDateTime& local);
