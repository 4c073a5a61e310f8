#!/usr/bin/env bash
# Installs what is missing, checks the C++ formatting, the engine's layers and
# that the sources compile for Windows, then builds and runs every test: a normal build (and
# qmllint over its QML), the engine's tests built for Windows and run under Wine, an AddressSanitizer + UndefinedBehaviorSanitizer build, a ThreadSanitizer
# build of the controller tests, and short fuzz runs.
set -euo pipefail
cd "$(dirname "$0")/.."
scripts/install-deps.sh
# Ninja for new build folders: it starts a target's compiles before the
# libraries it links are done, which make cannot.
export CMAKE_GENERATOR="${CMAKE_GENERATOR:-Ninja}"
jobs="$(nproc)"
export QT_QPA_PLATFORM=offscreen

# Each phase's time, printed at the end (and on a failure, up to the failing
# phase), so that a slow CI run shows where its minutes went.
phase_times=()
phase() {
  local name="$1" start=$SECONDS
  shift
  "$@"
  phase_times+=("$(printf '%5d s  %s' $((SECONDS - start)) "$name")")
}
trap 'printf "test.sh: %s\n" "${phase_times[@]}" "$(printf "%5d s  in all" "$SECONDS")"' EXIT

# First, as they are the quickest to fail: the C++ formatting, the engine's
# includes against its layers (core/README.md), and the Windows branches
# must compile.
phase format-check scripts/format-check.sh
phase layer-check scripts/check-layers.py
# The check itself: it must report the faults it plants in a small tree.
phase layer-check-self-test scripts/check-layers.py --self-test
phase windows-check scripts/windows-check.sh build-wincheck

run_suite() {
  local dir="$1"; shift
  cmake -S . -B "$dir" -DCORVANE_WERROR=ON "$@"
  cmake --build "$dir" -j"$jobs"
  ctest --test-dir "$dir" --output-on-failure -j"$jobs"
}

phase "Linux suite" run_suite build-test -DCMAKE_BUILD_TYPE=RelWithDebInfo
# qmllint over every QML file of the GUI module, with the built module's
# import path; its warnings fail the run.
phase "QML lint" cmake --build build-test --target all_qmllint
# The engine's suite built for Windows and run under Wine, and containers
# across the Linux and Windows builds (it takes build-test's container_tool).
phase "Windows suite under Wine" scripts/windows-test.sh build-test build-windows
# The libgcrypt backend of the Windows build, on Linux too: the known answers
# and the pipelines' round trips.
gcrypt_suite() {
  cmake -S . -B build-gcrypt -DCORVANE_WERROR=ON -DCMAKE_BUILD_TYPE=RelWithDebInfo -DCORVANE_CRYPTO=gcrypt -DCORVANE_BUILD_GUI=OFF \
    -DCORVANE_BUILD_BENCH=OFF
  cmake --build build-gcrypt -j"$jobs" --target crypto_test pipeline_roundtrip_test
  ctest --test-dir build-gcrypt --output-on-failure -j"$jobs" -R '^(Argon2|Gcm|Sha256|FixedContainer|PipelineRoundTrip)'
}
phase "libgcrypt backend" gcrypt_suite
ASAN_OPTIONS=detect_leaks=1:abort_on_error=1 UBSAN_OPTIONS=print_stacktrace=1:halt_on_error=1 \
  phase "ASan + UBSan suite" run_suite build-asan -DCMAKE_BUILD_TYPE=Debug -DCORVANE_SANITIZE=ON -DCORVANE_BUILD_BENCH=OFF

# ThreadSanitizer on the controller's workers, progress posts and cancellation.
# Only the controller test executables are built. GCC warns that TSan cannot
# see the atomic_thread_fence in Qt's headers; that warning must not fail the
# build. Qt itself is not instrumented, so reports are collected and only the
# races whose accesses are in our own code fail the run.
tsan_suite() {
  local controller_tests=()
  for src in tests/gui/controller_*_test.cpp; do
    [ -e "$src" ] && controller_tests+=("$(basename "$src" .cpp)")
  done
  [ ${#controller_tests[@]} -gt 0 ] || return 0
  cmake -S . -B build-tsan -DCORVANE_WERROR=ON -DCMAKE_BUILD_TYPE=RelWithDebInfo -DCORVANE_TSAN=ON -DCORVANE_BUILD_BENCH=OFF \
    -DCMAKE_CXX_FLAGS=-Wno-tsan
  cmake --build build-tsan -j"$jobs" --target "${controller_tests[@]}"
  rm -rf build-tsan/tsan-reports && mkdir -p build-tsan/tsan-reports
  TSAN_OPTIONS="exitcode=0:report_thread_leaks=0:second_deadlock_stack=1:suppressions=$PWD/scripts/tsan.supp:log_path=$PWD/build-tsan/tsan-reports/report" \
    ctest --test-dir build-tsan --output-on-failure -j"$jobs" -R '^controller_'
  if compgen -G "build-tsan/tsan-reports/report.*" >/dev/null; then
    scripts/tsan-own-races.sh build-tsan/tsan-reports/report.*
  fi
}
phase "ThreadSanitizer, controller" tsan_suite

# Short bounded runs of every fuzz target (clang, ASan + UBSan).
phase "fuzz runs" scripts/fuzz.sh --ci
