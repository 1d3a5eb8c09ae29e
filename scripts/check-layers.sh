#!/usr/bin/env bash
# Checks that no include and no library link runs from a lower folder to a
# higher one (docs/architecture.md draws the layers). Quiet when all is well;
# otherwise names each offending include or link and exits 1.
#
#   bash scripts/check-layers.sh
set -euo pipefail
cd "$(dirname "$0")/.."

# What each folder may use besides itself.
declare -A may=(
    [core]=""
    [serial]="core"
    [protocol]="core"
    [traffic]="core serial protocol"
    [device]="core serial protocol"
    [control]="core serial protocol device"
    [scenario]="core serial protocol device control"
    [launch]="core serial protocol traffic device control scenario"
    [headless]="core serial protocol traffic device control scenario launch"
    [operator]="core serial protocol traffic device control scenario launch"
    [ui]="core serial protocol traffic device control scenario launch operator"
    [winui]="core serial protocol traffic device control scenario launch operator"
    [app]="core serial protocol traffic device control scenario launch headless operator ui winui"
)

allowed() {  # from to
    [ "$1" = "$2" ] || [[ " ${may[$1]} " == *" $2 "* ]]
}

# Includes use bare names: the folder of each header is where it lives.
declare -A home=()
for file in $(git ls-files "${!may[@]}" | grep -E '\.(h|cpp)$'); do
    home[$(basename "$file")]=${file%%/*}
done

status=0
for file in $(git ls-files "${!may[@]}" | grep -E '\.(h|cpp)$'); do
    from=${file%%/*}
    for header in $(sed -n 's/^#include "\([^"]*\)".*/\1/p' "$file"); do
        to=${home[$header]:-}
        if [ -n "$to" ] && ! allowed "$from" "$to"; then
            echo "check-layers: $file includes $to/$header" >&2
            status=1
        fi
    done
done

# Libraries are named hmg_FOLDER; the same rule for what each one links.
for folder in "${!may[@]}"; do
    list="$folder/CMakeLists.txt"
    [ -f "$list" ] || continue
    for lib in $(tr '\n' ' ' <"$list" | grep -oE 'target_link_libraries\([^)]*\)' |
        grep -oE '\bhmg_[a-z]+\b' || true); do
        to=${lib#hmg_}
        if [ -n "${may[$to]+set}" ] && ! allowed "$folder" "$to"; then
            echo "check-layers: $list links $lib" >&2
            status=1
        fi
    done
done
exit $status
