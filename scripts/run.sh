#!/usr/bin/env bash
# Installs what is missing to build and run it (not the test tools), builds the
# simulator (release preset) and starts it with the given options, e.g.
# --virtual COM1 or --port COM1=/dev/ttyUSB0.
set -euo pipefail
cd "$(dirname "$0")/.."

bash scripts/install-deps.sh run build
cmake --preset release >/dev/null
cmake --build --preset release

if [ -z "${DISPLAY:-}" ] && [ -z "${WAYLAND_DISPLAY:-}" ] && [ -z "${QT_QPA_PLATFORM:-}" ]; then
    echo "run: no display found; the window runs on Qt's offscreen platform (stop it with Ctrl+C)"
    export QT_QPA_PLATFORM=offscreen
fi
exec build/release/app/hmg-simulator "$@"
