#!/bin/sh
# The demo: the example job of examples/ (two tasks counting primes, a
# daemon beside them) run by the wrapper under slot_client, our stand-in
# for the volunteer-computing client. slot_client prepares a fresh slot,
# sends heartbeats, shows the progress the wrapper reports, suspends the
# job after 2 seconds and resumes it 3 seconds later, then says what the
# client would read at the end. Builds nothing: `make demo` builds first.
set -u
BUILD=${1:-build/default}
ROOT=$(cd "$(dirname "$0")/.." && pwd)
case $BUILD in /*) ;; *) BUILD=$ROOT/$BUILD ;; esac
CLIENT=$BUILD/tools/slot_client/slot_client
WRAPPER=$BUILD/wrapper/wrapper
TASK=$BUILD/examples/demo_task
for f in "$CLIENT" "$WRAPPER" "$TASK"; do
    if [ ! -x "$f" ]; then
        echo "$f is not built: run 'make demo'."
        exit 1
    fi
done

# What a project ships: job.xml and its program, unchanged.
JOB=$BUILD/demo_job
RUNS=$BUILD/demo_runs
rm -rf "$JOB" "$RUNS"
mkdir -p "$JOB"
cp "$ROOT/examples/job.xml" "$TASK" "$JOB/"

echo "The job: $JOB (job.xml and demo_task)"
echo "Running it under slot_client: suspend at 2 s, resume at 5 s."
echo
"$CLIENT" run "$JOB" --root "$RUNS" --wrapper "$WRAPPER" --suspend-at 2 --resume-at 5
status=$?
SLOT=$RUNS/slots/0

echo
echo "What the tasks produced in the slot:"
for f in primes_a.txt primes_b.txt; do
    [ -f "$SLOT/$f" ] && echo "  $f: $(cat "$SLOT/$f")"
done
[ -f "$SLOT/monitor.log" ] &&
    echo "  monitor.log (the daemon): $(wc -l < "$SLOT/monitor.log") lines, last: $(tail -n 1 "$SLOT/monitor.log")"
echo "  wrapper_checkpoint.txt: $(cat "$SLOT/wrapper_checkpoint.txt" 2>/dev/null)"
echo
echo "More: 'sh scripts/demo_restart.sh' kills a running job and restarts it"
echo "from its checkpoints; '$CLIENT run DIR' runs any job directory."
exit $status
