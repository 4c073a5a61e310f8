#!/usr/bin/env bash
# Lists the C++ files that clang-format would change (.clang-format at the
# root). One clang-format version is pinned: another one formats some
# constructs differently.
# Usage: scripts/format-check.sh [--list | --fix]   (--fix formats the files in place)
set -euo pipefail
cd "$(dirname "$0")/.."

# Unformatted files fail the run (0: only report them).
enforce=1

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
if ((enforce)) || [ "${1:-}" = "--list" ]; then
  printf 'format-check: not formatted: %s\n' "${unformatted[@]}"
fi
echo "format-check: ${#unformatted[@]} of ${#files[@]} files not formatted (--list names them, --fix formats them)"
if ((enforce)); then exit 1; fi
echo "format-check: not enforced yet"
