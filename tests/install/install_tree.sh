#!/usr/bin/env bash
# install_tree.sh BUILD_DIR VERSION: `cmake --install` with the prefix
# /usr/local into a scratch DESTDIR, then checks what landed there and that
# it works from there. The udev rule goes to udev's own rules directory
# whatever the prefix, so it lands outside the prefix.
set -euo pipefail
build=$1
version=$2
root=$(mktemp -d)
trap 'rm -rf "$root"' EXIT
prefix="$root/usr/local"

DESTDIR="$root" cmake --install "$build" --prefix /usr/local >/dev/null
rules_dir=$(sed -n 's/^TAVRIK_UDEV_RULES_DIR:PATH=//p' "$build/CMakeCache.txt")
rule="$root$rules_dir/70-tavrik.rules"
case "$rules_dir" in
  /usr/local/*) echo "install_tree: the udev rule goes under /usr/local, which udev does not read" >&2; exit 1 ;;
esac

fail() { echo "install_tree: $*" >&2; exit 1; }
for f in bin/tavrik bin/tavrik-frames share/man/man1/tavrik.1.gz share/man/man1/tavrik-frames.1.gz \
         include/tavrik/records.h share/tavrik/tavrik_records.py share/doc/tavrik/README.md; do
  [ -e "$prefix/$f" ] || fail "missing $f"
done
[ -e "$rule" ] || fail "missing the udev rule $rules_dir/70-tavrik.rules"
[ -x "$prefix/bin/tavrik" ] || fail "bin/tavrik is not executable"
# Every installed program has its manual page, programs added later too.
for program in "$prefix"/bin/*; do
  [ -e "$prefix/share/man/man1/$(basename "$program").1.gz" ] || fail "$(basename "$program") has no manual page"
done

out=$("$prefix/bin/tavrik" --version)
[ "$out" = "tavrik $version" ] || fail "--version printed '$out'"

# The rule names the default camera and its seat and group forms.
grep -q 'ATTR{idVendor}=="1b3f", ATTR{idProduct}=="2002"' "$rule" ||
  fail "the rule does not name 1b3f:2002"
grep -q 'TAG+="uaccess"' "$rule" || fail "no uaccess rule"
grep -q 'GROUP=' "$rule" || fail "no GROUP alternative"

# man renders the compressed pages without warnings, and tavrik's covers every
# option --help names, the records, the commands on standard input, the one
# environment variable and the statuses; tavrik-view's every option its
# --help names.
page_of() {
  MANWIDTH=80 man -l --warnings=w "$prefix/share/man/man1/$1.1.gz" 2>"$root/man.err" | col -b
  [ ! -s "$root/man.err" ] || fail "man $1 warned: $(cat "$root/man.err")"
}
page=$(page_of tavrik)
options=$("$prefix/bin/tavrik" --help | sed -n 's/^  \(--[a-z-]*\).*/\1/p')
[ -n "$options" ] || fail "--help names no option"
for word in $options VSCP VSFI VSST 'EXIT STATUS' SIGTERM 'STATUS libusb helper exited cleanly.' \
            'STANDARD INPUT' controls 'CONTROLS END' 'get NAME' 'set NAME VALUE' 'mode WIDTHxHEIGHT FPS' \
            'xu get' 'xu set' 'still WIDTHxHEIGHT' TAVRIK_RECORD_WRITEV; do
  grep -qF -- "$word" <<<"$page" || fail "the manual page does not mention $word"
done
if [ -x "$prefix/bin/tavrik-view" ]; then
  view_page=$(page_of tavrik-view)
  view_options=$("$prefix/bin/tavrik-view" --help | sed -n 's/^  \(--[a-z-]*\).*/\1/p')
  [ -n "$view_options" ] || fail "tavrik-view --help names no option"
  for word in $view_options --help 'EXIT STATUS'; do
    grep -qF -- "$word" <<<"$view_page" || fail "tavrik-view's manual page does not mention $word"
  done
fi
frames_page=$(page_of tavrik-frames)
for word in --mjpeg 'EXIT STATUS' frame-000001.jpg; do
  grep -qF -- "$word" <<<"$frames_page" || fail "tavrik-frames' manual page does not mention $word"
done
echo "install_tree: ok ($root)"
