#!/usr/bin/env bash
# Builds and runs the container benchmark: bench/container.sh [--dir FOLDER] [--size-mib N]
set -euo pipefail
cd "$(dirname "$0")/.."
# The benchmark itself runs cp, sync and openssl.
for tool in cmake nproc cp sync openssl; do
  command -v "$tool" >/dev/null || { echo "missing: $tool" >&2; exit 1; }
done
cmake -S . -B build-bench -DCMAKE_BUILD_TYPE=Release -DCORVANE_BUILD_TESTS=OFF -DCORVANE_BUILD_GUI=OFF >/dev/null
cmake --build build-bench -j"$(nproc)" --target container_bench >/dev/null
exec build-bench/bench/container_bench "$@"
