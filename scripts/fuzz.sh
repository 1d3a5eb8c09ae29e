#!/usr/bin/env bash
# Builds the fuzz preset and runs every libFuzzer target for SECONDS each
# (default 30) on a copy of its seed corpus in fuzz/corpus/, so the committed
# corpus never grows. Prints each target's executions and executions per
# second; exits non-zero when any target finds a crash, a leak or a hang, and
# keeps the input that did it in build/fuzz/findings/.
#
#   bash scripts/fuzz.sh [SECONDS] [TARGET]...
#
# Targets: responder memory_image control_line scenario replay fault_option telnet
# (default: all). A long run is one command, e.g. an hour each:
#   bash scripts/fuzz.sh 3600
set -euo pipefail
cd "$(dirname "$0")/.."
root="$(pwd)"

seconds="${1:-30}"
shift || true
targets=("$@")
if [ ${#targets[@]} -eq 0 ]; then
    targets=(responder memory_image control_line scenario replay fault_option telnet)
fi
case "$seconds" in
    '' | *[!0-9]*)
        echo "fuzz: SECONDS must be a whole number, not '$seconds'" >&2
        exit 2
        ;;
esac

bash scripts/install-deps.sh build fuzz
source scripts/ccache.sh
cmake --preset fuzz >/dev/null
cmake --build --preset fuzz

findings="$root/build/fuzz/findings"
mkdir -p "$findings"
# Corpus copies and the files the targets write go to a folder of their own,
# on tmpfs where there is one (the memory image target writes a file per input).
base=/tmp
if [ -d /dev/shm ] && [ -w /dev/shm ]; then
    base=/dev/shm
fi
work="$(mktemp -d "$base/hmg-fuzz.XXXXXX")"
trap 'rm -rf "$work"' EXIT

failed=()
for target in "${targets[@]}"; do
    binary="$root/build/fuzz/fuzz/fuzz_$target"
    if [ ! -x "$binary" ] || [ ! -d "fuzz/corpus/$target" ]; then
        echo "fuzz: no target '$target'" >&2
        exit 2
    fi
    mkdir -p "$work/$target/corpus" "$work/$target/tmp"
    cp -r "fuzz/corpus/$target/." "$work/$target/corpus/"
    log="$work/$target/log"
    status=0
    # The target's folder is its working folder: relative paths in what it
    # reads (an image to load) end there. -timeout: one input taking longer
    # than that is a hang.
    (cd "$work/$target/tmp" &&
        TMPDIR="$work/$target/tmp" \
            ASAN_OPTIONS="detect_leaks=1:abort_on_error=1:${ASAN_OPTIONS:-}" \
            UBSAN_OPTIONS="print_stacktrace=1:halt_on_error=1:${UBSAN_OPTIONS:-}" \
            "$binary" -max_total_time="$seconds" -timeout=25 -print_final_stats=1 \
            -dict="$root/fuzz/$target.dict" -artifact_prefix="$findings/$target-" \
            "$work/$target/corpus" </dev/null >"$log" 2>&1) || status=$?
    runs="$(sed -n 's/^stat::number_of_executed_units: *//p' "$log" | tail -1)"
    rate="$(sed -n 's/^stat::average_exec_per_sec: *//p' "$log" | tail -1)"
    if [ "$status" -eq 0 ]; then
        printf 'fuzz: %-13s %12s runs %8s exec/s  ok\n' "$target" "${runs:-?}" "${rate:-?}"
    else
        printf 'fuzz: %-13s %12s runs %8s exec/s  FOUND (exit %d)\n' "$target" "${runs:-?}" \
            "${rate:-?}" "$status"
        grep -E 'ERROR|check failed|Test unit written|SUMMARY' "$log" | head -20 || true
        cp "$log" "$findings/$target.log"
        echo "fuzz: the log is $findings/$target.log" >&2
        failed+=("$target")
    fi
done

if [ ${#failed[@]} -ne 0 ]; then
    echo "fuzz: findings in ${failed[*]}; inputs kept in $findings" >&2
    exit 1
fi
echo "fuzz: ${#targets[@]} targets, ${seconds} s each, no finding"
