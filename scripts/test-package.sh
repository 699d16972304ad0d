#!/usr/bin/env bash
# Builds tavrik the way a packager would: without the tests (so that only
# libusb, cpp-httplib and a compiler are needed) and with Debian's hardening flags, then a
# Debian package with CPack; lintian must find no error and no warning in it.
# Then installs it with dpkg, runs the installed programs, reads their manual
# pages, checks that the udev rule is where udev reads rules and that the
# record readers work from where they were installed, and removes the
# package again. Needs root (or sudo) for dpkg.
set -euo pipefail
cd "$(dirname "$0")/.."

sudo_cmd=()
[ "$(id -u)" -ne 0 ] && sudo_cmd=(sudo)

build=$(mktemp -d)
trap 'rm -rf "$build"' EXIT

# pkg-config sees libusb and cpp-httplib (for tavrik-view, with the files its
# own file requires) alone, and CMake's package searches for the test-only
# libraries are switched off: if the build configures and builds like this, it
# needs nothing but those two and a compiler.
pc_only="$build/pkgconfig"
mkdir -p "$pc_only"
for pc in libusb-1.0 cpp-httplib openssl libssl libcrypto zlib libbrotlicommon libbrotlidec libbrotlienc; do
  cp "$(pkg-config --variable pcfiledir "$pc")/$pc.pc" "$pc_only/"
done
# udev's own file, when there is one, says where its rules directory is.
if pkg-config --exists udev; then cp "$(pkg-config --variable pcfiledir udev)/udev.pc" "$pc_only/"; fi
# Debian's build flags, hardening included, as a package build uses them;
# CMake reads no CPPFLAGS, so the preprocessor's go with the compilers'.
eval "$(DEB_BUILD_MAINT_OPTIONS=hardening=+all dpkg-buildflags --export=sh)"
export CFLAGS="$CFLAGS $CPPFLAGS" CXXFLAGS="$CXXFLAGS $CPPFLAGS"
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
jobs=$(nproc)
[ "$jobs" -le 4 ] || jobs=4
cmake --build "$build" -j "$jobs" >/dev/null
(cd "$build" && cpack -G DEB >/dev/null)
deb=$(ls "$build"/tavrik_*.deb)
echo "test-package: built $(basename "$deb")"
dpkg-deb --info "$deb" | grep -E 'Package|Version|Depends'

# Every tag is shown; an error or a warning fails the run. The overrides the
# package carries (packaging/lintian-overrides) give their reasons.
lint_status=0
lintian --info --fail-on error,warning "$deb" >"$build/lintian.out" 2>&1 || lint_status=$?
grep -v '^running with root privileges' "$build/lintian.out" || true
if [ "$lint_status" -ne 0 ]; then
  echo "test-package: lintian found errors or warnings in $(basename "$deb") (status $lint_status)" >&2
  exit 1
fi
# The changelog's newest entry is this package's version.
version=$(dpkg-deb --field "$deb" Version)
dpkg-deb --fsys-tarfile "$deb" | tar -xO ./usr/share/doc/tavrik/changelog.Debian.gz | gzip -dc | head -1 |
  grep -qF "tavrik ($version)" || {
  echo "test-package: packaging/changelog.Debian does not begin with version $version" >&2
  exit 1
}

udevdir=$(pkg-config --variable=udevdir udev 2>/dev/null || true)
rule="${udevdir:-/usr/lib/udev}/rules.d/70-tavrik.rules"

"${sudo_cmd[@]}" dpkg -i "$deb" >/dev/null
status=0
fail() { echo "test-package: $*" >&2; status=1; }
/usr/bin/tavrik --version || fail "tavrik --version failed"
[ -f "$rule" ] || fail "no udev rule at $rule"
for page in tavrik tavrik-frames tavrik-view; do
  MANWIDTH=80 man --warnings=w "$page" 2>"$build/man.err" | grep -q "^NAME" || fail "man $page shows no page"
  [ ! -s "$build/man.err" ] || fail "man $page warned: $(cat "$build/man.err")"
done
# Without a camera the installed binary ends with the cannot-open line and status 2.
set +e
err=$(/usr/bin/tavrik 2>&1 >/dev/null)
rc=$?
set -e
[ "$rc" -eq 2 ] || fail "installed tavrik exited $rc without a camera: $err"
# The record readers, from where they were installed: the header compiles as
# C and C++, the Python module reads a record.
echo '#include <tavrik/records.h>' | cc -std=c99 -Wall -Wextra -Werror -fsyntax-only -x c - ||
  fail "tavrik/records.h does not compile as C"
echo '#include <tavrik/records.h>' | c++ -std=c++17 -Wall -Wextra -Werror -fsyntax-only -x c++ - ||
  fail "tavrik/records.h does not compile as C++"
printf 'VSCP\002\000\000\000ab' | PYTHONPATH=/usr/share/tavrik python3 -c '
import sys, tavrik_records
records = list(tavrik_records.read_records(sys.stdin.buffer))
assert records == [(b"VSCP", b"ab")], records' || fail "the installed tavrik_records module does not read a record"

"${sudo_cmd[@]}" dpkg -r tavrik >/dev/null
[ ! -e /usr/bin/tavrik ] && [ ! -e "$rule" ] || fail "dpkg -r left files behind"
[ "$status" -eq 0 ] && echo "test-package: ok"
exit "$status"
