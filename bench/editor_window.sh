#!/usr/bin/env bash
# The book editor on a 1,000-page session beside a 5-page one, in the real
# application under its own X server (bench/editor_window.mjs).
# Usage: bench/editor_window.sh [build-dir]
set -euo pipefail
build_dir=$(realpath "${1:-build}")
here=$(cd "$(dirname "$0")" && pwd)
export NIMBREL_APP="$build_dir/src/platform/nimbrel" NIMBREL_CMD="$build_dir/src/main/nimbrel-cmd"
[ -x "$NIMBREL_APP" ] || { echo "not built: $NIMBREL_APP" >&2; exit 1; }
export LANG=en_US.UTF-8 TZ=UTC
cd "$here/../tests/e2e"
node "$here/editor_window.mjs"
