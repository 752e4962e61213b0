#!/usr/bin/env bash
# Whole-transfer figures on loopback against orv-oss-server, in one run, each
# row with its speed and its client CPU seconds per GiB:
#   our upload at 1, 3 and 8 threads  vs  curl -T (one PUT)  vs  ali-oss multipartUpload
#   our download at 1, 3 and 8 threads  vs  curl GET
#   peak memory of our 8-thread upload and download with a checkpoint folder,
#   at SIZE and at BIG_SIZE
# Usage: bench/transfer/run_bench.sh [BUILD_DIR] [SIZE_MIB] [BIG_SIZE_MIB]
# (defaults: ./build, 1024, 12288; BIG_SIZE shrinks to what the disk holds).
# Needs the build's orv-oss-server and orv-transfer-driver, curl, openssl,
# and ali-oss in $ORV_NODE_DIR for its row. Never part of the test run.
# ORV_BENCH_REPEAT=N runs every timed row N times and reports the medians.
set -euo pipefail
here=$(cd "$(dirname "$0")" && pwd)
build=$(cd "${1:-$here/../../build}" && pwd)
size_mib=${2:-1024}
big_mib=${3:-12288}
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
echo "# loopback, ${size_mib} MiB file, part size $part, server $endpoint"
echo "# CPU: user + system seconds of the client process per GiB moved"

timed signed_curl PUT curl-put.bin -T "$file" -o /dev/null
curl_put_s=$wall_s curl_put_cpu=$cpu_s
report "curl -T (one PUT)" $bytes
drop_object curl-put.bin

declare -A up_s up_cpu
for threads in 1 3 8; do
  timed ours upload "$threads" "ours-$threads.bin" "$file"
  up_s[$threads]=$wall_s up_cpu[$threads]=$cpu_s
  out=$(cat "$work/run.out")
  data_s=$(field dataSeconds <<<"$out")
  report "ours upload, $threads thread(s)" $bytes \
    "parts sent after ${data_s} s = $(rate $bytes "$data_s") MiB/s; peak RSS $(field peakRssKiB <<<"$out") KiB"
  [ "$threads" = 3 ] || drop_object "ours-$threads.bin"  # ours-3.bin is the download rows' source
done

ali_s= ali_cpu=
if have_ali; then
  timed ali_upload ali.bin "$file" 3
  ali_s=$wall_s ali_cpu=$cpu_s
  report "ali-oss multipartUpload, 3 parallel" $bytes
  drop_object ali.bin
else
  echo "ali-oss: not installed in $node_dir, row skipped"
fi

# Both sides write a file: curl to the page cache, ours to a temporary file
# that is fsynced and renamed into place.
timed signed_curl GET ours-3.bin -o "$work/curl-get.bin"
curl_get_s=$wall_s curl_get_cpu=$cpu_s
report "curl GET -o file" $bytes
rm -f "$work/curl-get.bin"
curl_get_sync() { signed_curl GET "$1" -o "$2" >/dev/null && sync "$2"; }  # fsync of that one file
timed curl_get_sync ours-3.bin "$work/curl-get.bin"
curl_get_sync_s=$wall_s
report "curl GET -o file + fsync" $bytes
rm -f "$work/curl-get.bin"

declare -A down_s down_cpu
for threads in 1 3 8; do
  rm -f "$work/down.bin"
  timed ours download "$threads" ours-3.bin "$work/down.bin"
  down_s[$threads]=$wall_s down_cpu[$threads]=$cpu_s
  report "ours download, $threads thread(s)" $bytes "peak RSS $(field peakRssKiB <"$work/run.out") KiB"
done
cmp -s "$file" "$work/down.bin" || { echo "downloaded bytes differ!" >&2; exit 1; }
rm -f "$work/down.bin"

echo "# goals"
echo "upload 3 threads / curl -T: $(ratio "$curl_put_s" "${up_s[3]}")x (speed; goal >= 1.0)"
echo "upload CPU per GiB / curl -T: $(ratio "${up_cpu[3]}" "$curl_put_cpu")x (3 threads; goal <= 2.0)"
if [ -n "$ali_s" ]; then
  echo "upload 3 threads / ali-oss: $(ratio "$ali_s" "${up_s[3]}")x (speed)"
  echo "upload CPU per GiB / ali-oss: $(ratio "${up_cpu[3]}" "$ali_cpu")x (3 threads; goal <= 0.6)"
fi
echo "download 3 threads / curl GET: $(ratio "$curl_get_s" "${down_s[3]}")x (speed; goal >= 1.0; curl without fsync)"
echo "download 3 threads / curl GET + fsync: $(ratio "$curl_get_sync_s" "${down_s[3]}")x (speed)"
echo "download CPU per GiB / curl GET: $(ratio "${down_cpu[3]}" "$curl_get_cpu")x (3 threads; goal <= 1.0)"
for threads in 1 8; do
  echo "download CPU per GiB, $threads thread(s) / curl GET: $(ratio "${down_cpu[$threads]}" "$curl_get_cpu")x (goal <= 1.0)"
done

# Memory must not grow with the file, checkpoint folder included: 8 threads
# at SIZE and at BIG_SIZE. The big row needs the file, the stored object
# (twice while a multipart upload completes on a server that copies it) and
# the download: it shrinks to what the disk holds.
rm -rf "${work:?}/root/$bucket"/* 2>/dev/null || true
drop_object ours-3.bin 2>/dev/null || true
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
