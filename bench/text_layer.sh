#!/usr/bin/env bash
# Reads the text layer of 1,000 real pages (a manual's pages repeated) with
# PDFium, as the first text pass does, and times `pdftotext -bbox-layout` on
# the same file in the same run; prints the medians of 5 runs and their ratio.
#
#   bench/text_layer.sh [BUILD_DIR] [PDF]
set -euo pipefail
build_dir=$(realpath "${1:-build}")
pdf=${2:-/usr/share/doc/libtasn1-doc/libtasn1.pdf}
bench="$build_dir/bench/text_layer_bench"
runs=5
pages=1000
[ -x "$bench" ] || { echo "missing $bench (cmake --build $build_dir --target text_layer_bench)" >&2; exit 1; }
[ -f "$pdf" ] || { echo "missing $pdf (install libtasn1-doc)" >&2; exit 1; }
command -v pdftotext >/dev/null || { echo "missing pdftotext (poppler-utils)" >&2; exit 1; }
command -v qpdf >/dev/null || { echo "missing qpdf" >&2; exit 1; }

out=$(mktemp -d "${TMPDIR:-/tmp}/text-layer-bench.XXXXXX")
trap 'rm -rf "$out"' EXIT
count=$(qpdf --show-npages "$pdf")
copies=()
for ((i = 0; i * count < pages; i++)); do copies+=("$pdf"); done
qpdf --empty --pages "${copies[@]}" -- "$out/all.pdf"
qpdf --empty --pages "$out/all.pdf" "1-$pages" -- "$out/book.pdf"

now_ms() { echo $(( $(date +%s%N) / 1000000 )); }
median() { sort -n | awk '{ v[NR] = $1 } END { print (NR % 2) ? v[(NR + 1) / 2] : (v[NR / 2] + v[NR / 2 + 1]) / 2 }'; }

ours=(); theirs=()
for ((i = 0; i < runs; i++)); do
  line=$("$bench" "$build_dir/resources" "$out/book.pdf")
  ours+=("$(sed -E 's/.*ms=([0-9.]+).*/\1/' <<<"$line")")
  start=$(now_ms)
  pdftotext -bbox-layout "$out/book.pdf" "$out/bbox.html"
  theirs+=($(( $(now_ms) - start )))
done
echo "$pages pages of $(basename "$pdf") ($line), median of $runs runs"
awk -v a="$(printf '%s\n' "${ours[@]}" | median)" -v b="$(printf '%s\n' "${theirs[@]}" | median)" \
  'BEGIN { printf "text layer: PDFium %8.1f ms   pdftotext -bbox-layout %8.1f ms   ratio %.2f\n", a, b, a / b }'
