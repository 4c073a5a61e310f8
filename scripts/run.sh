#!/usr/bin/env bash
# Installs what is missing, builds the program and starts it.
set -euo pipefail
cd "$(dirname "$0")/.."
scripts/install-deps.sh
# Ninja for new build folders: it starts a target's compiles before the
# libraries it links are done, which make cannot.
export CMAKE_GENERATOR="${CMAKE_GENERATOR:-Ninja}"
# A folder of its own, so that a developer's build folder (tests and
# benchmarks on) is not configured over; the program only.
cmake -S . -B build-release -DCMAKE_BUILD_TYPE=Release -DCORVANE_BUILD_TESTS=OFF -DCORVANE_BUILD_BENCH=OFF
cmake --build build-release -j"$(nproc)" --target corvane
exec build-release/gui/corvane "$@"
