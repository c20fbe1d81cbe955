#!/usr/bin/env bash
# Takes docs/screenshot.png: the window with a picture open and Execute's report box, on a
# virtual X display, driven from the keyboard as a user would. Checks the exit status too.
set -euo pipefail
cd "$(dirname "$0")/.."
scripts/install-deps.sh --gui --xvfb
cmake --preset default >/dev/null
cmake --build --preset default --target vantoril

work=$(mktemp -d)
xvfb_pid=""
app_pid=""
cleanup() {
  [ -n "$app_pid" ] && kill "$app_pid" 2>/dev/null || true
  [ -n "$xvfb_pid" ] && kill "$xvfb_pid" 2>/dev/null || true
  rm -rf "$work"
}
trap cleanup EXIT

display=99
while [ -e "/tmp/.X11-unix/X$display" ] || [ -e "/tmp/.X$display-lock" ]; do display=$((display + 1)); done
Xvfb ":$display" -screen 0 1024x768x24 -nolisten tcp >"$work/xvfb.log" 2>&1 &
xvfb_pid=$!
export DISPLAY=":$display" QT_QPA_PLATFORM=xcb XDG_RUNTIME_DIR="$work/runtime"
mkdir -m 700 "$XDG_RUNTIME_DIR"
for _ in $(seq 50); do xdpyinfo >/dev/null 2>&1 && break; sleep 0.1; done

# A picture to measure: a dark disc low on the left, a grey block up on the right.
convert -size 420x280 xc:'#f4f1e8' \
  -fill '#20242c' -draw 'circle 130,180 130,110' \
  -fill '#8a93a6' -draw 'rectangle 280,40 380,110' \
  -fill '#c9b27c' -draw 'rectangle 30,30 90,60' BMP3:"$work/shapes.bmp"

(cd "$work" && exec "$OLDPWD/build/default/arprog/vantoril") &
app_pid=$!
frame=$(timeout 20 xdotool search --sync --onlyvisible --name '^Vantoril$' | head -1) ||
  { echo "the window did not come up" >&2; exit 1; }
xdotool windowmove "$frame" 40 30 windowsize "$frame" 560 420
sleep 0.5

key() {  # no window manager: give the frame the focus before each key
  xdotool windowfocus --sync "$frame" 2>/dev/null || true
  xdotool key "$@"
  sleep 0.5
}
key alt+f
key p
xdotool type --delay 20 "$work/shapes.bmp"
xdotool key Return
sleep 1
[ "$(xdotool getwindowname "$frame")" = "Vantoril - shapes.bmp" ] || { echo "picture not opened" >&2; exit 1; }
key alt+e
timeout 20 xdotool search --sync --onlyvisible --name '^Blackness Balance$' >/dev/null ||
  { echo "no report box after Execute" >&2; exit 1; }
sleep 0.7
[ -s "$work/out.bmp" ] || { echo "out.bmp not written" >&2; exit 1; }

mkdir -p docs
import -window root "$work/root.png"
# The frame with the box over it, down to a few colours so the file stays small.
eval "$(xdotool getwindowgeometry --shell "$frame")"
convert "$work/root.png" -crop "${WIDTH}x${HEIGHT}+${X}+${Y}" +repage -strip -dither None -colors 64 \
  PNG8:docs/screenshot.png

xdotool key Return
sleep 0.5
key alt+f
key x
status=0
wait "$app_pid" || status=$?
app_pid=""
echo "vantoril exited with status $status; docs/screenshot.png written"
[ "$status" -eq 0 ]
