#!/usr/bin/env bash
# CRC-64 speed of the Windows DLL's code under wine against the native
# build's (ISA-L where the build found it), on this machine's CPU: every form
# each build runs, over a 1 MiB buffer (bench/transfer/crc64_speed.cpp).
# Wine runs the DLL's instructions natively, so its figure is the one a
# Windows machine with this CPU would see.
#
# Usage: bench/transfer/run_crc64_bench.sh [BUILD_DIR]
# (default ./build, configured with -DORV_BUILD_BENCH=ON). The 32-bit
# Windows build goes to BUILD_DIR/win32-bench, on the dependencies of
# scripts/windows-deps.sh; wine runs in ORV_WINEPREFIX (default
# /var/tmp/orvmediaupload-wine32). Never part of the test run.
set -euo pipefail
here=$(cd "$(dirname "$0")" && pwd)
root=$(cd "$here/../.." && pwd)
build=$(cd "${1:-$root/build}" && pwd)
jobs=$(nproc)
((jobs > 4)) && jobs=4

cmake --build "$build" -j"$jobs" --target orv-crc64-speed >/dev/null
prefix=$(bash "$root/scripts/windows-deps.sh" i686-w64-mingw32 | tail -n 1)
cmake -S "$root" -B "$build/win32-bench" -DCMAKE_TOOLCHAIN_FILE="$root/cmake/windows/toolchain-mingw.cmake" \
  -DORV_MINGW_TRIPLE=i686-w64-mingw32 -DORV_MINGW_PREFIX="$prefix" -DCMAKE_BUILD_TYPE=RelWithDebInfo \
  -DORV_BUILD_BENCH=ON -DORV_BUILD_TESTS=OFF -DORV_BUILD_TOOLS=OFF >/dev/null
cmake --build "$build/win32-bench" -j"$jobs" --target orv-crc64-speed >/dev/null

export WINEARCH=win32 WINEDEBUG=-all WINEDLLOVERRIDES="mscoree,mshtml="
export WINEPREFIX=${ORV_WINEPREFIX:-/var/tmp/orvmediaupload-wine32}
[ -f "$WINEPREFIX/system.reg" ] || wineboot --init >/dev/null 2>&1

echo "# CRC-64 over a 1 MiB buffer, best of five rounds; $(grep -m1 'model name' /proc/cpuinfo | cut -d: -f2- | sed 's/^ //')"
native=$("$build/bin/orv-crc64-speed")
dll=$(wine "$build/win32-bench/bin/orv-crc64-speed.exe" | tr -d '\r')
sed 's/^crc64 /native x86-64: /' <<<"$native"
sed 's/^crc64 /Windows DLL (32-bit, wine): /' <<<"$dll"
speed() { awk '/Crc64Update/ { print $(NF - 1) }'; }
echo "DLL Crc64Update / native Crc64Update: $(awk -v a="$(speed <<<"$dll")" -v b="$(speed <<<"$native")" \
  'BEGIN { printf "%.2f", a / b }')x (goal: the DLL at 10 GB/s or more where the CPU has PCLMULQDQ)"
wineserver -k >/dev/null 2>&1 || true
