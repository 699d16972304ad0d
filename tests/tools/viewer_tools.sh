#!/usr/bin/env bash
# viewer_tools.sh CAMSIM TAVRIK TAVRIK_FRAMES
#
# Runs the README's recording commands with the emulated camera in front of
# tavrik, and checks that each file holds exactly the frames tavrik wrote:
#   tavrik | tavrik-frames --mjpeg | ffmpeg -f mjpeg -use_wallclock_as_timestamps 1 -i - -c copy out.mkv
#   tavrik | tavrik-frames --mjpeg | gst-launch-1.0 -e fdsrc fd=0 ! image/jpeg,framerate=30/1 ! jpegparse ! avimux ! filesink location=out.avi
# and that the plain MJPEG stream decodes (what ffplay and a GStreamer window
# would show).
set -euo pipefail
camsim=$1
tavrik=$2
frames=$3
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
cd "$work"

fail() { echo "viewer_tools: $*" >&2; exit 1; }
packets() { ffprobe -v error -count_packets -select_streams v:0 -show_entries stream=nb_read_packets -of csv=p=0 "$1"; }
records() { "$frames" "$work/$1.d" <"$1" 2>/dev/null; ls "$work/$1.d" | wc -l; }
# camsim stands in for the camera; tee keeps what tavrik wrote for the count.
camera() { "$camsim" --seconds 3 -- "$tavrik" --width 640 --height 480 2>>tavrik.err | tee "$1"; }

camera ff.vscp | "$frames" --mjpeg 2>/dev/null |
  ffmpeg -hide_banner -loglevel error -f mjpeg -use_wallclock_as_timestamps 1 -i - -c copy out.mkv
n=$(records ff.vscp)
[ "$n" -ge 60 ] || fail "tavrik wrote only $n records in 3 s"
[ "$(packets out.mkv)" = "$n" ] || fail "ffmpeg's out.mkv has $(packets out.mkv) frames, tavrik wrote $n"
[ "$(ffprobe -v error -select_streams v:0 -show_entries stream=codec_name,width,height -of csv=p=0 out.mkv)" = "mjpeg,640,480" ] ||
  fail "out.mkv is not 640x480 MJPEG"

camera gst.vscp | "$frames" --mjpeg 2>/dev/null |
  gst-launch-1.0 -q -e fdsrc fd=0 ! image/jpeg,framerate=30/1 ! jpegparse ! avimux ! filesink location=out.avi >/dev/null
n=$(records gst.vscp)
[ "$n" -ge 60 ] || fail "tavrik wrote only $n records in 3 s"
[ "$(packets out.avi)" = "$n" ] || fail "GStreamer's out.avi has $(packets out.avi) frames, tavrik wrote $n"

# Every image of the plain stream decodes, in both tools.
"$frames" --mjpeg <ff.vscp 2>/dev/null | ffmpeg -v error -xerror -f mjpeg -i - -f null - || fail "ffmpeg could not decode the stream"
"$frames" --mjpeg <ff.vscp 2>/dev/null |
  gst-launch-1.0 -q fdsrc fd=0 ! jpegparse ! jpegdec ! videoconvert ! fakesink >/dev/null || fail "GStreamer could not decode the stream"
echo "viewer_tools: ok ($n frames)"
