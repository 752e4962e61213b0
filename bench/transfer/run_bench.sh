#!/usr/bin/env bash
# Whole-transfer figures on loopback against orv-oss-server, in one run:
#   our upload at 1, 3 and 8 threads  vs  curl -T (one PUT)  vs  ali-oss multipartUpload
#   our download at 3 and 8 threads   vs  curl GET
#   peak memory of our 8-thread upload and download at 1 GiB and at 4 GiB
# Usage: bench/transfer/run_bench.sh [BUILD_DIR] [SIZE_MIB] [BIG_SIZE_MIB]
# (defaults: ./build, 1024, 4096). Needs the build's orv-oss-server and
# orv-transfer-driver, curl, openssl, and ali-oss in $ORV_NODE_DIR for its row.
set -euo pipefail
here=$(cd "$(dirname "$0")" && pwd)
build=$(cd "${1:-$here/../../build}" && pwd)
size_mib=${2:-1024}
big_mib=${3:-4096}
part=$((8 * 1024 * 1024))
node_dir=${ORV_NODE_DIR:-/var/tmp/orvmediaupload-node}
server_bin=$build/bin/orv-oss-server
driver=$build/bin/orv-transfer-driver
for b in "$server_bin" "$driver"; do [ -x "$b" ] || { echo "missing $b (configure with -DORV_BUILD_BENCH=ON and build it first)" >&2; exit 1; }; done

work=$(mktemp -d "${TMPDIR:-/tmp}/orv-bench.XXXXXX")
server_pid=
cleanup() {
  [ -n "$server_pid" ] && kill "$server_pid" 2>/dev/null && wait "$server_pid" 2>/dev/null
  rm -rf "$work"
}
trap cleanup EXIT

# The server's throw-away local key pair (see orv-oss-server --help).
export ORV_ACCESS_KEY_ID=orv-local-key ORV_ACCESS_KEY_SECRET=orv-local-secret-for-testing-only
bucket=bench
"$server_bin" --root "$work/root" --bucket "$bucket" --listen 127.0.0.1:0 >"$work/server.out" 2>"$work/server.err" &
server_pid=$!
for _ in $(seq 100); do grep -q listening "$work/server.out" 2>/dev/null && break; sleep 0.1; done
endpoint=$(sed -n 's/^listening on //p' "$work/server.out")
[ -n "$endpoint" ] || { echo "server did not start" >&2; cat "$work/server.err" >&2; exit 1; }

make_file() {  # path MiB: incompressible, fast to make
  head -c $(($2 * 1024 * 1024)) < <(openssl enc -aes-128-ctr -pass pass:orvbench -nosalt -pbkdf2 </dev/zero 2>/dev/null) >"$1"
}

# Signed curl request: method key [curl args...]
signed_curl() {
  local method=$1 key=$2; shift 2
  local date type="" sig
  date=$(LC_ALL=C TZ=GMT date '+%a, %d %b %Y %H:%M:%S GMT')
  [ "$method" = PUT ] && type=application/octet-stream
  sig=$(printf '%s\n\n%s\n%s\n/%s/%s' "$method" "$type" "$date" "$bucket" "$key" |
        openssl dgst -sha1 -hmac "$ORV_ACCESS_KEY_SECRET" -binary | base64)
  curl -sS -f -w '%{time_total}' -H "Date: $date" -H "Content-Type: $type" -H "Expect:" \
       -H "Authorization: OSS $ORV_ACCESS_KEY_ID:$sig" "$@" "$endpoint/$bucket/$key"
}

# Removes an object a row no longer needs. Each row then finds the memory the
# previous one freed: on a VM that hands free guest memory back to its host,
# the page cache of a row that needs memory never touched before is filled
# several times slower, and the later rows would measure that instead.
drop_object() { signed_curl DELETE "$1" -X DELETE -o /dev/null >/dev/null; }

field() { sed -n "s/.*$1=\([0-9.]*\).*/\1/p" | head -1; }
rate() { awk -v b="$1" -v s="$2" 'BEGIN { printf "%.1f", b / s / 1048576 }'; }
ratio() { awk -v a="$1" -v b="$2" 'BEGIN { printf "%.2f", a / b }'; }

file=$work/data.bin
make_file "$file" "$size_mib"
bytes=$((size_mib * 1024 * 1024))
echo "# loopback, ${size_mib} MiB file, part size $part, server $endpoint"

# Every timed row starts with nothing left to write back: otherwise the dirty
# pages of the rows before it (each upload leaves a whole object in the page
# cache) push the kernel into throttling writers, and later rows measure the
# disk instead of the transfer.
sync
curl_put_s=$(signed_curl PUT curl-put.bin -T "$file" -o /dev/null)
echo "curl -T (one PUT)            $(rate $bytes "$curl_put_s") MiB/s  (${curl_put_s} s)"
drop_object curl-put.bin

declare -A up_s up_data_s
for threads in 1 3 8; do
  sync
  out=$("$driver" upload --endpoint "$endpoint" --bucket "$bucket" --key "ours-$threads.bin" --file "$file" \
        --part-size $part --threads $threads)
  up_s[$threads]=$(field seconds <<<"$out")
  data_s=$(field dataSeconds <<<"$out")
  echo "ours upload, $threads thread(s)        $(rate $bytes "${up_s[$threads]}") MiB/s  (${up_s[$threads]} s; parts sent after ${data_s} s = $(rate $bytes "$data_s") MiB/s, the rest is the server completing; peak RSS $(field peakRssKiB <<<"$out") KiB)"
  up_data_s[$threads]=$data_s
  [ "$threads" = 3 ] || drop_object "ours-$threads.bin"  # ours-3.bin is the download rows' source
done

ali_s=
if [ -f "$node_dir/node_modules/ali-oss/package.json" ]; then
  sync
  out=$(ORV_NODE_DIR=$node_dir ORV_ENDPOINT=$endpoint ORV_BUCKET=$bucket ORV_ID=$ORV_ACCESS_KEY_ID \
        ORV_SECRET=$ORV_ACCESS_KEY_SECRET node "$here/ali_multipart_upload.js" ali.bin "$file" $part 3 2>/dev/null)
  ali_s=$(field seconds <<<"$out")
  echo "ali-oss multipartUpload, 3 parallel  $(rate $bytes "$ali_s") MiB/s  (${ali_s} s)"
  drop_object ali.bin
else
  echo "ali-oss: not installed in $node_dir, row skipped"
fi

# Both sides write a file: curl to the page cache, ours to a temporary file
# that is fsynced and renamed into place.
sync
curl_get_s=$(signed_curl GET ours-3.bin -o "$work/curl-get.bin")
rm -f "$work/curl-get.bin"
echo "curl GET -o file             $(rate $bytes "$curl_get_s") MiB/s  (${curl_get_s} s)"
sync
start=$(date +%s.%N)
signed_curl GET ours-3.bin -o "$work/curl-get.bin" >/dev/null
sync "$work/curl-get.bin"  # fsync of that one file, as our download does before its rename
curl_get_sync_s=$(awk -v a="$start" -v b="$(date +%s.%N)" 'BEGIN { printf "%.3f", b - a }')
rm -f "$work/curl-get.bin"
echo "curl GET -o file + fsync     $(rate $bytes "$curl_get_sync_s") MiB/s  (${curl_get_sync_s} s)"
declare -A down_s
for threads in 3 8; do
  rm -f "$work/down.bin"
  sync
  out=$("$driver" download --endpoint "$endpoint" --bucket "$bucket" --key ours-3.bin --file "$work/down.bin" \
        --part-size $part --threads $threads)
  down_s[$threads]=$(field seconds <<<"$out")
  echo "ours download, $threads threads       $(rate $bytes "${down_s[$threads]}") MiB/s  (${down_s[$threads]} s, peak RSS $(field peakRssKiB <<<"$out") KiB)"
done
cmp -s "$file" "$work/down.bin" || { echo "downloaded bytes differ!" >&2; exit 1; }
rm -f "$work/down.bin"

echo "# goals"
echo "upload 3 threads / curl -T:     $(ratio "$curl_put_s" "${up_s[3]}")x (goal >= 1.0)"
echo "upload 3 threads, parts phase / curl -T: $(ratio "$curl_put_s" "${up_data_s[3]}")x"
[ -n "$ali_s" ] && echo "upload 3 threads / ali-oss:     $(ratio "$ali_s" "${up_s[3]}")x (goal >= 2.0)"
echo "download 3 threads / curl GET:  $(ratio "$curl_get_s" "${down_s[3]}")x (goal >= 1.0; curl without fsync)"
echo "download 3 threads / curl GET + fsync: $(ratio "$curl_get_sync_s" "${down_s[3]}")x"

# Memory must not grow with the file: 8 threads at SIZE and at BIG_SIZE.
rm -rf "$work/root/$bucket"/* 2>/dev/null || true
big=$work/big.bin
make_file "$big" "$big_mib"
for f in "$file" "$big"; do
  mib=$(( $(stat -c %s "$f") / 1048576 ))
  up=$("$driver" upload --endpoint "$endpoint" --bucket "$bucket" --key mem.bin --file "$f" --part-size $part --threads 8)
  rm -f "$work/mem.out"
  down=$("$driver" download --endpoint "$endpoint" --bucket "$bucket" --key mem.bin --file "$work/mem.out" \
         --part-size $part --threads 8)
  rm -f "$work/mem.out"
  echo "peak RSS, 8 threads, ${mib} MiB: upload $(field peakRssKiB <<<"$up") KiB, download $(field peakRssKiB <<<"$down") KiB"
done
