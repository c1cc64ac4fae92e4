#!/bin/sh
# Runs a cross-built updater under qemu-user inside one-shot simulated devices
# and checks its answers: the help text, and the on-disk version check on a
# running system and in the network installer.
# Usage: packaging/check-cross.sh PROGRAM QEMU LIBRARY_PREFIX
set -eu
program=$(cd "$(dirname "$1")" && pwd)/$(basename "$1")
qemu=$(command -v "$2")
prefix=$3
top=$(cd "$(dirname "$0")/.." && pwd)
failed=0
passed=0
# A device hides the host's /tmp (and /run): the program's directory is bound
# into every device (read-only), wherever the build directory lies.
ORX_BUILD_DIR=$(dirname "$program")
export ORX_BUILD_DIR

# check NAME EXPECTED_STATUS EXPECTED_OUTPUT_LINES DEVICE_OPTIONS -- COMMAND...:
# COMMAND runs in a fresh device; its exit status (and line count, unless -)
# must be as expected.
check() {
    name=$1 status=$2 lines=$3
    shift 3
    set +e
    output=$("$top/sim/orx-sim" run "$@")
    got=$?
    set -e
    count=$(printf '%s\n' "$output" | wc -l)
    if [ "$got" -eq "$status" ] && { [ "$lines" = - ] || [ "$count" -eq "$lines" ]; }; then
        passed=$((passed + 1))
        echo "ok: $name (status $got)"
    else
        failed=$((failed + 1))
        echo "FAILED: $name: status $got (want $status), $count lines (want $lines)"
        printf '%s\n' "$output"
    fi
}

# A patch directory /volume1/patch whose VERSION carries the given build
# number (the device's installed system is build 42218 of 7.1), then -d on it.
disk_check() {
    printf '%s' "mkdir -p /volume1/patch && printf '%s\\n' majorversion=7 minorversion=2 buildphase=GM \
        buildnumber=$1 productversion=7.2 unique=orx_x86_64_model extractsize=20480 \
        packageextractsize=1024 indexdbextractsize=0 quilhdpackimgextractsize=0 \
        >/volume1/patch/VERSION && exec '$qemu' -L '$prefix' '$program' -d /volume1/patch"
}

run="$qemu -L $prefix $program"
check "-h prints the banner and nine usage lines" 0 10 -- $run -h
check "-h output starts with the banner" 0 1 -- /bin/sh -c "$run -h | head -n 1 | grep '^ORX system updater '"
check "an unknown option is refused" 255 - -- $run -Z
check "-d on a running system is refused" 255 - -- /bin/sh -c "$(disk_check 64570)"
check "-d in the installer: newer patch allowed" 0 - --no-initrd -- /bin/sh -c "$(disk_check 64570)"
check "-d in the installer: older patch refused" 10 - --no-initrd -- /bin/sh -c "$(disk_check 42000)"
echo "cross-check: $passed passed, $failed failed"
[ "$failed" -eq 0 ]
