#!/usr/bin/env bash
# Builds and runs every test (unit, integration and the two regression
# checks) with ctest. Pass "sanitize" to use the sanitizer build.
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
preset=${1:-default}
"$root/scripts/build.sh" "$preset"
cd "$root"
ctest --preset "$preset"
