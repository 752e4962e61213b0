#!/usr/bin/env bash
# The Windows lane: cross-builds the 32-bit DLL, its tests and the stand-in
# tool with mingw-w64 in build/win32 (dependencies from
# scripts/windows-deps.sh, cached outside the clone) and runs the suites
# under wine in a wine prefix of its own. A Windows program under wine cannot
# start the native orv-oss-server with a pipe on its output, so the lane runs
# a native broker that starts one private server per test on the fixture's
# request (tests/support/server_broker.cpp).
set -euo pipefail
cd "$(dirname "$0")/.."
jobs=$(nproc)
((jobs > 6)) && jobs=6
started=$SECONDS

export WINEARCH=win32 WINEDEBUG=-all WINEDLLOVERRIDES="mscoree,mshtml="
# A 64-bit prefix too, where 32-bit programs run under WOW64: the tool search
# must pick the 64-bit tool there. Its tests are configured when it exists.
wow64=${ORV_WOW64_WINEPREFIX:-/var/tmp/orvmediaupload-wine64}
if command -v wine64 >/dev/null 2>&1 || [ -x /usr/lib/wine/wine64 ]; then
  if [ ! -d "$wow64/drive_c/windows" ]; then
    echo "windows-lane: creating the WOW64 wine prefix $wow64"
    WINEPREFIX=$wow64 WINEARCH=win64 wineboot --init >/dev/null 2>&1
  fi
  export ORV_WOW64_WINEPREFIX=$wow64
else
  unset ORV_WOW64_WINEPREFIX
fi

prefix=$(bash scripts/windows-deps.sh i686-w64-mingw32 | tail -n 1)
cmake -S . -B build/win32 -DCMAKE_TOOLCHAIN_FILE="$PWD/cmake/windows/toolchain-mingw.cmake" \
  -DORV_MINGW_TRIPLE=i686-w64-mingw32 -DORV_MINGW_PREFIX="$prefix" -DCMAKE_BUILD_TYPE=RelWithDebInfo \
  -DORV_BUILD_BENCH=OFF >/dev/null
cmake --build build/win32 -j"$jobs"

# The native server and its broker, from the build machine's own tree.
if [ ! -f build/CMakeCache.txt ]; then
  cmake -S . -B build -DCMAKE_BUILD_TYPE=RelWithDebInfo >/dev/null
fi
cmake --build build -j"$jobs" --target orv-oss-server orv-test-server-broker >/dev/null

export WINEPREFIX=${ORV_WINEPREFIX:-/var/tmp/orvmediaupload-wine32}
if [ ! -f "$WINEPREFIX/system.reg" ]; then
  echo "windows-lane: creating the wine prefix $WINEPREFIX"
  wineboot --init >/dev/null 2>&1
fi
broker_out=$(mktemp)
build/bin/orv-test-server-broker "$PWD/build/bin/orv-oss-server" >"$broker_out" &
broker=$!
# Only this prefix's wine server and the lane's own broker are ended,
# whatever happens to the tests.
end_lane() {
  kill "$broker" 2>/dev/null || true
  rm -f "$broker_out"
  wineserver -k >/dev/null 2>&1 || true
  if [ -n "${ORV_WOW64_WINEPREFIX:-}" ]; then WINEPREFIX=$ORV_WOW64_WINEPREFIX wineserver -k >/dev/null 2>&1 || true; fi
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
ctest --test-dir build/win32 --output-on-failure -j"$jobs"
echo "windows-lane: done in $((SECONDS - started)) s"
