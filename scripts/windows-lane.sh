#!/usr/bin/env bash
# The Windows lane: cross-builds the 32-bit DLL, its tests and the stand-in
# tool with mingw-w64 in build/win32 (dependencies from
# scripts/windows-deps.sh, cached outside the clone) and runs the suites
# under wine in a wine prefix of its own.
set -euo pipefail
cd "$(dirname "$0")/.."
jobs=$(nproc)
((jobs > 6)) && jobs=6
started=$SECONDS

prefix=$(bash scripts/windows-deps.sh i686-w64-mingw32 | tail -n 1)
cmake -S . -B build/win32 -DCMAKE_TOOLCHAIN_FILE="$PWD/cmake/windows/toolchain-mingw.cmake" \
  -DORV_MINGW_TRIPLE=i686-w64-mingw32 -DORV_MINGW_PREFIX="$prefix" -DCMAKE_BUILD_TYPE=RelWithDebInfo \
  -DORV_BUILD_BENCH=OFF >/dev/null
cmake --build build/win32 -j"$jobs"

export WINEPREFIX=${ORV_WINEPREFIX:-/var/tmp/orvmediaupload-wine32}
export WINEARCH=win32 WINEDEBUG=-all WINEDLLOVERRIDES="mscoree,mshtml="
if [ ! -f "$WINEPREFIX/system.reg" ]; then
  echo "windows-lane: creating the wine prefix $WINEPREFIX"
  wineboot --init >/dev/null 2>&1
fi
# Only this prefix's server is ended, whatever happens to the tests.
trap 'wineserver -k >/dev/null 2>&1 || true' EXIT
ctest --test-dir build/win32 --output-on-failure -j"$jobs"
echo "windows-lane: done in $((SECONDS - started)) s"
