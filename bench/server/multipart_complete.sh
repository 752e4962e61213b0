#!/usr/bin/env bash
# How long orv-oss-server takes to finish a multipart upload: starts a
# private server, uploads one file as parts with signed `curl` requests
# (PARALLEL at a time), then times CompleteMultipartUpload alone and reads the
# object back to check it. Prints the upload rate, the Complete time and the
# server's CPU seconds for each phase. The store sits in tmpfs by default;
# pass -d with a folder on disk to include the disk.
#
#   bench/server/multipart_complete.sh [-s SIZE_MIB] [-p PART_MIB] [-n PARALLEL] [-d STORE_DIR] [-b BIN_DIR]
set -euo pipefail

size_mib=1024
part_mib=8
parallel=4
store_base=/dev/shm
bin_dir=${ORV_BIN_DIR:-$(cd "$(dirname "$0")/../.." && pwd)/build/bin}
while [ $# -gt 0 ]; do
  case "$1" in
    -s) size_mib=$2; shift 2 ;;
    -p) part_mib=$2; shift 2 ;;
    -n) parallel=$2; shift 2 ;;
    -d) store_base=$2; shift 2 ;;
    -b) bin_dir=$2; shift 2 ;;
    *) echo "unknown argument $1" >&2; exit 2 ;;
  esac
done

# shellcheck source=private_server.sh
. "$(dirname "$0")/private_server.sh"
start_private_server $(( size_mib * 3 + 64 ))
key=big.bin

since() { awk -v a="$1" -v b="$2" 'BEGIN { printf "%.2f", b - a }'; }

d=$(now_date)
type=application/octet-stream
sig=$(sign POST "/$bucket/$key?uploads" "$d" "$type")
upload_id=$(curl -sS -X POST "$endpoint/$bucket/$key?uploads" -H "Date: $d" -H "Content-Type: $type" \
  -H "Authorization: OSS $key_id:$sig" | sed -n 's:.*<UploadId>\(.*\)</UploadId>.*:\1:p')
[ -n "$upload_id" ] || { echo "InitiateMultipartUpload failed" >&2; exit 1; }

split -b "${part_mib}M" -d -a 5 "$work/source.bin" "$work/part-"
parts=$(ls "$work"/part-????? | wc -l)

send_part() {  # number file
  local d sig res
  d=$(now_date)
  res="/$bucket/$key?partNumber=$1&uploadId=$upload_id"
  sig=$(sign PUT "$res" "$d" "")
  curl -sS -o /dev/null -D - -T "$2" "$endpoint$res" -H "Date: $d" -H "Content-Type:" \
    -H "Authorization: OSS $key_id:$sig" -H 'Expect:' | tr -d '\r' | sed -n 's/^ETag: //Ip' > "$2.etag"
}

cpu0=$(server_cpu)
start=$(date +%s.%N)
n=0
pids=()
for f in "$work"/part-?????; do
  n=$((n + 1))
  send_part "$n" "$f" &
  pids+=($!)
  if [ ${#pids[@]} -eq "$parallel" ]; then for p in "${pids[@]}"; do wait "$p"; done; pids=(); fi
done
for p in "${pids[@]}"; do wait "$p"; done
end=$(date +%s.%N)
cpu1=$(server_cpu)

body="<CompleteMultipartUpload>"
n=0
for f in "$work"/part-?????; do
  n=$((n + 1))
  etag=$(cat "$f.etag")
  [ -n "$etag" ] || { echo "part $n has no ETag" >&2; exit 1; }
  body+="<Part><PartNumber>$n</PartNumber><ETag>$etag</ETag></Part>"
done
body+="</CompleteMultipartUpload>"
rm -f "$work"/part-*

d=$(now_date)
type=application/xml
sig=$(sign POST "/$bucket/$key?uploadId=$upload_id" "$d" "$type")
c_start=$(date +%s.%N)
status=$(curl -sS -o "$work/complete.out" -w '%{http_code}' -X POST "$endpoint/$bucket/$key?uploadId=$upload_id" \
  -H "Date: $d" -H "Content-Type: $type" -H "Authorization: OSS $key_id:$sig" --data-binary "$body")
c_end=$(date +%s.%N)
cpu2=$(server_cpu)
[ "$status" = "200" ] || { echo "Complete answered $status: $(cat "$work/complete.out")" >&2; exit 1; }

d=$(now_date)
sig=$(sign GET "/$bucket/$key" "$d" "")
g_start=$(date +%s.%N)
curl -sS -o "$work/back.bin" "$endpoint/$bucket/$key" -H "Date: $d" -H "Authorization: OSS $key_id:$sig"
g_end=$(date +%s.%N)
cpu3=$(server_cpu)
cmp -s "$work/source.bin" "$work/back.bin" || { echo "the object read back differs from the source" >&2; exit 1; }

awk -v mib="$size_mib" -v s="$start" -v e="$end" -v parts="$parts" -v p="$parallel" -v cpu="$(since "$cpu0" "$cpu1")" \
  'BEGIN { printf "upload: %d MiB in %d parts, %d at a time: %.2f s, %.0f MB/s; server CPU %.2f s\n",
           mib, parts, p, e - s, mib * 1048576 / (e - s) / 1e6, cpu }'
echo "complete: $(since "$c_start" "$c_end") s; server CPU $(since "$cpu1" "$cpu2") s"
awk -v mib="$size_mib" -v s="$g_start" -v e="$g_end" -v cpu="$(since "$cpu2" "$cpu3")" \
  'BEGIN { printf "read back: %.2f s, %.0f MB/s; server CPU %.2f s\n", e - s, mib * 1048576 / (e - s) / 1e6, cpu }'
