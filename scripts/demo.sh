#!/bin/sh
# Runs the example job of examples/ in a fresh slot directory.
BUILD=${1:-build/default}
if [ ! -x "$BUILD/wrapper/wrapper" ]; then
    echo "The wrapper program is not built yet: this checkout holds its foundation"
    echo "(XML, text, file and system utilities). 'make test' builds and tests them."
    exit 0
fi
