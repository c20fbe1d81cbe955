#!/usr/bin/env bash
# Takes report.png: vantoril-balance's report of a folder of pictures, opened as a file in
# headless Chromium. Fails on any message the page writes to the console. Without a folder
# it makes sample pictures of its own. The picture goes to a new temporary folder, which is
# printed, or with --update-docs to docs/report.png.
# Usage: scripts/report-screenshot.sh [--update-docs] [--measures=LIST] [PICTURE-FOLDER]
#   (docs/report.png shows the bitmap test suite's good pictures: ../shared/bmpsuite/g)
set -euo pipefail
cd "$(dirname "$0")/.."
update=0
pictures=""
measures=()
for arg in "$@"; do
  case "$arg" in
    --update-docs) update=1 ;;
    --measures=*) measures=("$arg") ;;
    -*) echo "report-screenshot: unknown option $arg" >&2; exit 2 ;;
    *) pictures=$arg ;;
  esac
done
[ -z "$pictures" ] || [ -d "$pictures" ] || { echo "report-screenshot: no folder $pictures" >&2; exit 1; }
scripts/install-deps.sh --chromium
cmake --preset nogui >/dev/null
cmake --build --preset nogui --target vantoril-balance
if [ "$update" -eq 1 ]; then out=docs; else out=$(mktemp -d /tmp/vantoril-report-shot.XXXX); fi

work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT

if [ -z "$pictures" ]; then
  # Samples: shapes of several sizes and formats, one totally white, one not a picture.
  pictures=$work/samples
  mkdir "$pictures"
  i=0
  for shape in '320x200 circle 90,120 90,60' '240x240 rectangle 150,20 230,90' \
              '400x150 circle 330,40 330,10' '200x300 rectangle 20,200 90,290' \
              '300x300 circle 150,150 150,100' '360x240 rectangle 10,10 60,230'; do
    set -- $shape
    for ext in bmp png jpg gif; do
      i=$((i + 1))
      convert -size "$1" xc:'#f4f1e8' -fill '#20242c' -draw "$2 $3 $4" \
        -fill '#8a93a6' -draw "rectangle $((i * 7)),$((i * 5)) $((i * 7 + 40)),$((i * 5 + 30))" \
        "$pictures/sample-$(printf %02d $i).$ext"
    done
  done
  convert -size 120x80 xc:white BMP3:"$pictures/white.bmp"
  echo "not a picture" >"$pictures/notes.bmp"
fi

# Pictures that cannot be read make the tool exit with 1; the report is written all the same.
status=0
tool=$PWD/build/nogui/tools/vantoril-balance
(cd "$pictures" && exec "$tool" --report "$work/report" "${measures[@]}" -- *) >"$work/tool.out" 2>"$work/tool.err" ||
  status=$?
[ "$status" -le 1 ] && [ -f "$work/report/index.html" ] ||
  { cat "$work/tool.err" >&2; echo "report-screenshot: no report written" >&2; exit 1; }
# Every thumbnail the page shows is there.
grep -o 'src="thumbs/[0-9]*\.jpg"' "$work/report/index.html" | sed 's/src="//; s/"$//' |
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

mkdir -p "$out"
# Down to a few colours so the file stays small.
if command -v convert >/dev/null; then
  convert "$work/shot.png" -strip -dither None -colors 128 PNG8:"$out/report.png"
else
  cp "$work/shot.png" "$out/report.png"
fi
echo "$out/report.png written from a report of $(grep -c . "$work/report/balance.csv") lines of balance.csv"
