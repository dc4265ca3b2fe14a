#!/usr/bin/env bash
# The whole chain of text passes over generated OCR answers of 250, 500 and
# 1,000 pages: median time, peak memory, and the growth from 250 to 1,000.
#   bench/text_passes.sh [build folder]
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
build_dir=$(realpath "${1:-build}")
# An optimised tree of its own, whatever the given build's type.
release_dir="$build_dir/bench-release"
cmake -S "$root" -B "$release_dir" -G Ninja -DCMAKE_BUILD_TYPE=Release \
  -DNIMBREL_BUILD_TESTS=OFF -DNIMBREL_BUILD_DESKTOP=OFF >/dev/null
cmake --build "$release_dir" --target text_passes_bench -j3 >/dev/null
bench="$release_dir/bench/text_passes_bench"
declare -A median
for pages in 250 500 1000; do
  line=$("$bench" "$pages" 7)
  echo "$line"
  median[$pages]=$(sed -E 's/.*median_s=([0-9.]+).*/\1/' <<<"$line")
done
awk -v a="${median[250]}" -v b="${median[500]}" -v c="${median[1000]}" 'BEGIN {
  printf "time per page: %.1f us (250), %.1f us (500), %.1f us (1000); 1000/250 ratio %.2f (linear: 4.00)\n",
         a / 250 * 1e6, b / 500 * 1e6, c / 1000 * 1e6, c / a }'
