#!/usr/bin/env bash
# Memory checks under valgrind memcheck: tavrik run against the emulated camera (tavrik under
# valgrind, inside camsim), tavrik without a camera, and camsim itself under valgrind.
#
#   memcheck.sh CASE work=DIR valgrind=PATH camsim=PATH tavrik=PATH supp=PATH \
#               trace_check=PATH unit_tests=PATH client=PATH cameras=DIR
#
# A case passes when the program ends as that case expects and valgrind reports no error and
# nothing definitely or indirectly lost. The only suppressions are those of
# camsim/umockdev-preload.supp, for umockdev's preload library sending ioctl arguments whole
# over its socket. On failure the valgrind log and the program's stderr are printed.
set -uo pipefail

case_name=${1:?usage: memcheck.sh CASE key=value...}
shift
work='' valgrind='' camsim='' tavrik='' supp='' trace_check='' unit_tests='' client='' cameras=''
for kv in "$@"; do
  case $kv in
    work=* | valgrind=* | camsim=* | tavrik=* | supp=* | trace_check=* | unit_tests=* | client=* | cameras=*) declare "$kv" ;;
    *) echo "memcheck.sh: unknown argument $kv" >&2; exit 2 ;;
  esac
done
if [ -z "$valgrind" ] || [ ! -x "$valgrind" ]; then
  echo "valgrind not found: skipped"
  exit 77
fi

rm -rf "$work"
mkdir -p "$work"
log=$work/valgrind.log
err=$work/stderr
out=$work/out.vscp
trace=$work/trace.jsonl

# Generous: on a loaded two-core machine valgrind starts slowly, and camsim under valgrind
# serves the camera slowly.
wait_limit=150
# camsim's own backstop: SIGTERM to its command after this, SIGKILL 10 s later.
backstop=(--seconds 200 --kill-after 10)
size=(--width 640 --height 480)

memcheck=(--leak-check=full "--show-leak-kinds=definite,indirect"
          "--errors-for-leak-kinds=definite,indirect" --error-exitcode=97
          --num-callers=40 --log-file="$log")
on_tavrik=("$valgrind" "${memcheck[@]}" --suppressions="$supp")
# camsim forks a pty guard and the command; only camsim itself is checked.
on_camsim=("$valgrind" "${memcheck[@]}" --child-silent-after-fork=yes)

fail() {
  echo "FAIL [$case_name]: $*"
  echo "----- valgrind ($log)"
  cat "$log" 2>/dev/null || echo "(no valgrind log)"
  echo "----- stderr of the run ($err)"
  tail -n 60 "$err" 2>/dev/null
  exit 1
}

summary() {
  grep -E "ERROR SUMMARY|definitely lost|indirectly lost|All heap blocks were freed" "$log" | sed 's/^==[0-9]*== *//'
}

check_valgrind() {
  [ -s "$log" ] || fail "valgrind wrote no log"
  grep -q "ERROR SUMMARY" "$log" || fail "valgrind did not finish its report"
  if ! grep -q "All heap blocks were freed" "$log"; then
    grep -q "definitely lost: 0 bytes in 0 blocks" "$log" || fail "memory definitely lost"
    grep -q "indirectly lost: 0 bytes in 0 blocks" "$log" || fail "memory indirectly lost"
  fi
  grep -q "ERROR SUMMARY: 0 errors" "$log" || fail "valgrind found errors"
}

expect_status() {  # expected actual
  [ "$2" -eq 97 ] && fail "valgrind found errors (exit 97)"
  [ "$2" -eq "$1" ] || fail "exit status $2, expected $1"
}

expect_line() {
  grep -qF -- "$1" "$err" || fail "missing line: $1"
}

refuse_line() {
  grep -qF -- "$1" "$err" && fail "unexpected line: $1"
  return 0
}

# Waits until every given line is in stderr, or the run (pid) ended, or the limit passed.
wait_for_lines() {
  local pid=$1
  shift
  local deadline=$((SECONDS + wait_limit)) line missing
  while :; do
    missing=
    for line in "$@"; do grep -qF -- "$line" "$err" || missing=$line; done
    [ -z "$missing" ] && return 0
    kill -0 "$pid" 2>/dev/null || fail "the run ended before: $missing"
    [ "$SECONDS" -ge "$deadline" ] && { kill -TERM "$pid"; wait "$pid"; fail "no '$missing' within ${wait_limit} s"; }
    sleep 0.2
  done
}

first_frame="STATUS First MJPEG frame delivered to UI."
clean_exit="STATUS libusb helper exited cleanly."
# While streaming: a click of the photo button (status endpoint) and a press of zoom+ (the
# polled vendor control), so that the button paths run under the checker as well.
buttons=(--set 'events=[{"at":0.3,"kind":"click"},{"at":0.6,"kind":"zoom","value":"33 00"}]')
button_lines=("EVENT PHOTO" "EVENT ZOOM_IN")

# Streams until the first frame and both button events are out, a second longer, and stops
# the run with SIGTERM to camsim, which passes it on. Sets rc.
stream_and_stop() {  # command...
  "$@" >"$out" 2>"$err" &
  local pid=$!
  wait_for_lines "$pid" "$first_frame" "${button_lines[@]}"
  sleep 1
  kill -TERM "$pid"
  wait "$pid"
  rc=$?
}

# Every frame written must be one the camera sent, in order. Slowed down by the checker,
# tavrik misses payloads now and then; it sees the gap and drops the frame that lost them.
check_frames() {
  "$trace_check" "$trace" "$out" --min-frames 1 ||
    fail "the frames written are not those the camera sent"
}

# tavrik under valgrind inside camsim, ending by itself at a fault: exit 3, no clean-exit line.
tavrik_fault() {  # expected-line camsim-options...
  local line=$1
  shift
  "$camsim" "${backstop[@]}" "$@" -- "${on_tavrik[@]}" "$tavrik" "${size[@]}" >"$out" 2>"$err"
  local rc=$?
  check_valgrind
  expect_status 3 "$rc"
  expect_line "$line"
  refuse_line "$clean_exit"
}

start=$SECONDS
case $case_name in
  tavrik_stream_stop)
    # Start, stream, buttons, and the stop that SIGTERM asks for.
    stream_and_stop "$camsim" "${backstop[@]}" --trace "$trace" "${buttons[@]}" -- \
      "${on_tavrik[@]}" "$tavrik" "${size[@]}"
    check_valgrind
    expect_status 0 "$rc"
    expect_line "$clean_exit"
    check_frames
    ;;
  tavrik_bulk_stream_stop)
    # The same over bulk transfers (and the halt cleared at the stop).
    stream_and_stop "$camsim" "${backstop[@]}" --trace "$trace" --set camera.kind=bulk "${buttons[@]}" -- \
      "${on_tavrik[@]}" "$tavrik" "${size[@]}"
    check_valgrind
    expect_status 0 "$rc"
    expect_line "$clean_exit"
    check_frames
    ;;
  tavrik_mode_changes)
    # Two mode changes on standard input: one the camera takes (the video transfers freed
    # and new ones made for the new size), one it refuses (this camera stalls every commit
    # from the third on), after which the old mode streams again.
    mkfifo "$work/stdin"
    exec 3<>"$work/stdin"
    "$camsim" "${backstop[@]}" --trace "$trace" --set faults.commit_stall_from=3 -- \
      "${on_tavrik[@]}" "$tavrik" "${size[@]}" <"$work/stdin" >"$out" 2>"$err" &
    pid=$!
    wait_for_lines "$pid" "$first_frame"
    echo "mode 1280x720 15" >&3
    wait_for_lines "$pid" "STATUS Camera agreed: 1280x720 "
    echo "mode 1920x1080 30" >&3
    wait_for_lines "$pid" "ERROR mode 1920x1080 30 failed: "
    sleep 1
    kill -TERM "$pid"
    wait "$pid"
    rc=$?
    exec 3>&-
    check_valgrind
    expect_status 0 "$rc"
    expect_line "$clean_exit"
    check_frames
    ;;
  tavrik_claim_busy)
    tavrik_fault "ERROR claim interface failed: LIBUSB_ERROR_BUSY" --set 'faults.claim_busy=[1]' ;;
  tavrik_probe_stall)
    # Stalls on 34 bytes and on the 26-byte retry.
    tavrik_fault "ERROR VS_PROBE SET_CUR failed" --set faults.probe_set=stall ;;
  tavrik_commit_stall)
    tavrik_fault "ERROR VS_COMMIT SET_CUR failed" --set faults.commit=stall ;;
  tavrik_set_interface_fails)
    tavrik_fault "ERROR set alt setting failed" --set faults.set_interface=EPIPE ;;
  tavrik_iso_submit_fails)
    # The fifth isochronous submission fails: the photo transfer and four video transfers
    # are in flight and must be cancelled and freed on the way out.
    tavrik_fault "ERROR submit iso failed" --set 'faults.urbs=[{"n":5,"submit":"ENOMEM"}]' ;;
  tavrik_no_camera)
    "${on_tavrik[@]}" "$tavrik" "${size[@]}" >"$out" 2>"$err"
    rc=$?
    check_valgrind
    expect_status 2 "$rc"
    expect_line "ERROR cannot open USB device"
    ;;
  tavrik_faults_while_streaming)
    # A status endpoint halted from the start (parked, cleared, retried, working again) and
    # packets failing inside frames (dropped and counted), then the stop.
    urbs=$(for n in $(seq 20 7 600); do printf '{"n":%d,"packet":%d,"status":"EPROTO"},' "$n" $((n % 32)); done)
    "$camsim" "${backstop[@]}" --trace "$trace" --set faults.status_stall=true --set "faults.urbs=[${urbs%,}]" -- \
      "${on_tavrik[@]}" "$tavrik" "${size[@]}" >"$out" 2>"$err" &
    pid=$!
    wait_for_lines "$pid" "$first_frame" "STATUS Photo button endpoint working again." \
      "STATUS Dropped damaged MJPEG frames: 1"
    kill -TERM "$pid"
    wait "$pid"
    rc=$?
    check_valgrind
    expect_status 0 "$rc"
    expect_line "STATUS Photo button endpoint stopped working: LIBUSB_TRANSFER_STALL"
    expect_line "$clean_exit"
    check_frames
    ;;
  tavrik_reader_gone)
    # The reader takes about two seconds of 640x480 video and goes away: tavrik sees EPIPE,
    # hands the camera back and exits 3.
    "$camsim" "${backstop[@]}" -- "${on_tavrik[@]}" "$tavrik" "${size[@]}" 2>"$err" | head -c 2000000 >"$out"
    rc=${PIPESTATUS[0]}
    check_valgrind
    expect_status 3 "$rc"
    expect_line "$first_frame"
    refuse_line "$clean_exit"
    [ "$(stat -c %s "$out")" -eq 2000000 ] || fail "the reader did not get its 2000000 bytes"
    ;;
  camsim_stream)
    # camsim under valgrind serving a plain tavrik: negotiation, streaming, status packets,
    # control reads, the stop and the close; the frames must be those the trace records.
    stream_and_stop "${on_camsim[@]}" "$camsim" "${backstop[@]}" --trace "$trace" "${buttons[@]}" -- \
      "$tavrik" "${size[@]}"
    check_valgrind
    expect_status 0 "$rc"
    expect_line "$clean_exit"
    check_frames
    ;;
  camsim_bus)
    # camsim under valgrind with two cameras (the second behind a hub) and the second's
    # unplug and re-plug: hubs, uevents, a new connection taking over the timeline, the old
    # one answering ENODEV, bandwidth released and reserved again.
    # camsim under valgrind is slow to serve: the client falls behind and loses payloads, so
    # it may drop images (and record only whole ones, which the trace may mark "gap").
    USB_CLIENT_ALLOW_BAD=1 "${on_camsim[@]}" "$camsim" "${backstop[@]}" --trace "$trace" --set devices.1.port=1-2.3 \
      --set 'events=[{"at":0.5,"kind":"unplug","device":1},{"at":1.0,"kind":"replug","device":1}]' -- \
      "$client" --serial CS0002 hotplug 640 480 20 "$out" >"$err" 2>&1
    rc=$?
    check_valgrind
    expect_status 0 "$rc"
    expect_line "reopened serial CS0002"
    "$trace_check" "$trace" "$out" --port 1-2.3 --untouched 1-1 --allow-gap-frames >>"$err" 2>&1 || fail "trace_check"
    ;;
  camsim_bulk)
    # camsim under valgrind serving a bulk camera whose payloads are whole numbers of packets
    # (zero-length packets, libusb's 16 KiB URBs with continuation, -EREMOTEIO and unlinked
    # URBs), then a real bulk camera (zoom_q2n: its vendor interface beside the video), then a
    # bulk camera of H.264 only (coded frames, not JPEG). Bulk waits for the host: no frame is
    # lost however slowly camsim runs under valgrind.
    "${on_camsim[@]}" "$camsim" "${backstop[@]}" --trace "$trace" --set camera.kind=bulk --set probe.payload=16384 -- \
      "$client" stream 640 480 2 "$out" >"$err" 2>&1
    rc=$?
    check_valgrind
    expect_status 0 "$rc"
    "$trace_check" "$trace" "$out" >>"$err" 2>&1 || fail "trace_check"
    "${on_camsim[@]}" "$camsim" "${backstop[@]}" --trace "$trace" \
      --device-descriptor "$cameras/zoom_q2n.device.bin" --config-descriptor "$cameras/zoom_q2n.config.bin" -- \
      "$client" stream 864 480 2 "$out" >"$err" 2>&1
    rc=$?
    check_valgrind
    expect_status 0 "$rc"
    "$trace_check" "$trace" "$out" >>"$err" 2>&1 || fail "trace_check"
    "${on_camsim[@]}" "$camsim" "${backstop[@]}" --trace "$trace" --set camera.kind=bulk --set 'camera.formats=["h264"]' -- \
      "$client" --format h264 stream 640 480 2 "$out" >"$err" 2>&1
    rc=$?
    check_valgrind
    expect_status 0 "$rc"
    "$trace_check" "$trace" "$out" >>"$err" 2>&1 || fail "trace_check"
    ;;
  camsim_controls)
    # camsim under valgrind with every control: the automatic modes' own changes and their
    # status packets, a brightness and then a saturation change while streaming (a ring of
    # each new look encoded, the stream changing to it, the earlier one dropped), a control
    # request never answered. Bulk, so that no frame is lost however slowly camsim runs.
    "${on_camsim[@]}" "$camsim" "${backstop[@]}" --trace "$trace" --set camera.kind=bulk --set camera.controls=all \
      --set controls.auto_update_ms=100 --set 'controls.faults=[{"control":"gain","fault":"timeout"}]' -- \
      "$client" --at 1 --ops "set:2:2:4000 sleep:0.5 set:2:7:0000 get:cur:2:4:2" stream 640 480 4 "$out" >"$err" 2>&1
    rc=$?
    check_valgrind
    expect_status 0 "$rc"
    expect_line "SET_CUR 2 7 ok"
    expect_line "GET_CUR 2 4 LIBUSB_ERROR_TIMEOUT"
    grep -q '"ev":"control_auto"' "$trace" || fail "no automatic change in the trace"
    "$trace_check" "$trace" "$out" >>"$err" 2>&1 || fail "trace_check"
    ;;
  camsim_stills)
    # camsim under valgrind taking stills and changing mode: a bulk camera's still over its
    # bulk still endpoint (method 3) and a new commit after the halt clear, then an
    # isochronous camera's still between video frames (method 2) and a commit refused while
    # it streams. The isochronous host may fall behind under valgrind: gaps are allowed.
    "${on_camsim[@]}" "$camsim" "${backstop[@]}" --trace "$trace" --set camera.kind=bulk --set camera.still_method=3 -- \
      "$client" --still 0.5:640x480 --restream 1:640x480:666666 stream 640 480 2 "$out" >"$err" 2>&1 ||
      fail "the client (status $?)"
    check_valgrind
    grep -q '^still 0 640x480 ok$' "$err" || fail "no still over the still endpoint"
    "$trace_check" "$trace" "$out" --stills 1 >>"$err" 2>&1 || fail "trace_check"
    USB_CLIENT_ALLOW_BAD=1 "${on_camsim[@]}" "$camsim" "${backstop[@]}" --trace "$trace" --set camera.still_method=2 -- \
      "$client" --still 0.5:640x480 --hot-commit 1:640x480:666666 stream 640 480 2 "$out" >"$err" 2>&1 ||
      fail "the client (status $?)"
    check_valgrind
    grep -q '^hot commit refused code 2$' "$err" || fail "a commit while streaming was not refused"
    "$trace_check" "$trace" "$out" --allow-gap-frames --stills 1 >>"$err" 2>&1 || fail "trace_check"
    ;;
  camsim_unit_tests)
    "${on_camsim[@]}" "$unit_tests" >"$err" 2>&1
    rc=$?
    check_valgrind
    expect_status 0 "$rc"
    ;;
  *)
    echo "memcheck.sh: unknown case $case_name" >&2
    exit 2
    ;;
esac
echo "PASS [$case_name] in $((SECONDS - start)) s"
summary
