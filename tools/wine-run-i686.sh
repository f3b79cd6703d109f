#!/bin/sh
# Runs a Windows program of the i686 build: wine's 32-bit loader (started through qemu-user,
# see setup-i686.sh) in the WoW64 prefix of the i686 stage.
here=$(dirname "$0")
WINEPREFIX=${WINEPREFIX_I686:-$HOME/.cache/updater-test/wineprefix-i686}
. "$here/env.sh"
if [ ! -x /usr/lib/wine/wine ]; then
  echo "wine-run-i686: /usr/lib/wine/wine (wine32:i386) is missing: run tools/setup-i686.sh" >&2
  exit 127
fi
upd_ensure_session "$here"
exec /usr/lib/wine/wine "$@"
