#!/usr/bin/env bash
# Builds the fuzz targets (clang, with AddressSanitizer and
# UndefinedBehaviorSanitizer) and runs every one of them at the same time for
# the given number of seconds (default 30), each starting from its seed
# corpus in fuzz/corpus/. Fails when any target finds a crash, a hang, a leak
# or a sanitizer report; what it found is kept in build/fuzz/artifacts/.
#
#   ./scripts/fuzz.sh [seconds] [target...]
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
seconds=${1:-30}
shift || true
"$root/scripts/build.sh" fuzz
build="$root/build/fuzz"
cd "$build"
targets=("$@")
if [ ${#targets[@]} -eq 0 ]; then
  for exe in ./*_fuzz; do targets+=("$(basename "$exe")"); done
fi
mkdir -p artifacts tmp
pids=()
for target in "${targets[@]}"; do
  mkdir -p "corpus/$target"
  # The working corpus grows in the build tree; the seeds stay as they are.
  TMPDIR="$build/tmp" ASAN_OPTIONS=detect_leaks=1 \
    timeout --kill-after=10 $((seconds + 60)) "./$target" \
    -max_total_time="$seconds" -timeout=10 -rss_limit_mb=2048 -max_len=65536 \
    -print_final_stats=1 -artifact_prefix="artifacts/$target-" \
    "corpus/$target" "$root/fuzz/corpus/$target" >"$target.log" 2>&1 &
  pids+=($!)
done
failed=0
for i in "${!targets[@]}"; do
  target=${targets[$i]}
  if wait "${pids[$i]}"; then
    echo "$target: $(grep -o 'stat::number_of_executed_units: [0-9]*' "$target.log" | cut -d' ' -f2) runs, clean"
  else
    failed=1
    echo "$target: FAILED (log: $build/$target.log)"
    grep -E 'ERROR|property broken|runtime error|Test unit written' "$target.log" | head -5 || true
  fi
done
exit $failed
