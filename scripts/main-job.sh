#!/usr/bin/env bash
# The main job: build, then run the foundation's tests.
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
"$root/scripts/build.sh" default
cd "$root"
ctest --preset default
