#!/usr/bin/env bash
# Installs what is missing, builds, and streams the emulated camera through
# tavrik for a few seconds: the JPEG frames land in out/frames, the status and
# button lines (a scripted photo press and zoom presses) on the terminal.
#
#   ./scripts/demo.sh [SECONDS] [tavrik options...]     (Ctrl-C stops it early)
set -euo pipefail
cd "$(dirname "$0")/.."

seconds="${1:-6}"
shift || true

bash scripts/install-deps.sh

jobs=$(nproc)
[ "$jobs" -gt 8 ] && jobs=8
cmake -S . -B build -DCMAKE_BUILD_TYPE=RelWithDebInfo >/dev/null
cmake --build build -j "$jobs" --target tavrik camsim tavrik-frames >/dev/null

rm -rf out/frames
mkdir -p out
echo "streaming the emulated camera for ${seconds}s into out/frames ..." >&2
# camsim sends tavrik SIGTERM after the given time, as a viewer would.
./build/camsim/camsim --scenario scripts/demo-scenario.json --seconds "$seconds" -- ./build/tavrik "$@" |
  ./build/tools/tavrik-frames out/frames
echo "frames written to out/frames (the first: out/frames/frame-000001.jpg)" >&2
