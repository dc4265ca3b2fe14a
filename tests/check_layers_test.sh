#!/usr/bin/env bash
# Runs scripts/check-layers.sh on small trees of one file each, then on the
# project's own tree: every case must end as its table line says.
set -uo pipefail
here=$(cd "$(dirname "$0")/.." && pwd)
check="$here/scripts/check-layers.sh"
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
failures=0

# case FILE INCLUDE EXPECTED: a tree whose only source FILE includes INCLUDE.
case_of() {
  local file=$1 include=$2 expected=$3
  local tree="$work/tree"
  rm -rf "$tree"
  mkdir -p "$tree/$(dirname "$file")"
  printf '#include "%s"\n' "$include" >"$tree/$file"
  local got=pass
  "$check" "$tree" >/dev/null 2>"$work/err" || got=fail
  if [[ $got != "$expected" ]]; then
    echo "FAIL: $file including \"$include\" should $expected, did $got" >&2
    cat "$work/err" >&2
    failures=$((failures + 1))
  fi
}

while read -r file include expected; do
  [[ -z $file || $file == \#* ]] && continue
  case_of "$file" "$include" "$expected"
done <<'EOF'
# one level down, and the same level
src/platform/a.cpp                 main/dispatcher.hpp           pass
src/main/a.cpp                     pdf/pdf.hpp                   pass
src/pdf/a.cpp                      image_rebuild/coordinator.hpp pass
src/image_rebuild/a.cpp            pdf/page_renderer.hpp         pass
src/pdf/preview/a.cpp              document/asset_audit.hpp      pass
src/document/a.cpp                 conversion/diagnostics.hpp    pass
src/conversion/a.cpp               services/http_client.hpp      pass
src/services/a.cpp                 storage/database/x.hpp        pass
src/storage/database/a.cpp         infrastructure/error.hpp      pass
src/infrastructure/a.hpp           infrastructure/error.hpp      pass
src/infrastructure/a.hpp           brevane/epub.hpp              pass
# one level up, and more
src/main/a.cpp                     platform/bridge.hpp           fail
src/image_rebuild/a.cpp            main/dispatcher.hpp           fail
src/document/a.cpp                 image_rebuild/coordinator.hpp fail
src/conversion/a.cpp               document/asset_audit.hpp      fail
src/services/a.hpp                 conversion/diagnostics.hpp    fail
src/storage/database/a.hpp         services/http_client.hpp      fail
src/storage/database/a.cpp         pdf/preview/session.hpp       fail
src/infrastructure/a.hpp           storage/database/x.hpp        fail
src/infrastructure/a.hpp           pdf/formula/records.hpp       fail
# test files stand on main's level; only they include testing/
src/services/a_test.cpp            pdf/mistral_ocr.hpp           pass
src/infrastructure/a_test.cpp      main/dispatcher.hpp           pass
src/infrastructure/a_test.cpp      platform/bridge.hpp           fail
src/pdf/testing/helper.hpp         testing/test_support.hpp      pass
src/pdf/a_test.cpp                 testing/test_support.hpp      pass
src/pdf/a.cpp                      testing/test_support.hpp      fail
src/main/a.cpp                     testing/test_support.hpp      fail
# a folder that stands on no level
src/extra/a.cpp                    infrastructure/error.hpp      fail
EOF

if ! "$check" "$here" >/dev/null; then
  echo "FAIL: the project's own tree" >&2
  failures=$((failures + 1))
fi
if ((failures)); then
  echo "check_layers_test: $failures case(s) failed" >&2
  exit 1
fi
echo "check_layers_test: every case as expected"
