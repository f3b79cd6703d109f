# Shared environment of the tools: the headless wine prefix and its settings.
: "${WINEPREFIX:=$HOME/.cache/updater-test/wineprefix}"
export WINEPREFIX
export WINEDEBUG=-all
export WINEDLLOVERRIDES="mscoree,mshtml=;winedbg.exe,winemenubuilder.exe=d"
# One server binary for both loaders (wine64 and, in the i686 stage, the 32-bit one).
if [ -x /usr/lib/wine/wineserver64 ]; then
  export WINESERVER=/usr/lib/wine/wineserver64
else
  export WINESERVER=wineserver
fi
unset DISPLAY
