#!/usr/bin/env bash
# Compiles the engine's Windows sources (core/sources.cmake) and every source of gui/src for Windows (x86_64-w64-mingw32)
# with -fsyntax-only, so the _WIN32 branches are at least compiled. Nothing is
# linked or run: there is no Windows OpenSSL or Qt here, so their
# Linux headers stand in (only declarations are used); zlib and the Windows
# headers are mingw-w64's own. The flags and definitions are those of a normal
# Linux configure, read from its compile_commands.json.
# Usage: scripts/windows-check.sh [build-folder]   (default build-wincheck)
set -euo pipefail
cd "$(dirname "$0")/.."
build="${1:-build-wincheck}"
jobs="${JOBS:-$(nproc)}"
cxx="${WINDOWS_CXX:-x86_64-w64-mingw32-g++-posix}"

if ! command -v "$cxx" >/dev/null; then
  echo "windows-check: $cxx not found (scripts/install-deps.sh installs it)" >&2
  exit 1
fi

# Configure only: compile_commands.json gives the real build's flags.
mkdir -p "$build"
cmake -S . -B "$build" -DCMAKE_BUILD_TYPE=RelWithDebInfo -DCORVANE_WERROR=ON \
  -DCORVANE_BUILD_TESTS=OFF -DCORVANE_BUILD_BENCH=OFF >"$build/windows-check-configure.log" 2>&1 || {
  cat "$build/windows-check-configure.log" >&2
  exit 1
}

# Only OpenSSL is taken from the Linux include folders, so that no
# other Linux header can stand in for a missing Windows one.
shim="$PWD/$build/windows-shim"
rm -rf "$shim"
mkdir -p "$shim/openssl"
multiarch="$(c++ -print-multiarch)"
ln -s /usr/include/openssl/* "$shim/openssl/"
for f in /usr/include/"$multiarch"/openssl/*; do ln -sf "$f" "$shim/openssl/"; done

commands="$build/windows-check.commands"
cmake -DCOMMANDS="$build/compile_commands.json" -DSOURCE_DIR="$PWD" -DCXX="$cxx" \
  -DSHIM="$shim" -DOUT="$commands" -P scripts/windows-check.cmake

# One compiler per source, in parallel; every failure is shown, then the run fails.
logs="$build/windows-check-logs"
rm -rf "$logs" && mkdir -p "$logs"
export logs
set +e
xargs -d '\n' -P "$jobs" -n 1 bash -c '
  cmd="$1"; src="${cmd##* }"; log="$logs/$(basename "$src").log"
  if ! sh -c "$cmd" >"$log" 2>&1; then echo "FAILED: $src"; cat "$log"; exit 1; fi
' windows-check <"$commands"
status=$?
set -e
total="$(wc -l <"$commands")"
# The application's resources (its manifest) compile with mingw's windres.
if ! x86_64-w64-mingw32-windres gui/windows/corvane.rc -O coff -o "$build/corvane-resources.o"; then
  echo "FAILED: gui/windows/corvane.rc"
  status=1
fi
if [ "$status" -ne 0 ]; then
  echo "windows-check: Windows compile errors (see above)" >&2
  exit 1
fi
echo "windows-check: $total sources compile for x86_64-w64-mingw32"
