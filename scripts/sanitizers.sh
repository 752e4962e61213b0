#!/usr/bin/env bash
# The SDK task suite again, built with AddressSanitizer + UndefinedBehavior-
# Sanitizer (build-asan) and with ThreadSanitizer (build-tsan). Only the task
# tests and the server they talk to are built, so the run stays short.
set -euo pipefail
cd "$(dirname "$0")/.."
jobs=$(nproc)
export ORV_NODE_DIR=${ORV_NODE_DIR:-/var/tmp/orvmediaupload-node}

wanted=(orv-oss-server sdk_unit_test sdk_upload_test sdk_upload_stop_test sdk_download_test
        sdk_limit_upload_test sdk_limit_download_test)

run_tree() {
  local tree=$1 sanitize=$2
  cmake -S . -B "$tree" -DCMAKE_BUILD_TYPE=RelWithDebInfo -DORV_SANITIZE="$sanitize" \
        -DORV_BUILD_BENCH=OFF >/dev/null
  # A tree without the server has only the server-free tests.
  local available targets=()
  available=$(cmake --build "$tree" --target help | sed -n 's/^\.\.\. \([^ ]*\).*/\1/p')
  for t in "${wanted[@]}"; do
    if grep -qx "$t" <<<"$available"; then targets+=("$t"); fi
  done
  echo "== $tree ($sanitize): ${targets[*]}"
  cmake --build "$tree" -j"$jobs" --target "${targets[@]}"
  ctest --test-dir "$tree" -R '^sdk_' --output-on-failure -j"$jobs" --timeout 600
}

# halt_on_error turns every report into a failing test instead of a line in
# the output that nobody reads.
ASAN_OPTIONS=detect_leaks=1:halt_on_error=1:abort_on_error=0 \
UBSAN_OPTIONS=halt_on_error=1:print_stacktrace=1 \
  run_tree build-asan address,undefined

TSAN_OPTIONS=halt_on_error=1:second_deadlock_stack=1 \
  run_tree build-tsan thread
