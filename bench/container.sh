#!/usr/bin/env bash
# Builds and runs the container benchmarks:
#   bench/container.sh [--dir FOLDER] [--size-mib N] [--runs N] [--sync-files N]
# Throughput of encryption, decryption and restore of one large file, then the
# peak memory of restoring a container in 64 MiB chunks (the format's largest),
# then, with --sync-files, the cost of making N small restored files durable
# with a flush per file or one flush of the volume.
set -euo pipefail
cd "$(dirname "$0")/.."
# The benchmark itself runs cp, sync and openssl.
for tool in cmake nproc cp sync openssl mktemp; do
  command -v "$tool" >/dev/null || { echo "missing: $tool" >&2; exit 1; }
done
dir=.
sync_files=0
args=()
while [[ $# -gt 0 ]]; do
  case "$1" in
    --dir) dir="$2"; args+=("$1" "$2"); shift 2 ;;
    --sync-files) sync_files="$2"; shift 2 ;;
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
if [[ $sync_files -gt 0 ]]; then
  build-bench/bench/restore_bench sync "$sync_files" "$work"
fi
