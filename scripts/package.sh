#!/usr/bin/env bash
# Builds murl for Linux and for Windows and makes, in build/packages/, the
# Debian package kiv_<version>_amd64.deb and the zip
# kiv-<version>-windows-x64.zip (through CPack), then checks both: the
# package's murl runs from a scratch root, its dependencies are declared,
# lintian finds nothing to say of it, and the zip holds murl.exe, the README
# and the licences.
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
out="$root/build/packages"
"$root/scripts/build.sh" release murl murl-bridge murl_docs
"$root/scripts/build.sh" windows murl
cd "$root"
version=$(sed -n 's/^#define KIV_VERSION "\(.*\)"$/\1/p' build/release/generated/kiv_version.h)
deb="$out/kiv_${version}_amd64.deb"
zip="$out/kiv-${version}-windows-x64.zip"
mkdir -p "$out"
rm -f "$deb" "$zip"
(cd build/release && cpack -G DEB >/dev/null)
(cd build/windows && cpack -G ZIP >/dev/null)

scratch=$(mktemp -d "${TMPDIR:-/tmp}/kiv-package-check.XXXXXX")
trap 'rm -rf "$scratch"' EXIT
dpkg-deb -x "$deb" "$scratch/root"
depends=$(dpkg-deb -f "$deb" Depends)
case "$depends" in *libc6*) ;; *) echo "package: $deb declares no dependency on libc6 ($depends)" >&2; exit 1 ;; esac
"$scratch/root/usr/bin/murl" --version
# murl bridge becomes the package's murl-bridge, whose own check of the
# words refuses a server off this machine without a login.
code=0
"$scratch/root/usr/bin/murl" bridge desk1 --server nats://192.0.2.1:4222 2>"$scratch/bridge.err" || code=$?
if [ "$code" -ne 64 ] || ! grep -q "without authentication" "$scratch/bridge.err"; then
  echo "package: murl bridge did not reach the package's murl-bridge (exit $code):" >&2
  cat "$scratch/bridge.err" >&2
  exit 1
fi
for file in usr/bin/murl-bridge usr/share/man/man1/murl.1.gz usr/share/man/man1/murl-bridge.1.gz \
  usr/share/bash-completion/completions/murl \
  usr/share/zsh/vendor-completions/_murl usr/share/fish/vendor_completions.d/murl.fish \
  usr/share/doc/kiv/LICENSE usr/share/doc/kiv/README.md usr/share/doc/kiv/licenses/libsodium.txt \
  usr/share/doc/kiv/copyright usr/share/doc/kiv/changelog.gz; do
  [ -f "$scratch/root/$file" ] || { echo "package: $deb holds no $file" >&2; exit 1; }
done
# Debian's own check of a package: any error or warning fails the script.
lintian --fail-on error,warning --tag-display-limit 0 "$deb" ||
  { echo "package: lintian finds fault with $deb" >&2; exit 1; }
listing=$(cmake -E tar tf "$zip")
for file in murl.exe README.md LICENSE CHANGELOG licenses/sqlite.txt licenses/mingw-w64.txt; do
  grep -qx "kiv-${version}-windows-x64/$file" <<<"$listing" ||
    { echo "package: $zip holds no $file" >&2; exit 1; }
done
echo "made $deb (Depends: $depends)"
echo "made $zip"
