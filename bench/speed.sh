#!/usr/bin/env bash
# Speed of our two pipelines next to 7-Zip (zip, AES-256, Deflate -mx=5),
# GnuPG (symmetric AES-256, zlib) over tar, and tar | pigz -6, on one
# generated data set: 200 text-like files of 1 MiB, two incompressible files
# of 100 MiB, 5,000 small files of 1 to 16 KiB.
#
#   bench/speed.sh [--runs N] [--dir FOLDER] [--keep]
#
# Each tool runs N times (default 3), interleaved, and the best and the median
# are printed. Needs 7zz, gpg, pigz, tar and /usr/bin/time.
set -euo pipefail
cd "$(dirname "$0")/.."

runs=3
base=""
keep=0
while [[ $# -gt 0 ]]; do
  case "$1" in
    --runs) runs="$2"; shift 2 ;;
    --dir) base="$2"; shift 2 ;;
    --keep) keep=1; shift ;;
    *) echo "unknown option: $1" >&2; exit 2 ;;
  esac
done

for tool in 7zz gpg pigz tar /usr/bin/time; do
  command -v "$tool" >/dev/null || { echo "missing: $tool" >&2; exit 1; }
done

build=build-speed
cmake -S . -B "$build" -DCMAKE_BUILD_TYPE=Release -DCORVANE_BUILD_TESTS=OFF -DCORVANE_BUILD_GUI=OFF >/dev/null
cmake --build "$build" -j"$(nproc)" --target pipeline_speed_bench >/dev/null
bench="$PWD/$build/bench/pipeline_speed_bench"

work=$(mktemp -d "${base:-${TMPDIR:-/tmp}}/corvane-speed.XXXXXX")
cleanup() { [[ $keep == 1 ]] || rm -rf "$work"; }
trap cleanup EXIT

pass="banc d'essai : vitesse des pipelines"
export CORVANE_BENCH_PASSWORD="$pass"
printf '%s' "$pass" >"$work/pass"
export GNUPGHOME="$work/gnupg"
mkdir -m 700 "$GNUPGHOME"

echo "generating the data set in $work/data ..."
"$bench" gen "$work/data"
in_mib=$(du -sm --apparent-size "$work/data" | cut -f1)
files=$(find "$work/data" -type f | wc -l)
inputs=("$work/data/texts" "$work/data/random" "$work/data/small")
sync

# Seconds and peak RSS (KiB) of a shell command, "<s> <KiB>".
timed() { /usr/bin/time -f '%e %M' -o "$work/time" bash -c "$1" >/dev/null 2>"$work/err" || { cat "$work/err" >&2; exit 1; }; cat "$work/time"; }

declare -A T R
add() { T[$1]+="$2 "; R[$1]+="$3 "; }

for ((run = 1; run <= runs; run++)); do
  echo "run $run/$runs ..."
  rm -rf "$work/out.enc" "$work/restored" "$work/out.zip" "$work/x7" "$work/out.gpg" "$work/out.tgz"

  read -r s k < <("$bench" enc "${inputs[@]}" "$work/out.enc"); add enc "$s" "$k"
  read -r s k < <("$bench" dec "$work/out.enc" "$work/restored"); add dec "$s" "$k"
  read -r s k < <("$bench" kdf); add kdf "$s" "$k"

  read -r s k < <(timed "cd '$work/data' && 7zz a -tzip -mem=AES256 -mm=Deflate -mx=5 -p\"\$(cat '$work/pass')\" '$work/out.zip' texts random small"); add 7za "$s" "$k"
  read -r s k < <(timed "7zz x -p\"\$(cat '$work/pass')\" -o'$work/x7' '$work/out.zip'"); add 7zx "$s" "$k"
  read -r s k < <(timed "tar -cf - -C '$work/data' texts random small | gpg --batch --yes --pinentry-mode loopback --passphrase-fd 3 --symmetric --cipher-algo AES256 --compress-algo zlib -o '$work/out.gpg' 3<'$work/pass'"); add gpg "$s" "$k"
  read -r s k < <(timed "tar -cf - -C '$work/data' texts random small | pigz -6 >'$work/out.tgz'"); add pigz "$s" "$k"
  read -r s k < <(timed "mkdir -p '$work/xp' && pigz -dc '$work/out.tgz' | tar -xf - -C '$work/xp'"); add pigzx "$s" "$k"
  rm -rf "$work/xp"
done

if ! diff -rq "$work/data" "$work/restored" >/dev/null; then
  echo "ERROR: the restored tree differs from the input" >&2
  exit 1
fi

stat_of() {  # best median
  tr ' ' '\n' <<<"$1" | grep -v '^$' | sort -g | awk '{a[NR]=$1} END {printf "%.2f %.2f", a[1], a[int((NR+1)/2)]}'
}
max_of() { tr ' ' '\n' <<<"$1" | grep -v '^$' | sort -g | tail -1; }

read -r enc_b enc_m <<<"$(stat_of "${T[enc]}")"
read -r dec_b dec_m <<<"$(stat_of "${T[dec]}")"

size_mib() { echo "scale=1; $(stat -c %s "$1") / 1048576" | bc; }

echo
echo "data set: $in_mib MiB in $files files; cores: $(nproc); runs: $runs; load average: $(cut -d' ' -f1-3 /proc/loadavg)"
printf '%-44s %8s %8s %12s %10s\n' "" "best s" "median s" "vs ours" "peak RSS"
row() {  # key label ours_best [rss]
  read -r b m <<<"$(stat_of "${T[$1]}")"
  local ratio
  ratio=$(echo "scale=2; $b / $3" | bc)
  printf '%-44s %8s %8s %11sx %10s\n' "$2" "$b" "$m" "$ratio" "${4:-}"
}
row enc "corvane encrypt (pack, seal, check, place)" "$enc_b" "$(( $(max_of "${R[enc]}") / 1024 )) MiB"
row 7za "7zz a -tzip AES256 Deflate -mx=5" "$enc_b"
row gpg "tar | gpg --symmetric AES256 zlib" "$enc_b"
row pigz "tar | pigz -6" "$enc_b"
row dec "corvane decrypt (verify, extract, place)" "$dec_b" "$(( $(max_of "${R[dec]}") / 1024 )) MiB"
row 7zx "7zz x" "$dec_b"
row pigzx "pigz -d | tar -x" "$dec_b"
read -r kdf_b kdf_m <<<"$(stat_of "${T[kdf]}")"
echo
echo "two Argon2id derivations (DEFAULT_KDF_PARAMS): best $kdf_b s, median $kdf_m s = $(echo "scale=1; 100 * $kdf_m / $enc_m" | bc) % of the median encryption"
echo "sizes: ours $(size_mib "$work/out.enc") MiB, zip $(size_mib "$work/out.zip") MiB, gpg $(size_mib "$work/out.gpg") MiB, tar.gz $(size_mib "$work/out.tgz") MiB"
