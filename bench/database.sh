#!/usr/bin/env bash
# Medians of the Library screen's database calls on 10,000 books and 10,000
# history rows, and of the merged history list on 1,000 preview sessions with
# their rows, each beside the sqlite3 shell reading the same rows from the
# same file in this run. Usage: bench/database.sh [build-dir]
#
# Measure an optimised build (an unoptimised one is several times slower), e.g.
#   cmake -S . -B build-release -G Ninja -DCMAKE_BUILD_TYPE=Release
#   cmake --build build-release -j3 --target database_bench
#   bench/database.sh build-release
# NIMBREL_BENCH_DIR keeps the data between runs (it is made when missing), so
# that two builds are measured on the same files.
set -euo pipefail
build_dir=$(realpath "${1:-build}")
binary="$build_dir/bench/database_bench"
if [ ! -x "$binary" ]; then
  echo "database_bench not built (Google Benchmark missing?)" >&2
  exit 1
fi
if [ -n "${NIMBREL_BENCH_DIR:-}" ]; then
  work=$NIMBREL_BENCH_DIR
else
  work=$(mktemp -d)
  trap 'rm -rf "$work"' EXIT
fi
export NIMBREL_BENCH_DIR=$work
"$binary" --prepare >/dev/null 2>&1
books_db="$work/books/data/Tarnwick/Nimbrel/nimbrel.db"
sessions_db="$work/sessions/data/Tarnwick/Nimbrel/nimbrel.db"
sessions_dir="$work/sessions/data/Tarnwick/Nimbrel/preview_sessions"

echo "load average: $(cat /proc/loadavg)"
results=$("$binary" --benchmark_repetitions=9 \
  --benchmark_report_aggregates_only=true --benchmark_min_time=0.2 2>/dev/null |
  awk '/_median/ { printf "%-40s median %8.2f ms per call\n", $1, $2 }')
echo "$results"
bench_ms() { awk -v name="$1" '$1 == name { print $3 }' <<<"$results"; }

# The peer: the sqlite3 shell (or cat) reading the same rows into /dev/null,
# process start included.
median_ms() {
  local times=()
  for _ in 1 2 3 4 5 6 7 8 9; do
    local start end
    start=$(date +%s%N)
    "$@" >/dev/null
    end=$(date +%s%N)
    times+=($(((end - start) / 1000)))
  done
  printf '%s\n' "${times[@]}" | sort -n | sed -n 5p | awk '{ printf "%.2f", $1 / 1000 }'
}
command -v sqlite3 >/dev/null || { echo "sqlite3 missing: no peer figures" >&2; exit 1; }
shell_listing=$(median_ms sqlite3 "$books_db" 'SELECT * FROM ebooks_library ORDER BY created_at DESC')
shell_search=$(median_ms sqlite3 "$books_db" "SELECT * FROM ebooks_library WHERE LOWER(title) LIKE '%garden%' OR LOWER(filename) LIKE '%garden%' OR LOWER(notes) LIKE '%garden%' ORDER BY created_at DESC")
shell_history=$(median_ms sqlite3 "$books_db" 'SELECT * FROM conversion_history; SELECT * FROM ebooks_library')
shell_sessions=$(median_ms sqlite3 "$sessions_db" 'SELECT * FROM conversion_history; SELECT * FROM ebooks_library')
# Every manifest the Library's session listing reads: the working copy and
# the committed snapshot of each session.
cat_manifests() { cat "$sessions_dir"/*/session.json "$sessions_dir"/*/committed/session.json; }
cat_sessions=$(median_ms cat_manifests)
printf '%-40s median %8s ms per call\n' "sqlite3 shell: listing" "$shell_listing" \
  "sqlite3 shell: search" "$shell_search" \
  "sqlite3 shell: both tables, 10,000" "$shell_history" \
  "sqlite3 shell: both tables, sessions" "$shell_sessions" \
  "cat: 2,000 manifests" "$cat_sessions"
echo "goal: listing and search under 50 ms per call"

ratio() {
  awk -v call="$2" -v peer="$3" -v what="$1" -v goal="$4" 'BEGIN {
    printf "%s: %.2f (%.2f ms / %.2f ms; goal %s)\n", what, call / peer, call, peer, goal }'
}
ratio "get_pdf_history_items, 10,000 rows / sqlite3 shell reading both tables" \
  "$(bench_ms BM_GetPdfHistoryItems_median)" "$shell_history" "at most 1.5"
ratio "get_ebooks_library / sqlite3 shell listing" \
  "$(bench_ms BM_GetEbooksLibrary_median)" "$shell_listing" "-"
sessions_peer=$(awk -v a="$shell_sessions" -v b="$cat_sessions" 'BEGIN { printf "%.2f", a + b }')
ratio "get_pdf_history_items, 1,000 sessions / sqlite3 shell and cat of the manifests" \
  "$(bench_ms BM_GetPdfHistoryItemsWithSessions_median)" "$sessions_peer" "under 150 ms"

# Where the history answer spends its time.
"$binary" --history-phases 2>/dev/null
echo "load average: $(cat /proc/loadavg)"
