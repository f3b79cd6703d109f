#!/usr/bin/env bash
# Prepares this machine (Debian 12, as root) for building and testing, idempotently:
#   setup.sh          packages, OpenSSL's DLLs, the headless wine prefix, then the running
#                     wine session
#   setup.sh prefix   packages, OpenSSL's DLLs and the prefix only
#   setup.sh session  the prefix and the session, no packages (wine-run.sh uses it)
#   setup.sh stop     ends the wine session (every wine process of the prefix)
set -euo pipefail
here=$(cd "$(dirname "$0")" && pwd)
. "$here/env.sh"

PACKAGES=(
  # build
  g++-mingw-w64-x86-64-posix g++-mingw-w64-i686-posix libz-mingw-w64-dev
  cmake make googletest clang-format
  # run and test under wine
  wine64 wine fonts-wine python3 python3-pytest xvfb xauth x11-utils imagemagick
  # peers of the black-box tests
  nginx-light tinyproxy dante-server microsocks openssl
  zip unzip p7zip-full libarchive-tools perl pngcheck python3-pil python3-pytest-timeout
  squid apache2 apache2-utils lighttpd python3-png icoutils
  procps
)
# Daemons that the peer packages start on their default ports; tests start their own.
DAEMONS=(nginx tinyproxy danted microsocks squid apache2 lighttpd)

log() { echo "setup: $*" >&2; }

missing_packages() {
  local p
  for p in "${PACKAGES[@]}"; do
    dpkg-query -W -f='${db:Status-Abbrev}' "$p" 2>/dev/null | grep -q '^ii' || echo "$p"
  done
}

stop_daemons() {
  local d
  for d in "${DAEMONS[@]}"; do
    if [ -d /run/systemd/system ] && command -v systemctl >/dev/null; then
      systemctl disable --now "$d" >/dev/null 2>&1 || true
    elif [ -x "/etc/init.d/$d" ]; then
      "/etc/init.d/$d" stop >/dev/null 2>&1 || true
      update-rc.d "$d" disable >/dev/null 2>&1 || true
    fi
  done
}

install_packages() {
  local missing
  missing=$(missing_packages)
  [ -z "$missing" ] && return 0
  if [ "$(id -u)" != 0 ]; then
    log "missing packages and not root:" $missing
    exit 1
  fi
  log "installing:" $missing
  export DEBIAN_FRONTEND=noninteractive
  # Keep apt from starting the peers' daemons at all while it installs them.
  local policy=/usr/sbin/policy-rc.d made_policy=0
  if [ ! -e "$policy" ]; then
    printf '#!/bin/sh\nexit 101\n' >"$policy"
    chmod +x "$policy"
    made_policy=1
  fi
  local rc=0
  { apt-get update -q && apt-get install -y -q --no-install-recommends $missing; } \
    </dev/null >/tmp/updater-setup-apt.log 2>&1 || rc=$?
  [ "$made_policy" = 1 ] && rm -f "$policy"
  if [ "$rc" != 0 ]; then
    tail -30 /tmp/updater-setup-apt.log >&2
    log "apt-get failed (log: /tmp/updater-setup-apt.log)"
    exit 1
  fi
  stop_daemons
}

make_prefix() {
  local ready="$WINEPREFIX/.updater-ready"
  [ -f "$ready" ] && return 0
  log "preparing wine prefix $WINEPREFIX"
  mkdir -p "$(dirname "$WINEPREFIX")"
  if [ ! -f "$WINEPREFIX/system.reg" ]; then
    WINEARCH=win64 $UPD_WINE64 wineboot -i </dev/null >/dev/null 2>&1
  fi
  # Null graphics driver: windows work without a display. No crash dialog: a crash ends the
  # program with its exception code instead of hanging behind an invisible box.
  cat >"$WINEPREFIX/drive_c/updater-setup.reg" <<'REG'
REGEDIT4

[HKEY_CURRENT_USER\Software\Wine\Drivers]
"Graphics"="null"

[HKEY_CURRENT_USER\Software\Wine\WineDbg]
"ShowCrashDialog"=dword:00000000

[HKEY_CURRENT_USER\Software\Wine\DllOverrides]
"mscoree"=""
"mshtml"=""
"winedbg.exe"="d"
"winemenubuilder.exe"="d"
REG
  $UPD_WINE64 regedit /S 'C:\updater-setup.reg' </dev/null >/dev/null 2>&1
  rm -f "$WINEPREFIX/drive_c/updater-setup.reg"
  # Without wine's own fonts Tahoma falls back to another face and text metrics change.
  mkdir -p "$WINEPREFIX/drive_c/windows/Fonts"
  cp /usr/share/wine/fonts/*.ttf "$WINEPREFIX/drive_c/windows/Fonts/"
  # Flush the registry to disk; a server kept up by a running session never ends by itself.
  if timeout 60 "$WINESERVER" -w </dev/null >/dev/null 2>&1; then
    grep -q '"Graphics"="null"' "$WINEPREFIX/user.reg" || { log "registry not written"; exit 1; }
  fi
  touch "$ready"
}

# OpenSSL's DLLs for both targets, built once from Debian's source into the user's cache
# (tools/build-openssl.sh); the builds copy them beside the programs.
build_openssl() {
  "$here/build-openssl.sh" i686 x86_64 >/dev/null
}

keepalive_pidfile() { echo "$WINEPREFIX/.updater-keepalive.pid"; }

session_running() {
  local f pid
  f=$(keepalive_pidfile)
  [ -f "$f" ] || return 1
  pid=$(cat "$f")
  [ -n "$pid" ] && kill -0 "$pid" 2>/dev/null && grep -q notepad "/proc/$pid/cmdline" 2>/dev/null
}

desktop_running() {
  grep -qs 'explorer.exe' /proc/[0-9]*/cmdline
}

# The redirections matter: a wine service that inherits a pipe of ctest keeps ctest waiting.
# The pid file is written last: wine-run.sh takes it as "the session is up".
start_session() {
  session_running && return 0
  # fails harmlessly when the server of this prefix is already up
  "$WINESERVER" -p </dev/null >/dev/null 2>&1 || true
  # notepad keeps wine's desktop process alive between test programs
  setsid $UPD_WINE64 notepad.exe </dev/null >/dev/null 2>&1 &
  local pid=$! i
  $UPD_WINE64 cmd.exe /c exit 0 </dev/null >/dev/null 2>&1
  for i in $(seq 100); do
    desktop_running && break
    sleep 0.1
  done
  echo "$pid" >"$(keepalive_pidfile)"
}

stop_session() {
  "$WINESERVER" -k </dev/null >/dev/null 2>&1 || true
  rm -f "$(keepalive_pidfile)"
}

case "${1:-all}" in
  all) install_packages; build_openssl; make_prefix; start_session ;;
  prefix) install_packages; build_openssl; make_prefix ;;
  session) make_prefix; start_session ;;
  stop) stop_session ;;
  *) echo "usage: $0 [all|prefix|session|stop]" >&2; exit 2 ;;
esac
