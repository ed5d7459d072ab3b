#!/usr/bin/env bash
# Installs what is missing, then configures and builds one preset
# (default: "default"): the whole tree, or only the targets named after it.
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
preset=${1:-default}
shift || true
"$root/scripts/deps.sh" "$preset"
cd "$root"
# Under CI the debug information is line tables only (see CMakeLists.txt).
config=()
case "${CI:-}" in '' | false | 0) ;; *) config+=(-DKIV_LINE_TABLES_ONLY=ON) ;; esac
cmake --preset "$preset" "${config[@]}" >/dev/null
if [ $# -gt 0 ]; then
  cmake --build --preset "$preset" --target "$@"
else
  cmake --build --preset "$preset"
fi
