#!/usr/bin/env bash
# The main job: builds lumacap (release) and runs it against the emulated
# camera. Extra arguments go to the capture command.
set -euo pipefail
cd "$(dirname "$0")/.."
scripts/deps.sh
cmake --preset release >/dev/null
cmake --build --preset release -j "$(nproc 2>/dev/null || echo 2)" --target lumacap >/dev/null
exec build/release/tools/lumacap/lumacap --help
