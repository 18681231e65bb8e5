#!/bin/sh
# Checks of one release binary as it is shipped, run by CTest in the
# release-test configuration (tools/release/CMakeLists.txt):
#
#   check_release.sh binary  FILE PLATFORM VERSION
#       fully static (no interpreter, no dynamic section, no symbol
#       versions), stripped, for the platform's machine, at most 2.5 MB,
#       with the version line inside
#   check_release.sh example FILE SLOT_CLIENT DEMO_TASK JOB_XML PLATFORM VERSION [EMULATOR]
#       the example job under slot_client, suspended and resumed, finishes;
#       stderr.txt has the version line right after the start line
#   check_release.sh crash   FILE ADDR2LINE [EMULATOR]
#       the crash report's addresses name our functions through FILE.debug
#   check_release.sh same-bytes FILE SOURCE_DIR PRESET JOBS
#       a second build from a copy of the tree at another path gives the
#       same bytes, stripped and .debug
#   check_release.sh checksums DIST
#       SHA256SUMS matches every release binary beside it
#
# Prints what it found; exit status 0 when the check holds.
set -u

fail() {
    echo "FAILED: $*"
    exit 1
}

scratch=$(mktemp -d "${TMPDIR:-/tmp}/release_check.XXXXXX") || exit 1
# The wrapper runs in a process group of its own; its task writes its pid.
end_processes() {
    [ -n "${pid:-}" ] && kill -KILL -- "-$pid" 2>/dev/null
    [ -s "$scratch/slot/task.pid" ] && kill -KILL "$(cat "$scratch/slot/task.pid")" 2>/dev/null
    pid=
}
cleanup() {
    end_processes
    rm -rf "$scratch"
}
trap cleanup EXIT

machine_of() {
    case $1 in
    x86_64-*) echo "Advanced Micro Devices X86-64" ;;
    i686-*) echo "Intel 80386" ;;
    aarch64-*) echo "AArch64" ;;
    *) echo "unknown platform $1" ;;
    esac
}

check_binary() {
    file=$1 platform=$2 version=$3
    [ -f "$file" ] || fail "$file does not exist: run 'make release'"
    kind=$(file -b "$file")
    echo "file: $kind"
    case $kind in *"statically linked"*) ;; *) fail "not statically linked" ;; esac
    case $kind in *"not stripped"* | *"with debug_info"*) fail "not stripped" ;; esac
    case $kind in *interpreter*) fail "names an interpreter" ;; esac

    machine=$(readelf -h "$file" | sed -n 's/^ *Machine: *//p')
    [ "$machine" = "$(machine_of "$platform")" ] || fail "machine '$machine', not $(machine_of "$platform")"
    readelf -lW "$file" | grep -q INTERP && fail "has a program interpreter"
    readelf -d "$file" | grep -q "There is no dynamic section" || fail "has a dynamic section"
    # Symbol versions (GLIBC_2.36 and the like) live in the version sections
    # of a dynamic executable; a static one has none.
    readelf -V "$file" | grep -q "No version information found" || fail "requires symbol versions"
    readelf -SW "$file" | grep -q -E '\.symtab|\.debug_' && fail "keeps symbols or debug sections"

    size=$(wc -c < "$file")
    echo "size: $size bytes"
    [ "$size" -le 2621440 ] || fail "larger than 2.5 MB"

    line="wrapper version $version ($platform)"
    strings "$file" | grep -qxF "$line" || fail "strings does not find '$line'"
    echo "version line: $line"
    echo "ok"
}

check_example() {
    file=$1 client=$2 task=$3 job_xml=$4 platform=$5 version=$6 emulator=${7:-}
    job=$scratch/job
    mkdir -p "$job"
    cp "$job_xml" "$task" "$job/" || exit 1
    DRAVO_RELEASE_WRAPPER=$file DRAVO_RELEASE_EMULATOR=$emulator "$client" run "$job" \
        --root "$scratch/runs" --wrapper "$(dirname "$0")/run_release_wrapper.sh" \
        --suspend-at 2 --resume-at 5 > "$scratch/client.txt" 2>&1
    status=$?
    cat "$scratch/client.txt"
    [ $status = 0 ] || fail "slot_client: exit status $status"
    grep -q "^Result: exit status 0 with dravo_finish_called" "$scratch/client.txt" ||
        fail "the job did not finish"
    grep -q "sent <suspend/>" "$scratch/client.txt" || fail "no suspend was sent"
    log=$scratch/runs/slots/0/stderr.txt
    for f in primes_a.txt primes_b.txt; do
        [ -s "$scratch/runs/slots/0/$f" ] || fail "the task's $f is missing"
    done
    # The line right after the start line, whatever the prefix.
    after=$(sed -n '/ wrapper: starting$/{n;p;q}' "$log")
    case $after in
    *" wrapper version $version ($platform)") ;;
    *) fail "after 'wrapper: starting' stderr.txt has '$after'" ;;
    esac
    grep -q "start_timer_thread()" "$log" && fail "the runtime's timer thread did not start"
    echo "ok"
}

check_crash() {
    file=$1 addr2line=$2 emulator=${3:-}
    slot=$scratch/slot
    mkdir -p "$slot"
    printf '#!/bin/sh\necho $$ > task.pid\nexec sleep 60\n' > "$slot/sleeper"
    chmod +x "$slot/sleeper"
    printf '<job_desc>\n<task>\n<application>sleeper</application>\n</task>\n</job_desc>\n' \
        > "$slot/job.xml"
    (cd "$slot" && exec setsid $emulator "$file" > console.txt 2>&1) &
    pid=$!
    waited=0
    until grep -q "wrapper: running" "$slot/stderr.txt" 2>/dev/null; do
        waited=$((waited + 1))
        [ $waited -gt 300 ] && fail "the wrapper never started its task"
        sleep 0.1
    done
    kill -SEGV "$pid"
    wait "$pid"
    status=$?
    end_processes
    sed -n '/^SIGSEGV/,$p' "$slot/stderr.txt"
    [ $status = 193 ] || fail "exit status $status, not 193"
    grep -o '\[0x[0-9a-f]*\]' "$slot/stderr.txt" | tr -d '[]' > "$scratch/addresses"
    [ -s "$scratch/addresses" ] || fail "the crash report has no addresses"
    echo "resolved with $addr2line against $(basename "$file").debug:"
    xargs "$addr2line" -f -C -e "$file.debug" < "$scratch/addresses" > "$scratch/resolved" ||
        fail "$addr2line failed"
    paste - - < "$scratch/resolved" | sed 's/^/  /'
    grep -qx dravo_catch_signal "$scratch/resolved" || fail "no frame names the crash handler"
    grep -q -x -E 'main|.*timer_thread_main.*' "$scratch/resolved" ||
        fail "no frame names the thread's entry"
    echo "ok"
}

check_same_bytes() {
    file=$1 source=$2 preset=$3 jobs=$4
    # Another path, of another length, so that no build path can hide.
    copy=$scratch/a/checkout/elsewhere
    mkdir -p "$copy"
    (cd "$source" && git ls-files -co --exclude-standard) | grep -v -E '^(dist|build)/' > "$scratch/files" ||
        fail "cannot list the tree's files"
    (cd "$source" && tar -cf - -T "$scratch/files") | (cd "$copy" && tar -xf -) || fail "cannot copy the tree"
    (cd "$copy" && cmake --preset "$preset" > "$scratch/configure.txt" 2>&1 &&
        cmake --build --preset "$preset" -j "$jobs" > "$scratch/build.txt" 2>&1) ||
        { cat "$scratch/configure.txt" "$scratch/build.txt"; fail "the second build failed"; }
    name=$(basename "$file")
    for f in "$name" "$name.debug"; do
        cmp "$(dirname "$file")/$f" "$copy/dist/$f" || fail "$f differs from the one built in $copy"
        echo "same bytes: $f ($(sha256sum < "$copy/dist/$f" | cut -d' ' -f1))"
    done
    echo "ok"
}

check_checksums() {
    dist=$1
    [ -f "$dist/SHA256SUMS" ] || fail "$dist/SHA256SUMS does not exist: run 'make release'"
    (cd "$dist" && sha256sum -c SHA256SUMS) || fail "SHA256SUMS does not match"
    for f in "$dist"/wrapper_*; do
        case $f in *.debug) continue ;; esac
        grep -q " $(basename "$f")\$" "$dist/SHA256SUMS" || fail "SHA256SUMS does not list $f"
    done
    echo "ok"
}

what=$1
shift
case $what in
binary) check_binary "$@" ;;
example) check_example "$@" ;;
crash) check_crash "$@" ;;
same-bytes) check_same_bytes "$@" ;;
checksums) check_checksums "$@" ;;
*) fail "unknown check $what" ;;
esac
