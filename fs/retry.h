// The retry loop shared by deletes and renames: random pauses and attempts
// until one succeeds or the time limit has passed. The clock, the pause and
// the random source are given, so that a test can run it without sleeping.
#pragma once

#include <functional>

struct RETRY_HOOKS {
    double (*now)();        // seconds
    void (*pause)(double);  // sleeps this many seconds
    double (*random)();     // a value in [0, 1]
};

// The real clock, sleep_seconds and rand().
const RETRY_HOOKS& system_retry_hooks();

// Notes the time t0, then repeats: pause a random time up to max_pause, run
// attempt (0 is success); while the time is before t0 + limit, go on. The
// last attempt may start just before the limit. Returns 0 or the result of
// the last attempt.
int retry_until(const std::function<int()>& attempt, double max_pause, double limit,
                const RETRY_HOOKS& hooks);
