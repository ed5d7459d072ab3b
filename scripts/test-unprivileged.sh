#!/usr/bin/env bash
# Runs the default preset's whole suite as an unprivileged user, so that
# what root may always do (signal any process, read any file) hides no
# fault. The user (default: kivtest, or $KIV_TEST_USER) is created when
# missing; it gets a temporary directory of its own for the run.
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
user=${KIV_TEST_USER:-kivtest}
build="$root/build/default"
"$root/scripts/build.sh" default
if [ "$(id -u)" -ne 0 ]; then
  echo "already unprivileged ($(id -un)): the default suite runs as this user"
  exec ctest --preset default
fi
if ! id "$user" >/dev/null 2>&1; then
  useradd --system --no-create-home --home-dir /nonexistent --shell /usr/sbin/nologin "$user"
fi
tmp=$(mktemp -d "${TMPDIR:-/tmp}/kiv-unprivileged.XXXXXX")
trap 'rm -rf "$tmp"' EXIT
chown "$user" "$tmp"
chmod 700 "$tmp"
# The user reads the tree as it is; it writes only ctest's own records and
# the folder that the regression checks use, both in the build tree.
mkdir -p "$build/Testing" "$build/tmp"
chown -R "$user" "$build/Testing" "$build/tmp"
# The tree must be open to the user on the way down (a checkout inside a
# folder only root may enter is not).
if ! runuser -u "$user" -- test -r "$build/CTestTestfile.cmake"; then
  echo "test-unprivileged: $user cannot read $build; check out the tree where every user may read it" >&2
  exit 1
fi
cd "$build"
runuser -u "$user" -- env HOME="$tmp" TMPDIR="$tmp" \
  ctest --test-dir "$build" --output-on-failure -j "${KIV_TEST_JOBS:-8}"
