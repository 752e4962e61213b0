#!/usr/bin/env bash
# The SDK and tool task suites and the C interface's again, built with AddressSanitizer + UndefinedBehavior-
# Sanitizer (build-asan) and with ThreadSanitizer (build-tsan). Only the task
# tests are built in those trees; the server they talk to is the ordinary
# build's (./build), copied in, since it is a separate program whose own
# faults are not what these runs look for and building it twice more would
# double the time.
set -euo pipefail
cd "$(dirname "$0")/.."
jobs=$(nproc)

tests=(sdk_unit_test sdk_alloc_failure_test sdk_upload_test sdk_upload_stop_test sdk_download_test sdk_disk_faults_test
       sdk_start_boundary_test
       sdk_limit_upload_test sdk_limit_download_test sdk_live_upload_test sdk_limit_live_test
       tool_output_parser_test tool_command_line_test tool_process_test tool_runner_test
       tool_output_keeping_test capi_rules_test capi_alloc_failure_test)

server=build/bin/orv-oss-server
if [ ! -x "$server" ]; then
  cmake -S . -B build -DCMAKE_BUILD_TYPE=RelWithDebInfo >/dev/null
  cmake --build build -j"$jobs" --target orv-oss-server
fi

run_tree() {
  local tree=$1 sanitize=$2
  cmake -S . -B "$tree" -DCMAKE_BUILD_TYPE=RelWithDebInfo -DORV_SANITIZE="$sanitize" \
        -DORV_BUILD_TOOLS=OFF -DORV_BUILD_BENCH=OFF >/dev/null
  echo "== $tree ($sanitize)"
  cmake --build "$tree" -j"$jobs" --target "${tests[@]}"
  # The fixture finds the server through ORV_BIN_DIR, which ctest points at
  # this tree's bin folder.
  cp "$server" "$tree/bin/orv-oss-server"
  ctest --test-dir "$tree" -R '^(sdk_|tool_|capi_)' --output-on-failure -j"$jobs" --timeout 600
}

# Sanitized code runs several times slower; latency bounds widen by this factor.
export ORV_TEST_TIME_SCALE=${ORV_TEST_TIME_SCALE:-4}

# halt_on_error turns every report into a failing test instead of a line in
# the output that nobody reads.
ASAN_OPTIONS=detect_leaks=1:halt_on_error=1 \
UBSAN_OPTIONS=halt_on_error=1:print_stacktrace=1 \
  run_tree build-asan address,undefined

TSAN_OPTIONS=halt_on_error=1:second_deadlock_stack=1 \
  run_tree build-tsan thread
