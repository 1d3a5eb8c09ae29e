#!/usr/bin/env bash
# Installs, with apt-get, only the Debian packages that this project needs and
# that are missing. Safe to run again: with nothing missing it does nothing.
#
#   bash scripts/install-deps.sh [GROUP]...
#
# Groups: run (what the window needs at run time), build (compile the program),
# test (the tests and benchmarks), format (clang-format), package (build and
# check the Debian packages), icon (render the PNG icon from its SVG), peer
# (ser2net, for the network lines' peer benchmark), windows
# (cross-build the Windows program and run its tests under Wine), fuzz (the
# libFuzzer targets, scripts/fuzz.sh), container (build and test the container
# image, scripts/container.sh). Without a group: all but icon, peer, windows,
# fuzz and container. The run command takes only run and build.
set -euo pipefail

declare -A groups=(
    [run]="qt6-qpa-plugins fonts-dejavu-core qt6-translations-l10n socat"
    [build]="g++ ccache cmake ninja-build pkg-config qt6-base-dev qt6-base-dev-tools libgl-dev
             libcli11-dev libasio-dev nlohmann-json3-dev"
    [test]="libgtest-dev libgmock-dev libbenchmark-dev python3 python3-pytest python3-serial
            python3-pytest-xdist python3-venv python3-pip python3-setuptools socat"
    [format]="clang-format"
    [package]="dpkg-dev file desktop-file-utils man-db python3-pip python3-setuptools python3-wheel"
    [icon]="librsvg2-bin"
    [peer]="ser2net"
    [windows]="g++-mingw-w64-x86-64-posix wine64 wine libcli11-dev libasio-dev nlohmann-json3-dev
               googletest cmake ninja-build python3 xvfb"
    [fuzz]="clang libclang-rt-14-dev"
    [container]="podman runc catatonit tzdata python3 python3-pytest python3-serial python3-yaml"
)
# fonts-dejavu-core: text in windows, also on the offscreen platform of the tests.
# qt6-qpa-plugins: the window's platform plugins (X11, Wayland).
# qt6-translations-l10n: Qt's own dialogs and buttons in German (qtbase_de.qm).
# ccache: CI builds five configurations; a machine that built them before
# compiles only what changed.
# socat: the README's check that the simulator answers on its virtual cable.
# g++-mingw-w64-x86-64-posix: MinGW-w64 with the posix thread model (std::thread);
# googletest: GoogleTest's sources, built for Windows; xvfb: a screen for the Windows
# window's test under Wine; wine: the wine command
# beside wine64's loader. socat (test): the control channel's tests pipe requests
# in as users do. python3-pytest-xdist (test): the pytest plugin's tests run
# simulators side by side under -n as its users do. python3-venv, python3-pip,
# python3-setuptools (test): the Python package is installed into a virtual
# environment as a user installs it. ser2net (peer, asked for by name only): the
# network lines' benchmark measures beside it, the serial-to-network server PC
# programs reach ports behind (bench/bench_network_peer.cpp; without it the
# benchmark leaves its rows out). Not by default: Debian's package starts a
# service of its own on localhost ports where systemd runs.
# python3-pip, python3-setuptools, python3-wheel (package): python3-hmg-simulator is
# built from python/ offline with Debian's own pip and setuptools.
# libclang-rt-14-dev: libFuzzer and the sanitizers' run-time for clang 14.
# podman, runc (container): the image is imported from a prepared root (no
# registry needed) and run with runc, which works where crun's cgroup setup
# does not; tzdata: the zone data copied into the image; catatonit: the pause
# container of the Pod that `podman kube play` starts from the documented
# manifests; python3-yaml: the container tests read those manifests.

wanted=("$@")
if [ ${#wanted[@]} -eq 0 ]; then
    wanted=(run build test format package)
fi
packages=()
for group in "${wanted[@]}"; do
    if [ -z "${groups[$group]+set}" ]; then
        echo "install-deps: unknown group '$group' (run, build, test, format, package, icon, peer," \
            "windows, fuzz, container)" >&2
        exit 2
    fi
    # shellcheck disable=SC2206  # the lists are words
    packages+=(${groups[$group]})
done

missing=()
for p in "${packages[@]}"; do
    if [ "$(dpkg-query -W -f='${Status}' "$p" 2>/dev/null)" != "install ok installed" ]; then
        missing+=("$p")
    fi
done

if [ ${#missing[@]} -eq 0 ]; then
    echo "install-deps: all packages present (${wanted[*]})"
    exit 0
fi

sudo=""
if [ "$(id -u)" -ne 0 ]; then
    sudo="sudo"
fi
echo "install-deps: installing ${missing[*]}"
export DEBIAN_FRONTEND=noninteractive
$sudo apt-get update -qq
$sudo apt-get install -y -qq --no-install-recommends "${missing[@]}"
