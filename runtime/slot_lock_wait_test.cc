// The slot lock's wait against a scripted lock and clock; the real wait, with
// its lines and the temporary exit, is a process-level test.
#include "runtime/slot_lock_wait.h"

#include <gtest/gtest.h>

#include <vector>

#include "xml/base/error_codes.h"

namespace {

// Gives the scripted results in turn and records the pauses; past the
// script the lock stays refused.
class SCRIPTED_LOCK : public LOCK_WAIT_OPS {
  public:
    explicit SCRIPTED_LOCK(std::vector<int> r) : results(r) {}
    int acquire() override {
        attempts++;
        return attempts <= static_cast<int>(results.size()) ? results[attempts - 1] : RC_FCNTL;
    }
    void pause(double seconds) override { pauses.push_back(seconds); }

    std::vector<int> results;
    int attempts = 0;
    std::vector<double> pauses;
};

}  // namespace

TEST(SlotLockWait, OneRetryThirtyFiveSecondsAfterARefusal) {
    struct CASE {
        const char* name;
        std::vector<int> results;
        int rc;
        int attempts;
        std::vector<double> pauses;
    } cases[] = {
        {"free", {0}, 0, 1, {}},
        {"held, then free", {RC_FCNTL, 0}, 0, 2, {35}},
        {"not openable, then free", {RC_OPEN, 0}, 0, 2, {35}},
        // The second attempt's error is the one given back, and there is no third.
        {"held, then not openable", {RC_FCNTL, RC_OPEN, 0}, RC_OPEN, 2, {35}},
        {"not openable, then held", {RC_OPEN, RC_FCNTL, 0}, RC_FCNTL, 2, {35}},
    };
    for (const CASE& c : cases) {
        SCRIPTED_LOCK lock(c.results);
        EXPECT_EQ(wait_for_slot_lock(lock), c.rc) << c.name;
        EXPECT_EQ(lock.attempts, c.attempts) << c.name;
        EXPECT_EQ(lock.pauses, c.pauses) << c.name;
    }
}
