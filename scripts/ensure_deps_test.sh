#!/bin/sh
# `make release` on a machine without the cross packages: as a user who is
# not root, and as root without a network. Either way it must stop before
# any compiler runs, naming the missing packages and the commands that
# install them. dpkg, apt-get, id and cmake are stand-ins on PATH, so the
# machine's own packages are neither asked about nor changed.
#
#   sh scripts/ensure_deps_test.sh
set -u
ROOT=$(cd "$(dirname "$0")/.." && pwd)
work=$(mktemp -d "${TMPDIR:-/tmp}/ensure_deps_test.XXXXXX") || exit 1
trap 'rm -rf "$work"' EXIT
bin=$work/bin
mkdir -p "$bin"

# Installed: everything but the cross packages; no foreign architecture.
cat > "$bin/dpkg-query" <<'EOF'
#!/bin/sh
for a; do p=$a; done
case $p in *-linux-gnu | *:i386 | *:arm64) exit 1 ;; esac
printf 'install ok installed'
EOF
cat > "$bin/dpkg" <<'EOF'
#!/bin/sh
echo "dpkg $*" >> "$LOG"
EOF
cat > "$bin/apt-get" <<'EOF'
#!/bin/sh
echo "apt-get $*" >> "$LOG"
echo "E: Failed to fetch: no network" >&2
exit 100
EOF
cat > "$bin/cmake" <<'EOF'
#!/bin/sh
echo "cmake $*" >> "$LOG"
exit 1
EOF
chmod +x "$bin"/*

failures=0
passed=0
expect() {
    if grep -qF -- "$2" "$work/out"; then
        passed=$((passed + 1))
    else
        echo "FAILED ($1): the output lacks: $2"
        failures=$((failures + 1))
    fi
}

for user in 1000 0; do
    printf '#!/bin/sh\necho %s\n' "$user" > "$bin/id"
    chmod +x "$bin/id"
    LOG=$work/log.$user
    : > "$LOG"
    export LOG
    PATH=$bin:$PATH make -s -C "$ROOT" release > "$work/out" 2>&1
    status=$?
    echo "--- make release as uid $user: exit status $status"
    cat "$work/out"
    case="uid $user"
    if [ $status = 0 ]; then
        echo "FAILED ($case): make release succeeded"
        failures=$((failures + 1))
    fi
    if grep -q '^cmake' "$LOG"; then
        echo "FAILED ($case): cmake ran:"
        grep '^cmake' "$LOG"
        failures=$((failures + 1))
    fi
    expect "$case" "packages: g++-i686-linux-gnu zlib1g-dev:i386 libminizip-dev:i386 g++-aarch64-linux-gnu zlib1g-dev:arm64 libminizip-dev:arm64"
    expect "$case" "Run as root:"
    expect "$case" "  dpkg --add-architecture i386"
    expect "$case" "  dpkg --add-architecture arm64"
    expect "$case" "  apt-get update"
    expect "$case" "  apt-get install -y g++-i686-linux-gnu zlib1g-dev:i386 libminizip-dev:i386 g++-aarch64-linux-gnu zlib1g-dev:arm64 libminizip-dev:arm64"
done
# Only root tries to install; the user is told what to run.
grep -q '^apt-get' "$work/log.1000" && { echo "FAILED: apt-get ran for a user"; failures=$((failures + 1)); }
grep -q '^apt-get' "$work/log.0" || { echo "FAILED: root did not try to install"; failures=$((failures + 1)); }
grep -q "could not be installed" "$work/out" || { echo "FAILED: root's failed install not reported"; failures=$((failures + 1)); }

# One target asks only for its own packages.
printf '#!/bin/sh\necho 1000\n' > "$bin/id"
PATH=$bin:$PATH make -s -C "$ROOT" release RELEASE_TARGETS=i686 > "$work/out" 2>&1
expect "one target" "  apt-get install -y g++-i686-linux-gnu zlib1g-dev:i386 libminizip-dev:i386"
grep -q arm64 "$work/out" && { echo "FAILED: arm64 asked for an i686 build"; failures=$((failures + 1)); }

echo "ensure_deps: $passed passed, $failures failed"
[ $failures = 0 ]
