#!/bin/sh
# Runs every area program of bench/peers built in $1 (build/bench-peers),
# one after another; each prints its own table.
set -e
build=${1:-build/bench-peers}
for p in $(find "$build/bench/peers" -mindepth 2 -maxdepth 2 -type f -name '*_peers' -perm -u+x | sort); do
    echo "# $(basename "$p")"
    "$p"
done
