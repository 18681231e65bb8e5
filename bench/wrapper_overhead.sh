#!/bin/sh
# The wrapper's cost while it watches a task that only sleeps (40 s by
# default): its steady CPU share with no other processes, among OTHERS
# sleeping processes (5000 by default, fewer where the machine's limits
# leave no room) and with none again, against the runtime alone, and its
# peak resident memory; the runtime alone among the crowd shows what the
# machine itself drifts. A benchmark, not a test: it prints figures and
# checks nothing. Takes about eight times SECONDS (ten with a BASELINE, another
# wrapper binary measured beside this build's, such as an earlier commit's).
#   bench/wrapper_overhead.sh [BUILD_DIR] [SECONDS] [OTHERS] [BASELINE]
set -eu
ROOT=$(cd "$(dirname "$0")/.." && pwd)
BUILD=${1:-build/default}
case $BUILD in /*) ;; *) BUILD=$ROOT/$BUILD ;; esac
SECONDS_TASK=${2:-40}
OTHERS=${3:-5000}
BASELINE=${4:-}
WRAPPER=$BUILD/wrapper/wrapper
PROBE=$BUILD/bench/wrapper_overhead_probe
FLOOR=$BUILD/bench/wrapper_runtime_floor
for program in "$WRAPPER" "$PROBE" "$FLOOR"; do
    if [ ! -x "$program" ]; then
        echo "No $program: build first (cmake --build --preset default)."
        exit 1
    fi
done
WORK=$BUILD/bench_wrapper_overhead
rm -rf "$WORK"
mkdir -p "$WORK/slot"
"$PROBE" run "$WRAPPER" "$FLOOR" "$WORK/slot" "$OTHERS" "$SECONDS_TASK" $BASELINE
