#!/bin/sh
# Installs the Debian packages the build and the tests need, or, when not
# root, prints the exact apt-get line to run and fails.
#
#   sh scripts/ensure_deps.sh                          the build and the tests
#   sh scripts/ensure_deps.sh release [TARGET...]      the static release builds
#   sh scripts/ensure_deps.sh release-test [TARGET...] and what tests them
#   sh scripts/ensure_deps.sh fuzz                     the build, clang and libFuzzer
#   sh scripts/ensure_deps.sh bench-peers              the build and the peers of bench/peers
#
# TARGET is x86_64, i686 or aarch64 (default: all three). The cross targets
# need the Debian cross compilers and Debian's i386 or arm64 builds of zlib
# and minizip, so their architectures are added to dpkg first. Whatever
# cannot be installed is named, with the commands that install it, before
# anything is compiled.
set -e
PACKAGES="cmake ninja-build g++ make pkg-config libgtest-dev libbenchmark-dev libexpat1-dev libminizip-dev zlib1g-dev zip unzip procps python3"

mode=${1:-build}
[ $# -gt 0 ] && shift
targets=${*:-x86_64 i686 aarch64}

archs=""
case $mode in
build) ;;
fuzz) PACKAGES="$PACKAGES clang libclang-rt-dev" ;;
bench-peers) PACKAGES="$PACKAGES libre2-dev libpcre2-dev libpugixml-dev libexpat1-dev libxml2-dev libarchive-tools tini" ;;
release | release-test)
    # The tests of the release binaries build the test programs natively.
    [ "$mode" = release ] && PACKAGES="cmake ninja-build make"
    PACKAGES="$PACKAGES binutils file"
    for t in $targets; do
        case $t in
        x86_64) PACKAGES="$PACKAGES g++ zlib1g-dev libminizip-dev" ;;
        i686)
            archs="$archs i386"
            PACKAGES="$PACKAGES g++-i686-linux-gnu zlib1g-dev:i386 libminizip-dev:i386"
            ;;
        aarch64)
            archs="$archs arm64"
            PACKAGES="$PACKAGES g++-aarch64-linux-gnu zlib1g-dev:arm64 libminizip-dev:arm64"
            [ "$mode" = release-test ] && PACKAGES="$PACKAGES qemu-user-static"
            ;;
        *)
            echo "Unknown release target '$t': x86_64, i686 or aarch64."
            exit 2
            ;;
        esac
    done
    ;;
*)
    echo "Unknown mode '$mode': build, release, release-test, fuzz or bench-peers."
    exit 2
    ;;
esac

missing=""
for p in $PACKAGES; do
    case " $missing " in *" $p "*) continue ;; esac
    if ! dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q "install ok installed"; then
        missing="$missing $p"
    fi
done
missing_archs=""
for a in $archs; do
    if ! dpkg --print-foreign-architectures | grep -qx "$a"; then
        case " $missing_archs " in *" $a "*) ;; *) missing_archs="$missing_archs $a" ;; esac
    fi
done
[ -z "$missing" ] && [ -z "$missing_archs" ] && exit 0

# The lines a user runs as root, in order.
commands() {
    for a in $missing_archs; do echo "  dpkg --add-architecture $a"; done
    [ -n "$missing_archs" ] && echo "  apt-get update"
    [ -n "$missing" ] && echo "  apt-get install -y$missing"
    return 0
}
what_is_missing() {
    [ -n "$missing" ] && echo "  packages:$missing"
    [ -n "$missing_archs" ] && echo "  dpkg architectures:$missing_archs"
    return 0
}

if [ "$mode" = build ] || [ "$mode" = fuzz ] || [ "$mode" = bench-peers ]; then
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
    exit 0
fi

# Release: a failed install is reported the same way as a missing one, so
# that the build never starts without its compilers and libraries.
if [ "$(id -u)" = 0 ]; then
    echo "Installing for the release build ($targets):"
    what_is_missing
    export DEBIAN_FRONTEND=noninteractive
    added=0
    for a in $missing_archs; do dpkg --add-architecture "$a" || added=1; done
    if [ $added = 0 ] &&
        apt-get -o DPkg::Lock::Timeout=600 update -qq &&
        apt-get -o DPkg::Lock::Timeout=600 install -y -qq --no-install-recommends $missing; then
        exit 0
    fi
    echo "The release build ($targets) cannot start: these could not be installed:"
else
    echo "The release build ($targets) cannot start: these are missing:"
fi
what_is_missing
echo "Run as root:"
commands
exit 1
