#!/usr/bin/env bash
# Installs the Debian 12 packages that building, testing, the style check, the emulated camera and the
# demo need (cpp-httplib for tavrik-view; Chromium, its driver and selenium for the test of its page).
# Only what is missing is installed; running it again changes nothing.
#
#   bash scripts/install-deps.sh [--bench]
#
# --bench adds what bench/run_all.sh needs beyond the tests: perf (Debian's linux-perf, one
# package for every kernel) for the CPU split by shared object. No test needs it, so CI does not
# install it.
set -euo pipefail

packages=(
  build-essential cmake pkg-config git
  libusb-1.0-0-dev
  libgtest-dev libgmock-dev googletest
  libbenchmark-dev
  umockdev libumockdev-dev libglib2.0-dev
  libjpeg62-turbo-dev
  nlohmann-json3-dev
  libuvc-dev
  clang libclang-rt-14-dev
  clang-format clang-tidy
  valgrind strace
  man-db groff-base bsdextrautils lintian python3
  ffmpeg gstreamer1.0-tools gstreamer1.0-plugins-base gstreamer1.0-plugins-good gstreamer1.0-plugins-bad
  libcpp-httplib-dev
  chromium chromium-driver python3-selenium
)
if [ "${1:-}" = --bench ]; then
  packages+=(linux-perf)
fi

missing=()
for p in "${packages[@]}"; do
  if ! dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q "install ok installed"; then
    missing+=("$p")
  fi
done

if [ "${#missing[@]}" -eq 0 ]; then
  exit 0
fi

sudo_cmd=()
if [ "$(id -u)" -ne 0 ]; then
  sudo_cmd=(sudo)
fi

echo "installing: ${missing[*]}" >&2
export DEBIAN_FRONTEND=noninteractive
"${sudo_cmd[@]}" apt-get update -qq
"${sudo_cmd[@]}" apt-get install -y -qq --no-install-recommends "${missing[@]}" >/dev/null
