#!/usr/bin/env bash
# Builds the engine and its GoogleTest suite for Windows (mingw-w64, libgcrypt,
# zlib; cmake/mingw-w64-x86_64.cmake) and runs the suite under Wine through
# ctest, Wine being the cross-compiling emulator. Then containers made by the
# Linux build are opened by the Windows build, and the reverse.
# Usage: scripts/windows-test.sh [linux-build-folder] [windows-build-folder]
#        (defaults build-test, as scripts/test.sh builds it, and build-windows)
set -euo pipefail
cd "$(dirname "$0")/.."
linux_build="${1:-build-test}"
win_build="${2:-build-windows}"
jobs="${JOBS:-$(nproc)}"
scripts/install-deps.sh
# Ninja for new build folders: it starts a target's compiles before the
# libraries it links are done, which make cannot.
export CMAKE_GENERATOR="${CMAKE_GENERATOR:-Ninja}"

# Debian's wine64 installs its loader here, without a command in PATH.
wine=/usr/lib/wine/wine64
wineserver=/usr/lib/wine/wineserver
export WINEPREFIX="$PWD/$win_build/wine" WINEDEBUG=-all WINEDLLOVERRIDES="mscoree,mshtml="

cmake -S . -B "$win_build" -DCMAKE_TOOLCHAIN_FILE="$PWD/cmake/mingw-w64-x86_64.cmake" \
  -DCMAKE_BUILD_TYPE=RelWithDebInfo -DCORVANE_WERROR=ON -DCORVANE_BUILD_BENCH=OFF -DCMAKE_CROSSCOMPILING_EMULATOR="$wine"
cmake --build "$win_build" -j"$jobs"

# One prefix per build folder, made once; one server for the whole run, so
# that every test process does not start its own.
if [ ! -f "$WINEPREFIX/system.reg" ]; then
  "$wine" wineboot --init >/dev/null 2>&1
  "$wineserver" -w
fi
"$wineserver" -p || true  # 2 when one is already running
# The first program of a new server starts Wine's own services; started by a
# test executable, that wait could outlast ctest's listing of its tests.
"$wine" cmd.exe /c exit >/dev/null 2>&1 || true
trap '"$wineserver" -k || true' EXIT

ctest --test-dir "$win_build" --output-on-failure -j"$jobs"

# Containers across the two builds: a tree with accents, emoji, a 200-character
# name, 40 levels, an empty file and folder, and a file of several chunks.
cmake --build "$linux_build" -j"$jobs" --target container_tool
linux_tool="$PWD/$linux_build/core/container_tool"
win_tool="$PWD/$win_build/core/container_tool.exe"
work="$(mktemp -d "$PWD/$win_build/cross.XXXXXX")"
trap '"$wineserver" -k || true; rm -rf "$work"' EXIT
tree="$work/arbre"
mkdir -p "$tree/vide" "$tree/Été ☀ 🔒"
printf 'accents' >"$tree/Été ☀ 🔒/façade ñ ü.txt"
: >"$tree/vide.txt"
long_name="$(printf 'n%.0s' $(seq 1 196)).txt"
printf 'long' >"$tree/$long_name"
deep="$tree"
for i in $(seq 1 40); do deep="$deep/niveau$i"; done
mkdir -p "$deep"
printf 'au fond' >"$deep/fond.txt"
head -c 3500000 /dev/urandom >"$tree/gros.bin"

export CORVANE_PASSWORD="mot de passe partagé entre Linux et Windows"
same_tree() {
  if ! diff -r "$tree" "$1/arbre"; then
    echo "windows-test: $2: the restored tree differs" >&2
    exit 1
  fi
}
"$linux_tool" encrypt "$work/linux.enc" "$tree"
"$wine" "$win_tool" decrypt "$work/linux.enc" "$work/from-linux"
same_tree "$work/from-linux" "Linux container opened on Windows"
"$wine" "$win_tool" encrypt "$work/windows.enc" "$tree"
"$linux_tool" decrypt "$work/windows.enc" "$work/from-windows"
same_tree "$work/from-windows" "Windows container opened on Linux"
echo "windows-test: containers of either build open with the other"

# \\?\UNC\ paths, as users of long paths type them: Wine maps the share
# \\corvane-hote\partage to its dosdevices/unc/corvane-hote/partage.
unc_host="$WINEPREFIX/dosdevices/unc/corvane-hote"
mkdir -p "$unc_host"
ln -sfn "$work" "$unc_host/partage"
trap '"$wineserver" -k || true; rm -f "$unc_host/partage"; rm -rf "$work"' EXIT
share='\\?\UNC\corvane-hote\partage'

# Names Win32 would open as a device or strip a dot or a space from, as Linux
# tools leave them on NTFS: packed as they are under Wine (input and container
# given as \\?\UNC\ paths), read back on Linux byte for byte.
names="$work/noms"
mkdir "$names"
for name in nul con.txt 'foo.' 'foo ' 'CONOUT$' 'CONIN$'; do printf 'contenu de %s' "$name" >"$names/$name"; done
"$wine" "$win_tool" encrypt "$share\\noms.enc" "$share\\noms"
"$linux_tool" decrypt "$work/noms.enc" "$work/noms-linux"
if ! diff -r "$names" "$work/noms-linux/noms"; then
  echo "windows-test: names Win32 rewrites were not packed as they are" >&2
  exit 1
fi
"$wine" "$win_tool" decrypt "$share\\linux.enc" "$share\\par-unc\\sous"
same_tree "$work/par-unc/sous" "Linux container restored to a \\?\UNC\ destination"

# Restoring such names on Windows is refused, and nothing reaches the console:
# the tool runs on a terminal of its own (script), where CONOUT$ would show,
# its error going to a file. Wine draws its console with escape sequences.
for name in 'CONOUT$' 'CONIN$' 'point.' 'espace '; do
  mkdir "$work/un"
  printf 'secret%s7c1e' "${name//[^a-zA-Z]/}" >"$work/un/$name"
  "$linux_tool" encrypt "$work/un.enc" "$work/un/$name"
  if shown="$(run_wine="$wine" run_tool="$win_tool" run_in="$work/un.enc" run_out="$work/un-sortie" \
    run_err="$work/un.err" script -qec '"$run_wine" "$run_tool" decrypt "$run_in" "$run_out" 2>"$run_err"' \
    /dev/null </dev/null)"; then
    echo "windows-test: \"$name\" was restored on Windows" >&2
    exit 1
  fi
  shown="$(printf '%s' "$shown" | sed 's/\x1b\[[0-9;?]*[A-Za-z]//g' | tr -d '[:space:]')"
  if ! grep -q "chemin non sûr" "$work/un.err" || [[ "$shown" == *secret* || -e "$work/un-sortie" ]]; then
    echo "windows-test: \"$name\": not refused, or its content reached the console: $(cat "$work/un.err") $shown" >&2
    exit 1
  fi
  rm -rf "$work/un" "$work/un.enc"
done
echo 'windows-test: names as they are, \\?\UNC\ paths, no console device'
