#!/usr/bin/env bash
# Page furniture on whole books kept out of the rules' making: for each book
# folder (selected.pdf and bands.json, see furniture_heldout_pages.py), its
# OCR pages are made from the text layer, then the first text pass runs
#   text:  on the OCR pages alone (the text rule),
#   layer: with the PDF's text layer as evidence,
#   image: with an image-only copy of the PDF as evidence, which must give
#          exactly what the text rule gives,
# and each is scored: furniture lines printed and left, body words lost.
#   bench/furniture_heldout.sh BUILD_DIR BOOK_DIR...
set -euo pipefail
here=$(cd "$(dirname "$0")" && pwd)
build_dir=$(realpath "$1")
shift
tool="$build_dir/bench/furniture_heldout"
[[ -x "$tool" ]] || cmake --build "$build_dir" --target furniture_heldout -j3 >/dev/null
for book in "$@"; do
  [[ -f "$book/ocr.json" ]] || python3 "$here/furniture_heldout_pages.py" "$book" >/dev/null
  [[ -f "$book/image-only.pdf" ]] || "$here/helpers/furniture_heldout_image_only.sh" "$book/selected.pdf" "$book/image-only.pdf"
  name=$(basename "$book")
  "$tool" "$book/ocr.json" "$book/out-text.json"
  echo "$name text:  $(python3 "$here/furniture_heldout.py" "$book/truth.json" "$book/ocr.json" "$book/out-text.json")"
  bands=$("$tool" "$book/ocr.json" "$book/out-layer.json" "$book/selected.pdf")
  echo "$name layer: $(python3 "$here/furniture_heldout.py" "$book/truth.json" "$book/ocr.json" "$book/out-layer.json")  ($bands)"
  "$tool" "$book/ocr.json" "$book/out-image.json" "$book/image-only.pdf" >/dev/null
  if cmp -s "$book/out-image.json" "$book/out-text.json"; then
    echo "$name image: as the text rule"
  else
    echo "$name image: DIFFERS from the text rule"
  fi
done
