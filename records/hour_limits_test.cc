// Time-of-day windows: held hours, modes, a day's span over the every-day
// span, and times beyond the calendar.
#include "records/hour_limits.h"

#include <gtest/gtest.h>

#include <cmath>
#include <ctime>

// Equal ends mean no limit, so 5 to 5 is free at noon as well. 24 to 0 holds the whole day,
// although read as a span across midnight it would leave 24 and 0 themselves free.
TEST(HourSpan, HeldHours) {
    struct {
        double start, end, hour;
        bool held;
    } cases[] = {
        {9, 17, 8.5, true},  {9, 17, 17.5, true}, {9, 17, 9, false},    {9, 17, 17, false},
        {9, 17, 12, false},  {22, 6, 6, true},    {22, 6, 12, true},    {22, 6, 23, false},
        {22, 6, 5.9, false}, {22, 6, 22, false},  {22, 6, 21.99, true}, {24, 0, 0, true},
        {24, 0, 12, true},   {24, 0, 24, true},   {0, 24, 0, false},    {0, 24, 23.9, false},
        {5, 5, 5, false},    {5, 5, 12, false},   {0, 0, 3, false},
    };
    for (const auto& c : cases) {
        HOUR_SPAN s{true, c.start, c.end};
        EXPECT_EQ(s.suspended(c.hour), c.held) << c.start << "-" << c.end << " at " << c.hour;
    }
}

TEST(HourSpan, Modes) {
    struct {
        double start, end;
        int mode;
    } cases[] = {
        {5, 5, SPAN_UNRESTRICTED}, {0, 24, SPAN_UNRESTRICTED}, {24, 0, SPAN_BLOCKED},
        {9, 17, SPAN_WINDOW},      {22, 6, SPAN_WINDOW},       {0, 23, SPAN_WINDOW},
    };
    for (const auto& c : cases) {
        HOUR_SPAN s{false, c.start, c.end};
        EXPECT_EQ(s.mode(), c.mode) << c.start << "-" << c.end;
    }
}

namespace {

// Seconds since the epoch of a local date and time, with a fraction.
double local_time(int year, int month, int day, int hour, int minute, double fraction = 0) {
    struct tm t = {};
    // struct tm counts years from 1900 and months from 0, so June 2023 goes in as 123 and 5.
    t.tm_year = year - 1900;
    t.tm_mon = month - 1;
    t.tm_mday = day;
    t.tm_hour = hour;
    t.tm_min = minute;
    // Lets mktime find out whether daylight saving applies; a fixed 0 would move the June hours by
    // one in many zones.
    t.tm_isdst = -1;
    return static_cast<double>(mktime(&t)) + fraction;
}

}  // namespace

TEST(HourLimits, DaySpanReplacesTheEveryDaySpan) {
    HOUR_LIMITS h;
    h.clear();
    h.every_day = HOUR_SPAN{false, 9, 17};
    // 7 June 2023 is a Wednesday (3), 8 June a Thursday.
    h.set_day(3, 20, 22);
    struct {
        double t;
        bool held;
    } cases[] = {
        {local_time(2023, 6, 8, 8, 30), true},  // Thursday: every-day span
        {local_time(2023, 6, 8, 12, 0), false},
        {local_time(2023, 6, 7, 12, 0), true},  // Wednesday: its own span
        {local_time(2023, 6, 7, 21, 0), false},
        {local_time(2023, 6, 7, 22, 0, 0.9), false},  // the fraction is dropped
        {local_time(2023, 6, 7, 22, 1), true},
    };
    for (const auto& c : cases) EXPECT_EQ(h.suspended(c.t), c.held) << c.t;

    // Wednesday falls back to 9 to 17, so noon, held a moment ago, is free.
    h.unset_day(3);
    EXPECT_FALSE(h.suspended(local_time(2023, 6, 7, 12, 0)));
}

TEST(HourLimits, SetDayIgnoresWeekdaysOutOfRange) {
    HOUR_LIMITS h;
    h.clear();
    h.set_day(7, 1, 2);
    h.set_day(-1, 1, 2);
    h.unset_day(99);
    for (const HOUR_SPAN& d : h.days) EXPECT_FALSE(d.present);
    // The span comes in with present false; storing it must set the flag.
    h.set_day(6, HOUR_SPAN{false, 8, 9});
    EXPECT_TRUE(h.days[6].present);
    EXPECT_EQ(h.days[6].start_hour, 8);
    EXPECT_EQ(h.days[6].end_hour, 9);
    h.clear();
    EXPECT_FALSE(h.days[6].present);
    EXPECT_EQ(h.every_day.start_hour, 0);
    EXPECT_EQ(h.every_day.end_hour, 0);
}

TEST(HourLimits, TimesBeyondTheCalendarUseTheEveryDaySpanAtMidnight) {
    HOUR_LIMITS h;
    h.clear();
    h.every_day = HOUR_SPAN{false, 1, 2};  // midnight is outside: held
    for (double t : {1e300, -1e300, std::nan("")}) EXPECT_TRUE(h.suspended(t)) << t;
}
