#!/usr/bin/env bash
# Runs the libFuzzer target of the text passes (built with clang, address and
# undefined-behaviour sanitizers, by the main build) for a bounded time, from the
# seed books. NIMBREL_FUZZ_BINARY names the target, by default build/fuzz's.
#   scripts/fuzz-text-passes.sh [seconds] [work folder] [libFuzzer options...]
# Exit status 0 when the run ends without a finding.
set -euo pipefail
seconds="${1:-60}"
root=$(cd "$(dirname "$0")/.." && pwd)
work=$(mkdir -p "${2:-$root/build/fuzz}" && cd "${2:-$root/build/fuzz}" && pwd)
shift $(($# < 2 ? $# : 2))
# The build makes the target (src/pdf/fuzz/CMakeLists.txt); this only runs it.
binary="${NIMBREL_FUZZ_BINARY:-$root/build/fuzz/text_passes_fuzz}"
if [ ! -x "$binary" ]; then
  echo "No fuzz target at $binary: build it with \`cmake --build build --target text_passes_fuzz\`" >&2
  exit 2
fi

corpus="$work/corpus"
mkdir -p "$corpus"
# Seeds: small books (pages split at form feeds), each behind the flag byte.
for page in "$root"/src/pdf/fuzz/seeds/*.md; do
  [ -e "$page" ] || continue
  { printf '\x03'; cat "$page"; } > "$corpus/seed-$(basename "$page")"
done
# Findings and the log go to the work folder, not the source tree.
cd "$work"
"$binary" -max_total_time="$seconds" -timeout=10 -rss_limit_mb=2048 -max_len=65536 \
  -print_final_stats=1 "$@" "$corpus"
