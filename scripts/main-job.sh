#!/usr/bin/env bash
# The main job: build the check executable alone, then run the listener's
# two regression checks, the ignored ones included. With "windows",
# cross-builds it and runs the checks under Wine. Natively, what the checks
# leave behind goes to the build tree's temporary directory.
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
preset=${1:-default}
"$root/scripts/build.sh" "$preset" mid_iteration_alarm
if [ "$preset" = windows ]; then
  . "$root/scripts/wine.sh"
  wine_prepare
  trap wine_stop EXIT
  "$wine_loader" "$wine_build/mid_iteration_alarm.exe" --include-ignored </dev/null
else
  mkdir -p "$root/build/$preset/tmp"
  TMPDIR="$root/build/$preset/tmp" "$root/build/$preset/mid_iteration_alarm" --include-ignored
fi
