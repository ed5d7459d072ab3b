#!/usr/bin/env bash
# Builds and runs every test (unit, integration and the two regression
# checks) with ctest. Pass "sanitize" to use the sanitizer build, "windows"
# to cross-build for Windows and run the suite under Wine.
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
preset=${1:-default}
"$root/scripts/build.sh" "$preset"
cd "$root"
if [ "$preset" = windows ]; then
  . "$root/scripts/wine.sh"
  wine_prepare
  trap wine_stop EXIT
fi
ctest --preset "$preset"
