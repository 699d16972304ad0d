#!/usr/bin/env bash
# Installs what is missing, builds, and streams the emulated camera through
# tavrik for a few seconds: the JPEG frames land in out/frames, the status and
# button lines (a scripted photo press and zoom presses) on the terminal.
#
#   ./scripts/demo.sh [SECONDS] [tavrik options...]     (Ctrl-C stops it early)
#
# With --view, the emulated camera is shown by tavrik-view instead, on a page at the address it
# prints, until Ctrl-C:
#
#   ./scripts/demo.sh --view [--http-port N] [tavrik options...]
set -euo pipefail
cd "$(dirname "$0")/.."

view=0
if [ "${1:-}" = --view ]; then
  view=1
  shift
  seconds=
else
  seconds="${1:-6}"
  shift || true
fi

bash scripts/install-deps.sh

jobs=$(nproc)
[ "$jobs" -gt 8 ] && jobs=8
cmake -S . -B build -DCMAKE_BUILD_TYPE=RelWithDebInfo >/dev/null
if [ "$view" = 1 ]; then
  cmake --build build -j "$jobs" --target tavrik camsim tavrik-view >/dev/null
  echo "tavrik-view on the emulated camera; open the address below in a browser, Ctrl-C stops it:" >&2
  # camsim runs tavrik-view until it exits; tavrik-view starts tavrik and stops it at Ctrl-C.
  exec ./build/camsim/camsim --scenario scripts/demo-scenario.json -- ./build/tools/tavrik-view --tavrik ./build/tavrik "$@"
fi
cmake --build build -j "$jobs" --target tavrik camsim tavrik-frames >/dev/null

rm -rf out/frames
mkdir -p out
echo "streaming the emulated camera for ${seconds}s into out/frames ..." >&2
# camsim sends tavrik SIGTERM after the given time, as a viewer would.
./build/camsim/camsim --scenario scripts/demo-scenario.json --seconds "$seconds" -- ./build/tavrik "$@" |
  ./build/tools/tavrik-frames out/frames
echo "frames written to out/frames (the first: out/frames/frame-000001.jpg)" >&2
