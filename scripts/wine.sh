# Sourced by the scripts that run the Windows programs: finds Wine's loader,
# keeps the Wine prefix inside the build directory and creates it on first
# use (without Mono or Gecko). wine_prepare starts the prefix's server, which
# stays until wine_stop ends it (this prefix's server only).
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
    # The set-up's server lingers a few seconds; a second server cannot start
    # beside it (wineserver -p would fail).
    "$wine_server" -w
  fi
  # The server and the prefix's own processes start here, away from the
  # tests: started by the first test instead, they keep that test's output
  # open, and ctest waits for it until the last of them ends.
  "$wine_server" -p </dev/null >/dev/null 2>&1
  "$wine_loader" wineboot </dev/null >/dev/null 2>&1
}

wine_stop() {
  "$wine_server" -k 2>/dev/null || true
}
