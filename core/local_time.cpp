#include "local_time.h"

#include <ctime>

std::int64_t CurrentTime() {
    return static_cast<std::int64_t>(std::time(nullptr));
}

namespace {

// The platform's broken-down local time of t; false when it has none.
bool BreakDown(std::int64_t t, std::tm& tm) {
#ifdef _WIN32
    // 64-bit on every Windows build; fails outside 1970..3000, as the range below asks.
    const __time64_t tt = t;
    return _localtime64_s(&tm, &tt) == 0;
#else
    const std::time_t tt = static_cast<std::time_t>(t);
    if (static_cast<std::int64_t>(tt) != t) {
        return false;
    }
    return localtime_r(&tt, &tm) != nullptr;
#endif
}

// mktime of the platform: normalises tm and returns the time, -1 when it has none.
std::int64_t Compose(std::tm& tm) {
#ifdef _WIN32
    return static_cast<std::int64_t>(_mktime64(&tm));
#else
    return static_cast<std::int64_t>(std::mktime(&tm));
#endif
}

}  // namespace

std::optional<LocalDateTime> ToLocal(std::int64_t t) {
    std::tm tm{};
    if (!BreakDown(t, tm)) {
        return std::nullopt;
    }
    LocalDateTime local;
    local.year = tm.tm_year + 1900;
    local.month = tm.tm_mon + 1;
    local.day = tm.tm_mday;
    local.hour = tm.tm_hour;
    local.minute = tm.tm_min;
    local.second = tm.tm_sec;
    return local;
}

std::optional<std::int64_t> FromLocal(const LocalDateTime& local) {
    // Keeps the tm fields far from int overflow; anything this far out is refused below anyway.
    if (local.year < 1000 || local.year > 9999) {
        return std::nullopt;
    }
    std::tm tm{};
    tm.tm_year = local.year - 1900;
    tm.tm_mon = local.month - 1;
    tm.tm_mday = local.day;
    tm.tm_hour = local.hour;
    tm.tm_min = local.minute;
    tm.tm_sec = local.second;
    tm.tm_isdst = -1;  // the zone's rules decide on daylight saving
    const std::int64_t t = Compose(tm);
    // mktime's error value -1 lies before 1970 and is refused with the rest of that range.
    if (t < 0) {
        return std::nullopt;
    }
    // mktime normalised tm: a day past the month's end may have moved the year on.
    if (tm.tm_year + 1900 > 3000) {
        return std::nullopt;
    }
    return t;
}
