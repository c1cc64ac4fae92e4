#!/usr/bin/env bash
# Runs every fuzz target (or those named in FUZZ_TARGETS) for FUZZ_SECONDS
# seconds each (or, when FUZZ_RUNS is set, for that many executions), one after
# the other, from its seed corpus and dictionary plus the work corpus that
# earlier runs left in BUILD_DIR/fuzz-corpus. Exits non-zero as soon as a
# target finds a crash, a leak or a hang.
# Usage: fuzz/run.sh BUILD_DIR
set -euo pipefail
build=$(cd "${1:?usage: fuzz/run.sh BUILD_DIR}" && pwd)
src=$(cd "$(dirname "$0")" && pwd)
seconds=${FUZZ_SECONDS:-60}
runs=${FUZZ_RUNS:-}
length="$seconds s"
if [[ -n "$runs" ]]; then
    length="$runs runs"
fi
# Targets that use the device's fixed paths run inside a simulated device,
# with their files in this directory of the device.
device_targets=" cksum service_cfg "
device_fuzz_dir=/var/fuzz
all_targets="cmdline sfdisk_line sz_list mount_list key_value_read key_value_set volume_table
             version precheck_strings pki_vault service_cfg cksum"
targets=${FUZZ_TARGETS:-$all_targets}

mkdir -p "$build/fuzz-corpus" "$build/fuzz-artifacts"
for target in $targets; do
    program="$build/bin/fuzz_$target"
    work="$build/fuzz-corpus/$target"
    mkdir -p "$work"
    seed="$src/corpus/$target"
    artifacts="$build/fuzz-artifacts"
    dict="$src/dict/$target.dict"
    launcher=()
    device=""
    if [[ "$device_targets" == *" $target "* ]]; then
        # A device of its own, kept until the run ends. The device hides the
        # host's /tmp (and the targets put a tmpfs over their own fixed
        # directories), so the corpora, the dictionary and the artifacts live
        # in /var/fuzz of the device, that is in its upper layer on the host:
        # copied in before the run and back after it, wherever the checkout
        # lies.
        device="$build/fuzz-device-$target"
        rm -rf "$device"
        "$build/bin/orx-sim" create "$device" > /dev/null
        inside="$device/upper$device_fuzz_dir"
        mkdir -p "$inside/work" "$inside/seed" "$inside/artifacts"
        cp -a "$work/." "$inside/work/"
        cp -a "$seed/." "$inside/seed/"
        if [[ -f "$dict" ]]; then
            cp "$dict" "$inside/target.dict"
            dict=$device_fuzz_dir/target.dict
        fi
        work=$device_fuzz_dir/work
        seed=$device_fuzz_dir/seed
        artifacts=$device_fuzz_dir/artifacts
        launcher=("$build/bin/orx-sim" run "$device" --)
    fi
    args=("$work" "$seed" -timeout=10 -rss_limit_mb=2048 -close_fd_mask=3
          -print_final_stats=1 -artifact_prefix="$artifacts/$target-")
    if [[ -n "$runs" ]]; then
        args+=(-runs="$runs")
    else
        args+=(-max_total_time="$seconds")
    fi
    # Each manifest line the verifier accepts costs a scratch file and a tool
    # answer, and a few lines reach all of it: long manifests only slow it.
    if [[ "$target" == cksum ]]; then
        args+=(-max_len=1024)
    fi
    if [[ -f "$src/dict/$target.dict" ]]; then
        args+=(-dict="$dict")
    fi
    echo "== fuzz_$target: ${length}"
    log="$build/fuzz-$target.log"
    status=0
    "${launcher[@]}" "$program" "${args[@]}" > "$log" 2>&1 || status=$?
    if [[ -n "$device" ]]; then
        cp -a "$inside/work/." "$build/fuzz-corpus/$target/"
        cp -a "$inside/artifacts/." "$build/fuzz-artifacts/"
        "$build/bin/orx-sim" destroy "$device"
    fi
    grep -E '^(stat::|Done )' "$log" || true
    if [[ $status -ne 0 ]]; then
        tail -n 60 "$log"
        echo "fuzz_$target failed with status $status (inputs in $build/fuzz-artifacts)" >&2
        exit 1
    fi
done
