#!/usr/bin/env bash
# Fails when an include of src/ points up a level. The levels, top down:
#   platform/        the desktop host (the only Qt code); may include any level
#   main/            start-up, the dispatcher table, main's own commands
#   pdf/ image_rebuild/ document/ conversion/ services/ storage/
#                    the subsystem modules; they include each other and
#                    infrastructure/, never main/ or platform/
#   infrastructure/  the bottom; includes only itself (one exception:
#                    concurrency.hpp -> pdf/formula/, its request record holds
#                    formulas)
# testing/ is the test-only helper library: it sits beside main/, and only
# test files (*_test.cpp, *_test_support.hpp, testing/ folders, fuzz/) may
# include it. Includes of other packages (brevane, system headers) are not
# levels and are not checked. Run with the project folder as argument or from
# anywhere inside it.
set -euo pipefail
root="${1:-$(cd "$(dirname "$0")/.." && pwd)}"
cd "$root"

subsystems=" pdf image_rebuild document conversion services storage "
failures=0

is_test_file() {
  case "$1" in
  *_test.cpp | *_test_support.hpp | src/testing/* | */testing/* | */fuzz/*) return 0 ;;
  *) return 1 ;;
  esac
}

# allowed FROM TO FILE: whether module FROM may include module TO.
allowed() {
  local from=$1 to=$2 file=$3 target=$4
  if [[ $to == testing ]]; then
    is_test_file "$file"
    return
  fi
  case "$from" in
  platform) return 0 ;;
  main | testing) [[ $to != platform ]] ;;
  infrastructure)
    [[ $to == infrastructure ]] && return 0
    [[ $file == src/infrastructure/concurrency.hpp && $target == pdf/formula/* ]]
    ;;
  *) [[ $to == infrastructure || $subsystems == *" $to "* ]] ;;
  esac
}

rule_of() {
  case "$1" in
  main | testing) echo "src/$1/ may not include platform/" ;;
  infrastructure) echo "src/infrastructure/ may include only infrastructure/" ;;
  *) echo "src/$1/ (a subsystem module) may include only subsystem modules and infrastructure/" ;;
  esac
}

known=" platform main infrastructure testing${subsystems}"
while IFS= read -r file; do
  from=${file#src/}
  from=${from%%/*}
  [[ $known == *" $from "* ]] || continue
  while IFS=: read -r line target; do
    to=${target%%/*}
    [[ $target == */* && $known == *" $to "* ]] || continue
    if ! allowed "$from" "$to" "$file" "$target"; then
      if [[ $to == testing ]]; then
        echo "$file:$line: includes \"$target\": only test files may include testing/" >&2
      else
        echo "$file:$line: includes \"$target\": $(rule_of "$from")" >&2
      fi
      failures=$((failures + 1))
    fi
  done < <(grep -nE '^[[:space:]]*#[[:space:]]*include[[:space:]]*"' "$file" |
    sed -E 's/^([0-9]+):[[:space:]]*#[[:space:]]*include[[:space:]]*"([^"]*)".*/\1:\2/')
done < <(find src -type f \( -name '*.cpp' -o -name '*.hpp' -o -name '*.h' -o -name '*.c' \) | sort)

if ((failures)); then
  echo "check-layers: $failures include(s) point up a level" >&2
  exit 1
fi
echo "check-layers: every include of src/ points down or sideways"
