#!/usr/bin/env bash
# Takes docs/report.png: vantoril-balance's report of the bitmap test suite's good pictures,
# opened as a file in headless Chromium. Fails on any message the page writes to the console.
# Usage: scripts/report-screenshot.sh [PICTURE-FOLDER]   (default: $VANTORIL_BMPSUITE/g,
# or ../shared/bmpsuite/g)
set -euo pipefail
cd "$(dirname "$0")/.."
pictures=${1:-${VANTORIL_BMPSUITE:-../shared/bmpsuite}/g}
[ -d "$pictures" ] || { echo "report-screenshot: no folder $pictures" >&2; exit 1; }
scripts/install-deps.sh --chromium
cmake --preset nogui >/dev/null
cmake --build --preset nogui --target vantoril-balance

work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT

# Pictures that cannot be read make the tool exit with 1; the report is written all the same.
status=0
tool=$PWD/build/nogui/tools/vantoril-balance
(cd "$pictures" && exec "$tool" --report "$work/report" *.bmp) >"$work/tool.out" 2>"$work/tool.err" ||
  status=$?
[ "$status" -le 1 ] && [ -f "$work/report/index.html" ] ||
  { cat "$work/tool.err" >&2; echo "report-screenshot: no report written" >&2; exit 1; }
# Every thumbnail the page shows is there.
grep -o 'src="thumbs/[0-9]*\.png"' "$work/report/index.html" | sed 's/src="//; s/"$//' |
  while read -r t; do [ -s "$work/report/$t" ] || { echo "missing $t" >&2; exit 1; }; done

flags=(--headless --disable-gpu --no-first-run --disable-background-networking
       --disable-component-update --disable-sync --user-data-dir="$work/profile"
       --enable-logging=stderr --v=0 --hide-scrollbars --window-size=1280,1500
       --virtual-time-budget=5000)
[ "$(id -u)" -ne 0 ] || flags+=(--no-sandbox)
timeout 120 chromium "${flags[@]}" --screenshot="$work/shot.png" \
  "file://$work/report/index.html" >"$work/chromium.out" 2>"$work/chromium.err" ||
  { cat "$work/chromium.err" >&2; echo "report-screenshot: chromium failed" >&2; exit 1; }
[ -s "$work/shot.png" ] || { echo "report-screenshot: no screenshot" >&2; exit 1; }
if grep -E ':CONSOLE[:(]' "$work/chromium.err" >&2; then
  echo "report-screenshot: the page wrote to the console" >&2
  exit 1
fi

# The sorting and the filter, driven on a copy of the page: a fault is a console message.
cat >"$work/drive.js" <<'JS'
<script>
(function(){
var key=document.getElementById('key'),desc=document.getElementById('desc');
var q=document.getElementById('q'),items=document.querySelectorAll('#pics li');
key.value='a';desc.checked=true;key.dispatchEvent(new Event('change'));
var last=Infinity,seenEmpty=false;
document.querySelectorAll('#pics li').forEach(function(li){
var v=li.getAttribute('data-a');
if(v===null){seenEmpty=true;return;}
if(seenEmpty||+v>last)console.error('not sorted by Average_Br-s');last=+v;});
var name=items[0].querySelector('.n').textContent;
q.value=name.toUpperCase();q.dispatchEvent(new Event('input'));
var shown=0;items.forEach(function(li){if(!li.hidden)shown++;});
if(shown<1||items[0].hidden)console.error('the filter hid '+name);
key.value='';key.dispatchEvent(new Event('change'));
if(document.querySelector('#pics li')!==items[0])console.error('list order not restored');
})();
</script>
JS
sed -e "/<\/body>/{r $work/drive.js" -e "}" "$work/report/index.html" >"$work/report/driven.html"
timeout 120 chromium "${flags[@]}" --dump-dom "file://$work/report/driven.html" >/dev/null \
  2>"$work/driven.err" || { cat "$work/driven.err" >&2; exit 1; }
if grep -E ':CONSOLE[:(]' "$work/driven.err" >&2; then
  echo "report-screenshot: sorting or filtering failed" >&2
  exit 1
fi

mkdir -p docs
# Down to a few colours so the file stays small.
if command -v convert >/dev/null; then
  convert "$work/shot.png" -strip -dither None -colors 128 PNG8:docs/report.png
else
  cp "$work/shot.png" docs/report.png
fi
echo "docs/report.png written from a report of $(grep -c . "$work/report/balance.csv") lines of balance.csv"
