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

// ToLocal for many times at once, as a memory's records need it: the same fields,
// far fewer calls into the platform. A zone changes its offset at most once
// within an hour (its changes lie days apart), so where the offset at a time
// and at the last second of the hour that begins there agree, it holds for all
// that hour, and every further time in it is plain arithmetic. Where they
// differ, each time asks the platform, as ToLocal does. Keep one only as long
// as the zone cannot change (one pass over the records).
class LocalTimes {
public:
    std::optional<LocalDateTime> ToLocal(std::int64_t t) {
        // Inline, the common case: a time in a steady span, on the day broken down last.
        if (m_span == Span::kSteady && t >= m_from && t - m_from < kSpan) {
            const std::int64_t ofDay = t + m_offset - m_dayStart;
            if (ofDay >= 0 && ofDay < kDay) {
                return OnTheDay(static_cast<int>(ofDay));
            }
        }
        return Look(t);
    }

private:
    static constexpr std::int64_t kSpan = 3600;
    static constexpr std::int64_t kDay = 86400;

    std::optional<LocalDateTime> Look(std::int64_t t);
    // The fields of local seconds since 1970-01-01 00:00:00.
    LocalDateTime FieldsOf(std::int64_t localSeconds);
    // The fields of a time `seconds` into the day broken down last.
    LocalDateTime OnTheDay(int seconds) const {
        LocalDateTime local = m_day;
        local.hour = seconds / 3600;
        local.minute = seconds % 3600 / 60;
        local.second = seconds % 60;
        return local;
    }

    enum class Span { kNone, kOneSeen, kSteady, kChanging };
    Span m_span = Span::kNone;
    std::int64_t m_from = 0;    // the span's first second; it lasts kSpan seconds
    std::int64_t m_offset = 0;  // local minus UTC at m_from, for kSteady all through the span
    // The day FieldsOf broke down last: its first second (local) and its date.
    std::int64_t m_dayStart = 1;  // not a day's first second: nothing broken down yet
    LocalDateTime m_day;
};

// The time of local calendar fields, daylight saving decided by the zone's rules.
// nullopt when the result lies outside 1970-01-01 00:00:00 UTC .. 3000-12-31 23:59:59 local.
std::optional<std::int64_t> FromLocal(const LocalDateTime& local);
