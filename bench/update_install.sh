#!/usr/bin/env bash
# install_update of a 20 MB and a 200 MB package from a loopback feed:
# median wall time and peak memory of `nimbrel-cmd install_update` (download,
# signature check, unpacking, swap), each run replacing a fresh copy of an
# application folder. Beside it, in the same run, the same package checked
# and unpacked by the standard tools (minisign -V, then tar -xzf).
#
#   bench/update_install.sh [BUILD_DIR] [RUNS]
set -euo pipefail
build_dir=$(realpath "${1:-build}")
runs=${2:-5}
cmd="$build_dir/src/main/nimbrel-cmd"
[ -x "$cmd" ] || { echo "not built: $cmd" >&2; exit 1; }
for tool in minisign node /usr/bin/time; do
  command -v "$tool" >/dev/null || { echo "missing: $tool" >&2; exit 1; }
done

work=$(mktemp -d)
server_pid=
cleanup() {
  [ -n "$server_pid" ] && kill "$server_pid" 2>/dev/null || true
  rm -rf "$work"
}
trap cleanup EXIT

median() { sort -n | awk '{v[NR]=$1} END {print (NR % 2) ? v[(NR+1)/2] : int((v[NR/2]+v[NR/2+1])/2)}'; }
now_ms() { echo $(($(date +%s%N) / 1000000)); }

minisign -G -W -s "$work/key" -p "$work/key.pub" >/dev/null
pubkey=$(base64 -w0 "$work/key.pub")
serve="$work/serve"
mkdir -p "$serve/release/nimbrel"
# A loopback static server (node, as the end-to-end tests use); it prints its port.
node -e '
  const http = require("http"), fs = require("fs"), path = require("path")
  const root = process.argv[1]
  const server = http.createServer((req, res) => {
    const file = path.join(root, path.normalize(req.url))
    fs.stat(file, (err, st) => {
      if (err || !st.isFile()) { res.writeHead(404); return res.end() }
      res.writeHead(200, { "Content-Length": st.size })
      fs.createReadStream(file).pipe(res)
    })
  })
  server.listen(0, "127.0.0.1", () => console.log(server.address().port))
' "$serve" >"$work/port" &
server_pid=$!
for _ in $(seq 1 100); do
  [ -s "$work/port" ] && break
  sleep 0.05
done
port=$(cat "$work/port")

# The folder an update replaces.
mkdir -p "$work/old/resources"
printf '#!/bin/sh\n' >"$work/old/nimbrel" && chmod 755 "$work/old/nimbrel"
printf 'old' >"$work/old/resources/libpdfium.so"

declare -A peak_kib
for mb in 20 200; do
  pkg_dir="$work/pkg-$mb"
  mkdir -p "$pkg_dir/resources"
  printf '#!/bin/sh\n' >"$pkg_dir/nimbrel" && chmod 755 "$pkg_dir/nimbrel"
  # Incompressible, so the package is as large as its content.
  head -c $((mb * 1000 * 1000)) /dev/urandom >"$pkg_dir/resources/libpdfium.so"
  tarball="$serve/nimbrel-$mb.tar.gz"
  tar -czf "$tarball" -C "$pkg_dir" nimbrel resources
  minisign -S -s "$work/key" -m "$tarball" -x "$tarball.minisig" >/dev/null
  signature=$(base64 -w0 "$tarball.minisig")
  printf '{"version":"1.0.1","platforms":{"linux-x86_64":{"url":"http://127.0.0.1:%s/nimbrel-%s.tar.gz","signature":"%s"}}}' \
    "$port" "$mb" "$signature" >"$serve/release/nimbrel/latest.json"

  times=()
  peaks=()
  peer=()
  for i in $(seq 1 "$runs"); do
    home="$work/home-$mb-$i"
    mkdir -p "$home/apps"
    cp -a "$work/old" "$home/apps/Nimbrel"
    HOME=$home XDG_DATA_HOME=$home/data \
      NIMBREL_UPDATE_ENDPOINT="http://127.0.0.1:$port/release/nimbrel/latest.json" \
      NIMBREL_UPDATE_PUBKEY="$pubkey" NIMBREL_UPDATE_APP_DIR="$home/apps/Nimbrel" \
      /usr/bin/time -f '%e %M' -o "$home/time" "$cmd" install_update '{}' >"$home/out" 2>"$home/err"
    grep -q '"relaunch"' "$home/err" || { echo "install failed:" >&2; cat "$home/out" "$home/err" >&2; exit 1; }
    read -r seconds kib <"$home/time"
    times+=("$(awk -v s="$seconds" 'BEGIN {print int(s * 1000)}')")
    peaks+=("$kib")

    start=$(now_ms)
    mkdir -p "$home/peer"
    minisign -V -q -p "$work/key.pub" -m "$tarball" -x "$tarball.minisig"
    tar -xzf "$tarball" -C "$home/peer"
    peer+=($(($(now_ms) - start)))
    rm -rf "$home"
  done
  peak_kib[$mb]=$(printf '%s\n' "${peaks[@]}" | median)
  printf 'install_update %3s MB: median %6s ms, peak %5s MiB   (minisign -V + tar -xzf: %6s ms)\n' \
    "$mb" "$(printf '%s\n' "${times[@]}" | median)" "$((peak_kib[$mb] / 1024))" \
    "$(printf '%s\n' "${peer[@]}" | median)"
done
printf 'peak growth from 20 MB to 200 MB: %s MiB (goal: under 32 MiB)\n' \
  "$(((peak_kib[200] - peak_kib[20]) / 1024))"
