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

namespace {

constexpr std::int64_t kSecondsPerHour = 3600;
constexpr std::int64_t kSecondsPerDay = 86400;

std::int64_t FloorDiv(std::int64_t a, std::int64_t b) {
    const std::int64_t q = a / b;
    return q * b > a ? q - 1 : q;
}

// Days since 1970-01-01 of a date in the proleptic Gregorian calendar (eras of 400 years).
std::int64_t DaysFromCivil(std::int64_t year, int month, int day) {
    year -= month <= 2 ? 1 : 0;
    const std::int64_t era = FloorDiv(year, 400);
    const std::int64_t yearOfEra = year - era * 400;
    const std::int64_t dayOfYear = (153 * (month > 2 ? month - 3 : month + 9) + 2) / 5 + day - 1;
    const std::int64_t dayOfEra = yearOfEra * 365 + yearOfEra / 4 - yearOfEra / 100 + dayOfYear;
    return era * 146097 + dayOfEra - 719468;
}

// The calendar date of a day counted from 1970-01-01 (the inverse of DaysFromCivil).
LocalDateTime DateOf(std::int64_t days) {
    const std::int64_t shifted = days + 719468;  // counted from 0000-03-01
    const std::int64_t era = FloorDiv(shifted, 146097);
    const std::int64_t dayOfEra = shifted - era * 146097;
    const std::int64_t yearOfEra =
        (dayOfEra - dayOfEra / 1460 + dayOfEra / 36524 - dayOfEra / 146096) / 365;
    const std::int64_t dayOfYear = dayOfEra - (365 * yearOfEra + yearOfEra / 4 - yearOfEra / 100);
    const std::int64_t monthFromMarch = (5 * dayOfYear + 2) / 153;
    LocalDateTime date;
    date.day = static_cast<int>(dayOfYear - (153 * monthFromMarch + 2) / 5 + 1);
    date.month = static_cast<int>(monthFromMarch < 10 ? monthFromMarch + 3 : monthFromMarch - 9);
    date.year = static_cast<int>(yearOfEra + era * 400 + (date.month <= 2 ? 1 : 0));
    return date;
}

// Local minus UTC at t, from the fields the platform gave for t.
std::int64_t OffsetOf(const LocalDateTime& local, std::int64_t t) {
    return DaysFromCivil(local.year, local.month, local.day) * kSecondsPerDay +
           local.hour * kSecondsPerHour + local.minute * 60 + local.second - t;
}

}  // namespace

LocalDateTime LocalTimes::FieldsOf(std::int64_t localSeconds) {
    const std::int64_t days = FloorDiv(localSeconds, kDay);
    if (days * kDay != m_dayStart) {
        m_dayStart = days * kDay;
        m_day = DateOf(days);
    }
    return OnTheDay(static_cast<int>(localSeconds - m_dayStart));
}

std::optional<LocalDateTime> LocalTimes::Look(std::int64_t t) {
    if (m_span != Span::kNone && t >= m_from && t - m_from < kSpan) {
        if (m_span == Span::kOneSeen) {
            // A second time in this span: worth one look at its end.
            const std::int64_t last = m_from + kSpan - 1;
            const std::optional<LocalDateTime> atLast = ::ToLocal(last);
            m_span =
                atLast && OffsetOf(*atLast, last) == m_offset ? Span::kSteady : Span::kChanging;
        }
        if (m_span == Span::kSteady) {
            return FieldsOf(t + m_offset);
        }
        return ::ToLocal(t);
    }
    const std::optional<LocalDateTime> local = ::ToLocal(t);
    m_span = local ? Span::kOneSeen : Span::kNone;
    m_from = t;
    m_offset = local ? OffsetOf(*local, t) : 0;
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
