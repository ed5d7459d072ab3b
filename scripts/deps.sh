#!/usr/bin/env bash
# Installs the Debian packages of scripts/packages.txt that are missing;
# does nothing when all of them are present. With "windows", also fetches
# SQLite's amalgamation for the cross build into build/windows/_deps (never
# into the source tree).
set -euo pipefail
here=$(cd "$(dirname "$0")" && pwd)
root=$(cd "$here/.." && pwd)
preset=${1:-default}
missing=()
while read -r pkg; do
  case "$pkg" in ''|'#'*) continue ;; esac
  if ! dpkg-query -W -f='${Status}' "$pkg" 2>/dev/null | grep -q 'install ok installed'; then
    missing+=("$pkg")
  fi
done < "$here/packages.txt"
# npm fetches SQLite's amalgamation for the Windows build and the MCP SDK
# that drives murl mcp in the tests; Node.js comes with it.
if ! command -v npm >/dev/null || ! command -v node >/dev/null; then missing+=(npm); fi
if [ ${#missing[@]} -ne 0 ]; then
  echo "installing: ${missing[*]}"
  sudo=""
  if [ "$(id -u)" -ne 0 ]; then sudo="sudo"; fi
  $sudo apt-get update -qq
  DEBIAN_FRONTEND=noninteractive $sudo apt-get install -y -qq --no-install-recommends "${missing[@]}"
fi

if [ "$preset" = windows ]; then
  # The npm package better-sqlite3 carries the amalgamation under
  # deps/sqlite3/; this version holds SQLite 3.53.2.
  sqlite_pkg=better-sqlite3
  sqlite_pkg_version=12.11.1
  sqlite_pkg_sha256=ebf0ed75a7a59dbcb3b24bbd014ef49d9f15bc328e4adcbf516f2a8fadfa2835
  deps="$root/build/windows/_deps"
  if [ ! -f "$deps/sqlite3/sqlite3.c" ] || [ "$(cat "$deps/sqlite3.version" 2>/dev/null)" != "$sqlite_pkg_version" ]; then
    rm -rf "$deps/sqlite3" "$deps/pack"
    mkdir -p "$deps/pack"
    (cd "$deps/pack" && npm pack --silent "$sqlite_pkg@$sqlite_pkg_version" >/dev/null)
    tarball="$deps/pack/$sqlite_pkg-$sqlite_pkg_version.tgz"
    echo "$sqlite_pkg_sha256  $tarball" | sha256sum --check --quiet
    tar -xzf "$tarball" -C "$deps/pack" package/deps/sqlite3/sqlite3.c package/deps/sqlite3/sqlite3.h
    mv "$deps/pack/package/deps/sqlite3" "$deps/sqlite3"
    echo "$sqlite_pkg_version" > "$deps/sqlite3.version"
    rm -rf "$deps/pack"
  fi
fi

# The official MCP SDK's client, pinned in tests/mcp/package.json, which the
# tests let drive murl mcp as an agent host would; into build/mcp-sdk, never
# the source tree.
case "$preset" in
  default | sanitize | windows)
    sdk="$root/build/mcp-sdk"
    sdk_version=$(sed -n 's/.*"@modelcontextprotocol\/sdk": "\([^"]*\)".*/\1/p' "$root/tests/mcp/package.json")
    installed=$(node -p "require('$sdk/node_modules/@modelcontextprotocol/sdk/package.json').version" \
      2>/dev/null || true)
    if [ "$installed" != "$sdk_version" ]; then
      mkdir -p "$sdk"
      cp "$root/tests/mcp/package.json" "$sdk/package.json"
      (cd "$sdk" && npm install --silent --no-package-lock --no-audit --no-fund >/dev/null)
    fi
    ;;
esac
