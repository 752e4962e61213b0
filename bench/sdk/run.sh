#!/usr/bin/env bash
# Builds and runs the SDK task benchmarks: the progress step between reports
# (Google Benchmark) and stop latency / limiter accuracy against the local
# server. Usage: bench/sdk/run.sh [build-dir] [reps]
set -euo pipefail
cd "$(dirname "$0")/../.."
build=${1:-build-bench}
reps=${2:-100}
cmake -S . -B "$build" -DCMAKE_BUILD_TYPE=Release -DORV_BUILD_TESTS=ON -DORV_BUILD_BENCH=ON >/dev/null
cmake --build "$build" -j"$(nproc)" --target sdk_progress_bench sdk_controls_bench orv-oss-server
echo "== progress step (ns per call, allocations per step)"
"$build"/bin/sdk_progress_bench --benchmark_min_time=0.5
echo
echo "== stop latency and limiter accuracy ($reps repetitions)"
ORV_BIN_DIR="$PWD/$build/bin" "$build"/bin/sdk_controls_bench --reps "$reps"
