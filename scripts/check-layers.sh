#!/usr/bin/env bash
# Fails when an include of src/ points up a level. The levels, top down, one
# line a level (folders on one line include each other):
#   platform/         the desktop host (the only Qt code)
#   main/ testing/    start-up, the dispatcher table, main's own commands; the
#                     test-only helper library
#   pdf/ image_rebuild/
#                     the PDF binding, page renders, the conversion's steps,
#                     text passes, formulas and preview sessions; the picture
#                     rebuild, which cuts its pictures out of pdf's page renders
#                     while pdf's pipeline runs it page by page
#   document/         checks on a conversion's stored pictures
#   conversion/       diagnostics of the picture stage
#   services/         HTTP transport and the clients of the outside services
#   storage/          the library database
#   infrastructure/   the bottom, with the records every level above shares
# A file may include its own level and the levels below it. Test files
# (*_test.cpp, *_test_support.hpp, testing/ folders, fuzz/) drive their module
# from outside and stand on main's level; only they may include testing/.
# Every folder of src/ must stand on a level. Includes of other packages
# (brevane, system headers) are not levels and are not checked. Run with the
# project folder as argument or from anywhere inside it.
set -euo pipefail
root="${1:-$(cd "$(dirname "$0")/.." && pwd)}"
cd "$root"

levels=(
  "platform"
  "main testing"
  "pdf image_rebuild"
  "document"
  "conversion"
  "services"
  "storage"
  "infrastructure"
)

declare -A level_of
for i in "${!levels[@]}"; do
  for folder in ${levels[$i]}; do
    level_of[$folder]=$i
  done
done
main_level=${level_of[main]}
failures=0

is_test_file() {
  case "$1" in
  *_test.cpp | *_test_support.hpp | src/testing/* | */testing/* | */fuzz/*) return 0 ;;
  *) return 1 ;;
  esac
}

# The levels a file of `from` may include, as folder names.
reachable() {
  local from=$1
  local i out=""
  for ((i = from; i < ${#levels[@]}; i++)); do
    out+="${levels[$i]} "
  done
  echo "${out% }"
}

while IFS= read -r file; do
  from=${file#src/}
  from=${from%%/*}
  [[ $file == src/*/* ]] || continue
  if [[ -z ${level_of[$from]+set} ]]; then
    echo "$file: src/$from/ stands on no level: name it in the levels of scripts/check-layers.sh" >&2
    failures=$((failures + 1))
    continue
  fi
  own=${level_of[$from]}
  test_file=0
  if is_test_file "$file"; then
    test_file=1
    ((own > main_level)) && own=$main_level
  fi
  while IFS=: read -r line target; do
    to=${target%%/*}
    [[ $target == */* && -n ${level_of[$to]+set} ]] || continue
    if [[ $to == testing ]] && ((!test_file)); then
      echo "$file:$line: includes \"$target\": only test files may include testing/" >&2
      failures=$((failures + 1))
    elif ((level_of[$to] < own)); then
      echo "$file:$line: includes \"$target\": src/$to/ stands above; this file may include $(reachable "$own")" >&2
      failures=$((failures + 1))
    fi
  done < <(grep -nE '^[[:space:]]*#[[:space:]]*include[[:space:]]*"' "$file" |
    sed -E 's/^([0-9]+):[[:space:]]*#[[:space:]]*include[[:space:]]*"([^"]*)".*/\1:\2/')
done < <(find src -type f \( -name '*.cpp' -o -name '*.hpp' -o -name '*.h' -o -name '*.c' \) | sort)

if ((failures)); then
  echo "check-layers: $failures fault(s): an include that points up, or a folder on no level" >&2
  exit 1
fi
echo "check-layers: every include of src/ points down or within its level"
