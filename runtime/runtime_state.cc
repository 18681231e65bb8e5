// The one RUNTIME_STATE, its status copied out, and the checkpoint period
// and CPU time read from it.
#include "runtime/runtime_state.h"

#include <climits>
#include <cmath>

// Kept in the initialised data so that the version can be read off the
// binary; nothing in the system reads it.
extern const char dravo_api_version[] __attribute__((used)) = "API_VERSION_7.1.2";

RUNTIME_STATE runtime_state;

RUNTIME_STATE::RUNTIME_STATE() {}

void ATOMIC_STATUS::copy_to(RUNTIME_STATUS& out) const {
    out.no_heartbeat = no_heartbeat.load();
    out.suspended = suspended.load();
    out.quit_request = quit_request.load();
    out.reread_app_info = reread_app_info.load();
    out.abort_request = abort_request.load();
    out.wss = wss.load();
    out.max_wss = max_wss.load();
    out.suspend_network = suspend_network.load();
}

int checkpoint_period_rule(double period, int min_period) {
    int seconds;
    // A cast of a value outside the int range is undefined; hold it inside.
    if (std::isnan(period)) {
        seconds = 0;
    } else if (period >= static_cast<double>(INT_MAX)) {
        seconds = INT_MAX;
    } else if (period <= static_cast<double>(INT_MIN)) {
        seconds = INT_MIN;
    } else {
        seconds = static_cast<int>(period);
    }
    if (seconds < min_period) seconds = min_period;
    if (seconds == 0) seconds = 300;
    return seconds;
}

int checkpoint_period(const RUNTIME_STATE& s) {
    return checkpoint_period_rule(s.runtime_init_data.checkpoint_period,
                                  s.min_checkpoint_period.load());
}

double sampled_cpu_time(const RUNTIME_STATE& s) {
    return s.saved_user_time.load() + s.saved_system_time.load();
}
