#!/usr/bin/env bash
# The one test command: installs what is missing, builds, runs every test.
set -euo pipefail
cd "$(dirname "$0")/.."
started=$SECONDS
# Each phase's time, so that a run near CI's limit shows where it went.
phase_done() { echo "test: $1 done at $((SECONDS - started)) s"; }
# ORV_PRUNE_TREES=1 (CI sets it: its disk may be small) removes the fuzz and
# sanitizer trees once their runs have passed; by default they stay, for the
# next incremental build.
prune_trees() { if [ "${ORV_PRUNE_TREES:-}" = 1 ]; then rm -rf "$@"; fi; }
bash scripts/setup.sh
phase_done "setup"
export ORV_NODE_DIR=${ORV_NODE_DIR:-/var/tmp/orvmediaupload-node}
jobs=$(nproc)

# The demo may have configured this tree without the tests.
cmake -S . -B build -DCMAKE_BUILD_TYPE=RelWithDebInfo -DORV_BUILD_TESTS=ON -DORV_BUILD_TOOLS=ON >/dev/null
cmake --build build -j"$jobs"
ctest --test-dir build --output-on-failure -j"$jobs"
phase_done "build and Linux suites"

# The Windows dependencies build (cold: minutes) at the lowest priority
# while the fuzz and sanitizer runs leave cores idle; the lane waits for it.
mkdir -p build
# Its own process group, so that a failed run ends the whole build with it.
setsid nice -n 19 bash -c 'for triple in i686-w64-mingw32 x86_64-w64-mingw32; do
                             bash scripts/windows-deps.sh "$triple" || exit 1; done' >build/windows-deps.log 2>&1 &
deps_prefetch=$!
trap 'kill -- -"$deps_prefetch" 2>/dev/null || true' EXIT

# Every fuzz target for a few seconds (ORV_FUZZ_SECONDS) over its seeds.
if [ -f scripts/fuzz.sh ]; then
  bash scripts/fuzz.sh
  phase_done "fuzz targets"
  prune_trees build-fuzz
fi

if [ -f scripts/sanitizers.sh ]; then
  bash scripts/sanitizers.sh
  phase_done "sanitizer suites"
  prune_trees build-asan build-tsan
fi

# The 32- and 64-bit Windows DLLs, cross-built and tested under wine. A
# failed prefetch is not the verdict: the lane builds what is missing again
# and shows why it fails.
wait "$deps_prefetch" || echo "test: the Windows dependencies' prefetch failed (build/windows-deps.log); the lane retries"
bash scripts/windows-lane.sh
phase_done "Windows lane"
