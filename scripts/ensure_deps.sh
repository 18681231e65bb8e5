#!/bin/sh
# Installs the Debian packages the build and the tests need, or, when not
# root, prints the exact apt-get line to run and fails.
set -e
PACKAGES="cmake ninja-build g++ make pkg-config libgtest-dev libbenchmark-dev libexpat1-dev libminizip-dev zlib1g-dev zip unzip procps python3"

missing=""
for p in $PACKAGES; do
    if ! dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q "install ok installed"; then
        missing="$missing $p"
    fi
done
[ -z "$missing" ] && exit 0

if [ "$(id -u)" = 0 ]; then
    echo "Installing:$missing"
    export DEBIAN_FRONTEND=noninteractive
    apt-get update -qq
    apt-get install -y -qq --no-install-recommends $missing
else
    echo "Missing packages:$missing"
    echo "Run as root:  apt-get install -y$missing"
    exit 1
fi
