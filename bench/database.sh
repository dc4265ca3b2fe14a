#!/usr/bin/env bash
# Medians of the Library screen's database calls on 10,000 books and 10,000
# history rows, beside the sqlite3 shell running the same listing and search
# on the same file. Usage: bench/database.sh [build-dir]
#
# Measure an optimised build (an unoptimised one is several times slower), e.g.
#   cmake -S . -B build-release -G Ninja -DCMAKE_BUILD_TYPE=Release
#   cmake --build build-release -j3 --target database_bench
#   bench/database.sh build-release
set -euo pipefail
build_dir=$(realpath "${1:-build}")
binary="$build_dir/bench/database_bench"
if [ ! -x "$binary" ]; then
  echo "database_bench not built (Google Benchmark missing?)" >&2
  exit 1
fi
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT

results=$(NIMBREL_BENCH_DIR="$work" "$binary" --benchmark_repetitions=9 \
  --benchmark_report_aggregates_only=true --benchmark_min_time=0.2 2>/dev/null |
  awk '/_median/ { printf "%-28s median %8.2f ms per call\n", $1, $2 }')
echo "$results"
bench_ms() { awk -v name="$1" '$1 == name { print $3 }' <<<"$results"; }

# The peer: the sqlite3 shell reading the same rows into /dev/null.
median_ms() {
  local sql=$1 times=()
  for _ in 1 2 3 4 5 6 7 8 9; do
    local start end
    start=$(date +%s%N)
    sqlite3 "$work/nimbrel.db" "$sql" >/dev/null
    end=$(date +%s%N)
    times+=($(((end - start) / 1000)))
  done
  printf '%s\n' "${times[@]}" | sort -n | sed -n 5p | awk '{ printf "%.2f", $1 / 1000 }'
}
if command -v sqlite3 >/dev/null; then
  printf '%-28s median %8s ms per call\n' "sqlite3 shell: listing" \
    "$(median_ms 'SELECT * FROM ebooks_library ORDER BY created_at DESC')"
  printf '%-28s median %8s ms per call\n' "sqlite3 shell: search" \
    "$(median_ms "SELECT * FROM ebooks_library WHERE LOWER(title) LIKE '%garden%' OR LOWER(filename) LIKE '%garden%' OR LOWER(notes) LIKE '%garden%' ORDER BY created_at DESC")"
fi
echo "goal: under 50 ms per call"

# Where the merged history list spends its time, and both listings beside the
# sqlite3 shell reading the same rows in this run.
phases=$(NIMBREL_BENCH_DIR="$work" "$binary" --history-phases 2>/dev/null)
grep -v '^history_call_ms' <<<"$phases"
if command -v sqlite3 >/dev/null; then
  shell_history=$(median_ms 'SELECT * FROM conversion_history; SELECT * FROM ebooks_library')
  shell_listing=$(median_ms 'SELECT * FROM ebooks_library ORDER BY created_at DESC')
  awk -v call="$(bench_ms BM_GetPdfHistoryItems_median)" -v shell="$shell_history" 'BEGIN {
    printf "get_pdf_history_items / sqlite3 shell reading both tables: %.2f (%.2f ms / %.2f ms)\n",
           call / shell, call, shell }'
  awk -v call="$(bench_ms BM_GetEbooksLibrary_median)" -v shell="$shell_listing" 'BEGIN {
    printf "get_ebooks_library / sqlite3 shell listing: %.2f (%.2f ms / %.2f ms)\n",
           call / shell, call, shell }'
fi
