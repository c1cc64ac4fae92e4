#!/bin/sh
# A short tour of the updater in a simulated device: help text, an invalid
# option with its exit status and progress record, and the system log.
# Usage: sim/demo.sh BUILD_DIR
set -u

build=${1:-build}
build=$(cd "$build" && pwd) || exit 1
sim="$build/bin/orx-sim"
updater="$build/bin/updater"
for program in "$sim" "$updater"; do
    if [ ! -x "$program" ]; then
        echo "demo: $program is not built" >&2
        exit 1
    fi
done

work=$(mktemp -d /tmp/orx-demo.XXXXXX) || exit 1
device="$work/device"
cleanup() {
    "$sim" destroy "$device" >/dev/null 2>&1
    rm -rf "$work"
}
trap cleanup EXIT
trap 'exit 130' INT TERM

section() {
    printf '\n== %s\n' "$1"
}

section "create a device in $device"
"$sim" create "$device" || exit 1
echo "created"

section "updater -h"
"$sim" run "$device" -- "$updater" -h
echo "(exit status $?)"

section "updater -Z (not an option)"
"$sim" run "$device" -- "$updater" -Z
echo "exit status: $?"

section "/tmp/update.progress, byte for byte (cat -A: \$ marks a line end)"
"$sim" run "$device" -- /bin/sh -c 'cat -A /tmp/update.progress; echo; od -c /tmp/update.progress'

section "system log"
cat "$device/syslog.log"
