#!/bin/sh
# Runs the example job of examples/ in a fresh slot directory under the
# build directory, standalone (no client). The first run is cut short once
# the second task has checkpointed, as a client stopping the job would; the
# wrapper is then started again and finishes the job from its checkpoints.
# Builds nothing: `make demo` builds first (`sh scripts/demo_restart.sh`
# after it).
set -u
BUILD=${1:-build/default}
ROOT=$(cd "$(dirname "$0")/.." && pwd)
case $BUILD in /*) ;; *) BUILD=$ROOT/$BUILD ;; esac
WRAPPER=$BUILD/wrapper/wrapper
TASK=$BUILD/examples/demo_task
if [ ! -x "$WRAPPER" ] || [ ! -x "$TASK" ]; then
    echo "The wrapper or the demo task is not built in $BUILD: run 'make demo'."
    exit 1
fi

SLOT=$BUILD/demo_slot
rm -rf "$SLOT"
mkdir -p "$SLOT"
cp "$ROOT/examples/job.xml" "$SLOT/"
# The client gives a job's files as link files; so does the demo.
printf '<soft_link>%s</soft_link>\n' "$TASK" > "$SLOT/demo_task"
cd "$SLOT" || exit 1

# Ids of the direct children of process $1, from /proc.
children_of() {
    parent=$1
    for s in /proc/[0-9]*/stat; do
        { read -r line < "$s"; } 2>/dev/null || continue
        # Fields after the command: state, then the parent's id.
        set -- ${line##*) }
        if [ "$2" = "$parent" ]; then
            s=${s#/proc/}
            echo "${s%/stat}"
        fi
    done
}

first_field() { [ -f "$1" ] && cut -d' ' -f1 "$1" || echo 0; }

echo "Slot directory: $SLOT"
echo "Starting the wrapper (standalone: there is no init_data.xml)."
"$WRAPPER" > console.txt 2>&1 &
pid=$!

# Wait until the first task is done and the second has checkpointed.
waited=0
while kill -0 "$pid" 2>/dev/null && [ $waited -lt 600 ]; do
    if [ "$(first_field wrapper_checkpoint.txt)" = 1 ] && [ -f primes_b.ckpt ]; then
        kids=$(children_of "$pid")
        kill -KILL "$pid" $kids 2>/dev/null
        wait "$pid" 2>/dev/null
        echo "Stopped the wrapper and its tasks (SIGKILL) while the second task ran:"
        echo "  wrapper_checkpoint.txt: $(cat wrapper_checkpoint.txt)"
        echo "  primes_b.ckpt:          $(cat primes_b.ckpt)"
        echo "Starting the wrapper again in the same slot."
        "$WRAPPER" >> console.txt 2>&1 &
        pid=$!
        break
    fi
    sleep 0.2
    waited=$((waited + 1))
done
wait "$pid"
status=$?

echo
case $status in
    0) meaning="the job finished" ;;
    195) meaning="a task failed" ;;
    1) meaning="a set-up failure (job file, archives or an executable)" ;;
    *) meaning="see stderr.txt" ;;
esac
echo "Exit status of the wrapper: $status ($meaning)"
[ -f dravo_finish_called ] && echo "Finish marker dravo_finish_called: present"
echo
echo "Tail of stderr.txt:"
tail -n 12 stderr.txt | sed 's/^/  /'
echo
echo "What the tasks produced:"
for f in primes_a.txt primes_b.txt; do
    [ -f "$f" ] && echo "  $f: $(cat "$f")"
done
for f in primes_a.log primes_b.log; do
    [ -f "$f" ] && sed "s|^|  $f: |" "$f"
done
[ -f monitor.log ] && echo "  monitor.log (the daemon): $(wc -l < monitor.log) lines, last: $(tail -n 1 monitor.log)"
echo "  wrapper_checkpoint.txt: $(cat wrapper_checkpoint.txt 2>/dev/null)"
echo
echo "Files in the slot:"
ls -l | sed 's/^/  /'
exit $status
