#!/usr/bin/env bash
# The Windows lane: cross-builds the DLL, its tests and the stand-in tool with
# mingw-w64 for both architectures, 32-bit in build/win32 and 64-bit in
# build/win64 (dependencies from scripts/windows-deps.sh, cached outside the
# clone), and runs the suites under wine: the 32-bit ones in a 32-bit wine
# prefix, the 64-bit ones in a 64-bit prefix, where the 32-bit tool search
# also runs under WOW64. A Windows program under wine cannot start the native
# orv-oss-server with a pipe on its output, so the lane runs a native broker
# that starts one private server per test on the fixture's request
# (tests/support/server_broker.cpp).
#
#   bash scripts/windows-lane.sh [win32] [win64]    (both by default)
set -euo pipefail
cd "$(dirname "$0")/.."
jobs=$(nproc)
((jobs > 6)) && jobs=6
started=$SECONDS
arches=("$@")
((${#arches[@]})) || arches=(win32 win64)

export WINEDEBUG=-all WINEDLLOVERRIDES="mscoree,mshtml="
prefix32=${ORV_WINEPREFIX:-/var/tmp/orvmediaupload-wine32}
prefix64=${ORV_WOW64_WINEPREFIX:-/var/tmp/orvmediaupload-wine64}
if [ ! -f "$prefix32/system.reg" ]; then
  echo "windows-lane: creating the wine prefix $prefix32"
  WINEPREFIX=$prefix32 WINEARCH=win32 wineboot --init >/dev/null 2>&1
fi
if [ ! -f "$prefix64/system.reg" ]; then
  echo "windows-lane: creating the 64-bit wine prefix $prefix64"
  WINEPREFIX=$prefix64 WINEARCH=win64 wineboot --init >/dev/null 2>&1
fi
export ORV_WINEPREFIX=$prefix32 ORV_WOW64_WINEPREFIX=$prefix64

triple_of() { case "$1" in win32) echo i686-w64-mingw32 ;; win64) echo x86_64-w64-mingw32 ;; esac; }
for arch in "${arches[@]}"; do
  triple=$(triple_of "$arch")
  [ -n "$triple" ] || { echo "windows-lane: unknown architecture $arch (win32 or win64)" >&2; exit 2; }
  built=$SECONDS
  deps=$(bash scripts/windows-deps.sh "$triple" | tail -n 1)
  # Found libraries are cached by path: new dependencies need a new cache.
  if [ -f "build/$arch/CMakeCache.txt" ] &&
    [ "$(sed -n 's/^ORV_MINGW_PREFIX:[A-Z]*=//p' "build/$arch/CMakeCache.txt")" != "$deps" ]; then
    rm -rf "build/$arch/CMakeCache.txt" "build/$arch/CMakeFiles"
  fi
  # The test programs go without debugging sections (some 30 MB each with
  # them); the DLL keeps its own in OrvMediaUpload.dll.debug.
  cmake -S . -B "build/$arch" -DCMAKE_TOOLCHAIN_FILE="$PWD/cmake/windows/toolchain-mingw.cmake" \
    -DORV_MINGW_TRIPLE="$triple" -DORV_MINGW_PREFIX="$deps" -DCMAKE_BUILD_TYPE=RelWithDebInfo \
    -DORV_BUILD_BENCH=OFF -DCMAKE_EXE_LINKER_FLAGS=-Wl,--strip-debug >/dev/null
  cmake --build "build/$arch" -j"$jobs"
  echo "windows-lane: $arch built in $((SECONDS - built)) s"
done

# The native server and its broker, from the build machine's own tree.
if [ ! -f build/CMakeCache.txt ]; then
  cmake -S . -B build -DCMAKE_BUILD_TYPE=RelWithDebInfo >/dev/null
fi
cmake --build build -j"$jobs" --target orv-oss-server orv-test-server-broker orv-test-certificates >/dev/null

broker_out=$(mktemp)
build/bin/orv-test-server-broker "$PWD/build/bin/orv-oss-server" >"$broker_out" &
broker=$!
# Only these prefixes' wine servers and the lane's own broker are ended,
# whatever happens to the tests.
end_lane() {
  kill "$broker" 2>/dev/null || true
  rm -f "$broker_out"
  WINEPREFIX=$prefix32 wineserver -k >/dev/null 2>&1 || true
  WINEPREFIX=$prefix64 wineserver -k >/dev/null 2>&1 || true
}
trap end_lane EXIT
for _ in $(seq 100); do
  grep -q '^listening on ' "$broker_out" && break
  sleep 0.1
done
ORV_TEST_SERVER_BROKER=$(sed -n 's/^listening on //p' "$broker_out")
if [ -z "$ORV_TEST_SERVER_BROKER" ]; then
  echo "windows-lane: the server broker did not start" >&2
  exit 1
fi
export ORV_TEST_SERVER_BROKER
# The hosts built against the installed DLL start their server directly.
export ORV_NATIVE_BIN_DIR=$PWD/build/bin

failed=()
for arch in "${arches[@]}"; do
  ran=$SECONDS
  if [ "$arch" = win32 ]; then
    prefix=$prefix32 winearch=win32
  else
    prefix=$prefix64 winearch=win64
  fi
  WINEPREFIX=$prefix WINEARCH=$winearch ctest --test-dir "build/$arch" --output-on-failure -j"$jobs" ||
    failed+=("$arch")
  echo "windows-lane: $arch suites ran in $((SECONDS - ran)) s"
done
echo "windows-lane: done in $((SECONDS - started)) s"
if ((${#failed[@]})); then
  echo "windows-lane: failures in ${failed[*]}" >&2
  exit 1
fi
