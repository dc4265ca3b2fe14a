#!/usr/bin/env bash
# Runs scripts/check-file-reads.sh on small trees of one file each, then on
# the project's own tree: every case must end as its table line says.
set -uo pipefail
here=$(cd "$(dirname "$0")/.." && pwd)
check="$here/scripts/check-file-reads.sh"
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
failures=0

# case FILE EXPECTED TEXT: a tree whose only source FILE holds TEXT ("\n" between lines).
case_of() {
  local file=$1 expected=$2 text=$3
  local tree="$work/tree"
  rm -rf "$tree"
  mkdir -p "$tree/$(dirname "$file")"
  printf '%s\n' "${text//\\n/$'\n'}" >"$tree/$file"
  local got=pass
  "$check" "$tree" >/dev/null 2>"$work/err" || got=fail
  if [[ $got != "$expected" ]]; then
    echo "FAIL: $file holding '$text' should $expected, did $got" >&2
    cat "$work/err" >&2
    failures=$((failures + 1))
  fi
}

while IFS=' ' read -r file expected text; do
  [[ -z $file || $file == \#* ]] && continue
  case_of "$file" "$expected" "$text"
done <<'TABLE'
src/pdf/preview/a.cpp fail auto bytes = read_file_bytes(dir / "session.json");
src/infrastructure/a.cpp fail auto bytes = nimbrel::read_file_bytes(path);
brevane/src/a.cpp fail if (read_file_bytes(resolved, bytes)) {
src/pdf/a.cpp fail std::ifstream in(path, std::ios::binary);
src/pdf/a.cpp fail std::FILE* file = std::fopen(path.c_str(), "rbe");
src/pdf/a.cpp fail const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
src/pdf/a.cpp fail const int fd = ::openat(dir, name, O_RDONLY | O_CLOEXEC);
src/pdf/a.cpp fail fs::copy_file(folder / "session.json", staging / "session.json", options, ec);
src/pdf/a.cpp fail std::filesystem::copy(images, dir / "images", options, ec);
src/pdf/a.cpp fail // Plain read: too far above.\n\n\n\nauto bytes = read_file_bytes(path);
src/pdf/a.cpp pass // Plain read: a file named on the command line.\nauto bytes = read_file_bytes(path);
src/pdf/a.cpp pass // Plain read: three lines above.\n\n\nauto bytes = read_file_bytes(path);
src/pdf/a.cpp pass auto bytes = read_own_file(dir / "session.json", kMaxManifestBytes);
src/pdf/a.cpp pass const int fd = ::open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK);
src/pdf/a.cpp pass const int fd = ::open(path.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
src/pdf/a.cpp pass std::FILE* file = std::fopen(path.c_str(), "wbe");
src/pdf/a.cpp pass std::ofstream out(path, std::ios::binary);
src/pdf/a_test.cpp pass auto bytes = read_file_bytes(path);
src/testing/a.cpp pass std::ifstream in(path);
TABLE

# The project's own tree.
if ! "$check" "$here" >/dev/null 2>"$work/err"; then
  echo "FAIL: the project's own tree" >&2
  cat "$work/err" >&2
  failures=$((failures + 1))
fi
((failures == 0)) || exit 1
echo "check_file_reads: all cases as expected"
