#!/usr/bin/env bash
# The main job: build, then run the listener's two regression checks, the
# ignored ones included. With "windows", cross-builds and runs them under
# Wine.
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
preset=${1:-default}
"$root/scripts/build.sh" "$preset"
if [ "$preset" = windows ]; then
  . "$root/scripts/wine.sh"
  wine_prepare
  trap wine_stop EXIT
  "$wine_loader" "$wine_build/mid_iteration_alarm.exe" --include-ignored </dev/null
else
  "$root/build/$preset/mid_iteration_alarm" --include-ignored
fi
