# Sourced by the scripts that run the Windows programs: finds Wine's loader,
# keeps the Wine prefix inside the build directory and creates it on first
# use (without Mono or Gecko). wine_stop ends this prefix's server only.
wine_build="$root/build/windows"
export WINEPREFIX="$wine_build/wineprefix"
export WINEDEBUG=-all
wine_loader=/usr/lib/wine/wine64
[ -x "$wine_loader" ] || wine_loader=$(command -v wine64 || command -v wine)
wine_server=/usr/lib/wine/wineserver
[ -x "$wine_server" ] || wine_server=$(command -v wineserver)

wine_prepare() {
  if [ ! -f "$WINEPREFIX/system.reg" ]; then
    WINEDLLOVERRIDES="mscoree,mshtml=" "$wine_loader" wineboot --init </dev/null >/dev/null 2>&1
  fi
}

wine_stop() {
  "$wine_server" -k 2>/dev/null || true
}
