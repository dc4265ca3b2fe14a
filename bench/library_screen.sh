#!/usr/bin/env bash
# The Library screen on 10,000 books, in the real application under its own
# X server (bench/library_screen.mjs). Usage: bench/library_screen.sh [build-dir]
set -euo pipefail
build_dir=$(realpath "${1:-build}")
here=$(cd "$(dirname "$0")" && pwd)
export NIMBREL_APP="$build_dir/src/platform/nimbrel" NIMBREL_CMD="$build_dir/src/main/nimbrel-cmd"
[ -x "$NIMBREL_APP" ] || { echo "not built: $NIMBREL_APP" >&2; exit 1; }
export LANG=en_US.UTF-8 TZ=UTC
cd "$here/../tests/e2e"
node "$here/library_screen.mjs"
