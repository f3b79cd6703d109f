#!/bin/sh
# Runs a Windows program of the x86_64 build under wine64 in the test prefix.
here=$(dirname "$0")
. "$here/env.sh"
upd_ensure_session "$here"
exec $UPD_WINE64 "$@"
