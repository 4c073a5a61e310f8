#!/usr/bin/env bash
# Speed of our two pipelines next to 7-Zip (zip, AES-256, Deflate -mx=5),
# GnuPG (symmetric AES-256, zlib) over tar, and tar | pigz -6, on two
# generated data sets:
#   many: 200 text-like files of 1 MiB, two incompressible files of 100 MiB,
#         5,000 small files of 1 to 16 KiB (about 420 MiB);
#   few:  100 text-like files of 1 MiB, one incompressible file of 100 MiB,
#         8 small files (about 200 MiB).
#
#   bench/speed.sh [--runs N] [--set many|few|both] [--no-gpg] [--dir FOLDER] [--keep]
#   bench/speed.sh [--runs N] --set peers|mixed|small|tiny|large [--install-peers] [--dir FOLDER]
#
# The second form sets our pipelines beside tar | pigz -6 and
# tar | zstd -3 -T0 | age, both ways (the peers' restores end with a sync, as
# ours are durable), on:
#   mixed: the 'few' set (about 200 MiB);
#   small: 20,000 text files of 1 to 16 KiB in 200 folders;
#   tiny:  200,000 text files of about 1 KiB in 2,000 folders;
#   large: one file of 1 GiB, text and random bytes in alternate runs of 1 MiB;
#   peers: the four.
# scripts/install-deps.sh installs the peers (pigz, zstd, age); a peer that
# is not installed is skipped with a message, and --install-peers installs
# them first (apt-get, as root). Context switches
# per file are shown for our encryption.
#
# Each tool runs N times (default 3), interleaved, and the best and the median
# are printed; ratios compare medians of the same run. The CPU column (median
# user + system seconds) moves much less than the times on a loaded machine.
# The closing lines check the speed, memory and size goals. The size goal
# compares our container with the same one written by the zlib encoder at
# level 6 (a second build of the bench): the format holds one DEFLATE stream
# per file, so a single tar.gz stream is shown but is not the reference.
set -euo pipefail
cd "$(dirname "$0")/.."

runs=3
base=""
keep=0
sets="many few"
gpg=1
install_peers=0
while [[ $# -gt 0 ]]; do
  case "$1" in
    --runs) runs="$2"; shift 2 ;;
    --set)
      case "$2" in
        many | few) sets="$2" ;;
        both) sets="many few" ;;
        mixed | small | tiny | large) sets="$2" ;;
        peers) sets="mixed small tiny large" ;;
        *) echo "--set takes many, few, both, mixed, small, tiny, large or peers" >&2; exit 2 ;;
      esac
      shift 2 ;;
    --no-gpg) gpg=0; shift ;;
    --dir) base="$2"; shift 2 ;;
    --keep) keep=1; shift ;;
    --install-peers) install_peers=1; shift ;;
    *) echo "unknown option: $1" >&2; exit 2 ;;
  esac
done

peer_sets=0
[[ $sets == *mixed* || $sets == *small* || $sets == *tiny* || $sets == *large* ]] && peer_sets=1
if [[ $install_peers == 1 ]]; then
  DEBIAN_FRONTEND=noninteractive apt-get install -y pigz zstd age >/dev/null
fi

# tool and the Debian package that provides it
need=(cmake:cmake tar:tar diff:diffutils bc:bc /usr/bin/time:time)
[[ $peer_sets == 0 ]] && need+=(7zz:7zip pigz:pigz)
[[ $gpg == 1 && $peer_sets == 0 ]] && need+=(gpg:gnupg)
missing=0
for t in "${need[@]}"; do
  tool=${t%%:*}
  if ! command -v "$tool" >/dev/null; then
    echo "speed.sh: '$tool' not found; install the Debian package '${t#*:}'" >&2
    missing=1
  fi
done
[[ $missing == 0 ]] || exit 1

build=build-speed
cmake -S . -B "$build" -DCMAKE_BUILD_TYPE=Release -DCORVANE_BUILD_TESTS=OFF -DCORVANE_BUILD_GUI=OFF >/dev/null
cmake --build "$build" -j"$(nproc)" --target pipeline_speed_bench >/dev/null
bench="$PWD/$build/bench/pipeline_speed_bench"
zbuild=build-speed-zlib
if [[ $peer_sets == 0 ]]; then
  cmake -S . -B "$zbuild" -DCMAKE_BUILD_TYPE=Release -DCORVANE_BUILD_TESTS=OFF -DCORVANE_BUILD_GUI=OFF -DCORVANE_USE_LIBDEFLATE=OFF >/dev/null
  cmake --build "$zbuild" -j"$(nproc)" --target pipeline_speed_bench >/dev/null
fi
zbench="$PWD/$zbuild/bench/pipeline_speed_bench"

work=$(mktemp -d "${base:-${TMPDIR:-/tmp}}/corvane-speed.XXXXXX")
cleanup() { [[ $keep == 1 ]] || rm -rf "$work"; }
trap cleanup EXIT

pass="banc d'essai : vitesse des pipelines"
export CORVANE_BENCH_PASSWORD="$pass"
printf '%s' "$pass" >"$work/pass"
export GNUPGHOME="$work/gnupg"
mkdir -m 700 "$GNUPGHOME"

# Seconds, peak RSS (KiB) and CPU seconds (user + system) of a shell
# command, "<s> <KiB> <cpu>". The RSS is the largest single process's.
# Every timed command starts with nothing left to write back (sync, not
# timed), so that no tool pays for the unsynced output of the one before.
timed() {
  sync
  /usr/bin/time -f '%e %M %U %S' -o "$work/time" bash -c "$1" >/dev/null 2>"$work/err" || { cat "$work/err" >&2; exit 1; }
  awk '{printf "%s %s %.2f\n", $1, $2, $3 + $4}' "$work/time"
}

stat_of() {  # best median
  tr ' ' '\n' <<<"$1" | grep -v '^$' | sort -g | awk '{a[NR]=$1} END {printf "%.2f %.2f", a[1], a[int((NR+1)/2)]}'
}
max_of() { tr ' ' '\n' <<<"$1" | grep -v '^$' | sort -g | tail -1; }
size_mib() { echo "scale=1; $(stat -c %s "$1") / 1048576" | bc; }
median() { read -r _ m <<<"$(stat_of "$1")"; echo "$m"; }
# "yes" when a <= b (bc, decimals)
le() { [[ $(echo "$1 <= $2" | bc) == 1 ]] && echo yes || echo NO; }

summary=()

# Stops when the restored tree differs from the input; prints the head of
# the set's table.
restored_and_head() {  # set data MiB files
  if ! diff -rq "$2" "$work/restored" >/dev/null; then
    echo "ERROR: the restored tree differs from the input ($1)" >&2
    exit 1
  fi
  echo
  echo "== data set '$1': $3 MiB in $4 files; cores: $(nproc); runs: $runs; load average: $(cut -d' ' -f1-3 /proc/loadavg)"
  printf '%-44s %8s %8s %12s %10s %10s\n' "" "best s" "median s" "median/ours" "CPU s" "peak RSS"
}

# One line of a set's table, from the caller's T, R and C (times, peak RSS,
# CPU seconds by tool).
row() {  # key label ours_median
  [[ -n ${T[$1]:-} ]] || return 0
  local b m ratio
  read -r b m <<<"$(stat_of "${T[$1]}")"
  ratio=$(printf "%.2f" "$(echo "scale=3; $m / $3" | bc)")
  printf '%-44s %8s %8s %11sx %10s %6s MiB\n' "$2" "$b" "$m" "$ratio" "$(median "${C[$1]}")" "$(( $(max_of "${R[$1]}") / 1024 ))"
}

bench_set() {
  local set=$1 data="$work/$1"
  local -A T R C
  add() { T[$1]+="$2 "; R[$1]+="$3 "; C[$1]+="$4 "; }

  echo "[$set] generating the data set in $data ..."
  "$bench" gen "$data" "$set"
  local in_mib files
  in_mib=$(du -sm --apparent-size "$data" | cut -f1)
  files=$(find "$data" -type f | wc -l)
  local inputs=("$data/texts" "$data/random" "$data/small")
  sync

  local s k c run
  for ((run = 1; run <= runs; run++)); do
    echo "[$set] run $run/$runs ..."
    rm -rf "$work/out.enc" "$work/restored" "$work/out.zip" "$work/x7" "$work/out.gpg" "$work/out.tgz" "$work/xp"

    read -r s k c < <(sync; "$bench" enc "${inputs[@]}" "$work/out.enc"); add enc "$s" "$k" "$c"
    read -r s k c < <(sync; "$bench" dec "$work/out.enc" "$work/restored"); add dec "$s" "$k" "$c"
    read -r s k c < <("$bench" kdf); add kdf "$s" "$k" "$c"

    read -r s k c < <(timed "cd '$data' && 7zz a -tzip -mem=AES256 -mm=Deflate -mx=5 -p\"\$(cat '$work/pass')\" '$work/out.zip' texts random small"); add 7za "$s" "$k" "$c"
    read -r s k c < <(timed "7zz x -p\"\$(cat '$work/pass')\" -o'$work/x7' '$work/out.zip'"); add 7zx "$s" "$k" "$c"
    if [[ $gpg == 1 ]]; then
      read -r s k c < <(timed "tar -cf - -C '$data' texts random small | gpg --batch --yes --pinentry-mode loopback --passphrase-fd 3 --symmetric --cipher-algo AES256 --compress-algo zlib -o '$work/out.gpg' 3<'$work/pass'"); add gpg "$s" "$k" "$c"
    fi
    read -r s k c < <(timed "tar -cf - -C '$data' texts random small | pigz -6 >'$work/out.tgz'"); add pigz "$s" "$k" "$c"
    read -r s k c < <(timed "mkdir -p '$work/xp' && pigz -dc '$work/out.tgz' | tar -xf - -C '$work/xp'"); add pigzx "$s" "$k" "$c"
  done

  # Size reference, untimed: the same container from the zlib encoder.
  rm -f "$work/out-zlib.enc"
  "$zbench" enc "${inputs[@]}" "$work/out-zlib.enc" >/dev/null

  restored_and_head "$set" "$data" "$in_mib" "$files"
  local enc_m dec_m
  enc_m=$(median "${T[enc]}")
  dec_m=$(median "${T[dec]}")
  row enc "corvane encrypt (pack, seal, check, place)" "$enc_m"
  row 7za "7zz a -tzip AES256 Deflate -mx=5" "$enc_m"
  row gpg "tar | gpg --symmetric AES256 zlib" "$enc_m"
  row pigz "tar | pigz -6" "$enc_m"
  row dec "corvane decrypt (verify, extract, place)" "$dec_m"
  row 7zx "7zz x" "$dec_m"
  row pigzx "pigz -d | tar -x" "$dec_m"
  local kdf_b kdf_m
  read -r kdf_b kdf_m <<<"$(stat_of "${T[kdf]}")"
  echo "two Argon2id derivations (DEFAULT_KDF_PARAMS): best $kdf_b s, median $kdf_m s = $(echo "scale=1; 100 * $kdf_m / $enc_m" | bc) % of the median encryption"
  local ours tgz zref
  ours=$(stat -c %s "$work/out.enc")
  tgz=$(stat -c %s "$work/out.tgz")
  zref=$(stat -c %s "$work/out-zlib.enc")
  pct() { printf "%+.2f" "$(echo "scale=3; 100 * ($ours - $1) / $1" | bc)"; }
  local sizes="sizes: ours $(size_mib "$work/out.enc") MiB, ours with zlib level 6 $(size_mib "$work/out-zlib.enc") MiB, zip $(size_mib "$work/out.zip") MiB"
  [[ $gpg == 1 ]] && sizes+=", gpg $(size_mib "$work/out.gpg") MiB"
  echo "$sizes, tar.gz $(size_mib "$work/out.tgz") MiB"
  echo "ours: $(pct "$zref") % against zlib level 6, $(pct "$tgz") % against tar.gz (one stream for all files)"

  # The goals, on medians.
  local zx_goal=6
  [[ $set == few ]] && zx_goal=3
  local pigz_m sza szx pigzx_m rss
  pigz_m=$(median "${T[pigz]}"); sza=$(median "${T[7za]}"); szx=$(median "${T[7zx]}"); pigzx_m=$(median "${T[pigzx]}")
  rss=$(( $(max_of "${R[enc]} ${R[dec]}") / 1024 ))
  summary+=("[$set] encrypt <= 0.9x tar|pigz: $(le "$enc_m" "$(echo "0.9 * $pigz_m" | bc)")"
            "[$set] encrypt >= 5x faster than 7zz a: $(le "$(echo "5 * $enc_m" | bc)" "$sza")"
            "[$set] decrypt >= ${zx_goal}x faster than 7zz x: $(le "$(echo "$zx_goal * $dec_m" | bc)" "$szx")"
            "[$set] decrypt >= 2x faster than pigz -d | tar -x: $(le "$(echo "2 * $dec_m" | bc)" "$pigzx_m")"
            "[$set] peak RSS < 150 MiB ($rss MiB): $(le "$rss" 149)"
            "[$set] size within 1 % of zlib level 6: $(le "$(echo "100 * $ours" | bc)" "$(echo "101 * $zref" | bc)")")
  rm -rf "$data" "$work/restored" "$work/x7" "$work/xp" "$work/out-zlib.enc"
}

# The peer comparison of one set: ours, tar | pigz -6 and
# tar | zstd -3 -T0 | age, each run timed whole (process start, key
# derivation included), interleaved.
bench_peers() {
  local set=$1 data="$work/$1" gen=$1
  [[ $set == mixed ]] && gen=few
  local -A T R C
  add() { T[$1]+="$2 "; R[$1]+="$3 "; C[$1]+="$4 "; }
  local pigz=0 age=0
  if command -v pigz >/dev/null; then pigz=1; else echo "[$set] pigz not found (Debian package pigz): skipped"; fi
  if command -v zstd >/dev/null && command -v age >/dev/null && command -v age-keygen >/dev/null; then
    age=1
    [[ -f $work/age.key ]] || age-keygen -o "$work/age.key" 2>/dev/null
  else
    echo "[$set] zstd or age not found (Debian packages zstd, age): tar | zstd | age skipped"
  fi

  echo "[$set] generating the data set in $data ..."
  "$bench" gen "$data" "$gen"
  local in_mib files
  in_mib=$(du -sm --apparent-size "$data" | cut -f1)
  files=$(find "$data" -type f | wc -l)
  local inputs=()
  for e in "$data"/*; do inputs+=("$e"); done
  sync

  local s k c run cs=""
  for ((run = 1; run <= runs; run++)); do
    echo "[$set] run $run/$runs ..."
    rm -rf "$work/out.enc" "$work/restored" "$work/out.tgz" "$work/xp" "$work/out.zst.age" "$work/xz"
    sync
    /usr/bin/time -f '%e %M %U %S %w %c' -o "$work/time" "$bench" enc "${inputs[@]}" "$work/out.enc" >/dev/null
    read -r s k u y w v <"$work/time"; add enc "$s" "$k" "$(echo "$u + $y" | bc)"; cs+="$(( w + v )) "
    read -r s k c < <(timed "'$bench' dec '$work/out.enc' '$work/restored'"); add dec "$s" "$k" "$c"
    if [[ $pigz == 1 ]]; then
      read -r s k c < <(timed "tar -cf - -C '$data' . | pigz -6 >'$work/out.tgz'"); add pigz "$s" "$k" "$c"
      read -r s k c < <(timed "mkdir -p '$work/xp' && pigz -dc '$work/out.tgz' | tar -xf - -C '$work/xp' && sync"); add pigzx "$s" "$k" "$c"
    fi
    if [[ $age == 1 ]]; then
      local pub
      pub=$(age-keygen -y "$work/age.key")
      read -r s k c < <(timed "tar -cf - -C '$data' . | zstd -3 -T0 -q | age -r '$pub' >'$work/out.zst.age'"); add zage "$s" "$k" "$c"
      read -r s k c < <(timed "mkdir -p '$work/xz' && age -d -i '$work/age.key' '$work/out.zst.age' | zstd -dq | tar -xf - -C '$work/xz' && sync"); add zagex "$s" "$k" "$c"
    fi
  done
  restored_and_head "$set" "$data" "$in_mib" "$files"
  local enc_m dec_m
  enc_m=$(median "${T[enc]}")
  dec_m=$(median "${T[dec]}")
  row enc "corvane encrypt" "$enc_m"
  row pigz "tar | pigz -6" "$enc_m"
  row zage "tar | zstd -3 -T0 | age" "$enc_m"
  row dec "corvane decrypt (durable)" "$dec_m"
  row pigzx "pigz -d | tar -x + sync" "$dec_m"
  row zagex "age -d | zstd -d | tar -x + sync" "$dec_m"
  echo "corvane encrypt: $(echo "scale=2; $(median "$cs") / $files" | bc) context switches per file (median run)"
  local sizes="sizes: ours $(size_mib "$work/out.enc") MiB"
  [[ $pigz == 1 ]] && sizes+=", tar.gz $(size_mib "$work/out.tgz") MiB"
  [[ $age == 1 ]] && sizes+=", tar.zst.age $(size_mib "$work/out.zst.age") MiB"
  echo "$sizes"
  local rss
  rss=$(( $(max_of "${R[enc]} ${R[dec]}") / 1024 ))
  summary+=("[$set] peak RSS < 150 MiB ($rss MiB): $(le "$rss" 149)")
  rm -rf "$data" "$work/restored" "$work/xp" "$work/xz"
}

for set in $sets; do
  case "$set" in
    many | few) bench_set "$set" ;;
    *) bench_peers "$set" ;;
  esac
done
echo
echo "goals (medians of the same run):"
printf '  %s\n' "${summary[@]}"
