#!/usr/bin/env bash
# Formula rendering in the renderer window (bench/formula_render.mjs) under
# its own X server.
#
#   bench/formula_render.sh [BUILD_DIR] [RUNS]
set -euo pipefail
build_dir=$(realpath "${1:-build}")
runs=${2:-3}
[ -x "$build_dir/src/platform/nimbrel-render" ] || { echo "not built: nimbrel-render" >&2; exit 1; }
unset DBUS_SESSION_BUS_ADDRESS WAYLAND_DISPLAY
exec xvfb-run -a -s "-screen 0 1400x1000x24 -nolisten tcp" \
  node "$(dirname "$0")/formula_render.mjs" "$build_dir" "$runs"
