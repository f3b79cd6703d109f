# Shared environment of the tools: the headless wine prefix and its settings.
: "${WINEPREFIX:=$HOME/.cache/updater-test/wineprefix}"
export WINEPREFIX
# UPD_WINEDEBUG: a test that reads one of wine's trace channels (what a program draws) asks
# for it here; otherwise wine stays silent.
export WINEDEBUG=${UPD_WINEDEBUG:--all}
export WINEDLLOVERRIDES="mscoree,mshtml=;winedbg.exe,winemenubuilder.exe=d"
# One server binary for both loaders (wine64 and, in the i686 stage, the 32-bit one).
if [ -x /usr/lib/wine/wineserver64 ]; then
  export WINESERVER=/usr/lib/wine/wineserver64
else
  export WINESERVER=wineserver
fi
unset DISPLAY
# The wine64 loader is linked at 0x7d000000, and the kernel starts a 64-bit program's heap at
# a random place up to 1 GB above it. About one start in a few thousand finds its heap over
# 0x7ffe0000, where wine maps its shared user data, and exits 1 before the program runs
# ("failed to map the shared user data", silent under WINEDEBUG=-all). Without address
# randomisation the heap starts right after the loader. Used unquoted: a command and its args.
UPD_WINE64="setarch $(uname -m) -R /usr/lib/wine/wine64"

# Starts the wine session of $WINEPREFIX when it is not up (tools/setup.sh session). Without
# it wine's services would start from the calling program and keep the caller's output pipe
# open (ctest then waits on it for seconds). The lock is not inherited by the session (-o).
upd_ensure_session() {
  _upd_pid=$(cat "$WINEPREFIX/.updater-keepalive.pid" 2>/dev/null)
  if [ -z "$_upd_pid" ] || ! kill -0 "$_upd_pid" 2>/dev/null; then
    mkdir -p "$WINEPREFIX"
    flock -o "$WINEPREFIX/.updater-session.lock" "$1/setup.sh" session </dev/null >/dev/null 2>&1
  fi
}

# A build folder configured from another checkout makes cmake refuse to run; its cache and
# every CMakeFiles folder (the objects compiled from the other sources) go, so that
# everything is configured and compiled afresh from this one.
upd_claim_build_dir() {
  _upd_home=$(sed -n 's/^CMAKE_HOME_DIRECTORY:INTERNAL=//p' "$1/CMakeCache.txt" 2>/dev/null || true)
  if [ -n "$_upd_home" ] && [ "$(cd "$_upd_home" 2>/dev/null && pwd -P)" != "$(cd "$2" && pwd -P)" ]; then
    echo "build folder $1 was configured from $_upd_home: starting it afresh"
    rm -f "$1/CMakeCache.txt"
    find "$1" -depth -type d -name CMakeFiles -exec rm -rf {} +
  fi
}
