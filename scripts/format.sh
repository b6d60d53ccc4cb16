#!/usr/bin/env bash
# Formats the project's C and C++ sources with clang-format and the style in
# .clang-format; with --check it changes nothing and fails, listing the files
# that are not formatted.
#
# Usage: scripts/format.sh [--check] [FILE...]   (default: every tracked source)
set -euo pipefail
cd "$(dirname "$0")/.."

check=0
if [ "${1:-}" = --check ]; then
    check=1
    shift
fi
command -v clang-format >/dev/null || {
    echo "clang-format is not installed; install it with: sudo apt-get install -y clang-format" >&2
    exit 1
}

if [ $# -gt 0 ]; then
    files=("$@")
else
    mapfile -t files < <(git ls-files '*.c' '*.cpp' '*.h')
fi

if [ "$check" -eq 0 ]; then
    clang-format -i --style=file "${files[@]}"
    exit 0
fi
unformatted=0
for file in "${files[@]}"; do
    if ! clang-format --style=file --dry-run --Werror "$file" >/dev/null 2>&1; then
        echo "not formatted: $file"
        unformatted=$((unformatted + 1))
    fi
done
if [ "$unformatted" -ne 0 ]; then
    echo "$unformatted file(s) need scripts/format.sh" >&2
    exit 1
fi
