/*
 * Keeps a clock as a base time plus the steady seconds since an anchor, scaled by a pace, and
 * converts between seconds and local time text. Until the clock is set, reads go to the system's
 * time instead. Changes to the pace or the running state first fix the time reached so far as the
 * new base, so they affect only what follows.
 */
#include "device_clock.h"

#include <chrono>
#include <cmath>
#include <cstdio>

#include "local_time.h"

DeviceClock::DeviceClock()
    : DeviceClock([] {
          return std::chrono::duration<double>(std::chrono::steady_clock::now().time_since_epoch())
              .count();
      }) {}

DeviceClock::DeviceClock(Steady steady) : m_steady(std::move(steady)) {}

double DeviceClock::SteadyNow() const {
    return m_pinned ? *m_pinned : m_steady();
}

double DeviceClock::Exact() const {
    if (!m_set) {
        return static_cast<double>(CurrentTime());
    }
    if (!m_running) {
        return m_base;
    }
    // A pinned moment may lie a little before the last anchor; time never runs back.
    const double elapsed = SteadyNow() - m_anchor;
    // With base 1000, anchor 50, pace 2 and a steady reading of 53 this gives 1006.
    return m_base + (elapsed > 0 ? elapsed * m_pace : 0);
}

std::int64_t DeviceClock::Now() const {
    // A scenario's moment is a sum of steady seconds and its own; rounding
    // must not leave it a hair below the whole second it names.
    return static_cast<std::int64_t>(std::floor(Exact() + 1e-6));
}

// Base and anchor belong together and are replaced as a pair. Callers that pass Exact() have it
// evaluated before any field here changes, so it still counts by the old pair.
void DeviceClock::Anchor(double base) {
    m_set = true;
    m_base = base;
    m_anchor = SteadyNow();
}

void DeviceClock::Set(std::int64_t t) {
    Anchor(static_cast<double>(t));
}

void DeviceClock::SetRunning(bool running) {
    // Starting a clock that was never set leaves it on the system's time; stopping one has to
    // store a time to hold. This must come before m_running changes: a restarted clock would
    // otherwise count the seconds it stood still.
    if (m_set || !running) {
        Anchor(Exact());
    }
    m_running = running;
}

void DeviceClock::Advance(std::int64_t seconds) {
    // Also sets a clock that showed the system's time, and works on a stopped one, since the base
    // itself moves.
    Anchor(Exact() + static_cast<double>(seconds));
}

void DeviceClock::Reset() {
    m_set = false;
    m_running = true;
    m_pace = 1.0;
    m_base = 0;
    m_anchor = 0;
    m_pinned.reset();
}

void DeviceClock::SetPace(double pace) {
    // The seconds already elapsed are settled at the old pace first. If m_pace changed before
    // this, 10 seconds run at pace 1 would count as 50 after a switch to 5.
    if (m_set || pace != 1.0) {
        Anchor(Exact());
    }
    m_pace = pace;
}

namespace {

bool SameFields(const std::optional<LocalDateTime>& a, const LocalDateTime& b) {
    return a && a->year == b.year && a->month == b.month && a->day == b.day && a->hour == b.hour &&
           a->minute == b.minute && a->second == b.second;
}

}  // namespace

std::optional<std::int64_t> ParseLocalTimeText(const std::string& text, std::string* why) {
    const auto fail = [&](const std::string& reason) -> std::optional<std::int64_t> {
        // The caller may pass null for why; on success the string is left untouched.
        if (why != nullptr) {
            *why = reason;
        }
        return std::nullopt;
    };
    const std::string expected = "expected local time as YYYY-MM-DDTHH:MM:SS from 1970 to 3000";
    // The length is tested first, so the fixed positions read here and in the digit loop all
    // exist.
    if (text.size() != 19 || text[4] != '-' || text[7] != '-' || text[10] != 'T' ||
        text[13] != ':' || text[16] != ':') {
        return fail(expected);
    }
    int fields[6] = {};
    const int starts[6] = {0, 5, 8, 11, 14, 17};
    const int lengths[6] = {4, 2, 2, 2, 2, 2};
    for (int f = 0; f < 6; ++f) {
        for (int k = 0; k < lengths[f]; ++k) {
            const char c = text[static_cast<std::size_t>(starts[f] + k)];
            if (c < '0' || c > '9') {
                return fail(expected);
            }
            fields[f] = fields[f] * 10 + (c - '0');
        }
    }
    const LocalDateTime local{fields[0], fields[1], fields[2], fields[3], fields[4], fields[5]};
    static constexpr int kDays[12] = {31, 29, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
    const bool leap = (local.year % 4 == 0 && local.year % 100 != 0) || local.year % 400 == 0;
    // The month's range is tested before it indexes kDays. February has 29 days in the table, and
    // the leap test then refuses the 29th in other years: 2100 is divisible by 100 but not by 400,
    // so it has none.
    if (local.month < 1 || local.month > 12 || local.day < 1 ||
        local.day > kDays[local.month - 1] || (local.month == 2 && local.day == 29 && !leap) ||
        local.hour > 23 || local.minute > 59 || local.second > 59) {
        return fail(expected);
    }
    const std::optional<std::int64_t> t = FromLocal(local);
    if (!t) {
        return fail(expected);
    }
    // The zone's rules decide; a time that maps back to other fields was
    // skipped, and one that other times an hour apart also show is repeated.
    if (!SameFields(ToLocal(*t), local)) {
        return fail(text + " does not exist in local time (clocks go forward)");
    }
    // Both directions are tried because FromLocal may return either the first or the second pass
    // of a repeated hour.
    for (const std::int64_t other : {*t - 3600, *t + 3600}) {
        if (SameFields(ToLocal(other), local)) {
            return fail(text + " is ambiguous in local time (clocks go back)");
        }
    }
    return t;
}

std::string FormatLocalTimeText(std::int64_t t) {
    const std::optional<LocalDateTime> local = ToLocal(t);
    if (!local) {
        return {};
    }
    char text[32];
    std::snprintf(text, sizeof text, "%04d-%02d-%02dT%02d:%02d:%02d", local->year, local->month,
                  local->day, local->hour, local->minute, local->second);
    return text;
}
