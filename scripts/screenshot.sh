#!/usr/bin/env bash
# Saves pictures of the simulator's window at start-up to docs/screenshot.png
# and of its "Fehler" window to docs/screenshot-faults.png, at scale 2.
#
#   bash scripts/screenshot.sh [BUILD_DIR]
#
# Without BUILD_DIR it configures and builds the dev preset. The window runs on
# Qt's offscreen platform with COM1 on a pseudo-terminal, so the picture shows
# an open port and no serial port of the machine is touched.
set -euo pipefail
cd "$(dirname "$0")/.."
source scripts/ccache.sh

build="${1:-build/dev}"
if [ $# -eq 0 ]; then
    cmake --preset dev >/dev/null
fi
cmake --build "$build" --target hmg-simulator
exe="$build/app/hmg-simulator"
out=docs/screenshot.png
mkdir -p docs

export QT_QPA_PLATFORM=offscreen
# Twice the size: shows that nothing clips on a high-density screen.
export QT_SCALE_FACTOR="${QT_SCALE_FACTOR:-2}"
if command -v python3 >/dev/null; then
    python3 - "$exe" "$out" <<'PY'
import os
import subprocess
import sys

master, slave = os.openpty()  # both ends stay open while the simulator runs
sys.exit(subprocess.call([sys.argv[1], "--port", "COM1=" + os.ttyname(slave),
                          "--screenshot", sys.argv[2]]))
PY
else
    "$exe" --port COM1=/nonexistent/tty --screenshot "$out"
fi
echo "screenshot: $out ${out%.png}-faults.png"
