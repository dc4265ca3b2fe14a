#!/usr/bin/env bash
# Starts the built application.
set -euo pipefail
build_dir=${1:-build}
app="$build_dir/src/platform/nimbrel"
if [ ! -x "$app" ]; then
  echo "The desktop application is not built yet ($app)." >&2
  exit 1
fi
exec "$app"
