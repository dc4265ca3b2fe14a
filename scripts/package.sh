#!/usr/bin/env bash
# Builds a release of the desktop application with the update feed and its
# public key built in, packs the application folder (the executable and
# resources/libpdfium.so) as a gzip tarball, signs it with minisign and
# prints the platform entry of the feed's manifest.
#
#   scripts/package.sh --endpoint https://updates.example/release/nimbrel/latest.json \
#     --public-key nimbrel.pub --secret-key nimbrel.key --url https://updates.example/nimbrel-1.0.0.tar.gz
#
# Options: --out DIR (default dist), --build-dir DIR (default build-release).
# minisign asks for the secret key's password unless it has none.
set -euo pipefail
cd "$(dirname "$0")/.."

endpoint= public_key= secret_key= url= out=dist build_dir=build-release
while (($#)); do
  case "$1" in
    --endpoint) endpoint=$2; shift 2 ;;
    --public-key) public_key=$2; shift 2 ;;
    --secret-key) secret_key=$2; shift 2 ;;
    --url) url=$2; shift 2 ;;
    --out) out=$2; shift 2 ;;
    --build-dir) build_dir=$2; shift 2 ;;
    *) echo "unknown option: $1" >&2; exit 2 ;;
  esac
done
[ -n "$endpoint" ] && [ -n "$public_key" ] && [ -n "$secret_key" ] && [ -n "$url" ] || {
  sed -n '2,12p' "$0" >&2
  exit 2
}
case "$endpoint" in
  https://*/release/nimbrel/latest.json) ;;
  *) echo "the endpoint must be an https URL ending in /release/nimbrel/latest.json" >&2; exit 2 ;;
esac
case "$url" in
  https://*) ;;
  *) echo "the package URL must be an https URL" >&2; exit 2 ;;
esac
[ -r "$public_key" ] && [ -r "$secret_key" ] || { echo "cannot read the key files" >&2; exit 2; }
command -v minisign >/dev/null || { echo "minisign is missing (scripts/packages/tools.txt)" >&2; exit 1; }

# The key must be the one that signs: a package signed otherwise would be
# refused by every installed copy.
pubkey_base64=$(base64 -w0 "$public_key")

./scripts/install-deps.sh
cmake -S . -B "$build_dir" -G Ninja -DCMAKE_BUILD_TYPE=Release -DNIMBREL_BUILD_TESTS=OFF \
  -DNIMBREL_UPDATE_ENDPOINT="$endpoint" -DNIMBREL_UPDATE_PUBKEY="$pubkey_base64"
cmake --build "$build_dir" --target nimbrel

# The project version, the one the built program answers and updates from.
version=$(sed -n 's/^project(nimbrel VERSION \([0-9.]*\).*/\1/p' CMakeLists.txt)
[ -n "$version" ] || { echo "no project version in CMakeLists.txt" >&2; exit 1; }
stage=$(mktemp -d)
trap 'rm -rf "$stage"' EXIT
mkdir -p "$stage/resources" "$out"
install -m 755 "$build_dir/src/platform/nimbrel" "$stage/nimbrel"
install -m 644 "$build_dir/src/platform/resources/libpdfium.so" "$stage/resources/libpdfium.so"

tarball="$out/nimbrel-$version-linux-x86_64.tar.gz"
tar --owner=0 --group=0 --numeric-owner -czf "$tarball" -C "$stage" nimbrel resources
minisign -S -s "$secret_key" -m "$tarball" -x "$tarball.minisig" -t "nimbrel $version linux-x86_64"
minisign -V -q -p "$public_key" -m "$tarball" -x "$tarball.minisig"

signature=$(base64 -w0 "$tarball.minisig")
echo "Package: $tarball"
echo "Manifest entry:"
printf '{"version":"%s","platforms":{"linux-x86_64":{"url":"%s","signature":"%s"}}}\n' \
  "$version" "$url" "$signature"
