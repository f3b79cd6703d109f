#!/usr/bin/env bash
# Builds what a product ships: the i686 updater and its engine DLL, optimised for size (the
# MinSizeRel build type, -Os) and stripped, with their debug information kept beside the build
# in separate files (not shipped). The build type keeps -g so that those files exist; the
# shipped copies carry only a link to them.
#   build/release-i686/           the build (UPD_RELEASE_BUILD_DIR)
#   build/release-i686/debug/     Updater.exe.debug, RirAvo190.dll.debug
#   build/dist/Updater/           the shipped folder (UPD_DIST_DIR for build/dist):
#                                 Updater.exe, RirAvo190.dll, update.ini (a sample), DEPLOY.txt
#   build/dist/Updater.zip        the same folder as one zip
# Prints each shipped binary's size beside its goal (and a warning when one is over).
set -euo pipefail
here=$(cd "$(dirname "$0")" && pwd)
root=$(dirname "$here")
. "$here/env.sh"

BUILD=${UPD_RELEASE_BUILD_DIR:-$root/build/release-i686}
DIST=${UPD_DIST_DIR:-$root/build/dist}
JOBS=${UPD_JOBS:-$(nproc)}
OBJCOPY=i686-w64-mingw32-objcopy
# name:goal in bytes
SHIPPED="Updater.exe:$((2 * 1024 * 1024)) RirAvo190.dll:$((512 * 1024))"

upd_claim_build_dir "$BUILD" "$root"
args=(-DCMAKE_TOOLCHAIN_FILE="$root/cmake/toolchain-i686.cmake" -DCMAKE_BUILD_TYPE=MinSizeRel)
# A folder of its own gets no test programs; one already configured keeps its settings (the
# test run packages the i686 build it tests, so that what is tested is what ships).
[ -f "$BUILD/CMakeCache.txt" ] || args+=(-DUPD_TESTS=OFF)
cmake -S "$root" -B "$BUILD" "${args[@]}" >/dev/null
cmake --build "$BUILD" -j"$JOBS" --target Updater engine

pkg=$DIST/Updater
rm -rf "$pkg" "$DIST/Updater.zip"
mkdir -p "$pkg" "$BUILD/debug"
for spec in $SHIPPED; do
  name=${spec%%:*}
  # The debug link names the file and its checksum, so a debugger finds the matching one.
  "$OBJCOPY" --only-keep-debug "$BUILD/bin/$name" "$BUILD/debug/$name.debug"
  "$OBJCOPY" --strip-all --add-gnu-debuglink="$BUILD/debug/$name.debug" \
    "$BUILD/bin/$name" "$pkg/$name"
done
# Windows line ends for the texts a Windows user opens.
for text in update.ini DEPLOY.txt; do
  sed 's/\r$//; s/$/\r/' "$root/app/dist/$text" >"$pkg/$text"
done
(cd "$DIST" && zip -qrX Updater.zip Updater && unzip -tq Updater.zip >/dev/null)

echo "shipped: $pkg and $DIST/Updater.zip"
over=0
for spec in $SHIPPED; do
  name=${spec%%:*} goal=${spec#*:}
  size=$(stat -c %s "$pkg/$name")
  printf '  %-14s %9d bytes (goal at most %d)\n' "$name" "$size" "$goal"
  [ "$size" -le "$goal" ] || over=1
done
printf '  %-14s %9d bytes\n' "Updater.zip" "$(stat -c %s "$DIST/Updater.zip")"
# A goal, not a build failure: the size is reported beside it.
[ "$over" = 0 ] || echo "release: a shipped binary is over its size goal" >&2
exit 0
