#!/bin/sh
# make demo: the updater on a simulated ORX device, shown as a user would watch
# it (help, a refused option, prechecks, a full update with its progress bar,
# refusals, and a failed update whose rollback restores the boot files).
# Usage: sim/demo/demo.sh BUILD_DIR
set -u
build=${1:-build}
build=$(cd "$build" && pwd) || exit 1
for program in orx-sim updater orx-demo; do
    if [ ! -x "$build/bin/$program" ]; then
        echo "demo: $build/bin/$program is not built" >&2
        exit 1
    fi
done
ORX_BUILD_DIR="$build" exec "$build/bin/orx-demo"
