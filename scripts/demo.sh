#!/usr/bin/env bash
# Installs what is missing, builds tavrik and shows it working.
set -euo pipefail
cd "$(dirname "$0")/.."

bash scripts/install-deps.sh

jobs=$(nproc)
[ "$jobs" -gt 8 ] && jobs=8
cmake -S . -B build -DCMAKE_BUILD_TYPE=RelWithDebInfo >/dev/null
cmake --build build -j "$jobs" >/dev/null

./build/tavrik --help
