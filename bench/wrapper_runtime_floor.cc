// The cost the wrapper cannot go below: the runtime started with the
// wrapper's options, and a main thread that sleeps a second at a time, as
// the wrapper's poll loop does, but watches no task. Run by
// bench/wrapper_overhead.sh beside the wrapper itself.
#include <cstdlib>

#include "runtime/runtime.h"
#include "runtime/sys/sys_utils.h"

int main(int argc, char** argv) {
    double seconds = argc > 1 ? atof(argv[1]) : 60;
    RUNTIME_OPTIONS options = {};
    options.primary_program = 1;
    options.watch_heartbeat = 1;
    options.accept_control = 1;
    (void)dravo_init_runtime(options);
    double end = wall_clock_time() + seconds;
    while (wall_clock_time() < end) sleep_seconds(1.0);
    return 0;
}
