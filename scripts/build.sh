#!/usr/bin/env bash
# Installs what is missing, then configures and builds one preset
# (default: "default").
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
preset=${1:-default}
"$root/scripts/deps.sh" "$preset"
cd "$root"
cmake --preset "$preset" >/dev/null
cmake --build --preset "$preset"
