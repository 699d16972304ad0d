#!/usr/bin/env bash
# The style check: clang-format (the checked-in .clang-format) over every tracked C and C++
# file, then clang-tidy (the checked-in .clang-tidy, warnings as errors) over the tracked C and
# C++ sources of src/, camsim/, tools/, tests/ and bench/; their own headers are checked through
# the sources that include them. Any difference or finding fails it.
#
#   JOBS=N         clang-tidy processes at once (default 3)
#   BUILD_DIR=DIR  where the compile commands are configured (default build-tidy; nothing is built)
#
# fuzz/ is formatted but not tidied: its targets only configure in a clang build with
# -DTAVRIK_FUZZ=ON, and what they call is tidied in src/.
set -euo pipefail
cd "$(dirname "$0")/.."

bash scripts/install-deps.sh

jobs=${JOBS:-3}
build=${BUILD_DIR:-build-tidy}
clang_tidy=clang-tidy-14
command -v "$clang_tidy" >/dev/null || clang_tidy=clang-tidy
started=$(date +%s)

mapfile -t formatted < <(git ls-files -- '*.c' '*.cc' '*.cpp' '*.h' '*.hpp')
clang-format --dry-run -Werror "${formatted[@]}"
echo "clang-format: ${#formatted[@]} files formatted"

# Configuring is enough: clang-tidy reads compile_commands.json, and no source is generated.
cmake -S . -B "$build" -DCMAKE_EXPORT_COMPILE_COMMANDS=ON >/dev/null
mapfile -t sources < <(git ls-files -- src camsim tools tests bench | grep -E '\.(c|cc|cpp)$')

# A tracked source that no target compiles would go unchecked: name it and fail.
root=$(pwd -P)
missing=()
for f in "${sources[@]}"; do
    grep -qF "\"file\": \"$root/$f\"" "$build/compile_commands.json" || missing+=("$f")
done
if [ "${#missing[@]}" -gt 0 ]; then
    echo "check-style: no target compiles these, so clang-tidy cannot check them: ${missing[*]}" >&2
    exit 1
fi

# One clang-tidy per file; each prints its findings in one piece, and only when it fails.
tidy_one() {
    local out
    if ! out=$("$CLANG_TIDY" -p "$BUILD" --quiet "$1" 2>&1); then
        printf '%s\n' "$out"
        return 1
    fi
}
export -f tidy_one
export CLANG_TIDY=$clang_tidy BUILD=$build
if ! printf '%s\0' "${sources[@]}" | xargs -0 -n 1 -P "$jobs" bash -c 'tidy_one "$0"'; then
    echo "check-style: clang-tidy found the problems above" >&2
    exit 1
fi
echo "clang-tidy: ${#sources[@]} sources clean ($(($(date +%s) - started)) s with $jobs jobs)"
