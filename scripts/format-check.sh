#!/usr/bin/env bash
# Lists the C++ files that clang-format would change (.clang-format at the
# root) and fails if there is any. One clang-format version is pinned: another
# one formats some constructs differently.
# Usage: scripts/format-check.sh [--fix]   (--fix formats the files in place)
set -euo pipefail
cd "$(dirname "$0")/.."

tool="${CLANG_FORMAT:-clang-format-14}"
if ! command -v "$tool" >/dev/null; then
  echo "format-check: $tool not found (scripts/install-deps.sh installs it)" >&2
  exit 1
fi

mapfile -t files < <(git ls-files '*.cpp' '*.h')
if [ "${1:-}" = "--fix" ]; then
  "$tool" -i --style=file "${files[@]}"
  exit 0
fi

unformatted=()
for f in "${files[@]}"; do
  if ! "$tool" --style=file --dry-run --Werror "$f" >/dev/null 2>&1; then
    unformatted+=("$f")
  fi
done

if ((${#unformatted[@]} == 0)); then
  echo "format-check: ${#files[@]} files formatted"
  exit 0
fi
printf 'format-check: not formatted: %s\n' "${unformatted[@]}"
echo "format-check: ${#unformatted[@]} of ${#files[@]} files not formatted (--fix formats them)"
exit 1
