#!/usr/bin/env bash
# An image-only copy of a PDF: every page drawn at 72 dpi and put back as a
# picture, so the copy has the same pages and sizes but no text layer.
# Not a benchmark of its own (make bench runs only the scripts directly in
# bench/): furniture_heldout.sh calls it.
#   bench/helpers/furniture_heldout_image_only.sh IN.pdf OUT.pdf
set -euo pipefail
tmp=$(mktemp -d)
trap 'rm -rf "$tmp"' EXIT
pdftoppm -q -r 72 -jpeg "$1" "$tmp/p"
img2pdf $(ls "$tmp"/p-*.jpg | sort -V) -o "$2"
