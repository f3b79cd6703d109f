#!/usr/bin/env bash
# Runs every benchmark, one after another, against the x86_64 build (UPD_BUILD_DIR, default
# build/x64 in the checkout), by hand; never part of the test run:
#   bash bench/run_all.sh                  the sizes each benchmark describes (tens of minutes,
#                                          a few GB of scratch space in the temporary folder)
#   BENCH_QUICK=1 bash bench/run_all.sh    smaller sizes and single runs, for a first look
# Each benchmark prints its figures beside its peers and the ratio; the closing summary
# repeats those lines, one block per benchmark. The wine session of $WINEPREFIX is started
# first (programs share its server: on a busy machine use a prefix of your own) and stopped
# at the end. Exits non-zero when a benchmark failed to run.
set -uo pipefail
here=$(cd "$(dirname "$0")" && pwd)
root=$(dirname "$here")
. "$root/tools/env.sh"

export UPD_BUILD_DIR=${UPD_BUILD_DIR:-$root/build/x64}
BIN=$UPD_BUILD_DIR/bin
WINE_RUN=$root/tools/wine-run.sh
PY=/usr/bin/python3
LOGS=$(mktemp -d /tmp/updater-bench.XXXXXX)
if [ "${BENCH_QUICK:-0}" = 1 ]; then
  SOCKET_MB=64 CONTROLS_CALLS=500 UPDATER_ARGS="--runs 1 --mb 20" RUNS_OF=1 TIMER_TICKS=5
  ITEM_RECORDS=100000 UNDO_COMPONENTS=16000
  export BENCH_MB=${BENCH_MB:-32} RUNS=${RUNS:-1} BENCH_REPEAT=${BENCH_REPEAT:-1}
else
  SOCKET_MB=256 CONTROLS_CALLS=2000 UPDATER_ARGS="" RUNS_OF=3 TIMER_TICKS=20
  ITEM_RECORDS=1000000 UNDO_COMPONENTS=64000
fi

for exe in socket_bench controls_bench http_get_bench wininet_get zbextract zblist Updater zbadd \
  https_get_bench wininet_https_get md5_bench mime_bench pngtool compresstool threadtimer_bench \
  items_bench undo_bench; do
  if [ ! -f "$BIN/$exe.exe" ]; then
    echo "bench: $BIN/$exe.exe is missing: build the x86_64 target first (README)" >&2
    exit 2
  fi
done

"$root/tools/setup.sh" session >/dev/null || exit 2
trap '"$root/tools/setup.sh" stop >/dev/null 2>&1' EXIT

# name | what it compares | the lines of its output that carry the figures and ratios
BENCHES=(
  "socket|TWSocket receive beside a blocking recv loop|^ *(read|[0-9]+ KB) "
  "controls|progress bar paint cost (no peer: cost per call)|us/call"
  "http|THttpCli::Get beside WinINet and curl|^  "
  "extract|TZipBroker::Extract beside unzip and Python's zipfile|archive:|x unzip"
  "zipformat|zip model beside unzip -l, zipinfo, zipfile, cp and zip -d|^[a-z]|^  "
  "updater|the whole update beside curl + unzip; start-up|archive:|^  |start-up"
  "add|TZipBroker::Add beside zip -r and Python's zipfile; zlib alone|^tree:|x zip"
  "https|TSslHttpCli::Get beside WinINet and curl|^  "
  "md5|FileMD5 beside md5sum|^(file|FileMD5|md5sum|ratio)"
  "mime|Base64 and quoted-printable beside base64 and quopri|MB/s"
  "png|PNG decode and encode beside PIL|^(image|PIL|ours)"
  "compress|block-compressed streams beside zlib and gzip|^(text|random)|ratio"
  "threadtimer|thread timer ticks beside window timers (no peer: the gaps)|gap mean"
  "items|loading and freeing item records (no peer: linear in the count)|records|items|form of"
  "undo|a failed and a refused form read beside the full read (no peer: linear in the count)|^(labels|mixed)"
)
command_of() {
  case $1 in
    socket) echo "$WINE_RUN $BIN/socket_bench.exe $SOCKET_MB" ;;
    controls) echo "$WINE_RUN $BIN/controls_bench.exe $CONTROLS_CALLS" ;;
    http) echo "$PY $here/http_bench.py" ;;
    extract) echo "$PY $here/extract_bench.py" ;;
    zipformat) echo "$PY $here/zipformat_bench.py" ;;
    updater) echo "$PY $here/updater_bench.py $UPDATER_ARGS" ;;
    add) echo "$PY $here/add_bench.py" ;;
    https) echo "$PY $here/https_bench.py" ;;
    md5) echo "$PY $here/md5_bench.py" ;;
    mime) echo "$PY $here/mime_bench.py" ;;
    png) echo "$PY $here/png_bench.py $UPD_BUILD_DIR $RUNS_OF" ;;
    compress) echo "$PY $here/compress_bench.py $UPD_BUILD_DIR $RUNS_OF" ;;
    threadtimer) echo "$WINE_RUN $BIN/threadtimer_bench.exe $TIMER_TICKS 50 250 1000" ;;
    items) echo "$WINE_RUN $BIN/items_bench.exe $ITEM_RECORDS" ;;
    undo) echo "$WINE_RUN $BIN/undo_bench.exe $UNDO_COMPONENTS" ;;
  esac
}

failed=0
for spec in "${BENCHES[@]}"; do
  IFS='|' read -r name what _ <<<"$spec"
  echo "== $name: $what"
  # shellcheck disable=SC2046 # the command is split into its words on purpose
  (cd "$BIN" && $(command_of "$name")) 2>&1 | tee "$LOGS/$name.log"
  rc=${PIPESTATUS[0]}
  if [ "$rc" != 0 ]; then
    echo "FAILED: $name (exit $rc)" >>"$LOGS/$name.log"
    failed=1
  fi
done

echo
echo "==== benchmarks (logs in $LOGS) ===="
for spec in "${BENCHES[@]}"; do
  IFS='|' read -r name what pattern <<<"$spec"
  echo "$name: $what"
  grep -E "$pattern|^FAILED" "$LOGS/$name.log" | grep -vE '^run [0-9]' | sed 's/^/    /'
done
exit "$failed"
