#!/usr/bin/env bash
# Whole transfers over TLS on loopback, side by side with the same transfers
# over plain HTTP, in one run; for https, then for http:
#   curl -T / curl GET               (over https: the server's TLS front, --cacert)
#   orvcp upload / download          (the SDK tasks with their default certificate
#                                     checks; --ca-file adds the throw-away CA)
# Figures are whole-process timings (orvcp's include its start-up and, for
# downloads, the fsync and rename of the finished file; the curl GET rows are
# shown with and without an fsync for that reason).
# Usage: bench/tls/run_bench.sh [BUILD_DIR] [SIZE_MIB]   (defaults ./build, 1024)
# Needs the build's orv-oss-server and orvcp, curl and openssl; run as root
# (or with unprivileged user namespaces) for orvcp's --ca-file.
set -euo pipefail
here=$(cd "$(dirname "$0")" && pwd)
build=$(cd "${1:-$here/../../build}" && pwd)
size_mib=${2:-1024}
server_bin=$build/bin/orv-oss-server
orvcp=$build/bin/orvcp
for b in "$server_bin" "$orvcp"; do [ -x "$b" ] || { echo "missing $b (build it first)" >&2; exit 1; }; done

work=$(mktemp -d "${TMPDIR:-/tmp}/orv-tls-bench.XXXXXX")
pids=()
cleanup() {
  for p in "${pids[@]}"; do kill "$p" 2>/dev/null && wait "$p" 2>/dev/null; done
  rm -rf "$work"
}
trap cleanup EXIT

# A throw-away CA and a server certificate for 127.0.0.1 (P-256, as the tests use).
openssl req -x509 -newkey ec -pkeyopt ec_paramgen_curve:prime256v1 -nodes -days 1 -subj "/CN=Orv Bench CA" \
  -keyout "$work/ca.key" -out "$work/ca.pem" 2>/dev/null
openssl req -newkey ec -pkeyopt ec_paramgen_curve:prime256v1 -nodes -subj "/CN=127.0.0.1" \
  -keyout "$work/server.key" -out "$work/server.csr" 2>/dev/null
printf 'subjectAltName=IP:127.0.0.1\nbasicConstraints=CA:FALSE\nextendedKeyUsage=serverAuth\n' >"$work/ext"
openssl x509 -req -in "$work/server.csr" -CA "$work/ca.pem" -CAkey "$work/ca.key" -CAcreateserial -days 1 \
  -extfile "$work/ext" -out "$work/server.pem" 2>/dev/null

export ORV_ACCESS_KEY_ID=STS.OrvBenchKey ORV_ACCESS_KEY_SECRET=OrvBenchSecret0123456789abcdef ORV_SECURITY_TOKEN=OrvBenchToken
printf '[{"accessKeyId": "%s", "accessKeySecret": "%s", "securityToken": "%s"}]\n' \
  "$ORV_ACCESS_KEY_ID" "$ORV_ACCESS_KEY_SECRET" "$ORV_SECURITY_TOKEN" >"$work/credentials.json"
bucket=bench

start_server() {  # name [tls args...]; prints the endpoint
  local name=$1; shift
  "$server_bin" --root "$work/$name-root" --bucket "$bucket" --listen 127.0.0.1:0 \
    --credentials "$work/credentials.json" "$@" >"$work/$name.out" 2>"$work/$name.err" &
  pids+=($!)
  for _ in $(seq 100); do grep -q listening "$work/$name.out" 2>/dev/null && break; sleep 0.1; done
  sed -n 's/^listening on //p' "$work/$name.out"
}
https_endpoint=$(start_server https --tls-cert "$work/server.pem" --tls-key "$work/server.key")
http_endpoint=$(start_server http)
[ -n "$https_endpoint" ] && [ -n "$http_endpoint" ] || { echo "a server did not start" >&2; cat "$work"/*.err >&2; exit 1; }

file=$work/data.bin
head -c $((size_mib * 1024 * 1024)) < <(openssl enc -aes-128-ctr -pass pass:orvbench -nosalt -pbkdf2 </dev/zero 2>/dev/null) >"$file"
bytes=$((size_mib * 1024 * 1024))

signed_curl() {  # endpoint method key [curl args...]; prints seconds
  local endpoint=$1 method=$2 key=$3; shift 3
  local date type="" sig
  date=$(LC_ALL=C TZ=GMT date '+%a, %d %b %Y %H:%M:%S GMT')
  [ "$method" = PUT ] && type=application/octet-stream
  sig=$(printf '%s\n\n%s\n%s\nx-oss-security-token:%s\n/%s/%s' "$method" "$type" "$date" "$ORV_SECURITY_TOKEN" \
        "$bucket" "$key" | openssl dgst -sha1 -hmac "$ORV_ACCESS_KEY_SECRET" -binary | base64)
  curl -sS -f -w '%{time_total}' --cacert "$work/ca.pem" -H "Date: $date" -H "Content-Type: $type" -H "Expect:" \
       -H "x-oss-security-token: $ORV_SECURITY_TOKEN" -H "Authorization: OSS $ORV_ACCESS_KEY_ID:$sig" "$@" \
       "$endpoint/$bucket/$key"
}
seconds_of() {  # command...; prints the wall time
  local start end
  start=$(date +%s.%N)
  "$@" >/dev/null 2>"$work/last.err" || { cat "$work/last.err" >&2; return 1; }
  end=$(date +%s.%N)
  awk -v a="$start" -v b="$end" 'BEGIN { printf "%.3f", b - a }'
}
rate() { awk -v b="$bytes" -v s="$1" 'BEGIN { printf "%7.1f MiB/s  (%s s)", b / s / 1048576, s }'; }
row() { printf '%-50s %s\n' "$1" "$(rate "$2")"; }

echo "# loopback, ${size_mib} MiB file, $(nproc) CPUs; TLS: $(openssl version | cut -d' ' -f1-2), P-256 certificate"
for scheme in https http; do
  endpoint=$https_endpoint ca=(--ca-file "$work/ca.pem")
  [ "$scheme" = http ] && endpoint=$http_endpoint ca=()
  # Every timed row starts with nothing left to write back (see bench/transfer/run_bench.sh).
  sync
  row "curl -T over $scheme (one PUT)" "$(signed_curl "$endpoint" PUT curl.bin -T "$file" -o /dev/null)"
  sync
  row "curl GET over $scheme -o file" "$(signed_curl "$endpoint" GET curl.bin -o "$work/curl-get.bin")"
  sync
  start=$(date +%s.%N)
  signed_curl "$endpoint" GET curl.bin -o "$work/curl-get.bin" >/dev/null
  sync "$work/curl-get.bin"
  row "curl GET over $scheme -o file + fsync" "$(awk -v a="$start" -v b="$(date +%s.%N)" 'BEGIN { printf "%.3f", b - a }')"
  rm -f "$work/curl-get.bin"

  common=(--endpoint "$endpoint" --checkpoint-dir "$work/checkpoints" --no-keys "${ca[@]}")
  sync
  row "orvcp upload over $scheme (SDK task, 3 threads)" \
    "$(seconds_of "$orvcp" upload "$file" "$bucket/orvcp.bin" "${common[@]}")"
  sync
  row "orvcp download over $scheme (SDK task, 3 threads)" \
    "$(seconds_of "$orvcp" download "$bucket/orvcp.bin" "$work/down.bin" "${common[@]}")"
  cmp -s "$file" "$work/down.bin" || { echo "downloaded bytes differ over $scheme!" >&2; exit 1; }
  rm -f "$work/down.bin"
done
