#!/usr/bin/env bash
# Step 2 in the real application beside the render harness on the same
# formulas (bench/formula_app.mjs), each under its own X server. With
# OTHER_BUILD_DIR, that build is measured in the same rounds (before/after).
#
#   bench/formula_app.sh [BUILD_DIR] [RUNS] [OTHER_BUILD_DIR]
set -euo pipefail
build_dir=$(realpath "${1:-build}")
runs=${2:-3}
here=$(cd "$(dirname "$0")" && pwd)
export NIMBREL_APP="$build_dir/src/platform/nimbrel" NIMBREL_CMD="$build_dir/src/main/nimbrel-cmd"
export NIMBREL_RENDER="$build_dir/src/platform/nimbrel-render"
export NIMBREL_FAKE_SERVICES="$build_dir/src/testing/nimbrel-fake-services"
export NIMBREL_XDND_DROP="$build_dir/src/testing/nimbrel-xdnd-drop"
for program in "$NIMBREL_APP" "$NIMBREL_CMD" "$NIMBREL_RENDER" "$NIMBREL_FAKE_SERVICES" "$NIMBREL_XDND_DROP"; do
  [ -x "$program" ] || { echo "not built: $program" >&2; exit 1; }
done
export LANG=en_US.UTF-8 TZ=UTC
cd "$here/../tests/e2e"
node "$here/formula_app.mjs" "$runs" ${3:+"$(realpath "$3")"}
