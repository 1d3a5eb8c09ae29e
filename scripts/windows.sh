#!/usr/bin/env bash
# The Windows program: installs MinGW-w64 and Wine when missing, cross-builds the
# windows preset (hmg-simulator.exe without the window, statically linked), runs
# its tests under Wine and then the end-to-end test, in which the program under
# Wine answers a PC on a pseudo-terminal of this machine.
#
#   bash scripts/windows.sh
#
# The program is build/windows/app/hmg-simulator.exe; it runs from a bare folder.
set -euo pipefail
cd "$(dirname "$0")/.."

bash scripts/install-deps.sh windows
source scripts/ccache.sh

cmake --preset windows
cmake --build --preset windows
ctest --preset windows

# The end-to-end test lives in a host build: it also runs this machine's
# program. HMG_WINDOWS_HOST_PRESET names that build (default headless); CI
# names one it has built already, so that no build is made twice.
host="${HMG_WINDOWS_HOST_PRESET:-headless}"
cmake --preset "$host" >/dev/null
cmake --build --preset "$host" --target hmg-simulator
# Not in the presets' runs (label windows): run here, where the Windows build is fresh.
ctest --test-dir "build/$host" -L windows --output-on-failure --no-tests=error
