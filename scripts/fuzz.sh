#!/usr/bin/env bash
# Builds the libFuzzer targets of tests/fuzz with clang, AddressSanitizer and
# UndefinedBehaviorSanitizer (tree build-fuzz) and runs each for a bounded
# time over its seeds in tests/fuzz/corpus/<name>/. A finding stops the run
# with the input saved under build-fuzz/findings/; make it a regular test.
#   ORV_FUZZ_SECONDS  seconds per target (default 5)
#   ORV_FUZZ_RUNS     or a fixed number of inputs per target instead
set -euo pipefail
cd "$(dirname "$0")/.."
tree=build-fuzz
seconds=${ORV_FUZZ_SECONDS:-5}
runs=${ORV_FUZZ_RUNS:-}
jobs=$(nproc)

CC=${ORV_FUZZ_CC:-clang-14} CXX=${ORV_FUZZ_CXX:-clang++-14} \
  cmake -S . -B "$tree" -DCMAKE_BUILD_TYPE=RelWithDebInfo -DORV_BUILD_FUZZERS=ON -DORV_SANITIZE=address,undefined \
        -DORV_BUILD_TESTS=OFF -DORV_BUILD_TOOLS=OFF -DORV_BUILD_BENCH=OFF >/dev/null
echo "== $tree (libFuzzer)"
cmake --build "$tree" -j"$jobs" --target orv_fuzzers

limit=(-max_total_time="$seconds")
[ -n "$runs" ] && limit=(-runs="$runs")
mkdir -p "$tree/findings"
status=0
for fuzzer in "$tree"/bin/fuzz_*; do
  name=${fuzzer##*/fuzz_}
  # New inputs collect outside the source tree and carry over between runs
  # on one machine; the seeds are only read.
  work="$tree/corpus/$name"
  mkdir -p "$work"
  log="$tree/findings/$name.log"
  if UBSAN_OPTIONS=halt_on_error=1:print_stacktrace=1 ASAN_OPTIONS=detect_leaks=1 \
     "$fuzzer" "${limit[@]}" -print_final_stats=1 -artifact_prefix="$tree/findings/$name-" \
       "$work" "tests/fuzz/corpus/$name" >"$log" 2>&1; then
    executed=$(sed -n 's/^stat::number_of_executed_units: *//p' "$log")
    echo "fuzz $name: ${executed:-?} inputs, no finding"
  else
    echo "fuzz $name: FINDING (see $log)"
    tail -n 40 "$log"
    status=1
  fi
done
exit $status
