#!/usr/bin/env bash
# Makes the shipped i686 build runnable under wine on this machine (Debian 12, as root),
# idempotently. The kernel starts no 32-bit code by itself, so wine's 32-bit loader runs
# through qemu-user (10.x from bookworm-backports: bookworm's 7.2 needs ~50 s of CPU per wine
# process) registered with binfmt_misc.
#   1. wine32:i386 (adds the i386 architecture)
#   2. qemu-i386 fetched into a private folder (the system's apt sources stay as they are)
#   3. a binfmt_misc entry for i386 ELF pointing at it
#   4. the stage's own WoW64 wine prefix ($WINEPREFIX_I686) and its running session
#   setup-i686.sh stop   ends that session
# Every step that cannot be done fails with a message naming what is missing.
set -euo pipefail
here=$(cd "$(dirname "$0")" && pwd)
. "$here/env.sh"

QEMU_DIR=${UPD_QEMU_DIR:-$HOME/.cache/updater-test/qemu}
QEMU=$QEMU_DIR/qemu-i386
BINFMT=/proc/sys/fs/binfmt_misc
ENTRY=updater-i386
PREFIX=${WINEPREFIX_I686:-$HOME/.cache/updater-test/wineprefix-i686}

die() { echo "setup-i686: $*" >&2; exit 1; }
log() { echo "setup-i686: $*" >&2; }

installed() { dpkg-query -W -f='${db:Status-Abbrev}' "$1" 2>/dev/null | grep -q '^ii'; }

install_wine32() {
  installed wine32:i386 && installed libwine:i386 && return 0
  [ "$(id -u)" = 0 ] || die "wine32:i386 is missing and this is not root"
  log "installing wine32:i386 (~60 s)"
  dpkg --print-foreign-architectures | grep -qx i386 || dpkg --add-architecture i386
  export DEBIAN_FRONTEND=noninteractive
  { apt-get update -q && apt-get install -y -q --no-install-recommends wine32:i386 libwine:i386; } \
    </dev/null >/tmp/updater-setup-i686-apt.log 2>&1 ||
    { tail -20 /tmp/updater-setup-i686-apt.log >&2; die "could not install wine32:i386 (log: /tmp/updater-setup-i686-apt.log)"; }
  [ -x /usr/lib/wine/wine ] || die "wine32:i386 installed but /usr/lib/wine/wine is missing"
}

fetch_qemu() {
  if [ -x "$QEMU" ] && "$QEMU" --version 2>/dev/null | grep -q 'version \(1[0-9]\|[2-9][0-9]\)\.'; then
    return 0
  fi
  log "fetching qemu-user from bookworm-backports"
  local st
  st=$(mktemp -d /tmp/updater-qemu.XXXXXX)
  mkdir -p "$st/lists/partial" "$st/cache/archives/partial"
  echo "deb [signed-by=/usr/share/keyrings/debian-archive-keyring.gpg] http://deb.debian.org/debian bookworm-backports main" \
    >"$st/sources.list"
  local opts=(-o "Dir::Etc::sourcelist=$st/sources.list" -o "Dir::Etc::sourceparts=-"
              -o "Dir::State::Lists=$st/lists" -o "Dir::Cache=$st/cache"
              -o "APT::Get::List-Cleanup=0" -o "Debug::NoLocking=1")
  (cd "$st" && apt-get "${opts[@]}" update -q && apt-get "${opts[@]}" download qemu-user/bookworm-backports) \
    </dev/null >"$st/apt.log" 2>&1 || { tail -20 "$st/apt.log" >&2; die "could not download qemu-user from bookworm-backports"; }
  dpkg-deb -x "$st"/qemu-user_*.deb "$st/x" || die "could not unpack the qemu-user package"
  [ -x "$st/x/usr/bin/qemu-i386" ] || die "the qemu-user package has no usr/bin/qemu-i386"
  mkdir -p "$QEMU_DIR"
  cp "$st/x/usr/bin/qemu-i386" "$QEMU.new"
  mv "$QEMU.new" "$QEMU"
  rm -rf "$st"
  "$QEMU" --version >/dev/null 2>&1 || die "$QEMU does not run on this machine"
}

register_binfmt() {
  [ -f "$BINFMT/register" ] || mount -t binfmt_misc binfmt_misc "$BINFMT" 2>/dev/null ||
    die "binfmt_misc is not available (cannot mount $BINFMT)"
  if [ -f "$BINFMT/$ENTRY" ]; then
    if grep -qx enabled "$BINFMT/$ENTRY" && grep -q "^interpreter $QEMU\$" "$BINFMT/$ENTRY"; then
      return 0
    fi
    echo -1 >"$BINFMT/$ENTRY"
  fi
  # i386 ELF executables (the usual qemu magic and mask); F: the interpreter is opened now.
  printf '%s' ":$ENTRY:M::\\x7fELF\\x01\\x01\\x01\\x00\\x00\\x00\\x00\\x00\\x00\\x00\\x00\\x00\\x02\\x00\\x03\\x00:\\xff\\xff\\xff\\xff\\xff\\xfe\\xfe\\x00\\xff\\xff\\xff\\xff\\xff\\xff\\xff\\xff\\xfe\\xff\\xff\\xff:$QEMU:F" \
    >"$BINFMT/register" 2>/dev/null || die "could not register $QEMU with binfmt_misc"
}

# A prefix of its own, made once wine32 is there (its 32-bit system, syswow64, is only made
# by a first boot that can run 32-bit programs); the main suite's prefix stays as it is.
make_prefix() {
  export WINEPREFIX=$PREFIX
  if [ -d "$PREFIX" ] && [ ! -f "$PREFIX/drive_c/windows/syswow64/kernel32.dll" ]; then
    log "remaking $PREFIX: it has no 32-bit system"
    "$WINESERVER" -k </dev/null >/dev/null 2>&1 || true
    rm -rf "$PREFIX"
  fi
  "$here/setup.sh" session || die "could not make the wine prefix $PREFIX"
  [ -f "$PREFIX/drive_c/windows/syswow64/kernel32.dll" ] ||
    die "the wine prefix $PREFIX has no 32-bit system (syswow64/kernel32.dll)"
}

# One 32-bit program must run, or the stage cannot.
check_run() {
  local out
  out=$(timeout 120 /usr/lib/wine/wine cmd.exe /c echo i686-ok </dev/null 2>&1) || true
  grep -q i686-ok <<<"$out" || die "a 32-bit program does not run under /usr/lib/wine/wine: ${out:0:300}"
}

case "${1:-all}" in
  all) install_wine32; fetch_qemu; register_binfmt; make_prefix; check_run ;;
  stop) export WINEPREFIX=$PREFIX; "$here/setup.sh" stop ;;
  *) echo "usage: $0 [all|stop]" >&2; exit 2 ;;
esac
