#!/usr/bin/env bash
# Step 2's placement passes over generated books of 250, 500 and 1,000 pages
# (18 formulas a page, 18,000 at 1,000 pages): median time and the growth
# from 250 to 1,000 pages, which is 4.00 when the cost is linear.
#   bench/placement.sh [build folder]
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
build_dir=$(realpath "${1:-build}")
release_dir="$build_dir/bench-release"
cmake -S "$root" -B "$release_dir" -G Ninja -DCMAKE_BUILD_TYPE=Release \
  -DNIMBREL_BUILD_TESTS=OFF -DNIMBREL_BUILD_DESKTOP=OFF >/dev/null
cmake --build "$release_dir" --target placement_bench -j3 >/dev/null
bench="$release_dir/bench/placement_bench"
declare -A median placement
for pages in 250 500 1000; do
  line=$("$bench" "$pages" 7)
  echo "$line"
  median[$pages]=$(sed -E 's/.*median_s=([0-9.]+).*/\1/' <<<"$line")
  placement[$pages]=$(sed -E 's/.*placement_s=([0-9.]+).*/\1/' <<<"$line")
done
awk -v a="${median[250]}" -v c="${median[1000]}" -v pa="${placement[250]}" \
  -v pc="${placement[1000]}" 'BEGIN {
  printf "growth 250 -> 1000 pages (linear: 4.00): placement %.2f, all three passes %.2f\n",
         pc / pa, c / a }'
