#!/usr/bin/env bash
# Fails when a file is read in a way that follows a link or waits on a FIFO
# without saying why that is fine. Every record, page, picture and cover of
# the data folder is read through read_own_file / read_own_file_beneath
# (brevane::read_regular_file and its kin: no link, no waiting, a regular
# file checked on the open file, a size bound per kind). The plain readers
# (read_file_bytes, streams, fopen, an open for reading without O_NOFOLLOW)
# stay only for what is none of those: a user's PDF, a cover the user
# picks, a command-line argument, a file opened only to flush it, the
# package's own readers for callers outside the application. Each such read
# carries, on its line or on one of the three lines above, a comment
# beginning "Plain read:" that says what it reads. Test files are not checked. Run
# with the project folder as argument or from anywhere inside it.
set -euo pipefail
root="${1:-$(cd "$(dirname "$0")/.." && pwd)}"
cd "$root"

marker='Plain read:'
# A call of the plain whole-file reader (its declarations and definitions,
# which name its return type or take `out`, are not calls), a stream or
# stdio open for reading, an open for reading that follows a link, a copy
# by the standard library (which follows links too).
pattern='(^|[^_[:alnum:]])read_file_bytes\(|std::ifstream|std::fstream|fopen\(.*"r|(::open|openat)\([^;]*O_RDONLY|(fs|filesystem)::copy(_file)?\('

failures=0
while IFS= read -r file; do
  case "$file" in
  *_test.cpp | *_test_support.hpp | src/testing/* | */testing/* | */fuzz/* | */test_support.hpp) continue ;;
  esac
  while IFS=: read -r number text; do
    # A definition or declaration of the reader itself.
    case "$text" in
    *"std::error_code read_file_bytes("* | *"> read_file_bytes("*) continue ;;
    esac
    # Opens that refuse a link or open a folder are the checked kind.
    if [[ "$text" =~ O_NOFOLLOW|O_DIRECTORY ]]; then
      continue
    fi
    first=$((number > 3 ? number - 3 : 1))
    if sed -n "${first},${number}p" "$file" | grep -qF "$marker"; then
      continue
    fi
    echo "$file:$number: a plain file read; read a file of the data folder with read_own_file," \
      "or say why this one is not (\"// $marker ...\"):"
    echo "    ${text#"${text%%[![:space:]]*}"}"
    failures=$((failures + 1))
  done < <(grep -nE "$pattern" "$file" || true)
done < <(for folder in src brevane/src; do
  [[ -d $folder ]] && find "$folder" -type f \( -name '*.cpp' -o -name '*.hpp' \)
done | sort)

if ((failures > 0)); then
  echo "check-file-reads: $failures plain file read(s) without a reason" >&2
  exit 1
fi
echo "check-file-reads: every plain file read says what it reads"
