#!/usr/bin/env bash
# Reads ThreadSanitizer reports (files given as arguments) and prints those
# whose racing accesses happen in our own code: one of the two top frames of
# either access is in core/, gui/ or tests/. Qt is not built with TSan and its
# futex-based mutexes are invisible to it, so races between Qt's own threads
# are reported too; those are left out. Exits 1 when any report is ours.
set -euo pipefail
root="$(cd "$(dirname "$0")/.." && pwd)"
awk -v root="$root" '
  /^WARNING: ThreadSanitizer/ { if (ours) { print report; found = 1 } report = ""; ours = 0; depth = -1 }
  { report = report $0 "\n" }
  /^  (Read|Write|Atomic read|Atomic write|Previous [a-z ]*) of size/ { depth = 0; next }
  depth >= 0 && /^    #[0-9]+ / {
    if (depth < 2 && (index($0, root "/core/") || index($0, root "/gui/") || index($0, root "/tests/"))) ours = 1
    depth++
    next
  }
  /^$/ { depth = -1 }
  END { if (ours) { print report; found = 1 } exit found ? 1 : 0 }
' "$@"
