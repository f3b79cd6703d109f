#!/usr/bin/env bash
# Shows one update end to end under wine: a program folder with the updater, its engine DLL
# and "update.ini"; a running "old version" whose process id is in the registry; a local
# HTTP server with the update archive. The updater ends the old process, downloads and
# unpacks the archive and starts the program named by START (a batch file of the archive).
# Build dir: UPD_BUILD_DIR (default build/x64 in this checkout).
set -euo pipefail
here=$(cd "$(dirname "$0")" && pwd)
root=$(dirname "$here")
. "$here/env.sh"
BUILD=${UPD_BUILD_DIR:-$root/build/x64}
run() { "$here/wine-run.sh" "$@"; }

echo "== set-up"
"$here/setup.sh"
trap '"$here/setup.sh" stop' EXIT

echo "== build (x86_64, $BUILD)"
# Only what the demo runs, so a folder that is mid-edit elsewhere does not stop it.
log=$(mktemp /tmp/updater-demo-build.XXXXXX)
build() {
  cmake --build "$BUILD" -j"$(nproc)" --target "$@" >>"$log" 2>&1 || {
    tail -40 "$log"
    echo "demo: building $* failed (log: $log)"
    exit 1
  }
}
upd_claim_build_dir "$BUILD" "$root"
cmake -S "$root" -B "$BUILD" -DCMAKE_TOOLCHAIN_FILE="$root/cmake/toolchain-x86_64.cmake" \
  >"$log" 2>&1 || { tail -40 "$log"; echo "demo: cmake failed (log: $log)"; exit 1; }
targets=$(cmake --build "$BUILD" --target help)
has_target() { grep -qE "^\.\.\. $1( |\$)" <<<"$targets"; }
build wintool $(has_target msgbox && echo msgbox)
if ! has_target Updater; then
  echo "demo: the updater is not built yet (no Updater target in app/): nothing to show."
  exit 0
fi
build Updater $(has_target engine && echo engine)   # engine: RirAvo190.dll

find_built() { find "$BUILD" -path '*/CMakeFiles' -prune -o -type f -iname "$1" -print | head -1; }
updater=$(find_built Updater.exe)
engine=$(find_built RirAvo190.dll)
wintool=$BUILD/bin/wintool.exe
oldapp=$BUILD/bin/msgbox.exe
if [ -z "$updater" ]; then
  echo "demo: the updater is not built yet (no Updater.exe in $BUILD): nothing to show."
  exit 0
fi
if [ -z "$engine" ]; then
  echo "demo: the zip engine is not built yet (no RirAvo190.dll in $BUILD): nothing to show."
  exit 0
fi

work=$(mktemp -d /tmp/updater-demo.XXXXXX)
program=$work/program
payload=$work/payload
served=$work/served
mkdir -p "$program" "$payload/data" "$served"
cp "$updater" "$program/Updater.exe"
cp "$engine" "$program/RirAvo190.dll"
echo "old version" >"$program/readme.txt"

# The update: a new readme, a file in a subfolder, and the program START names.
echo "new version 2.0" >"$payload/readme.txt"
echo "colour=blue" >"$payload/data/settings.txt"
printf 'echo started by the updater > started.txt\r\n' >"$payload/started.bat"
(cd "$payload" && zip -q -r "$served/update.zip" .)
size=$(stat -c %s "$served/update.zip")
echo "update.zip holds:"; unzip -Z1 "$served/update.zip" | sed 's/^/  /'

echo "== HTTP server on 127.0.0.1"
srvlog=$work/http.log
timeout 120 /usr/bin/python3 -u -m http.server --bind 127.0.0.1 --directory "$served" 0 \
  >"$srvlog" 2>&1 &
srvpid=$!
trap 'kill $srvpid 2>/dev/null || true; "$here/setup.sh" stop' EXIT
port=
for _ in $(seq 100); do
  port=$(sed -n 's/.* port \([0-9]*\) .*/\1/p' "$srvlog" | head -1)
  [ -n "$port" ] && break
  sleep 0.1
done
[ -n "$port" ] || { echo "demo: the HTTP server did not start"; cat "$srvlog"; exit 1; }
echo "serving update.zip ($size bytes) at http://127.0.0.1:$port/update.zip"

cat >"$program/update.ini" <<INI
[UPDATE]
PLIK=update.zip
HOST=http://127.0.0.1:$port
START=started.bat
DLUGOSC=$size
INI
sed -i 's/$/\r/' "$program/update.ini"

# The running old version: a program of ours whose process id goes into the registry.
oldpid=0
if [ -f "$oldapp" ]; then
  setsid "$here/wine-run.sh" "$oldapp" "Rostvin 2010 (old version)" "running" \
    </dev/null >/dev/null 2>&1 &
  oldjob=$!
  oldpid=$(run "$wintool" wait "Rostvin 2010 (old version)" 10000 |
           sed -n 's/.*"pid":\([0-9]*\).*/\1/p')
fi
run "$wintool" setreg 'Software\Velkar\Rostvin 2010' CurrentProcessID "${oldpid:-0}"
echo "registry: HKCU\\Software\\Velkar\\Rostvin 2010 CurrentProcessID=${oldpid:-0}"

echo "== running the updater in $program"
echo "update.ini:"; sed 's/\r$//; s/^/  /' "$program/update.ini"
rc=0
(cd "$program" && timeout 60 "$here/wine-run.sh" "$program/Updater.exe") || rc=$?
if [ "$rc" = 124 ]; then
  echo "demo: the updater did not end within 60 s (killed)"
  run "$wintool" list | grep -v '"visible":false' || true
fi
sleep 1   # START runs detached

echo "== result (updater exit code $rc)"
echo "files in the program folder:"
(cd "$program" && find . -type f | sort | while read -r f; do
  printf '  %-22s %6s bytes\n' "${f#./}" "$(stat -c %s "$f")"
done)
echo "readme.txt now reads: $(cat "$program/readme.txt")"
if [ -f "$program/started.txt" ]; then
  echo "START ran: started.txt reads: $(tr -d '\r' <"$program/started.txt")"
else
  echo "START did not run (no started.txt)"
fi
if [ "${oldpid:-0}" != 0 ]; then
  if kill -0 "$oldjob" 2>/dev/null; then
    echo "the old version (pid $oldpid) is still running"
    kill -- -"$oldjob" 2>/dev/null || true
  else
    echo "the old version (pid $oldpid) was ended"
  fi
fi
echo "HTTP server log:"; sed 's/^/  /' "$srvlog" | grep -v '^  Serving' || true
# The process id is stale now: a later run of the updater would end whatever has it then.
run "$wintool" delreg 'Software\Velkar\Rostvin 2010' CurrentProcessID >/dev/null || true
