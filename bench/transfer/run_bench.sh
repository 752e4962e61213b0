#!/usr/bin/env bash
# Whole-transfer figures on loopback against orv-oss-server, each row with
# its speed and its client CPU seconds per GiB:
#   our upload at 1, 3 and 8 threads  vs  curl -T (one PUT)  vs  ali-oss multipartUpload
#   our upload of a short recording (SHORT_MIB) at 1 and 3 threads  vs  curl -T
#   our download at 1, 3 and 8 threads  vs  curl GET
#   peak memory of our 8-thread upload and download with a checkpoint folder,
#   at SIZE and at BIG_SIZE
# The timed rows run in rounds, every row once per round, each run after a
# sync and a pause (see measure in bench_lib.sh): a row's figure is the
# median of its runs with their spread, and a ratio against a peer is taken
# round by round, so it compares runs seconds apart.
# Usage: bench/transfer/run_bench.sh [BUILD_DIR] [SIZE_MIB] [BIG_SIZE_MIB] [SHORT_MIB]
# (defaults: ./build, 1024, 12288, 64; BIG_SIZE shrinks to what the disk holds).
# Needs the build's orv-oss-server and orv-transfer-driver, curl, openssl,
# and ali-oss in $ORV_NODE_DIR for its row. Never part of the test run.
# ORV_BENCH_REPEAT=N sets the rounds (default 3), ORV_BENCH_PAUSE the pause
# in seconds before each run (default 2).
set -euo pipefail
here=$(cd "$(dirname "$0")" && pwd)
build=$(cd "${1:-$here/../../build}" && pwd)
size_mib=${2:-1024}
big_mib=${3:-12288}
short_mib=${4:-64}
rounds=${ORV_BENCH_REPEAT:-3}
bucket=bench
client=()
server_prefix=()
work=$(mktemp -d "${TMPDIR:-/tmp}/orv-bench.XXXXXX")
# shellcheck source=bench_lib.sh
. "$here/bench_lib.sh"
cleanup() {
  stop_server
  rm -rf "$work"
}
trap cleanup EXIT

start_server 127.0.0.1:0
file=$work/data.bin
make_file "$file" "$size_mib"
bytes=$((size_mib * 1024 * 1024))
short=$work/short.bin
make_file "$short" "$short_mib"
short_bytes=$((short_mib * 1024 * 1024))
echo "# loopback, ${size_mib} MiB file, part size $part, server $endpoint; $rounds rounds, load average $(cut -d' ' -f1-3 /proc/loadavg)"
echo "# CPU: user + system seconds of the client process per GiB moved: median [lowest-highest] of the rounds"

# Uploads. Each object goes as soon as its run ends: each row then finds the
# memory the previous one freed (see drop_object).
for ((round = 0; round < rounds; ++round)); do
  measure curl-put signed_curl PUT curl-put.bin -T "$file" -o /dev/null
  drop_object curl-put.bin
  for threads in 1 3 8; do
    measure "up-$threads" ours upload "$threads" "ours-$threads.bin" "$file"
    cp "$work/run.out" "$work/up-$threads.out"
    drop_object "ours-$threads.bin"
  done
  if have_ali; then
    measure ali ali_upload ali.bin "$file" 3
    drop_object ali.bin
  fi
  measure curl-put-short signed_curl PUT curl-short.bin -T "$short" -o /dev/null
  drop_object curl-short.bin
  for threads in 1 3; do
    measure "up-short-$threads" ours upload "$threads" "short-$threads.bin" "$short"
    drop_object "short-$threads.bin"
  done
done
summarize curl-put
report "curl -T (one PUT)" $bytes
curl_put_s=$wall_s
declare -A up_s
for threads in 1 3 8; do
  summarize "up-$threads"
  up_s[$threads]=$wall_s
  out=$(cat "$work/up-$threads.out")
  data_s=$(field dataSeconds <<<"$out")
  report "ours upload, $threads thread(s)" $bytes \
    "last run: parts sent after ${data_s} s = $(rate $bytes "$data_s") MiB/s; peak RSS $(field peakRssKiB <<<"$out") KiB"
done
ali_s=
if have_ali; then
  summarize ali
  ali_s=$wall_s
  report "ali-oss multipartUpload, 3 parallel" $bytes
else
  echo "ali-oss: not installed in $node_dir, row skipped"
fi
summarize curl-put-short
report "curl -T, ${short_mib} MiB" $short_bytes
for threads in 1 3; do
  summarize "up-short-$threads"
  report "ours upload, ${short_mib} MiB, $threads thread(s)" $short_bytes
done

# Downloads of one object our upload made. Both sides write a file: curl to
# the page cache, ours to a temporary file that is fsynced and renamed into
# place.
ours upload 8 source.bin "$file" >/dev/null
curl_get_sync() { signed_curl GET "$1" -o "$2" >/dev/null && sync "$2"; }  # fsync of that one file
for ((round = 0; round < rounds; ++round)); do
  measure curl-get signed_curl GET source.bin -o "$work/curl-get.bin"
  rm -f "$work/curl-get.bin"
  measure curl-get-sync curl_get_sync source.bin "$work/curl-get.bin"
  rm -f "$work/curl-get.bin"
  for threads in 1 3 8; do
    rm -f "$work/down.bin"
    measure "down-$threads" ours download "$threads" source.bin "$work/down.bin"
    cp "$work/run.out" "$work/down-$threads.out"
    if [ "$round" = 0 ]; then cmp -s "$file" "$work/down.bin" || { echo "downloaded bytes differ!" >&2; exit 1; }; fi
  done
done
rm -f "$work/down.bin"
summarize curl-get
curl_get_s=$wall_s
report "curl GET -o file" $bytes
summarize curl-get-sync
curl_get_sync_s=$wall_s
report "curl GET -o file + fsync" $bytes
declare -A down_s
for threads in 1 3 8; do
  summarize "down-$threads"
  down_s[$threads]=$wall_s
  report "ours download, $threads thread(s)" $bytes "last run: peak RSS $(field peakRssKiB <"$work/down-$threads.out") KiB"
done

echo "# goals (CPU ratios round by round: median [lowest-highest])"
echo "upload 3 threads / curl -T: $(ratio "$curl_put_s" "${up_s[3]}")x (speed; goal >= 1.0)"
for threads in 1 3 8; do
  echo "upload CPU per GiB, $threads thread(s) / curl -T: $(paired_cpu_ratio "up-$threads" curl-put) (goal <= 1.0)"
done
for threads in 1 3; do
  echo "upload CPU per GiB, ${short_mib} MiB, $threads thread(s) / curl -T: $(paired_cpu_ratio "up-short-$threads" curl-put-short) (goal <= 1.0)"
done
if [ -n "$ali_s" ]; then
  echo "upload 3 threads / ali-oss: $(ratio "$ali_s" "${up_s[3]}")x (speed)"
  echo "upload CPU per GiB / ali-oss: $(paired_cpu_ratio up-3 ali) (3 threads; goal <= 0.6)"
fi
echo "download 3 threads / curl GET: $(ratio "$curl_get_s" "${down_s[3]}")x (speed; goal >= 1.0; curl without fsync)"
echo "download 3 threads / curl GET + fsync: $(ratio "$curl_get_sync_s" "${down_s[3]}")x (speed)"
for threads in 1 3 8; do
  echo "download CPU per GiB, $threads thread(s) / curl GET: $(paired_cpu_ratio "down-$threads" curl-get) (goal <= 1.0)"
done

# Memory must not grow with the file, checkpoint folder included: 8 threads
# at SIZE and at BIG_SIZE. The big row needs the file, the stored object
# (twice while a multipart upload completes on a server that copies it) and
# the download: it shrinks to what the disk holds.
rm -rf "${work:?}/root/$bucket"/* 2>/dev/null || true
drop_object source.bin 2>/dev/null || true
rm -f "$short"
avail_mib=$(df -Pm "$work" | awk 'NR == 2 { print $4 }')
fit_mib=$(( (avail_mib - 2048) * 2 / 7 ))
if [ "$big_mib" -gt "$fit_mib" ]; then
  echo "# ${avail_mib} MiB free: the big memory row uses ${fit_mib} MiB instead of ${big_mib} MiB"
  big_mib=$fit_mib
fi
mkdir -p "$work/ckpt"
memory_row() {  # FILE MIB
  local up down
  up=$(ours upload 8 mem.bin "$1" --checkpoint "$work/ckpt")
  [ "$1" = "$file" ] || rm -f "$1"  # room for the download
  rm -f "$work/mem.out"
  down=$(ours download 8 mem.bin "$work/mem.out" --checkpoint "$work/ckpt")
  rm -f "$work/mem.out"
  drop_object mem.bin
  echo "peak RSS, 8 threads, checkpoint folder, $2 MiB: upload $(field peakRssKiB <<<"$up") KiB, download $(field peakRssKiB <<<"$down") KiB"
}
sync
memory_row "$file" "$size_mib"
rm -f "$file"
make_file "$work/big.bin" "$big_mib"
sync
memory_row "$work/big.bin" "$big_mib"
