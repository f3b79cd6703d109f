#!/usr/bin/env bash
# Builds OpenSSL's two DLLs for one or both targets with mingw-w64 from Debian's own source
# tarball, and keeps them with their headers in the user's cache folder, one folder per
# version and target: a second run builds nothing.
#   build-openssl.sh [i686|x86_64 ...]   (default both); prints "<target> <folder>" per target
#   build-openssl.sh --dir TARGET       prints the folder of the newest cached build of TARGET
# The version and the tarball's SHA-256 come from the source index (never written here).
set -euo pipefail
here=$(cd "$(dirname "$0")" && pwd)
CACHE=${UPD_OPENSSL_CACHE:-$HOME/.cache/updater-test/openssl}
JOBS=${UPD_OPENSSL_JOBS:-4}

die() { echo "build-openssl: $*" >&2; exit 1; }
log() { echo "build-openssl: $*" >&2; }

if [ "${1:-}" = --dir ]; then
  t=${2:?target}
  d=$(ls -d "$CACHE"/*/"$t" 2>/dev/null | sort -V | tail -1)
  [ -n "$d" ] && [ -f "$d/.complete" ] || die "no OpenSSL build for $t in $CACHE (run tools/build-openssl.sh)"
  echo "$d"
  exit 0
fi

targets=("$@")
[ ${#targets[@]} -gt 0 ] || targets=(i686 x86_64)

mkdir -p "$CACHE"
exec 9>"$CACHE/.lock"
flock 9

# A private apt state with a deb-src line for bookworm and its security suite: the system's
# own sources stay as they are.
st=$CACHE/apt
mkdir -p "$st/lists/partial" "$st/cache/archives/partial"
cat >"$st/sources.list" <<'EOF'
deb-src [signed-by=/usr/share/keyrings/debian-archive-keyring.gpg] http://deb.debian.org/debian bookworm main
deb-src [signed-by=/usr/share/keyrings/debian-archive-keyring.gpg] http://deb.debian.org/debian-security bookworm-security main
EOF
opts=(-o "Dir::Etc::sourcelist=$st/sources.list" -o "Dir::Etc::sourceparts=-"
      -o "Dir::State::Lists=$st/lists" -o "Dir::Cache=$st/cache"
      -o "APT::Get::List-Cleanup=0" -o "Debug::NoLocking=1")

# The newest version in the index; refreshed once a day at most.
stamp=$st/lists/.updated
if [ ! -f "$stamp" ] || [ -n "$(find "$stamp" -mmin +1440)" ]; then
  apt-get "${opts[@]}" update -q </dev/null >"$st/update.log" 2>&1 ||
    { tail -20 "$st/update.log" >&2; die "apt-get update of the source index failed"; }
  touch "$stamp"
fi
uris=$(cd "$st" && apt-get "${opts[@]}" source --print-uris openssl </dev/null 2>/dev/null) ||
  die "apt-get source --print-uris openssl failed"
line=$(grep -E "^'[^']*openssl_[^']*\.orig\.tar\.gz' " <<<"$uris" | head -1)
[ -n "$line" ] || die "no openssl .orig.tar.gz in the source index"
url=$(sed -E "s/^'([^']*)'.*/\1/" <<<"$line")
file=$(awk '{print $2}' <<<"$line")
sha=$(grep -oE 'SHA256:[0-9a-f]{64}' <<<"$line" | cut -d: -f2)
[ -n "$sha" ] || die "the source index gives no SHA-256 for $file"
version=$(sed -E 's/^openssl_(.*)\.orig\.tar\.gz$/\1/' <<<"$file")

built_all=1
for t in "${targets[@]}"; do
  [ -f "$CACHE/$version/$t/.complete" ] || built_all=0
done

if [ "$built_all" = 0 ]; then
  tarball=$CACHE/$file
  if [ ! -f "$tarball" ] || ! echo "$sha  $tarball" | sha256sum -c --quiet - 2>/dev/null; then
    log "fetching $file"
    rm -f "$tarball.part"
    # apt's own downloader checks the hash the index gives
    /usr/lib/apt/apt-helper download-file "$url" "$tarball.part" "SHA256:$sha" </dev/null >&2 ||
      die "could not download $url (or its SHA-256 differs from the index)"
    mv "$tarball.part" "$tarball"
  fi
fi

for t in "${targets[@]}"; do
  out=$CACHE/$version/$t
  if [ ! -f "$out/.complete" ]; then
    case $t in
      i686) conf=mingw; cross=i686-w64-mingw32- ;;
      x86_64) conf=mingw64; cross=x86_64-w64-mingw32- ;;
      *) die "unknown target $t" ;;
    esac
    command -v "${cross}gcc" >/dev/null || die "${cross}gcc is missing"
    src=$(mktemp -d "$CACHE/src-$t.XXXXXX")
    log "building OpenSSL $version for $t (a few minutes)"
    tar -xzf "$CACHE/$file" -C "$src" --strip-components=1
    # The configuration folder is where a Windows install would keep its openssl.cnf; the
    # programs never read one from there (they load no configuration file).
    (cd "$src" && ./Configure "$conf" shared no-tests \
        --cross-compile-prefix="$cross" --prefix='C:/Program Files/Common Files/SSL' \
        --openssldir='C:/Program Files/Common Files/SSL' &&
      make -j"$JOBS" build_libs) </dev/null >"$src.log" 2>&1 ||
      { tail -30 "$src.log" >&2; die "OpenSSL build for $t failed (log: $src.log)"; }
    rm -rf "$out"
    mkdir -p "$out/bin" "$out/include"
    cp "$src"/libcrypto-3*.dll "$src"/libssl-3*.dll "$out/bin/"
    cp -r "$src/include/openssl" "$out/include/"
    rm -rf "$src" "$src.log"
    touch "$out/.complete"
  fi
  echo "$t $out"
done
