#!/usr/bin/env bash
# Runs every benchmark script under bench/ and prints its medians.
set -euo pipefail
build_dir=$(realpath "${1:-build}")
for script in "$(dirname "$0")"/../bench/*.sh; do
  [ -e "$script" ] || continue
  echo "== $(basename "$script")"
  bash "$script" "$build_dir"
done
