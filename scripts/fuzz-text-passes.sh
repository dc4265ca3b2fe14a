#!/usr/bin/env bash
# Builds the libFuzzer target of the text passes with clang (address and
# undefined-behaviour sanitizers) apart from the main GCC build, then runs it
# for a bounded time.
#   scripts/fuzz-text-passes.sh [seconds] [work folder] [libFuzzer options...]
# Exit status 0 when the run ends without a finding.
set -euo pipefail
seconds="${1:-60}"
root=$(cd "$(dirname "$0")/.." && pwd)
work=$(mkdir -p "${2:-$root/build/fuzz}" && cd "${2:-$root/build/fuzz}" && pwd)
shift $(($# < 2 ? $# : 2))
cxx="${CLANGXX:-clang++-14}"
binary="$work/text_passes_fuzz"

sources=(
  src/pdf/fuzz/text_passes_fuzz.cpp
  src/pdf/text_pattern.cpp src/pdf/code_runs.cpp src/pdf/page_furniture.cpp src/pdf/page_bands.cpp src/pdf/preprocessor.cpp
  src/pdf/furniture/band_use.cpp src/pdf/furniture/furniture_page.cpp src/pdf/furniture/line_text.cpp
  src/pdf/furniture/numbering.cpp src/pdf/furniture/page_lines.cpp src/pdf/furniture/page_words.cpp
  src/pdf/furniture/repetition.cpp src/pdf/furniture/slips.cpp src/pdf/page_flow.cpp
  src/pdf/chapter_selector.cpp
  src/pdf/markdown_cleanup.cpp src/pdf/page_markers.cpp src/pdf/latex_passes.cpp
  src/pdf/numbered_paragraphs.cpp src/pdf/ocr_debug_copies.cpp src/infrastructure/ocr_response.cpp
  src/pdf/pdf.cpp
  src/pdf/formula/formula_records.cpp src/pdf/formula/formula_extraction.cpp
  src/pdf/formula/formula_placement.cpp
  src/infrastructure/unicode_text.cpp src/infrastructure/logging.cpp src/infrastructure/line_output.cpp
  src/infrastructure/paths.cpp src/infrastructure/json_records.cpp
  src/infrastructure/error.cpp src/infrastructure/atomic_file.cpp src/infrastructure/async_runtime.cpp
  src/infrastructure/base64.cpp
  brevane/src/utf8_text.cpp brevane/src/atomic_file.cpp brevane/src/file_bytes.cpp
  src/pdf/preview/page_blocks.cpp src/pdf/preview/html_sanitizer.cpp
  brevane/src/html_guard.cpp brevane/src/html_markup.cpp brevane/src/html_entities.cpp
  brevane/src/markdown_events.cpp brevane/src/raw_markup.cpp brevane/src/html_vocabulary.cpp
)

stale=0
[ -x "$binary" ] || stale=1
if [ "$stale" = 0 ]; then
  for s in "${sources[@]}" src/pdf/*.hpp src/pdf/formula/*.hpp src/pdf/preview/*.hpp src/infrastructure/*.hpp brevane/src/*.hpp; do
    [ "$root/$s" -nt "$binary" ] && { stale=1; break; }
  done
fi
if [ "$stale" = 1 ]; then
  echo "building $binary"
  (cd "$root" && "$cxx" -std=c++20 -O1 -g -fno-omit-frame-pointer \
    -fsanitize=fuzzer,address,undefined -fno-sanitize-recover=undefined \
    -Isrc -Ibrevane/src -DNIMBREL_VERSION='"fuzz"' $(pkg-config --cflags spdlog re2 libcmark-gfm simdjson) \
    "${sources[@]}" -o "$binary" \
    $(pkg-config --libs spdlog fmt re2 libcmark-gfm icu-uc icu-i18n openssl simdjson) -lcmark-gfm-extensions)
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
