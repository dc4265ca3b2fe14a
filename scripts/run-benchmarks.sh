#!/usr/bin/env bash
# Runs every benchmark script under bench/ and prints its medians. A script
# that fails is reported and the others still run; the run ends with the
# list of those that failed (and fails itself when there are any).
set -uo pipefail
build_dir=$(realpath "${1:-build}")
failed=()
for script in "$(dirname "$0")"/../bench/*.sh; do
  [ -e "$script" ] || continue
  name=$(basename "$script")
  echo "== $name"
  if ! bash "$script" "$build_dir"; then
    echo "!! $name failed" >&2
    failed+=("$name")
  fi
done
if ((${#failed[@]})); then
  echo "== failed: ${failed[*]}"
  exit 1
fi
echo "== all benchmarks ran"
