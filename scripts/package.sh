#!/usr/bin/env bash
# Builds the three Debian packages from fresh build folders into build/packages/
# (or into OUTDIR):
#
#   bash scripts/package.sh [OUTDIR]
#
#   hmg-simulator_VERSION_ARCH.deb           window and headless mode (Qt)
#   hmg-simulator-headless_VERSION_ARCH.deb  headless mode only, no Qt
#   python3-hmg-simulator_VERSION_all.deb    the Python package (client, pytest
#                                            plugin, hmg-ctl) for Debian's python3;
#                                            both program packages recommend it
#
# It installs nothing; scripts/install-deps.sh run build package brings what it needs.
set -euo pipefail
cd "$(dirname "$0")/.."
source scripts/ccache.sh
out="${1:-build/packages}"

for tool in dpkg-deb dpkg-shlibdeps file /usr/bin/python3; do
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

# The Python package: pure Python, one package for every architecture, installed
# where Debian's own python3 looks (deb_system layout: /usr/lib/python3/dist-packages,
# the script in /usr/bin). Built offline with Debian's pip and setuptools.
version="$(sed -n 's/^project(hmg-simulator VERSION \([0-9.]*\).*/\1/p' CMakeLists.txt)"
python_version="$(sed -n 's/^version = "\(.*\)"$/\1/p' python/pyproject.toml)"
if [ "$version" != "$python_version" ]; then
    echo "package: python/pyproject.toml has version '$python_version', the program $version" >&2
    exit 1
fi
stage="$(mktemp -d)"
trap 'rm -rf "$stage"' EXIT
# pip writes build files into the tree it is given: a copy keeps python/ clean.
cp -r python "$stage/src"
rm -rf "$stage/src/build" "$stage/src"/*.egg-info
find "$stage/src" -name __pycache__ -prune -exec rm -rf {} +
root="$stage/root"
DEB_PYTHON_INSTALL_LAYOUT=deb_system PIP_NO_INDEX=1 PIP_DISABLE_PIP_VERSION_CHECK=1 \
    /usr/bin/python3 -m pip install -q --no-deps --no-build-isolation --no-compile \
    --no-warn-script-location --root-user-action=ignore --root "$root" --prefix /usr "$stage/src"
dist_info="$root/usr/lib/python3/dist-packages/hmg_simulator-$version.dist-info"
if [ ! -d "$dist_info" ] || [ ! -x "$root/usr/bin/hmg-ctl" ]; then
    echo "package: pip did not install the Python package where Debian's python3 looks" >&2
    exit 1
fi
# The folder it was built from is no business of the installed package.
rm -f "$dist_info/direct_url.json" "$dist_info/REQUESTED"
sed -i '/\/direct_url.json,\|\/REQUESTED,/d' "$dist_info/RECORD"
mkdir -p "$root/usr/share/doc/python3-hmg-simulator" "$root/DEBIAN"
cp docs/testing.md "$root/usr/share/doc/python3-hmg-simulator/"
# Byte-compiled on the system, as Debian's own Python packages are, and the cache
# removed before the files go. Not when dpkg installs into another root.
cat >"$root/DEBIAN/postinst" <<'SCRIPT'
#!/bin/sh
set -e
if [ "$1" = configure ] && [ -z "${DPKG_ROOT:-}" ] && command -v py3compile >/dev/null 2>&1; then
    py3compile -p python3-hmg-simulator
fi
SCRIPT
cat >"$root/DEBIAN/prerm" <<'SCRIPT'
#!/bin/sh
set -e
rm -rf "${DPKG_ROOT:-}/usr/lib/python3/dist-packages/hmg_simulator/__pycache__"
SCRIPT
cat >"$root/DEBIAN/control" <<CONTROL
Package: python3-hmg-simulator
Version: $version
Architecture: all
Section: python
Priority: optional
Maintainer: hmg-simulator developers <hmg-simulator@localhost>
Installed-Size: $(du -sk --exclude=DEBIAN "$root" | cut -f1)
Depends: python3 (>= 3.11)
Recommends: hmg-simulator | hmg-simulator-headless, python3-pytest, python3-serial
Description: drive hmg-simulator from Python, pytest and shell scripts
 The Python package hmg_simulator starts hmg-simulator headless on a virtual
 cable and speaks its control channel: typed calls, events, faults. Its pytest
 plugin gives every test a fresh simulator (fixtures hmg, hmg_factory and
 hmg_pc), safe under pytest-xdist, and puts the simulator's events and traffic
 trace into a failing test's report. hmg-ctl sends one request to a running
 simulator's control channel from a shell script or a CI job.
CONTROL
find "$root" -type d -exec chmod 0755 {} +
find "$root" -type f -exec chmod 0644 {} +
chmod 0755 "$root/usr/bin/hmg-ctl" "$root/DEBIAN/postinst" "$root/DEBIAN/prerm"
deb="$out/python3-hmg-simulator_${version}_all.deb"
dpkg-deb --root-owner-group -Zxz --build "$root" "$deb" >/dev/null
echo "package: $deb"
