#!/usr/bin/env bash
# Installs what is missing to build and run it (not the test tools), builds the
# simulator (release preset) and starts it with the given options, e.g.
# --virtual COM1 or --port COM1=/dev/ttyUSB0.
set -euo pipefail
cd "$(dirname "$0")/.."

bash scripts/install-deps.sh run build
source scripts/ccache.sh
cmake --preset release >/dev/null
cmake --build --preset release

# Without a display the program runs headless by itself and says so.
exec build/release/app/hmg-simulator "$@"
