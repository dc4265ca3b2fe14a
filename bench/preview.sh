#!/bin/sh
# Medians of the preview session storage (listing, history list, page loads,
# creation, draft snapshot, a page with pictures).
#
#   bench/preview.sh [BUILD_DIR] [RUNS]
set -eu
build_dir=${1:-build}
runs=${2:-5}
bench="$build_dir/bench/preview_bench"
[ -x "$bench" ] || { echo "missing $bench: cmake --build $build_dir --target preview_bench" >&2; exit 1; }
"$bench" "$runs"
