#!/bin/sh
# The wrapper's cost while it watches a task: runs it on a task that only
# sleeps (60 s by default) with 500 other sleeping processes on the machine,
# and prints its own CPU time as a share of one core, its peak resident
# memory and the time from its start to the first task's exec. A benchmark,
# not a test: it prints figures and checks nothing.
#   bench/wrapper_overhead.sh [BUILD_DIR] [SECONDS] [SLEEPERS]
set -eu
ROOT=$(cd "$(dirname "$0")/.." && pwd)
BUILD=${1:-build/default}
case $BUILD in /*) ;; *) BUILD=$ROOT/$BUILD ;; esac
SECONDS_TASK=${2:-60}
SLEEPERS=${3:-500}
WRAPPER=$BUILD/wrapper/wrapper
if [ ! -x "$WRAPPER" ]; then
    echo "No wrapper in $BUILD: build it first (make build)."
    exit 1
fi
WORK=$BUILD/bench_wrapper_overhead
rm -rf "$WORK"
mkdir -p "$WORK/slot"
PROBE=$WORK/wrapper_overhead_probe
${CXX:-c++} -std=c++17 -O2 -o "$PROBE" "$ROOT/bench/wrapper_overhead_probe.cc"
# The runtime alone, linked from the build's libraries, for comparison.
FLOOR=$WORK/wrapper_runtime_floor
if ! ${CXX:-c++} -std=c++17 -O2 -I"$ROOT" -o "$FLOOR" "$ROOT/bench/wrapper_runtime_floor.cc" \
    -Wl,--start-group $(find "$BUILD" -name 'libdravo_*.a') -Wl,--end-group -lpthread; then
    echo "(the runtime-alone comparison could not be linked; measuring the wrapper only)"
    FLOOR=-
fi
"$PROBE" run "$PROBE" "$WRAPPER" "$WORK/slot" "$SLEEPERS" "$SECONDS_TASK" 5 "$FLOOR"
