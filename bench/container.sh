#!/usr/bin/env bash
# Builds and runs the container benchmarks:
#   bench/container.sh [--dir FOLDER] [--size-mib N] [--runs N]
# Throughput of encryption, decryption and restore of one large file, then the
# peak memory of restoring a container in 64 MiB chunks (the format's largest).
# build-bench/bench/restore_bench measures the restore of many files.
set -euo pipefail
cd "$(dirname "$0")/.."
# The benchmark itself runs cp, sync and openssl.
for tool in cmake nproc cp sync openssl mktemp; do
  command -v "$tool" >/dev/null || { echo "missing: $tool" >&2; exit 1; }
done
dir=.
args=()
while [[ $# -gt 0 ]]; do
  case "$1" in
    --dir) dir="$2"; args+=("$1" "$2"); shift 2 ;;
    *) args+=("$1"); shift ;;
  esac
done
cmake -S . -B build-bench -DCMAKE_BUILD_TYPE=Release -DCORVANE_BUILD_TESTS=OFF -DCORVANE_BUILD_GUI=OFF >/dev/null
cmake --build build-bench -j"$(nproc)" --target container_bench restore_bench >/dev/null
build-bench/bench/container_bench "${args[@]}"

work=$(mktemp -d "$dir/corvane-restore-bench.XXXXXX")
trap 'rm -rf "$work"' EXIT
build-bench/bench/restore_bench make-large "$work/large.enc" 256 >/dev/null
read -r s mib < <(build-bench/bench/restore_bench restore "$work/large.enc" "$work/out")
printf '%-34s %6.2f s, peak RSS %s MiB (two chunks: 128 MiB)\n' "restore, 256 MiB in 64 MiB chunks" "$s" "$mib"
