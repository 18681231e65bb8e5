#!/bin/sh
# Runs the fuzz targets of a fuzz build, or replays their seed corpora.
#   sh fuzz/run.sh BUILD_DIR SECONDS [TARGET...]  fuzz each target (all by
#                                                 default) for SECONDS
#   sh fuzz/run.sh --replay BUILD_DIR             run every seed once
# A run grows a copy of the seed corpus in BUILD_DIR/fuzz/work/TARGET, so the
# tree gains only the inputs someone chooses to add; a crash, a hang or a
# sanitizer report stops the run, leaves the input in BUILD_DIR/fuzz/artifacts
# and makes the script fail.
set -e
here=$(cd "$(dirname "$0")" && pwd)
TARGETS="xml_parser xml_lines init_data job_file regexp zip client_messages slot_files"

# -max_len keeps inputs near the sizes each parser meets, so that a run
# spends its time on shapes rather than on length; the matcher's gets room
# for a long pattern and a name of the longest path.
options() {
    case $1 in
        xml_parser) echo "-max_len=8192 -dict=$here/dict/xml.dict" ;;
        xml_lines) echo "-max_len=2048 -dict=$here/dict/xml.dict" ;;
        init_data) echo "-max_len=16384 -dict=$here/dict/init_data.dict" ;;
        job_file) echo "-max_len=16384 -dict=$here/dict/job_file.dict" ;;
        regexp) echo "-max_len=4608 -dict=$here/dict/regexp.dict" ;;
        zip) echo "-max_len=8192" ;;
        client_messages) echo "-max_len=6000 -dict=$here/dict/client_messages.dict" ;;
        slot_files) echo "-max_len=4096 -dict=$here/dict/job_file.dict" ;;
    esac
}

# The targets write logs of their own; -close_fd_mask keeps them out of the
# output, not libFuzzer's lines or the sanitizers' reports.
COMMON="-close_fd_mask=3 -timeout=25 -rss_limit_mb=2048"

if [ "$1" = --replay ]; then
    # Absolute: some targets change their working directory.
    build=$(cd "$2" && pwd)
    for t in $TARGETS; do
        printf '%s: ' "$t"
        # Each seed run once; any failure ends the script with its status.
        "$build/fuzz/${t}_fuzz" $COMMON "$here/corpus/$t"/* </dev/null 2>"$build/fuzz/$t.replay.log" ||
            { cat "$build/fuzz/$t.replay.log"; exit 1; }
        echo "$(ls "$here/corpus/$t" | wc -l) seeds"
    done
    exit 0
fi

build=$(cd "$1" && pwd)
seconds=$2
shift 2
[ $# -gt 0 ] && TARGETS="$*"
mkdir -p "$build/fuzz/artifacts"
for t in $TARGETS; do
    work="$build/fuzz/work/$t"
    mkdir -p "$work"
    cp "$here/corpus/$t"/* "$work/"
    echo "== $t: $seconds s"
    # Without a terminal on its input no target can ever wait on it.
    "$build/fuzz/${t}_fuzz" $COMMON $(options "$t") -max_total_time="$seconds" \
        -print_final_stats=1 -artifact_prefix="$build/fuzz/artifacts/$t-" "$work" </dev/null \
        2>"$build/fuzz/$t.log" || { tail -n 60 "$build/fuzz/$t.log"; exit 1; }
    grep -E '^stat::(number_of_executed_units|average_exec_per_sec|peak_rss_mb|new_units_added)' \
        "$build/fuzz/$t.log"
done
