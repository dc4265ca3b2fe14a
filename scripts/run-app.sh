#!/usr/bin/env bash
# Starts the built application.
set -euo pipefail
build_dir=${1:-build}
app="$build_dir/src/platform/nimbrel"
if [ ! -x "$app" ]; then
  echo "The desktop application is not built yet ($app)." >&2
  exit 1
fi
# Chromium refuses to start its sandbox as root; the application itself never
# turns the sandbox off.
if [ "$(id -u)" -eq 0 ] && [ -z "${QTWEBENGINE_DISABLE_SANDBOX:-}" ]; then
  echo "Running as root: the web view's sandbox is off for this run." >&2
  export QTWEBENGINE_DISABLE_SANDBOX=1
fi
exec "$app"
