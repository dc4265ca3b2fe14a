#!/usr/bin/env bash
# Renders 10 pages of a real PDF at the image rebuild's scale (2x an OCR page
# image of 150 dpi) with PDFium, and with pdftoppm at the same pixel size, in
# the same run; prints the medians of 5 runs and their ratio.
#
#   bench/pdf_render.sh [BUILD_DIR] [PDF]
set -euo pipefail
build_dir=$(realpath "${1:-build}")
pdf=${2:-/usr/share/doc/libtasn1-doc/libtasn1.pdf}
bench="$build_dir/bench/pdf_render_bench"
runs=5
pages=10
[ -x "$bench" ] || { echo "missing $bench (cmake --build $build_dir --target pdf_render_bench)" >&2; exit 1; }
[ -f "$pdf" ] || { echo "missing $pdf (install libtasn1-doc)" >&2; exit 1; }
command -v pdftoppm >/dev/null || { echo "missing pdftoppm (poppler-utils)" >&2; exit 1; }

read -r width height < <("$bench" size "$pdf" 150)
out=$(mktemp -d "${TMPDIR:-/tmp}/pdf-render-bench.XXXXXX")
trap 'rm -rf "$out"' EXIT

now_ms() { echo $(( $(date +%s%N) / 1000000 )); }
median() { sort -n | awk '{ v[NR] = $1 } END { print (NR % 2) ? v[(NR + 1) / 2] : (v[NR / 2] + v[NR / 2 + 1]) / 2 }'; }

pdfium_raw=(); poppler_raw=(); pdfium_png=(); poppler_png=()
for ((i = 0; i < runs; i++)); do
  pdfium_raw+=("$("$bench" render "$pdf" "$width" "$height" "$pages")")
  start=$(now_ms)
  pdftoppm -f 1 -l "$pages" -scale-to-x "$width" -scale-to-y "$height" "$pdf" "$out/ppm"
  poppler_raw+=($(( $(now_ms) - start )))
  rm -f "$out"/*
  pdfium_png+=("$("$bench" render "$pdf" "$width" "$height" "$pages" png)")
  start=$(now_ms)
  pdftoppm -png -f 1 -l "$pages" -scale-to-x "$width" -scale-to-y "$height" "$pdf" "$out/png"
  poppler_png+=($(( $(now_ms) - start )))
  rm -f "$out"/*
done

report() {
  local name=$1 ours=$2 theirs=$3
  awk -v n="$name" -v a="$ours" -v b="$theirs" \
    'BEGIN { printf "%-28s PDFium %8.1f ms   pdftoppm %8.1f ms   ratio %.2f\n", n, a, b, a / b }'
}
echo "$pages pages of $(basename "$pdf") at ${width}x${height}, median of $runs runs"
report "render" "$(printf '%s\n' "${pdfium_raw[@]}" | median)" "$(printf '%s\n' "${poppler_raw[@]}" | median)"
report "render + PNG encoding" "$(printf '%s\n' "${pdfium_png[@]}" | median)" "$(printf '%s\n' "${poppler_png[@]}" | median)"
