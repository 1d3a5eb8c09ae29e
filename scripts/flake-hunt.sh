#!/usr/bin/env bash
# Hunts tests that fail only sometimes: builds a test preset, then runs its
# whole suite again and again while busy workers load the CPU beside it, and
# lists every test that failed at least once, with its output.
#
#   bash scripts/flake-hunt.sh [--preset dev|asan|tsan] [--repeat N] [--load N]
#                              [-- CTEST-ARGS...]
#
# --preset  the configuration (default dev)
# --repeat  how many passes of the suite (default 5)
# --load    how many busy workers run beside it (default 2; 0 for none)
# CTEST-ARGS after -- go to every ctest call, e.g. -- -R Headless -L python
#
# The report and each failed test's output go to build/PRESET/flake-hunt/.
# Exit status: 0 when every pass passed, 1 when any test failed, 2 for a bad
# call. A flaky test is mended by removing its dependence on timing, never by
# a retry: this script retries nothing.
set -euo pipefail
cd "$(dirname "$0")/.."

preset=dev
repeat=5
load=2
ctest_args=()
while [ $# -gt 0 ]; do
    case "$1" in
    --preset) preset=${2:?--preset needs a name}; shift 2 ;;
    --repeat) repeat=${2:?--repeat needs a count}; shift 2 ;;
    --load) load=${2:?--load needs a count}; shift 2 ;;
    --) shift; ctest_args=("$@"); break ;;
    *)
        echo "flake-hunt: unknown argument '$1' (see the head of $0)" >&2
        exit 2
        ;;
    esac
done
case "$preset" in dev | asan | tsan) ;; *)
    echo "flake-hunt: --preset takes dev, asan or tsan, not '$preset'" >&2
    exit 2
    ;;
esac
if ! [[ "$repeat" =~ ^[1-9][0-9]*$ && "$load" =~ ^[0-9]+$ ]]; then
    echo "flake-hunt: --repeat takes a count from 1, --load a count from 0" >&2
    exit 2
fi

bash scripts/install-deps.sh run build test
source scripts/ccache.sh
cmake --preset "$preset" >/dev/null
cmake --build --preset "$preset"

out="build/$preset/flake-hunt"
rm -rf "$out"
mkdir -p "$out"

# The load: busy loops that never sleep, as a shared CI machine's neighbours.
workers=()
stop_load() {
    if [ ${#workers[@]} -gt 0 ]; then
        kill "${workers[@]}" 2>/dev/null || true
        wait "${workers[@]}" 2>/dev/null || true
        workers=()
    fi
}
trap stop_load EXIT
trap 'exit 130' INT TERM
for ((i = 0; i < load; i++)); do
    (
        trap - EXIT INT TERM
        while :; do :; done
    ) &
    workers+=($!)
done
echo "flake-hunt: $preset, $repeat passes, $load busy workers beside it"

declare -A failures=()
for ((pass = 1; pass <= repeat; pass++)); do
    begin=$SECONDS
    log="$out/pass-$pass.log"
    status=0
    ctest --preset "$preset" --output-on-failure "${ctest_args[@]}" >"$log" 2>&1 || status=$?
    failed=$(sed -n '/The following tests FAILED:/,$p' "$log" |
        sed -n 's/^[[:space:]]*[0-9]\+ - \(.*\) (\(.*\))[[:space:]]*$/\1/p')
    summary=$(grep -E 'tests passed|tests failed' "$log" | tail -n 1 || true)
    echo "pass $pass: ${summary:-no summary (ctest status $status)} ($((SECONDS - begin)) s)"
    if [ "$status" -ne 0 ] && [ -z "$failed" ]; then
        failed="(ctest itself, status $status: see $log)"
    fi
    while IFS= read -r name; do
        [ -n "$name" ] || continue
        failures[$name]+="$pass "
    done <<<"$failed"
done
stop_load

report="$out/report.txt"
{
    echo "flake hunt: preset $preset, $repeat passes, $load busy workers"
    if [ ${#failures[@]} -eq 0 ]; then
        echo "no test failed"
    else
        echo "tests that failed (name: passes that failed it):"
        for name in "${!failures[@]}"; do
            echo "  $name: ${failures[$name]}"
        done | sort
    fi
} | tee "$report"

# Each failed test's output, cut from the pass logs, beside the report.
for name in "${!failures[@]}"; do
    file="$out/$(printf '%s' "$name" | tr -c 'A-Za-z0-9._-' '_').txt"
    for pass in ${failures[$name]}; do
        [[ "$pass" =~ ^[0-9]+$ ]] || continue
        echo "=== pass $pass"
        # A failed test's output follows its result line up to the next test's line.
        awk -v n="$name" '
            /^ *Start +[0-9]+: / || /Test +#[0-9]+: / { on = 0 }
            /Test +#[0-9]+: / && index($0, ": " n " ") && !/Passed/ { on = 1 }
            on { print }' "$out/pass-$pass.log"
    done >"$file"
done
[ ${#failures[@]} -eq 0 ]
