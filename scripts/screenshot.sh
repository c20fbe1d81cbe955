#!/usr/bin/env bash
# Takes screenshot.png: the window after Execute, with the cross over the picture and the
# figures in the status bar, on a virtual X display under a window manager, driven from the
# keyboard as a user would. Checks the exit status too. It goes to a new temporary folder,
# which is printed, or with --update-docs to docs/screenshot.png. VANTORIL_DISPLAY picks the
# display number (default: the first free one from 99); VANTORIL_SHOTS keeps every picture
# taken there.
# Usage: scripts/screenshot.sh [--update-docs]
set -euo pipefail
cd "$(dirname "$0")/.."
update=0
for arg in "$@"; do
  case "$arg" in
    --update-docs) update=1 ;;
    *) echo "screenshot: unknown option $arg" >&2; exit 2 ;;
  esac
done
if [ "$update" -eq 1 ]; then out=docs; else out=$(mktemp -d /tmp/vantoril-screenshot.XXXX); fi
scripts/install-deps.sh --gui --xvfb
cmake --preset default >/dev/null
cmake --build --preset default --target vantoril

work=$(mktemp -d /tmp/vt.XXXX)
xvfb_pid=""
wm_pid=""
app_pid=""
cleanup() {
  [ -n "$app_pid" ] && kill "$app_pid" 2>/dev/null || true
  [ -n "$wm_pid" ] && kill "$wm_pid" 2>/dev/null || true
  [ -n "$xvfb_pid" ] && kill "$xvfb_pid" 2>/dev/null || true
  rm -rf "$work"
}
trap cleanup EXIT

display=${VANTORIL_DISPLAY:-99}
while [ -e "/tmp/.X11-unix/X$display" ] || [ -e "/tmp/.X$display-lock" ]; do display=$((display + 1)); done
Xvfb ":$display" -screen 0 1280x800x24 -nolisten tcp >"$work/xvfb.log" 2>&1 &
xvfb_pid=$!
# Nothing of the user's own: no settings read or written outside this run's folder.
export DISPLAY=":$display" QT_QPA_PLATFORM=xcb XDG_RUNTIME_DIR="$work/runtime" HOME="$work/home"
mkdir -m 700 "$XDG_RUNTIME_DIR" "$HOME"
for _ in $(seq 50); do xdpyinfo >/dev/null 2>&1 && break; sleep 0.1; done
openbox >"$work/openbox.log" 2>&1 &
wm_pid=$!
sleep 0.5

shots=${VANTORIL_SHOTS:-$work}
mkdir -p "$shots"
shot() { import -window root "$shots/$1.png"; }

mkdir "$work/pictures"
# A picture to measure: a dark disc low on the left, a grey block up on the right.
convert -size 720x420 xc:'#f4f1e8' \
  -fill '#20242c' -draw 'circle 220,270 220,165' \
  -fill '#8a93a6' -draw 'rectangle 480,60 640,165' \
  -fill '#c9b27c' -draw 'rectangle 50,45 150,90' BMP3:"$work/pictures/shapes.bmp"

(cd "$work/pictures" && exec "$OLDPWD/build/default/arprog/vantoril") &
app_pid=$!
frame=$(timeout 20 xdotool search --sync --onlyvisible --name '^Vantoril$' | head -1) ||
  { echo "the window did not come up" >&2; exit 1; }
xdotool windowmove "$frame" 40 30 windowsize "$frame" 1040 500
sleep 0.5

key() {
  xdotool windowactivate --sync "$frame" 2>/dev/null || xdotool windowfocus --sync "$frame" 2>/dev/null || true
  xdotool key "$@"
  sleep 0.5
}
key alt+f
key p
timeout 20 xdotool search --sync --onlyvisible --name '^Open$' >/dev/null ||
  { echo "no file dialog" >&2; exit 1; }
sleep 0.5
shot dialog
# The name without its extension: the default one is added.
xdotool type --delay 20 "$work/pictures/shapes"
xdotool key Return
for _ in $(seq 50); do
  [ "$(xdotool getwindowname "$frame")" = "Vantoril - shapes.bmp" ] && break
  sleep 0.1
done
[ "$(xdotool getwindowname "$frame")" = "Vantoril - shapes.bmp" ] || { echo "picture not opened" >&2; exit 1; }
sleep 0.5
shot opened
key alt+e
box=$(timeout 20 xdotool search --sync --onlyvisible --name '^Blackness Balance$' | head -1) ||
  { echo "no report box after Execute" >&2; exit 1; }
sleep 0.7
[ -s "$work/pictures/out.bmp" ] || { echo "out.bmp not written" >&2; exit 1; }
shot report
xdotool windowactivate --sync "$box" 2>/dev/null || true
xdotool key Return
sleep 0.7
shot result

mkdir -p "$out"
# The frame with its decorations, the cross and the status bar, down to a few colours so the
# file stays small.
import -window "$frame" -frame "$work/frame.png"
convert "$work/frame.png" +repage -strip -dither None -colors 64 PNG8:"$out/screenshot.png"

key alt+f
key x
status=0
wait "$app_pid" || status=$?
app_pid=""
echo "vantoril exited with status $status; $out/screenshot.png written"
[ "$status" -eq 0 ]
