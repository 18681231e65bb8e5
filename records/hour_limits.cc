// Time-of-day windows: whether an hour or a moment falls outside them, for
// every day or one weekday.
#include "records/hour_limits.h"

#include <cmath>
#include <ctime>
#include <limits>

bool HOUR_SPAN::suspended(double h) const {
    double s = start_hour, e = end_hour;
    if (s == e) return false;
    if (s == 0 && e == 24) return false;
    if (s == 24 && e == 0) return true;
    if (s < e) return h < s || h > e;
    // The window runs over midnight: with 22 to 6, hour 23 is allowed and hour 12 is suspended.
    return h >= e && h < s;
}

int HOUR_SPAN::mode() const {
    if (start_hour == end_hour || (start_hour == 0 && end_hour == 24)) return SPAN_UNRESTRICTED;
    if (start_hour == 24 && end_hour == 0) return SPAN_BLOCKED;
    return SPAN_WINDOW;
}

void HOUR_LIMITS::clear() {
    every_day = HOUR_SPAN{false, 0, 0};
    for (HOUR_SPAN& d : days) d = HOUR_SPAN{false, 0, 0};
}

bool HOUR_LIMITS::suspended(double t) const {
    // A time no calendar can hold is judged by the every-day span at midnight.
    struct tm lt;
    constexpr double lowest = static_cast<double>(std::numeric_limits<time_t>::min());
    constexpr double highest = static_cast<double>(std::numeric_limits<time_t>::max());
    // Written as a negated test so that NaN lands here too; converting such a value to time_t
    // would be undefined.
    if (!(t > lowest && t < highest)) return every_day.suspended(0);
    time_t tt = static_cast<time_t>(std::trunc(t));
    if (!localtime_r(&tt, &lt)) return every_day.suspended(0);
    // Hours with a fraction, so 13:30:00 gives 48600 / 3600 = 13.5.
    double h = (lt.tm_hour * 3600 + lt.tm_min * 60 + lt.tm_sec) / 3600.0;
    const HOUR_SPAN& day = days[lt.tm_wday];
    return day.present ? day.suspended(h) : every_day.suspended(h);
}

void HOUR_LIMITS::set_day(int day, double start, double end) {
    if (day < 0 || day > 6) return;
    days[day] = HOUR_SPAN{true, start, end};
}

void HOUR_LIMITS::set_day(int day, const HOUR_SPAN& span) {
    set_day(day, span.start_hour, span.end_hour);
}

void HOUR_LIMITS::unset_day(int day) {
    if (day < 0 || day > 6) return;
    // Only the flag drops; the hours stay stored but are no longer consulted.
    days[day].present = false;
}
