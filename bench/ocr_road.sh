#!/usr/bin/env bash
# The own-key upload of a 300 MB file (median time, peak memory growth) and a
# 100-page PDF (the libtasn1 manual's pages repeated with qpdf) through
# convert_pdf_to_epub, both against the loopback stand-in services.
#   bench/ocr_road.sh [build folder]   (a build with tests: it holds the stand-in)
set -euo pipefail
build_dir=$(realpath "${1:-build}")
cmake --build "$build_dir" --target ocr_road_bench nimbrel-fake-services -j3 >/dev/null
bench="$build_dir/bench/ocr_road_bench"
"$bench" upload 300 5
source=/usr/share/doc/libtasn1-doc/libtasn1.pdf
if [[ -f $source ]] && command -v qpdf >/dev/null; then
  work=$(mktemp -d)
  trap 'rm -rf "$work"' EXIT
  qpdf --empty --pages "$source" "$source" "$source" 1-28 -- "$work/hundred.pdf"
  NIMBREL_TEST_BINARY_DIR="$build_dir" "$bench" convert "$work/hundred.pdf" 3
else
  echo "convert: skipped (needs $source and qpdf)"
fi
