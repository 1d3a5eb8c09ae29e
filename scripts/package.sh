#!/usr/bin/env bash
# Builds the two Debian packages from fresh build folders into build/packages/
# (or into OUTDIR):
#
#   bash scripts/package.sh [OUTDIR]
#
#   hmg-simulator_VERSION_ARCH.deb           window and headless mode (Qt)
#   hmg-simulator-headless_VERSION_ARCH.deb  headless mode only, no Qt
#
# It installs nothing; scripts/install-deps.sh run build package brings what it needs.
set -euo pipefail
cd "$(dirname "$0")/.."
out="${1:-build/packages}"

for tool in dpkg-deb dpkg-shlibdeps file; do
    if ! command -v "$tool" >/dev/null; then
        echo "package: $tool is missing; run: bash scripts/install-deps.sh run build package" >&2
        exit 1
    fi
done

mkdir -p "$out"
out="$(cd "$out" && pwd)"
for preset in package package-headless; do
    dir="build/$preset"
    # A fresh folder, so nothing of an earlier configuration reaches the package.
    rm -rf "$dir"
    cmake --preset "$preset" >/dev/null
    cmake --build "$dir"
    (cd "$dir" && cpack -G DEB >/dev/null)
    for deb in "$dir"/*.deb; do
        cp "$deb" "$out/"
        echo "package: $out/$(basename "$deb")"
    done
done
