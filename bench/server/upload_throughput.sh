#!/usr/bin/env bash
# Aggregate PutObject and GetObject throughput of orv-oss-server on
# loopback: starts a private server, runs N parallel signed `curl -T`
# uploads of one file, then N parallel downloads of what was stored, and
# prints GB/s for each. The object store sits in tmpfs by default so the figure is
# the server's, not the disk's.
#
#   bench/server/upload_throughput.sh [-n PARALLEL] [-s SIZE_MIB] [-d STORE_DIR] [-b BIN_DIR] [--sync]
set -euo pipefail

parallel=8
size_mib=512
store_base=/dev/shm
bin_dir=${ORV_BIN_DIR:-$(cd "$(dirname "$0")/../.." && pwd)/build/bin}
extra=()
while [ $# -gt 0 ]; do
  case "$1" in
    -n) parallel=$2; shift 2 ;;
    -s) size_mib=$2; shift 2 ;;
    -d) store_base=$2; shift 2 ;;
    -b) bin_dir=$2; shift 2 ;;
    --sync) extra+=(--sync); shift ;;
    *) echo "unknown argument $1" >&2; exit 2 ;;
  esac
done

server=$bin_dir/orv-oss-server
[ -x "$server" ] || { echo "no $server (build the orv-oss-server target or pass -b)" >&2; exit 1; }
need=$(( size_mib * (parallel + 1) ))
avail=$(( $(df -Pm "$store_base" | awk 'NR==2 {print $4}') ))
[ "$avail" -gt "$need" ] || { echo "$store_base has ${avail} MiB free, need ${need} MiB" >&2; exit 1; }

work=$(mktemp -d "$store_base/orv-bench-XXXXXX")
pid=
cleanup() {
  if [ -n "$pid" ]; then kill "$pid" 2>/dev/null || true; wait "$pid" 2>/dev/null || true; fi
  rm -rf "$work"
}
trap cleanup EXIT

# The server's documented throw-away key (see orv-oss-server --help).
key_id=orv-local-key
key_secret=orv-local-secret-for-testing-only
bucket=bench

head -c $(( size_mib * 1024 * 1024 )) /dev/urandom > "$work/source.bin"
"$server" --root "$work/root" --bucket "$bucket" "${extra[@]}" > "$work/server.out" 2> "$work/server.err" &
pid=$!
for _ in $(seq 100); do grep -q '^listening on ' "$work/server.out" 2>/dev/null && break; sleep 0.1; done
endpoint=$(sed -n 's/^listening on //p' "$work/server.out")
[ -n "$endpoint" ] || { echo "server did not start: $(cat "$work/server.err")" >&2; exit 1; }

# utime + stime of the server in seconds.
server_cpu() { awk -v hz="$(getconf CLK_TCK)" '{ printf "%.2f", ($14 + $15) / hz }' "/proc/$pid/stat"; }

sign() {  # method resource date type
  printf '%s\n\n%s\n%s\n%s' "$1" "$4" "$3" "$2" |
    openssl dgst -sha1 -hmac "$key_secret" -binary | openssl base64 -A
}

cpu0=$(server_cpu)
start=$(date +%s.%N)
pids=()
for i in $(seq "$parallel"); do
  date_h=$(LC_ALL=C date -u '+%a, %d %b %Y %H:%M:%S GMT')
  type=application/octet-stream
  sig=$(sign PUT "/$bucket/obj-$i" "$date_h" "$type")
  curl -sS -o /dev/null -w '%{http_code}\n' -T "$work/source.bin" "$endpoint/$bucket/obj-$i" \
    -H "Date: $date_h" -H "Content-Type: $type" -H "Authorization: OSS $key_id:$sig" -H 'Expect:' \
    > "$work/curl-$i.out" &
  pids+=($!)
done
for p in "${pids[@]}"; do wait "$p"; done
end=$(date +%s.%N)
cpu1=$(server_cpu)

bad=$(cat "$work"/curl-*.out | grep -vc "^200$" || true)
[ "$bad" = "0" ] || { echo "some uploads failed:"; cat "$work"/curl-*.out; exit 1; }
cmp -s "$work/source.bin" "$work/root/$bucket/obj-1" || { echo "stored object differs from the source" >&2; exit 1; }
report() {  # what start end cpu-before cpu-after
  awk -v what="$1" -v n="$parallel" -v mib="$size_mib" -v s="$2" -v e="$3" -v c0="$4" -v c1="$5" 'BEGIN {
    bytes = n * mib * 1048576; secs = e - s;
    printf "%d x %d MiB %s in %.2f s: %.2f GB/s aggregate (%.0f MB/s each); server CPU %.2f s (%.2f s/GiB)\n",
           n, mib, what, secs, bytes / secs / 1e9, bytes / secs / 1e6 / n, c1 - c0, (c1 - c0) * 1073741824 / bytes }'
}
report uploads "$start" "$end" "$cpu0" "$cpu1"

cpu0=$(server_cpu)
start=$(date +%s.%N)
pids=()
for i in $(seq "$parallel"); do
  date_h=$(LC_ALL=C date -u '+%a, %d %b %Y %H:%M:%S GMT')
  sig=$(sign GET "/$bucket/obj-$i" "$date_h" "")
  curl -sS -o /dev/null -w '%{http_code} %{size_download}\n' "$endpoint/$bucket/obj-$i" \
    -H "Date: $date_h" -H "Authorization: OSS $key_id:$sig" > "$work/get-$i.out" &
  pids+=($!)
done
for p in "${pids[@]}"; do wait "$p"; done
end=$(date +%s.%N)
cpu1=$(server_cpu)
want="200 $(( size_mib * 1024 * 1024 ))"
bad=$(cat "$work"/get-*.out | grep -vc "^$want$" || true)
[ "$bad" = "0" ] || { echo "some downloads failed:"; cat "$work"/get-*.out; exit 1; }
report downloads "$start" "$end" "$cpu0" "$cpu1"
