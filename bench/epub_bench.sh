#!/bin/sh
# Median time and peak memory of the EPUB writer beside pandoc's EPUB 3 writer
# on the same generated markdown book, measured in the same run.
#
#   bench/epub_bench.sh [BUILD_DIR] [RUNS]
#
# Measure an optimised build, e.g.
#   cmake -S . -B build-release -G Ninja -DCMAKE_BUILD_TYPE=Release
#   cmake --build build-release -j3 --target epub_bench
#   bench/epub_bench.sh build-release
set -eu

build_dir=${1:-build}
runs=${2:-5}
bench="$build_dir/bench/epub_bench"
[ -x "$bench" ] || { echo "missing $bench: cmake --build $build_dir --target epub_bench" >&2; exit 1; }
command -v pandoc >/dev/null || { echo "pandoc is not installed" >&2; exit 1; }
[ -x /usr/bin/time ] || { echo "/usr/bin/time is not installed (Debian package time)" >&2; exit 1; }

work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
"$bench" generate "$work/book" | sed 's/^/input: /'

now_ns() { date +%s%N; }

# Runs "$@" once; prints "seconds peak_kib".
measure() {
  start=$(now_ns)
  /usr/bin/time -f '%M' -o "$work/mem" "$@" >/dev/null 2>"$work/err" || {
    cat "$work/err" >&2; exit 1; }
  end=$(now_ns)
  echo "$(( (end - start) / 1000 )) $(tail -1 "$work/mem")" |
    awk '{ printf "%.6f %d\n", $1 / 1000000, $2 }'
}

median() { sort -n | awk '{ v[NR] = $1 } END { m = int((NR + 1) / 2); print v[m] }'; }

: >"$work/ours"
: >"$work/pandoc"
i=0
while [ "$i" -lt "$runs" ]; do
  measure "$bench" convert "$work/book" "$work/out" >>"$work/ours"
  (cd "$work/book" && measure pandoc content.md -f markdown -t epub3 --epub-chapter-level=1 \
     --toc --metadata title="Bench Book" -o "$work/pandoc.epub") >>"$work/pandoc"
  i=$((i + 1))
done

ours_time=$(cut -d' ' -f1 "$work/ours" | median)
ours_mem=$(cut -d' ' -f2 "$work/ours" | median)
pandoc_time=$(cut -d' ' -f1 "$work/pandoc" | median)
pandoc_mem=$(cut -d' ' -f2 "$work/pandoc" | median)

printf '%-10s %12s %14s\n' writer "median s" "peak MiB"
printf '%-10s %12.3f %14.1f\n' brevane "$ours_time" "$(echo "$ours_mem" | awk '{ print $1 / 1024 }')"
printf '%-10s %12.3f %14.1f\n' pandoc "$pandoc_time" "$(echo "$pandoc_mem" | awk '{ print $1 / 1024 }')"
echo "$ours_time $pandoc_time" | awk '{ printf "speed-up: %.1fx (goal: 20x)\n", $2 / $1 }'
