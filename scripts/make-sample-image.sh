#!/usr/bin/env bash
# Makes examples/memory.dat, the sample memory image, with the simulator itself:
# headless on a cable of its own, it takes two single measurements and a step
# test over its control channel and saves its memory. The times are fixed, so
# the same program makes the same file.
#
#   bash scripts/make-sample-image.sh [PROGRAM]
#
# PROGRAM defaults to the dev build, build/dev/app/hmg-simulator.
set -euo pipefail
cd "$(dirname "$0")/.."
program="${1:-build/dev/app/hmg-simulator}"
image="$(pwd)/examples/memory.dat"
work="$(mktemp -d)"
trap 'rm -rf "$work"' EXIT

requests=(
    '{"id":1,"cmd":"clear"}'
    '{"id":2,"cmd":"set_identity","args":{"hmg_id":"0000102031","sw_version":"1.06"}}'
    '{"id":3,"cmd":"add_measurement","args":{"lactate":1.2,"temperature":22,"time":"2026-03-02T09:15:00","notify":false}}'
    '{"id":4,"cmd":"add_measurement","args":{"lactate":2.35,"temperature":23,"time":"2026-03-02T09:20:00","notify":false}}'
    '{"id":5,"cmd":"add_measurement","args":{"lactate":1.1,"type":"preload","temperature":22,"stage_length":180,"time":"2026-03-02T10:00:00","notify":false}}'
    '{"id":6,"cmd":"add_measurement","args":{"lactate":2.4,"type":"mainload","temperature":22,"stage_length":180,"time":"2026-03-02T10:03:00","notify":false}}'
    '{"id":7,"cmd":"add_measurement","args":{"lactate":4.0,"type":"mainload","temperature":22,"stage_length":180,"time":"2026-03-02T10:06:00","notify":false}}'
    '{"id":8,"cmd":"add_measurement","args":{"lactate":3.2,"type":"postload","last":true,"temperature":22,"stage_length":180,"time":"2026-03-02T10:09:00","notify":false}}'
    "{\"id\":9,\"cmd\":\"save_image\",\"args\":{\"path\":\"$image\"}}"
    '{"id":10,"cmd":"quit"}'
)
replies="$(printf '%s\n' "${requests[@]}" |
    TZ=Europe/Berlin "$program" --headless --virtual "COM1=$work/cable/COM1" --line-speed fast \
        --control stdio 2>"$work/stderr")" || {
    cat "$work/stderr" >&2
    exit 1
}
if grep -q '"error"' <<<"$replies" || [ "$(grep -c '"ok"' <<<"$replies")" -ne ${#requests[@]} ]; then
    echo "make-sample-image: the simulator refused a request:" >&2
    grep '"id"' <<<"$replies" >&2
    exit 1
fi
echo "make-sample-image: $image"
