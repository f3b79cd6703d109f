#!/usr/bin/env bash
# Checks every .exe/.dll of a build: it imports only Windows system DLLs (everything else is
# linked statically or loaded at run time from the program folder) and has the build's PE
# kind: PE32 for i686, PE32+ for x86_64.
#   check-imports.sh <build-dir> <i686|x86_64>
set -euo pipefail
dir=${1:?build dir}
arch=${2:?i686 or x86_64}
case "$arch" in
  i686) objdump=i686-w64-mingw32-objdump; magic=010b; kind=PE32 ;;
  x86_64) objdump=x86_64-w64-mingw32-objdump; magic=020b; kind=PE32+ ;;
  *) echo "check-imports: unknown arch $arch" >&2; exit 2 ;;
esac

# DLLs that every Windows (and wine) has in system32. msimg32 is not among them: it may be
# missing, so it is only ever looked up at run time.
system_dlls=(kernel32 user32 gdi32 advapi32 shell32 comctl32 comdlg32 ole32 oleaut32 uuid
  ws2_32 wsock32 mswsock msvcrt ntdll version winmm uxtheme shlwapi imm32 crypt32
  bcrypt secur32 iphlpapi dnsapi rpcrt4 winspool.drv setupapi userenv gdiplus dwmapi mpr
  netapi32 psapi dbghelp mlang wininet urlmon)
system_dlls=" ${system_dlls[*]} "
# OpenSSL's TLS DLL imports its crypto DLL, which is copied beside it.
openssl_dlls=" libcrypto-3 libcrypto-3-x64 "

bad=0 count=0
while IFS= read -r -d '' f; do
  count=$((count + 1))
  head=$("$objdump" -p "$f" 2>&1) || { echo "check-imports: $f: not readable as PE" >&2; bad=1; continue; }
  # The self-extractor stub of the zip tests is a 32-bit program in both builds on purpose:
  # only its imports are checked.
  if [ "$(basename "$f")" != sfxstub.exe ] && ! grep -Eq "^Magic[[:space:]]+$magic\b" <<<"$head"; then
    echo "check-imports: $f is not $kind" >&2
    bad=1
  fi
  while read -r dll; do
    base=$(tr 'A-Z' 'a-z' <<<"$dll")
    base=${base%.dll}
    case "$system_dlls" in
      *" $base "*) ;;
      *) if [[ $(basename "$f") == libssl-3*.dll && "$openssl_dlls" == *" $base "* ]]; then continue; fi
         echo "check-imports: $f imports $dll" >&2; bad=1 ;;
    esac
  done < <(sed -n 's/^[[:space:]]*DLL Name: //p' <<<"$head" | tr -d '\r')
done < <(find "$dir" -path '*/CMakeFiles' -prune -o -type f \( -iname '*.exe' -o -iname '*.dll' \) -print0)

if [ "$count" = 0 ]; then
  echo "check-imports: no .exe/.dll under $dir" >&2
  exit 1
fi
[ "$bad" = 0 ] && echo "check-imports: $count $kind files in $dir import only system DLLs"
exit "$bad"
