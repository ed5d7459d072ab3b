#!/usr/bin/env bash
# The main job: build, then run the two regression checks of the listener,
# ignored ones included.
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
"$root/scripts/build.sh" default
"$root/build/default/mid_iteration_alarm" --include-ignored
