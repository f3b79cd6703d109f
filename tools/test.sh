#!/usr/bin/env bash
# Builds both targets and runs every test; exits non-zero when anything fails.
#   1. set-up (packages, wine prefix, wine session)
#   2. configure and build the x86_64 and the i686 build (the i686 one with its test
#      programs when the i686 stage could be set up)
#   3. the format check (tools/check-format.sh), then the import check of both builds
#      (system DLLs only, PE32 / PE32+)
#   4. ctest on the x86_64 build under wine64, with wine's heap checking
#   5. the black-box pytest suite against the x86_64 build
#   6. the i686 stage, against the shipped 32-bit build through wine's 32-bit loader under
#      qemu-user (tools/setup-i686.sh sets that up): the in-process tests named by
#      I686_CTEST, then the black-box tests marked `i686`, which run the release that
#      tools/release.sh packages from that build (stripped, as it ships). A stage that
#      cannot be set up, or that selects no test, fails the run.
# Build dirs: UPD_BUILD_DIR (default build/x64 in this checkout), UPD_BUILD_DIR_I686
# (build/i686).
set -uo pipefail
here=$(cd "$(dirname "$0")" && pwd)
root=$(dirname "$here")
. "$here/env.sh"

BUILD_X64=${UPD_BUILD_DIR:-$root/build/x64}
BUILD_I686=${UPD_BUILD_DIR_I686:-$root/build/i686}
JOBS=$(nproc)
TEST_TIMEOUT=120       # seconds per ctest entry and per pytest test
# The in-process tests of the i686 stage, where the 32-bit build can differ: the engine DLL
# through its exports (bare names, extraction, hostile archives), the component's loader and
# the command and callback records it fills for the engine (adding too), the zip records it
# reads, and the update form's 64-bit progress arithmetic; the OpenSSL binding (cdecl entry
# points, 64-bit options) with a certificate read and an in-process handshake; a failed form
# read that must put back and free in the right order, where a use after free faults differently
# (its random cases too); hostile forms and forms read on two threads; the socket's delivery:
# lines handed out one a call, a listener outliving clients gone before Accept, a slow reader,
# a close that cannot deliver, and the large sends closed while the reader starts 2 s late.
I686_CTEST='^(EngineApi|EngineExtract|EngineHostile|ZBDllLoad|ZBEngine|ZBCallback|ZBAdding|ZBRecords|FormUpdate|SslBinding|TFormUndo|TFormUndoExact|FormUndoSteps|FormUndoRandom|FormHostile|SocketDelivery)\.|^Table/SocketDeliverySend\.ThePeerGetsEveryByteBeforeTheEnd/(8000kB_2000msLate_|40000kB_)|^FormReaderTest\.AFailedReadPutsBackExistingComponents$|^SslFiles\.(CertificateFieldsMatchOpenssl|LoadedCrlIsConsulted|HandlerExceptionStopsAtTheCallbackAndIsRaisedAfter)$'
# Unit tests too slow under wine's heap checking (each fills a menu with 65,535 items).
HEAP_UNCHECKED='^ControlPopup\.(AMenuRefusesTheItemAfterItsLastCommandAndWorksOn|AChoiceOfAnItemThatWentReachesNoItemMadeSince|WhatTheSystemsLoopChangesDecidesWhereTheChoiceGoes)$'
LOGS=$(mktemp -d /tmp/updater-test.XXXXXX)

declare -a SUMMARY=()
failed=0
note() { SUMMARY+=("$1"); }
fail() { note "FAILED: $1"; failed=1; }

finish() {
  "$here/setup.sh" stop
  "$here/setup-i686.sh" stop >/dev/null 2>&1 || true
  echo
  echo "==== summary ===="
  local line
  for line in "${SUMMARY[@]}"; do echo "$line"; done
  if [ "$failed" = 0 ]; then echo "RESULT: PASS"; else echo "RESULT: FAIL (logs in $LOGS)"; fi
}

echo "== set-up"
if ! "$here/setup.sh"; then
  fail "set-up"
  finish
  exit 1
fi
trap finish EXIT

# The i686 stage is set up first: its test programs are discovered under the 32-bit loader
# while the i686 build runs.
echo "== i686 stage set-up"
start=$(date +%s)
if "$here/setup-i686.sh" 2>&1 | tee "$LOGS/setup-i686.log"; then
  i686_ready=1
  note "i686 stage set-up: ok ($(( $(date +%s) - start )) s)"
else
  i686_ready=0
  fail "i686 stage set-up: $(tail -1 "$LOGS/setup-i686.log")"
fi

# configure+build <dir> <toolchain> <name>; the build keeps going past errors so that the
# tests of everything that did build still run (the run fails all the same).
# Returns 0 when it built, 1 when only the configure step passed, 2 when that failed.
build() {
  local dir=$1 toolchain=$2 name=$3 log=$LOGS/build-$3.log start=$(date +%s)
  shift 3
  echo "== build $name in $dir"
  upd_claim_build_dir "$dir" "$root"
  if ! cmake -S "$root" -B "$dir" -DCMAKE_TOOLCHAIN_FILE="$root/cmake/$toolchain" "$@" \
       >"$log" 2>&1; then
    tail -40 "$log"
    fail "configure $name (log: $log)"
    return 2
  fi
  if cmake --build "$dir" -j"$JOBS" -- -k >>"$log" 2>&1; then
    note "build $name: ok ($(( $(date +%s) - start )) s)"
    return 0
  fi
  grep -E -A3 'error:|Error [0-9]|undefined reference' "$log" | head -150
  fail "build $name (log: $log)"
  return 1
}

echo "== format check"
if line=$("$here/check-format.sh" 2>&1); then
  note "$line"
else
  echo "$line"
  fail "format check"
fi

build "$BUILD_X64" toolchain-x86_64.cmake x86_64; x64_built=$?
if [ "$i686_ready" = 1 ]; then
  # with the test programs, run by wine's 32-bit loader
  # the shipped build type (tools/release.sh packages this very build)
  build "$BUILD_I686" toolchain-i686.cmake i686 -DUPD_TESTS=ON -DCMAKE_BUILD_TYPE=MinSizeRel \
    -DCMAKE_CROSSCOMPILING_EMULATOR="$here/wine-run-i686.sh"
else
  build "$BUILD_I686" toolchain-i686.cmake i686 -DUPD_TESTS=OFF -DCMAKE_BUILD_TYPE=MinSizeRel
fi
i686_built=$?

echo "== import check"
for spec in "$BUILD_X64:x86_64:$x64_built" "$BUILD_I686:i686:$i686_built"; do
  IFS=: read -r dir arch ok <<<"$spec"
  [ "$ok" != 2 ] || continue
  if line=$("$here/check-imports.sh" "$dir" "$arch"); then
    note "imports $arch: ok ($line)"
  else
    fail "imports $arch"
  fi
done

# The shipped files, packaged from the tested i686 build: stripped, within their size goals.
SHIP_DIR=$BUILD_I686/dist/Updater
rm -rf "$BUILD_I686/dist"
if [ "$i686_built" = 0 ]; then
  echo "== release"
  if UPD_RELEASE_BUILD_DIR="$BUILD_I686" UPD_DIST_DIR="$BUILD_I686/dist" UPD_JOBS="$JOBS" \
       "$here/release.sh" >"$LOGS/release.log" 2>&1; then
    note "release i686: ok ($(grep -E '^  (Updater.exe|RirAvo190.dll) ' "$LOGS/release.log" \
      | awk '{printf "%s%s %s bytes", sep, $1, $2; sep=", "}'))"
  else
    tail -20 "$LOGS/release.log"
    fail "release i686 (log: $LOGS/release.log)"
  fi
fi

if [ "$x64_built" != 2 ]; then
  echo "== ctest (under wine's heap checking)"
  # Freed blocks are filled and the heap is checked, so a use after free shows at once (a
  # crash, or an "err:heap" report, which fails the test). The tests of HEAP_UNCHECKED fill
  # a menu with all its 65,535 commands, which heap checking makes too slow; they run after,
  # unchecked.
  UPD_WINEDEBUG=warn+heap ctest --test-dir "$BUILD_X64" -j"$JOBS" --output-on-failure \
    --timeout "$TEST_TIMEOUT" -E "$HEAP_UNCHECKED" 2>&1 | tee "$LOGS/ctest.log"
  rc=${PIPESTATUS[0]}
  line=$(grep -E '% tests passed|No tests were found' "$LOGS/ctest.log" | tail -1)
  note "ctest (heap checked): ${line:-no closing line}"
  [ "$rc" = 0 ] || fail "ctest (exit $rc)"
  ctest --test-dir "$BUILD_X64" -j"$JOBS" --output-on-failure --no-tests=error \
    --timeout "$TEST_TIMEOUT" -R "$HEAP_UNCHECKED" 2>&1 | tee "$LOGS/ctest-unchecked.log"
  rc=${PIPESTATUS[0]}
  line=$(grep -E '% tests passed|No tests were found' "$LOGS/ctest-unchecked.log" | tail -1)
  note "ctest (heap unchecked): ${line:-no closing line}"
  [ "$rc" = 0 ] || fail "ctest unchecked (exit $rc)"

  echo "== pytest"
  # pytest's own cache and byte code stay out of the source tree; the slowest tests are
  # listed, to see how near its limit any test comes on a busy machine
  (cd "$root" && UPD_BUILD_DIR="$BUILD_X64" UPD_BUILD_DIR_I686="$BUILD_I686" UPD_ARCH=x64 \
    PYTHONDONTWRITEBYTECODE=1 timeout 3000 /usr/bin/python3 -m pytest -q -rfE --durations=10 \
    -p no:cacheprovider --timeout="$TEST_TIMEOUT" tests/) 2>&1 | tee "$LOGS/pytest.log"
  rc=${PIPESTATUS[0]}
  line=$(grep -E '[0-9]+ (passed|failed|error|skipped)|no tests ran' "$LOGS/pytest.log" | tail -1)
  note "pytest: ${line:-no closing line}"
  [ "$rc" = 0 ] || fail "pytest (exit $rc)"
fi

if [ "$i686_ready" = 1 ] && [ "$i686_built" != 2 ]; then
  echo "== i686 stage"
  start=$(date +%s)
  ctest --test-dir "$BUILD_I686" -j"$JOBS" --output-on-failure --no-tests=error \
    --timeout "$TEST_TIMEOUT" -R "$I686_CTEST" 2>&1 | tee "$LOGS/ctest-i686.log"
  rc=${PIPESTATUS[0]}
  line=$(grep -E '% tests passed|No tests were found' "$LOGS/ctest-i686.log" | tail -1)
  note "ctest i686: ${line:-no closing line} ($(( $(date +%s) - start )) s)"
  [ "$rc" = 0 ] || fail "ctest i686 (exit $rc)"

  start=$(date +%s)
  (cd "$root" && UPD_BUILD_DIR="$BUILD_I686" UPD_ARCH=i686 UPD_WINE_RUN="$here/wine-run-i686.sh" \
    UPD_SHIP_DIR="$SHIP_DIR" PYTHONDONTWRITEBYTECODE=1 timeout 3000 \
    /usr/bin/python3 -m pytest -q -rfEs -m i686 -p no:cacheprovider --timeout="$TEST_TIMEOUT" \
    tests/) 2>&1 | tee "$LOGS/pytest-i686.log"
  rc=${PIPESTATUS[0]}
  line=$(grep -E '[0-9]+ (passed|failed|error|skipped|deselected)|no tests ran' \
         "$LOGS/pytest-i686.log" | tail -1)
  note "pytest i686: ${line:-no closing line} ($(( $(date +%s) - start )) s)"
  [ "$rc" = 0 ] || fail "pytest i686 (exit $rc)"
  # a test of the stage that skips itself would pass without having run on i686
  if grep -qE '[0-9]+ skipped' "$LOGS/pytest-i686.log"; then fail "pytest i686: tests were skipped"; fi
fi

exit "$failed"
