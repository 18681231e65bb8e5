#!/bin/sh
# Starts the release binary under test where the end-to-end tests start the
# wrapper: DRAVO_RELEASE_WRAPPER names it, DRAVO_RELEASE_EMULATOR the
# user-mode emulator it needs on this machine, if any (the release-test
# configuration's tests set both). exec keeps the process id the test started, so signals, waits
# and process groups reach the wrapper itself.
: "${DRAVO_RELEASE_WRAPPER:?names no release binary: run the release tests with make release-test}"
exec ${DRAVO_RELEASE_EMULATOR:-} "$DRAVO_RELEASE_WRAPPER" "$@"
