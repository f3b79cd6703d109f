#!/bin/sh
# Runs a Windows program of the x86_64 build under wine64 in the test prefix.
. "$(dirname "$0")/env.sh"
exec /usr/lib/wine/wine64 "$@"
