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

# shellcheck source=private_server.sh
. "$(dirname "$0")/private_server.sh"
start_private_server $(( size_mib * (parallel + 1) )) "${extra[@]}"

cpu0=$(server_cpu)
start=$(date +%s.%N)
pids=()
for i in $(seq "$parallel"); do
  date_h=$(now_date)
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
  date_h=$(now_date)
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
