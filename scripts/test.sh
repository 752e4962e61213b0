#!/usr/bin/env bash
# The one test command: installs what is missing, builds, runs every test.
set -euo pipefail
cd "$(dirname "$0")/.."
started=$SECONDS
# Each phase's time, so that a run near CI's limit shows where it went.
phase_done() { echo "test: $1 done at $((SECONDS - started)) s"; }
bash scripts/setup.sh
phase_done "setup"
export ORV_NODE_DIR=${ORV_NODE_DIR:-/var/tmp/orvmediaupload-node}
jobs=$(nproc)

# The demo may have configured this tree without the tests.
cmake -S . -B build -DCMAKE_BUILD_TYPE=RelWithDebInfo -DORV_BUILD_TESTS=ON -DORV_BUILD_TOOLS=ON >/dev/null
cmake --build build -j"$jobs"
ctest --test-dir build --output-on-failure -j"$jobs"
phase_done "build and Linux suites"

# Every fuzz target for a few seconds (ORV_FUZZ_SECONDS) over its seeds.
if [ -f scripts/fuzz.sh ]; then
  bash scripts/fuzz.sh
  phase_done "fuzz targets"
fi

if [ -f scripts/sanitizers.sh ]; then
  bash scripts/sanitizers.sh
  phase_done "sanitizer suites"
fi

# The 32- and 64-bit Windows DLLs, cross-built and tested under wine.
bash scripts/windows-lane.sh
phase_done "Windows lane"
