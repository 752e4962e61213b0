# Sourced by the server benches: a private orv-oss-server on loopback over a
# throw-away store, a source file of SIZE_MIB random bytes, signing and the
# server's CPU clock. Needs bin_dir, store_base and size_mib set.

# NEED_MIB [server options...]; sets work, pid, endpoint, key_id, key_secret, bucket.
start_private_server() {
  local need=$1; shift
  server=$bin_dir/orv-oss-server
  [ -x "$server" ] || { echo "no $server (build the orv-oss-server target or pass -b)" >&2; exit 1; }
  local avail
  avail=$(( $(df -Pm "$store_base" | awk 'NR==2 {print $4}') ))
  [ "$avail" -gt "$need" ] || { echo "$store_base has ${avail} MiB free, need ${need} MiB" >&2; exit 1; }

  work=$(mktemp -d "$store_base/orv-bench-XXXXXX")
  pid=
  trap stop_private_server EXIT

  # The server's documented throw-away key (see orv-oss-server --help).
  key_id=orv-local-key
  key_secret=orv-local-secret-for-testing-only
  bucket=bench

  head -c $(( size_mib * 1024 * 1024 )) /dev/urandom > "$work/source.bin"
  "$server" --root "$work/root" --bucket "$bucket" "$@" > "$work/server.out" 2> "$work/server.err" &
  pid=$!
  for _ in $(seq 100); do grep -q '^listening on ' "$work/server.out" 2>/dev/null && break; sleep 0.1; done
  endpoint=$(sed -n 's/^listening on //p' "$work/server.out")
  [ -n "$endpoint" ] || { echo "server did not start: $(cat "$work/server.err")" >&2; exit 1; }
}

stop_private_server() {
  if [ -n "$pid" ]; then kill "$pid" 2>/dev/null || true; wait "$pid" 2>/dev/null || true; fi
  rm -rf "$work"
}

now_date() { LC_ALL=C date -u '+%a, %d %b %Y %H:%M:%S GMT'; }

sign() {  # method resource date type
  printf '%s\n\n%s\n%s\n%s' "$1" "$4" "$3" "$2" |
    openssl dgst -sha1 -hmac "$key_secret" -binary | openssl base64 -A
}

# utime + stime of the server in seconds.
server_cpu() { awk -v hz="$(getconf CLK_TCK)" '{ printf "%.2f", ($14 + $15) / hz }' "/proc/$pid/stat"; }
