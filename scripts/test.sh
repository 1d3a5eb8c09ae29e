#!/usr/bin/env bash
# Installs what is missing, builds the development preset and runs every test.
# Another preset (asan, tsan) can be given as the first argument.
set -euo pipefail
cd "$(dirname "$0")/.."
preset="${1:-dev}"

bash scripts/install-deps.sh
source scripts/ccache.sh
cmake --preset "$preset"
cmake --build --preset "$preset"
ctest --preset "$preset"
