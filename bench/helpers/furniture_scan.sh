#!/usr/bin/env bash
# Page furniture on scanned copies: a book folder as furniture_heldout.sh has
# it (selected.pdf, bands.json, truth.json) is drawn at 200 dpi, given a light
# scanner look and read by tesseract; the OCR's pages then go through the first
# text pass (the text rule: an image-only PDF has no text layer to go by) and
# are scored against the rows the text layer prints (furniture_scan.py says how).
# Not a benchmark of its own: run by hand. Its images and readings stay in
# BOOK_DIR/scan/ for the next run (remove the folder to scan anew).
# TESSERACT_LANG names tesseract's language (eng unless given: fas, hin, ...).
#   bench/helpers/furniture_scan.sh BUILD_DIR BOOK_DIR...
set -euo pipefail
here=$(cd "$(dirname "$0")" && pwd)
tool="$(realpath "$1")/bench/furniture_heldout"
shift
# Debian's own python3: python3-pil makes the scanner look.
py=/usr/bin/python3
for book in "$@"; do
  scan="$book/scan"
  if [[ ! -f "$scan/image-only.pdf" ]]; then
    mkdir -p "$scan"
    pdftoppm -q -r 200 -gray "$book/selected.pdf" "$scan/p"
    for page in "$scan"/p-*.pgm; do
      "$py" "$here/furniture_scan.py" degrade "$page" "${page%.pgm}.jpg"
      rm "$page"
    done
    # pdftoppm pads the page numbers, so the glob is in page order.
    img2pdf "$scan"/p-*.jpg -o "$scan/image-only.pdf"
  fi
  # Three pages at a time, one thread each: the machine is shared.
  for page in "$scan"/p-*.jpg; do
    [[ -f "${page%.jpg}.hocr" ]] || printf '%s\0' "${page%.jpg}"
  done | OMP_THREAD_LIMIT=1 xargs -0 -r -P 3 -I{} tesseract {}.jpg {} -l "${TESSERACT_LANG:-eng}" --dpi 200 hocr quiet
  "$py" "$here/furniture_scan.py" pages "$book"
  name=$(basename "$book")
  "$tool" "$scan/ocr.json" "$scan/out-text.json"
  echo "$name scan text:  $("$py" "$here/furniture_scan.py" score "$book" "$scan/out-text.json")"
  # The image-only copy as evidence must change nothing: it has no text to go by.
  if "$tool" "$scan/ocr.json" "$scan/out-image.json" "$scan/image-only.pdf" >/dev/null 2>&1; then
    cmp -s "$scan/out-image.json" "$scan/out-text.json" && echo "$name scan image: as the text rule" ||
      echo "$name scan image: DIFFERS from the text rule"
  fi
done
