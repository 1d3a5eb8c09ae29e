#!/usr/bin/env bash
# Runs a cross-built Windows program under Wine, in a throw-away Wine prefix
# of its own (the emulator of the windows preset's tests).
#
#   wine-run.sh [--prefix DIR] PROGRAM.exe [ARGS...]   run it (the prefix is made when missing)
#   wine-run.sh [--prefix DIR] --init                  make the prefix afresh
#   wine-run.sh [--prefix DIR] --remove                stop its Wine and delete it
#
# The prefix's serial ports never reach the machine's own: COM1 to COM255 all
# lead to a path that does not exist (Wine would otherwise map them to
# /dev/ttyS*, and /dev/ttyS0 may be the machine's console). A test that needs a
# port maps one itself (tests/windows/wine_end_to_end.py).
#
# The prefix's time zone is Central Europe (Wine takes it from TZ), which the
# tests that depend on local time expect.
set -euo pipefail

prefix="${HMG_WINEPREFIX:-${TMPDIR:-/tmp}/hmg-wine-$(id -u)}"
if [ "${1:-}" = "--prefix" ]; then
    prefix="$2"
    shift 2
fi

export WINEPREFIX="$prefix"
export WINEDEBUG=-all
export WINEARCH=win64
# No Mono or Gecko installers, no windows for them: the prefix is for console programs.
export WINEDLLOVERRIDES="mscoree=;mshtml=;winemenubuilder.exe="
export TZ=Europe/Berlin
unset DISPLAY WAYLAND_DISPLAY

wine_program() {
    if command -v wine64 >/dev/null 2>&1; then
        echo wine64
    elif [ -x /usr/lib/wine/wine64 ]; then
        echo /usr/lib/wine/wine64
    elif command -v wine >/dev/null 2>&1; then
        echo wine
    else
        echo "wine-run: wine64 is not installed (apt-get install wine64 wine)" >&2
        exit 1
    fi
}
WINE="$(wine_program)"
WINESERVER="$(command -v wineserver || echo /usr/lib/wine/wineserver)"

# Every COM port a path that does not exist; Wine gives a found device the next
# free number, which is then COM256, beyond any name the simulator opens.
write_port_blocks() {
    local reg="$1"
    {
        printf 'Windows Registry Editor Version 5.00\r\n\r\n'
        printf '[HKEY_LOCAL_MACHINE\\Software\\Wine\\Ports]\r\n'
        for n in $(seq 1 255); do
            printf '"COM%d"="/nonexistent/hmg-simulator-no-port-%d"\r\n' "$n" "$n"
        done
    } >"$reg"
}

# Refuses a prefix where one of COM1..COM255 leads to a device of this machine.
check_ports() {
    local found
    found="$(find "$prefix/dosdevices" -maxdepth 1 -type l -name 'com*' ! -name com256 \
        -lname '/dev/tty*' -printf '%f -> %l\n' 2>/dev/null)"
    if [ -n "$found" ]; then
        echo "wine-run: serial ports of this machine reachable: $found; refusing to go on" >&2
        return 1
    fi
}

make_prefix() {
    rm -rf "$prefix"
    mkdir -p "$prefix"
    "$WINESERVER" -k 2>/dev/null || true
    "$WINE" wineboot --init >/dev/null 2>&1
    local reg="$prefix/hmg-ports.reg"
    write_port_blocks "$reg"
    "$WINE" regedit /S "Z:${reg//\//\\}" >/dev/null 2>&1
    # The ports are mapped when Wine starts: end this session, start the next.
    "$WINESERVER" -w
    "$WINE" cmd.exe /c exit </dev/null >/dev/null 2>&1 || true
    "$WINESERVER" -w
    check_ports
    touch "$prefix/.hmg-ready"
}

with_lock() {
    mkdir -p "$(dirname "$prefix")"
    exec 9>"$prefix.lock"
    flock 9
    "$@"
    flock -u 9
}

# One Wine session for all the runs: a server that stays a minute after its
# last program, and Wine's own services started here with no output of ours,
# so that they never hold a test runner's pipes open.
ensure_session() {
    if [ ! -f "$prefix/.hmg-ready" ]; then
        make_prefix
    fi
    "$WINESERVER" -p60 </dev/null >/dev/null 2>&1 || true
    "$WINE" cmd.exe /c exit </dev/null >/dev/null 2>&1 || true
}

case "${1:-}" in
    --init)
        with_lock make_prefix
        ;;
    --remove)
        if [ -d "$prefix" ]; then
            "$WINESERVER" -k 2>/dev/null || true
            rm -rf "$prefix"
        fi
        rm -f "$prefix.lock"
        ;;
    "")
        echo "usage: $0 [--prefix DIR] PROGRAM.exe [ARGS...] | --init | --remove" >&2
        exit 2
        ;;
    *)
        with_lock ensure_session
        check_ports
        exec "$WINE" "$@"
        ;;
esac
