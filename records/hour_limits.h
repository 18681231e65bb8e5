// Time-of-day windows for an activity (computing, network use): one span
// for every day and an optional span per weekday that replaces it on that
// day. Hours are local clock hours from 0 to 24, fractions allowed; a span
// whose start is above its end runs across midnight.
#pragma once

enum : int {
    SPAN_UNRESTRICTED = 7000,
    SPAN_BLOCKED = 7001,
    SPAN_WINDOW = 7002,
};

struct HOUR_SPAN {
    bool present;  // per-day spans only: this day has its own window
    double start_hour;
    double end_hour;

    // Whether activity is held at clock hour h. Both ends are inside a
    // window within one day; across midnight the start is inside and the
    // end is not.
    bool suspended(double h) const;
    // SPAN_UNRESTRICTED, SPAN_BLOCKED (24 to 0) or SPAN_WINDOW.
    int mode() const;
};

struct HOUR_LIMITS {
    HOUR_SPAN every_day;  // its present flag is not used
    HOUR_SPAN days[7];    // 0 = Sunday

    // Every-day span 0 to 0, no day present.
    void clear();
    // Whether activity is held at t (seconds since the epoch), in local time.
    bool suspended(double t) const;
    // A weekday outside 0 to 6 is ignored.
    void set_day(int day, double start, double end);
    void set_day(int day, const HOUR_SPAN& span);
    void unset_day(int day);
};
