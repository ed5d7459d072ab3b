#!/usr/bin/env bash
# The main job: build, then run the listener's two regression checks, the
# ignored ones included.
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
"$root/scripts/build.sh" default
"$root/build/default/mid_iteration_alarm" --include-ignored
