#!/usr/bin/env bash
# Builds tavrik the way a packager would: without the tests (so that only
# libusb and a compiler are needed), then a Debian package with CPack,
# installs it with dpkg, runs the installed binary and removes the package.
# Needs root (or sudo) for dpkg.
set -euo pipefail
cd "$(dirname "$0")/.."

sudo_cmd=()
[ "$(id -u)" -ne 0 ] && sudo_cmd=(sudo)

build=$(mktemp -d)
trap 'rm -rf "$build"' EXIT

# pkg-config sees libusb alone, and CMake's package searches for the
# test-only libraries are switched off: if the build configures and builds
# like this, it needs nothing but libusb and a compiler.
pc_only="$build/pkgconfig"
mkdir -p "$pc_only"
cp "$(pkg-config --variable pcfiledir libusb-1.0)/libusb-1.0.pc" "$pc_only/"
PKG_CONFIG_LIBDIR="$pc_only" cmake -S . -B "$build" -DCMAKE_BUILD_TYPE=Release -DBUILD_TESTING=OFF \
  -DCMAKE_DISABLE_FIND_PACKAGE_GTest=ON -DCMAKE_DISABLE_FIND_PACKAGE_JPEG=ON \
  -DCMAKE_DISABLE_FIND_PACKAGE_nlohmann_json=ON -DCMAKE_DISABLE_FIND_PACKAGE_benchmark=ON >"$build/configure.log"
# Nothing but libusb may have been looked for: the test-only libraries stay
# out of a build without tests.
if grep -v '^CMAKE_DISABLE_FIND_PACKAGE_' "$build/CMakeCache.txt" | grep -Eiq 'umockdev|gtest|jpeg|benchmark|nlohmann|libuvc'; then
  echo "test-package: a BUILD_TESTING=OFF build looked for a test-only library:" >&2
  grep -Ei 'umockdev|gtest|jpeg|benchmark|nlohmann|libuvc' "$build/CMakeCache.txt" >&2
  exit 1
fi
cmake --build "$build" -j "$(nproc)"
(cd "$build" && cpack -G DEB >/dev/null)
deb=$(ls "$build"/tavrik_*.deb)
echo "test-package: built $(basename "$deb")"
dpkg-deb --info "$deb" | grep -E 'Package|Version|Depends'

"${sudo_cmd[@]}" dpkg -i "$deb" >/dev/null
status=0
/usr/bin/tavrik --version || status=1
[ -f /usr/lib/udev/rules.d/70-tavrik.rules ] || { echo "test-package: no udev rule installed" >&2; status=1; }
MANWIDTH=80 man -l /usr/share/man/man1/tavrik.1 >/dev/null || status=1
# Without a camera the installed binary ends with the cannot-open line and status 2.
set +e
err=$(/usr/bin/tavrik 2>&1 >/dev/null)
rc=$?
set -e
[ "$rc" -eq 2 ] || { echo "test-package: installed tavrik exited $rc without a camera: $err" >&2; status=1; }
"${sudo_cmd[@]}" dpkg -r tavrik >/dev/null
[ "$status" -eq 0 ] && echo "test-package: ok"
exit "$status"
