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

cmake --preset windows
cmake --build --preset windows
ctest --preset windows

# The end-to-end test lives in the host build: it also runs this machine's program.
cmake --preset headless >/dev/null
cmake --build --preset headless --target hmg-simulator
# Not in the presets' runs (label windows): run here, where the Windows build is fresh.
ctest --test-dir build/headless -L windows --output-on-failure --no-tests=error
