#!/usr/bin/env bash
# Scale round trips (not run by CI): a tree of 100,000 small files, 600,000
# small files in one folder (whose encryption must stay under 150 MiB of peak
# memory, the walk holding the whole listing at once), and one sparse file
# larger than 4 GiB with data on both sides of the 4 GiB mark,
# through both pipelines and through the container layer alone (a container
# of more than 4 GiB, so chunk indexes, record offsets and sizes all pass
# 32 bits).
#
#   bench/stress.sh [--dir FOLDER] [--files N] [--flat-files N] [--big-mib N]
#
# Needs about 3 x the big file's size of free space in FOLDER (default: a new
# folder under /var/tmp, removed at the end).
set -euo pipefail
cd "$(dirname "$0")/.."

work=""
files=100000
flat_files=600000
big_mib=$((4096 + 64))
while [ $# -gt 0 ]; do
  case "$1" in
    --dir) work="$2"; shift ;;
    --files) files="$2"; shift ;;
    --flat-files) flat_files="$2"; shift ;;
    --big-mib) big_mib="$2"; shift ;;
    *) echo "unknown argument: $1" >&2; exit 2 ;;
  esac
  shift
done

for tool in cmake nproc mktemp find grep diff wc truncate head dd cmp stat; do
  command -v "$tool" >/dev/null || { echo "missing: $tool" >&2; exit 1; }
done

build="${STRESS_BUILD_DIR:-build-bench}"
cmake -S . -B "$build" -DCMAKE_BUILD_TYPE=Release -DCORVANE_BUILD_TESTS=OFF -DCORVANE_BUILD_GUI=OFF >/dev/null
cmake --build "$build" -j"$(nproc)" --target stress_bench >/dev/null
drv="$PWD/$build/bench/stress_bench"

if [ -z "$work" ]; then
  work="$(mktemp -d /var/tmp/corvane-stress.XXXXXX)"
  trap 'rm -rf "$work"' EXIT
fi
mkdir -p "$work"
echo "work folder: $work"

leftovers() {
  if find "$work" -name '.corvane-*' | grep -q .; then
    echo "temporary items left behind:" >&2
    find "$work" -name '.corvane-*' >&2
    exit 1
  fi
}

echo "== $files small files"
"$drv" tree "$work/tree" "$files"
"$drv" encrypt "$work/tree.enc" "$work/tree"
"$drv" decrypt "$work/tree.enc" "$work/tree-out"
diff -r "$work/tree" "$work/tree-out/tree" >/dev/null || { echo "tree differs after the round trip" >&2; exit 1; }
echo "tree identical ($(find "$work/tree-out" -type f | wc -l) files)"
leftovers
rm -rf "$work/tree" "$work/tree-out" "$work/tree.enc"

echo "== $flat_files small files in one folder"
"$drv" flat "$work/flat" "$flat_files"
enc_line=$("$drv" encrypt "$work/flat.enc" "$work/flat")
echo "$enc_line"
"$drv" decrypt "$work/flat.enc" "$work/flat-out"
diff -r "$work/flat" "$work/flat-out/flat" >/dev/null || { echo "flat folder differs after the round trip" >&2; exit 1; }
echo "flat folder identical ($(find "$work/flat-out" -type f | wc -l) files)"
rss=$(sed -n 's/.*peak RSS \([0-9]*\) MiB.*/\1/p' <<<"$enc_line")
[ "$rss" -lt 150 ] || { echo "encryption of the flat folder peaked at $rss MiB (goal: under 150)" >&2; exit 1; }
leftovers
rm -rf "$work/flat" "$work/flat-out" "$work/flat.enc"

echo "== sparse file of $big_mib MiB"
big="$work/big/sparse.bin"
mkdir -p "$work/big"
truncate -s "${big_mib}M" "$big"
# Random islands at the start, around 2 GiB, straddling 4 GiB and at the end.
size=$((big_mib * 1024 * 1024))
for off in 0 $((2 << 30)) $(((4 << 30) - 300000)) $((size - 1048576)); do
  [ $((off + 1048576)) -le "$size" ] || continue
  head -c 1048576 /dev/urandom | dd of="$big" bs=1M seek="$off" oflag=seek_bytes conv=notrunc status=none
done
"$drv" encrypt "$work/big.enc" "$work/big"
"$drv" decrypt "$work/big.enc" "$work/big-out"
cmp "$big" "$work/big-out/big/sparse.bin" || { echo "sparse file differs after the pipelines" >&2; exit 1; }
echo "pipelines: sparse file identical"
rm -rf "$work/big-out" "$work/big.enc"
leftovers

"$drv" seal "$big" "$work/sparse.enc"
chunks=$(((size + 1048575) / 1048576))
want=$((78 + size + 16 * chunks))
got=$(stat -c %s "$work/sparse.enc")
[ "$got" -eq "$want" ] || { echo "container is $got bytes, expected $want" >&2; exit 1; }
echo "container: $got bytes, $chunks chunks"
"$drv" open "$work/sparse.enc" "$work/sparse.out"
cmp "$big" "$work/sparse.out" || { echo "sparse file differs after the container layer" >&2; exit 1; }
echo "container layer: sparse file identical"
leftovers
echo "stress: all round trips passed"
