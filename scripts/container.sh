#!/usr/bin/env bash
# The container image: one simulated device per container, built without any
# registry (none needs to be reachable).
#
#   bash scripts/container.sh build    build the image hmg-simulator:VERSION (and :latest)
#   bash scripts/container.sh test     start it and check it from this machine
#   bash scripts/container.sh bench    memory per container, start-up to ready, four at once
#   bash scripts/container.sh save [FILE]  write the image as an archive for
#                                      `podman load` / `docker load`
#
# The image holds only the headless program (the Release build without Qt, the
# one the headless Debian package holds), the shared libraries it loads, the
# zone data and an unprivileged user, on an empty base. The program comes from
# build/package-headless, which the Debian package stage of CI has built
# already; HMG_CONTAINER_PROGRAM names another one.
#
# podman runs with this project's own settings (packaging/container/
# containers.conf through CONTAINERS_CONF); the machine's are left alone.
# scripts/install-deps.sh container brings podman and runc.
set -euo pipefail
cd "$(dirname "$0")/.."
source scripts/ccache.sh

source_dir=$PWD
work=build/container
image=hmg-simulator
version=$(sed -n 's/^project(hmg-simulator VERSION \([0-9.]*\).*/\1/p' CMakeLists.txt)
export CONTAINERS_CONF="$source_dir/packaging/container/containers.conf"

need() {
    for tool in "$@"; do
        if ! command -v "$tool" >/dev/null; then
            echo "container: $tool is missing; run: bash scripts/install-deps.sh container" >&2
            exit 1
        fi
    done
}

# The headless program: the Debian package's Release build, built here only
# when it is not there yet (ccache makes a rebuild cheap).
program() {
    if [ -n "${HMG_CONTAINER_PROGRAM:-}" ]; then
        echo "$HMG_CONTAINER_PROGRAM"
        return
    fi
    local dir=build/package-headless
    if [ ! -f "$dir/build.ninja" ]; then
        cmake --preset package-headless >/dev/null
    fi
    cmake --build "$dir" --target hmg-simulator >&2
    echo "$dir/app/hmg-simulator"
}

# Copies FILE and every shared library it loads, at their own paths, into root/.
copy_with_libraries() {
    local file=$1 target=$2 root=$3
    install -D -m 0755 "$file" "$root$target"
    strip --strip-unneeded "$root$target"
    local library
    for library in $(ldd "$file" | grep -o '/[^ ]*'); do
        if [ ! -e "$root$library" ]; then
            mkdir -p "$root$(dirname "$library")"
            cp -L "$library" "$root$library"
        fi
    done
}

# The first Python with pytest and pyserial (a private Python first in PATH
# may lack them), as the other Python tests choose it.
python() {
    local candidate
    for candidate in python3 /usr/bin/python3; do
        if "$candidate" -c "import pytest, serial" 2>/dev/null; then
            echo "$candidate"
            return
        fi
    done
    echo "container: no Python with pytest and pyserial; run: bash scripts/install-deps.sh" \
        "container" >&2
    exit 1
}

build() {
    need podman runc g++ ldd
    local binary
    binary=$(program)
    if ldd "$binary" | grep -q -i 'libQt'; then
        echo "container: $binary loads Qt; the image takes the headless build" >&2
        exit 1
    fi
    rm -rf "$work"
    local root=$work/root home=$work/home
    # home/files: the folder the control channel's file commands are kept in.
    mkdir -p "$root/etc" "$root/tmp" "$home/files" "$root/usr/share"
    chmod 1777 "$root/tmp"

    copy_with_libraries "$binary" /usr/bin/hmg-simulator "$root"
    g++ -std=c++20 -O2 -Wall -Wextra -Werror -o "$work/hmg-health-check" \
        packaging/container/health_check.cpp
    copy_with_libraries "$work/hmg-health-check" /usr/bin/hmg-health-check "$root"

    # Zone data for TZ; the leap-second ("right") and duplicate ("posix") trees
    # are left out.
    cp -a /usr/share/zoneinfo "$root/usr/share/"
    rm -rf "$root/usr/share/zoneinfo/right" "$root/usr/share/zoneinfo/posix"

    printf '%s\n' 'root:x:0:0:root:/root:/nonexistent' \
        'hmg:x:10001:10001:hmg-simulator:/home/hmg:/nonexistent' >"$root/etc/passwd"
    printf '%s\n' 'root:x:0:' 'hmg:x:10001:' >"$root/etc/group"

    podman build --quiet --pull=never --format docker --layers=false \
        --label "org.opencontainers.image.title=hmg-simulator" \
        --label "org.opencontainers.image.version=$version" \
        -t "$image:$version" -t "$image:latest" \
        -f packaging/container/Containerfile "$work" >/dev/null
    local size
    size=$(podman image inspect --format '{{.Size}}' "$image:$version")
    echo "container: built $image:$version ($((size / 1024)) KiB)"
}

case "${1:-}" in
build)
    build
    ;;
test)
    need podman runc
    py=$(python)
    # The attach test also runs its example suite against a local program, when built.
    local_program=$PWD/build/package-headless/app/hmg-simulator
    [ -x "$local_program" ] || local_program=
    HMG_IMAGE="$image:$version" HMG_SIMULATOR="${HMG_SIMULATOR:-$local_program}" \
        "$py" -m pytest -q -rs -p no:cacheprovider \
        -W ignore::DeprecationWarning:serial.rfc2217 \
        tests/container/container_test.py tests/container/attach_test.py
    ;;
bench)
    need podman runc
    py=$(python)
    HMG_IMAGE="$image:$version" "$py" bench/container_bench.py
    ;;
save)
    need podman
    file=${2:-$work/hmg-simulator-$version.tar}
    # Saved under Docker's full name for it, which `docker load` shows as
    # hmg-simulator:VERSION and podman finds by that short name; podman's
    # name for a local image (localhost/hmg-simulator) would stay as it is.
    name=docker.io/library/$image:$version
    had_name=no
    if podman image exists "$name"; then
        had_name=yes
    fi
    podman tag "$image:$version" "$name"
    # A docker-archive cannot be added to: an archive already there is replaced.
    mkdir -p "$(dirname "$file")"
    rm -f "$file"
    status=0
    podman save --quiet --format docker-archive -o "$file" "$name" || status=$?
    if [ "$had_name" = no ]; then
        podman untag "$image:$version" "$name"
    fi
    if [ "$status" -ne 0 ]; then
        exit "$status"
    fi
    echo "container: saved $file"
    ;;
*)
    echo "usage: bash scripts/container.sh build|test|bench|save [FILE]" >&2
    exit 2
    ;;
esac
