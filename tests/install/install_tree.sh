#!/usr/bin/env bash
# install_tree.sh BUILD_DIR VERSION: `cmake --install` into a scratch prefix,
# then checks what landed there and that it works from there.
set -euo pipefail
build=$1
version=$2
prefix=$(mktemp -d)
trap 'rm -rf "$prefix"' EXIT

cmake --install "$build" --prefix "$prefix" >/dev/null

fail() { echo "install_tree: $*" >&2; exit 1; }
for f in bin/tavrik bin/tavrik-frames lib/udev/rules.d/70-tavrik.rules share/man/man1/tavrik.1; do
  [ -e "$prefix/$f" ] || fail "missing $f"
done
[ -x "$prefix/bin/tavrik" ] || fail "bin/tavrik is not executable"

out=$("$prefix/bin/tavrik" --version)
[ "$out" = "tavrik $version" ] || fail "--version printed '$out'"

# The rule names the default camera and its seat and group forms.
grep -q 'ATTR{idVendor}=="1b3f", ATTR{idProduct}=="2002"' "$prefix/lib/udev/rules.d/70-tavrik.rules" ||
  fail "the rule does not name 1b3f:2002"
grep -q 'TAG+="uaccess"' "$prefix/lib/udev/rules.d/70-tavrik.rules" || fail "no uaccess rule"
grep -q 'GROUP=' "$prefix/lib/udev/rules.d/70-tavrik.rules" || fail "no GROUP alternative"

# man renders the page without warnings and it covers the options and statuses.
page=$(MANWIDTH=80 man -l --warnings=w "$prefix/share/man/man1/tavrik.1" 2>"$prefix/man.err" | col -b)
[ ! -s "$prefix/man.err" ] || fail "man warned: $(cat "$prefix/man.err")"
for word in --vid --pid --width --height --fps --zoom-poll-ms --help --version VSCP 'EXIT STATUS' SIGTERM \
            'STATUS libusb helper exited cleanly.'; do
  grep -qF -- "$word" <<<"$page" || fail "the manual page does not mention $word"
done
echo "install_tree: ok ($prefix)"
