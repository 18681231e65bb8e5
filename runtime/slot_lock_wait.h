// The slot lock's one wait: when the first attempt fails, a second one
// LOCK_RETRY_SECONDS later. The lock and the pause are LOCK_WAIT_OPS', so
// that a test can run the wait against a scripted lock without sleeping.
// What to do when the second attempt fails too is the caller's (start-up
// leaves with a temporary exit). Internal to the runtime.
#pragma once

constexpr int LOCK_RETRY_SECONDS = 35;

// What the wait does to the world.
class LOCK_WAIT_OPS {
  public:
    virtual ~LOCK_WAIT_OPS() = default;
    // Takes the lock without waiting: 0, or the lock's error.
    virtual int acquire() = 0;
    virtual void pause(double seconds) = 0;
};

// 0 once the lock is held. Otherwise the second attempt's error, after
// a line in standard error for each failed attempt ("waiting 35s", then
// "exiting").
int wait_for_slot_lock(LOCK_WAIT_OPS& ops);
