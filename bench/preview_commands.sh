#!/bin/sh
# Medians of the editor's commands on a 1,000-page session with 200 pictures,
# beside grep reading the same page files and cp copying the same session.
#
#   bench/preview_commands.sh [BUILD_DIR] [RUNS]
set -eu
build_dir=${1:-build}
runs=${2:-5}
bench="$build_dir/bench/preview_commands_bench"
[ -x "$bench" ] || { echo "missing $bench: cmake --build $build_dir --target preview_commands_bench" >&2; exit 1; }
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT

NIMBREL_BENCH_DIR="$work" "$bench" "$runs" | tee "$work/report" | grep -v '^session_dir '
session=$(sed -n 's/^session_dir //p' "$work/report")

median_ms() {
  i=0
  while [ "$i" -lt "$runs" ]; do
    start=$(date +%s%N)
    sh -c "$1" >/dev/null 2>&1 || true
    end=$(date +%s%N)
    echo $(((end - start) / 1000))
    i=$((i + 1))
  done | sort -n | awk '{ t[NR] = $1 } END { printf "%.1f", t[int((NR + 1) / 2)] / 1000 }'
}
printf '%-52s %10s ms\n' "peer: grep -ric over the 1,000 page files" \
  "$(median_ms "grep -ric lamps '$session/pages'")"
printf '%-52s %10s ms\n' "peer: cp -r of the session's pages" \
  "$(median_ms "rm -rf '$work/copy' && cp -r '$session/pages' '$work/copy'")"
