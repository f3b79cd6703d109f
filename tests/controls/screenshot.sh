#!/bin/sh
# Screenshots of the demo form with both bars at several values, under Xvfb with a wine prefix
# that has a real graphics driver (the test prefix has the null one). For looking, not asserting.
#   tests/controls/screenshot.sh [build dir] [output dir]
# Writes one picture per pair of values and, with ImageMagick's montage, all of them stacked
# and labelled in bars.png.
set -eu
here=$(cd "$(dirname "$0")" && pwd)
build=${1:-$(cd "$here/../.." && pwd)/build/x64}
out=${2:-$build/screenshots}
demo=$build/bin/visdemo.exe
[ -f "$demo" ] || { echo "no $demo: build the visdemo target first" >&2; exit 1; }
mkdir -p "$out"
export WINEPREFIX="$build/screenshot-prefix" WINEDEBUG=-all
export WINEDLLOVERRIDES="mscoree,mshtml=;winedbg.exe,winemenubuilder.exe=d"
display=:$(( ( $$ % 200 ) + 50 ))
Xvfb "$display" -screen 0 800x600x24 -nolisten tcp >/dev/null 2>&1 &
xvfb=$!
trap 'WINEPREFIX="$WINEPREFIX" wineserver -k >/dev/null 2>&1 || true; kill $xvfb 2>/dev/null || true' EXIT
export DISPLAY=$display
sleep 1
if [ ! -f "$WINEPREFIX/system.reg" ]; then
  setarch "$(uname -m)" -R /usr/lib/wine/wine64 wineboot -i >/dev/null 2>&1
  cp /usr/share/wine/fonts/*.ttf "$WINEPREFIX/drive_c/windows/Fonts/" 2>/dev/null || true
fi
for pair in "0 0" "12 5" "37 37" "63 75" "100 100"; do
  set -- $pair
  setarch "$(uname -m)" -R /usr/lib/wine/wine64 "$demo" "$1" "$2" 4 >/dev/null 2>&1 &
  pid=$!
  id=""
  for _ in $(seq 1 40); do
    id=$(xwininfo -root -tree 2>/dev/null | awk '/"Progress bars"/ {print $1; exit}')
    [ -n "$id" ] && break
    sleep 0.25
  done
  sleep 1
  if [ -n "$id" ]; then
    import -window "$id" "$out/bars-$1-$2.png" && echo "$out/bars-$1-$2.png"
  else
    echo "no window for $1 $2" >&2
  fi
  wait $pid || true
done
shots=""
for f in "$out"/bars-*-*.png; do [ -f "$f" ] && shots="$shots $f"; done
if [ -n "$shots" ] && command -v montage >/dev/null 2>&1; then
  # Labels in the form's own font: ImageMagick's default font may be missing.
  montage -font /usr/share/wine/fonts/tahoma.ttf -pointsize 12 -label '%t' $(ls -v $shots) \
    -tile 1x -geometry +4+4 "$out/bars.png" && echo "$out/bars.png"
fi
