#!/usr/bin/env bash
# Fails when a tracked C++ file differs from clang-format's layout.
set -euo pipefail
cd "$(dirname "$0")/.."
mapfile -t files < <(git ls-files '*.cpp' '*.hpp' '*.h' '*.cc')
((${#files[@]})) || exit 0
clang-format --dry-run -Werror "${files[@]}"
