#!/usr/bin/env bash
# Builds the libFuzzer targets with clang (ASan + UBSan), writes a fresh seed
# corpus and runs every target, or the ones named, for a bounded time.
#
#   scripts/fuzz.sh --ci                  # a few seconds per target (CI)
#   scripts/fuzz.sh --time 600            # ten minutes per target
#   scripts/fuzz.sh --runs 100000 fuzz_extract
#   scripts/fuzz.sh --time 3600 --jobs 4  # four parallel workers per target
#
# Findings go to build-fuzz/artifacts/<target>/ and end the script with
# status 1; reproduce one with build-fuzz/<target> <file>. The corpus grown by
# a run stays in build-fuzz/corpus/<target>/ for the next one.
set -euo pipefail
cd "$(dirname "$0")/.."

build="${FUZZ_BUILD_DIR:-build-fuzz}"
cc="${FUZZ_CC:-clang-16}"
cxx="${FUZZ_CXX:-clang++-16}"
time_per_target=""
runs=""
jobs=1
targets=()

while [ $# -gt 0 ]; do
  case "$1" in
    --ci) time_per_target=5 ;;
    --time) time_per_target="$2"; shift ;;
    --runs) runs="$2"; shift ;;
    --jobs) jobs="$2"; shift ;;
    -h|--help) sed -n '2,13p' "$0"; exit 0 ;;
    fuzz_*) targets+=("$1") ;;
    *) echo "unknown argument: $1" >&2; exit 2 ;;
  esac
  shift
done
if [ -z "$time_per_target" ] && [ -z "$runs" ]; then time_per_target=60; fi
all=(fuzz_header_v1 fuzz_header_v2 fuzz_raw_key_reader fuzz_extract fuzz_cut_inflate fuzz_relative_path fuzz_estimator)
[ ${#targets[@]} -gt 0 ] || targets=("${all[@]}")

if ! command -v "$cxx" >/dev/null; then
  echo "fuzz.sh: $cxx not found (apt-get install clang-16 libclang-rt-16-dev)" >&2
  exit 1
fi

# Ninja for new build folders: it starts a target's compiles before the
# libraries it links are done, which make cannot.
if command -v ninja >/dev/null; then export CMAKE_GENERATOR="${CMAKE_GENERATOR:-Ninja}"; fi
cmake -S tests/fuzz -B "$build" -DCMAKE_BUILD_TYPE=RelWithDebInfo \
  -DCMAKE_C_COMPILER="$cc" -DCMAKE_CXX_COMPILER="$cxx" >/dev/null
cmake --build "$build" -j"$(nproc)" --target fuzz_seeds "${targets[@]}"

# Scratch files of the targets live in memory: the readers sync what they place.
scratch="$(mktemp -d "${FUZZ_TMPDIR:-/dev/shm}/corvane-fuzz.XXXXXX" 2>/dev/null || mktemp -d)"
trap 'rm -rf "$scratch"' EXIT

seeds="$scratch/seeds"
TMPDIR="$scratch" "$build/fuzz_seeds" "$seeds"

export ASAN_OPTIONS="${ASAN_OPTIONS:-detect_leaks=1:abort_on_error=1}"
export UBSAN_OPTIONS="${UBSAN_OPTIONS:-print_stacktrace=1:halt_on_error=1}"

status=0
summary=()
for t in "${targets[@]}"; do
  corpus="$build/corpus/$t"
  artifacts="$build/artifacts/$t"
  mkdir -p "$corpus" "$artifacts"
  cp -n "$seeds/$t"/* "$corpus"/ 2>/dev/null || true
  args=(-artifact_prefix="$artifacts/" -timeout=30 -print_final_stats=1)
  [ -n "$time_per_target" ] && args+=(-max_total_time="$time_per_target")
  [ -n "$runs" ] && args+=(-runs="$runs")
  [ "$t" = fuzz_estimator ] && args+=(-max_len=512)
  log="$scratch/$t.log"
  echo "== $t"
  rc=0
  if [ "$jobs" -gt 1 ]; then
    (cd "$scratch" && TMPDIR="$scratch" "$OLDPWD/$build/$t" "${args[@]}" -jobs="$jobs" -workers="$jobs" \
      "$OLDPWD/$corpus") >"$log" 2>&1 || rc=$?
    cat "$scratch"/fuzz-*.log >>"$log" 2>/dev/null || true
  else
    TMPDIR="$scratch" "$build/$t" "${args[@]}" "$corpus" >"$log" 2>&1 || rc=$?
  fi
  execs="$(grep -h 'stat::number_of_executed_units' "$log" | awk '{s+=$2} END {print s+0}')"
  if [ "$rc" -ne 0 ]; then
    status=1
    grep -E 'ERROR|invariant broken|runtime error|Test unit written' "$log" | head -20 || true
    summary+=("$t: FAILED after $execs executions (log: $build/artifacts/$t/last.log)")
    cp "$log" "$artifacts/last.log"
  else
    summary+=("$t: $execs executions, no finding")
  fi
done

echo
printf '%s\n' "${summary[@]}"
exit "$status"
