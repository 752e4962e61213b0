#!/usr/bin/env bash
# What checking the sent parts against the local file costs a resumed upload:
# a SIZE_MIB upload (8 MiB parts, 3 threads) is stopped at 90%, then
# resumed, once with the file's pages in memory and once after they were
# dropped from the page cache. The resume time includes reading back and
# checksumming every part already sent.
# Usage: bench/transfer/resume_check_bench.sh [BUILD_DIR] [SIZE_MIB] [crc]   (defaults ./build, 1024)
# With "crc" the runs keep the service's CRC-64 check on (parts are then
# checked by CRC-64; without it, by the MD5 their ETag holds).
set -euo pipefail
here=$(cd "$(dirname "$0")" && pwd)
build=$(cd "${1:-$here/../../build}" && pwd)
size_mib=${2:-1024}
crc_flag=()
[ "${3:-}" = crc ] && crc_flag=(--crc)
server_bin=$build/bin/orv-oss-server
driver=$build/bin/orv-transfer-driver
for b in "$server_bin" "$driver"; do [ -x "$b" ] || { echo "missing $b (build it first)" >&2; exit 1; }; done

work=$(mktemp -d "${TMPDIR:-/var/tmp}/orv-resume-bench.XXXXXX")
server_pid=
cleanup() {
  [ -n "$server_pid" ] && kill "$server_pid" 2>/dev/null && wait "$server_pid" 2>/dev/null
  rm -rf "$work"
}
trap cleanup EXIT

export ORV_ACCESS_KEY_ID=orv-local-key ORV_ACCESS_KEY_SECRET=orv-local-secret-for-testing-only
bucket=bench
"$server_bin" --root "$work/root" --bucket "$bucket" --listen 127.0.0.1:0 >"$work/server.out" 2>"$work/server.err" &
server_pid=$!
for _ in $(seq 100); do grep -q listening "$work/server.out" 2>/dev/null && break; sleep 0.1; done
endpoint=$(sed -n 's/^listening on //p' "$work/server.out")
[ -n "$endpoint" ] || { echo "server did not start" >&2; cat "$work/server.err" >&2; exit 1; }

file=$work/source.bin
head -c $((size_mib * 1024 * 1024)) < <(openssl enc -aes-128-ctr -pass pass:orvbench -nosalt -pbkdf2 </dev/zero 2>/dev/null) >"$file"

run() {  # key checkpoint-dir [extra driver args...]
  local key=$1 dir=$2
  shift 2
  "$driver" upload --endpoint "$endpoint" --bucket "$bucket" --key "$key" --file "$file" \
    --part-size $((8 * 1024 * 1024)) --threads 3 --checkpoint "$dir" "${crc_flag[@]}" "$@"
}
seconds_of() { tee -a "$work/lines" | sed -n 's/.*seconds=\([0-9.]*\).*/\1/p' | head -1; }

full=$(run full "$work/cp-full" | seconds_of)
echo "full upload: ${full}s"
for cache in warm cold; do
  dir=$work/cp-$cache
  run "$cache" "$dir"  --stop-after-bytes $((size_mib * 1024 * 1024 / 10 * 9)) >/dev/null 2>&1 || true
  echo "stopped with $(cat "$dir"/* | grep -o '"eTag"' | wc -l) of $((size_mib / 8)) parts recorded"
  # GNU dd with count=0 and nocache drops the file's pages from the cache.
  [ "$cache" = cold ] && dd if="$file" iflag=nocache count=0 status=none
  resumed=$(run "$cache" "$dir" | seconds_of)
  echo "resume ($cache cache): ${resumed}s"
done
cat "$work/lines" >&2
