# Shared by run_bench.sh (loopback) and run_delayed_bench.sh (delayed link):
# one server, the peers' rows, and the figures of each row. Sourced, not run.
# The caller sets: here, build, work, bucket; and may set client=(...), a
# prefix for every client command (the delayed link runs clients in a
# network namespace), and server_prefix=(...) likewise for the server.

part=${part:-$((8 * 1024 * 1024))}
node_dir=${ORV_NODE_DIR:-/var/tmp/orvmediaupload-node}
server_bin=$build/bin/orv-oss-server
driver=$build/bin/orv-transfer-driver
client=("${client[@]}")
server_prefix=("${server_prefix[@]}")
server_pid=
for b in "$server_bin" "$driver"; do
  [ -x "$b" ] || { echo "missing $b (configure with -DORV_BUILD_BENCH=ON and build it first)" >&2; exit 1; }
done

# The server's throw-away local key pair (see orv-oss-server --help).
export ORV_ACCESS_KEY_ID=orv-local-key ORV_ACCESS_KEY_SECRET=orv-local-secret-for-testing-only

start_server() {  # LISTEN_ADDRESS; sets endpoint
  "${server_prefix[@]}" "$server_bin" --root "$work/root" --bucket "$bucket" --listen "$1" \
    >"$work/server.out" 2>"$work/server.err" &
  server_pid=$!
  for _ in $(seq 100); do grep -q listening "$work/server.out" 2>/dev/null && break; sleep 0.1; done
  endpoint=$(sed -n 's/^listening on //p' "$work/server.out")
  [ -n "$endpoint" ] || { echo "server did not start" >&2; cat "$work/server.err" >&2; exit 1; }
}

stop_server() {
  if [ -n "$server_pid" ]; then
    kill "$server_pid" 2>/dev/null && wait "$server_pid" 2>/dev/null
    server_pid=
  fi
  return 0
}

make_file() {  # path MiB: incompressible, fast to make
  head -c $(($2 * 1024 * 1024)) < <(openssl enc -aes-128-ctr -pass pass:orvbench -nosalt -pbkdf2 </dev/zero 2>/dev/null) >"$1"
}

# Signed curl request: method key [curl args...]; prints curl's time_total.
signed_curl() {
  local method=$1 key=$2; shift 2
  local date type="" sig
  date=$(LC_ALL=C TZ=GMT date '+%a, %d %b %Y %H:%M:%S GMT')
  [ "$method" = PUT ] && type=application/octet-stream
  sig=$(printf '%s\n\n%s\n%s\n/%s/%s' "$method" "$type" "$date" "$bucket" "$key" |
        openssl dgst -sha1 -hmac "$ORV_ACCESS_KEY_SECRET" -binary | base64)
  "${client[@]}" curl -sS -f -w '%{time_total}' -H "Date: $date" -H "Content-Type: $type" -H "Expect:" \
       -H "Authorization: OSS $ORV_ACCESS_KEY_ID:$sig" "$@" "$endpoint/$bucket/$key"
}

# Removes an object a row no longer needs. Each row then finds the memory the
# previous one freed: on a VM that hands free guest memory back to its host,
# the page cache of a row that needs memory never touched before is filled
# several times slower, and the later rows would measure that instead.
drop_object() { signed_curl DELETE "$1" -X DELETE -o /dev/null >/dev/null; }

field() { sed -n "s/.*$1=\([0-9.]*\).*/\1/p" | head -1; }
rate() { awk -v b="$1" -v s="$2" 'BEGIN { printf "%.1f", b / s / 1048576 }'; }
ratio() { awk -v a="$1" -v b="$2" 'BEGIN { if (b > 0) printf "%.2f", a / b; else printf "n/a" }'; }
per_gib() { awk -v c="$1" -v b="$2" 'BEGIN { printf "%.3f", c / (b / 1073741824) }'; }

# One run of "$@" as row LABEL: its output in $work/run.out, its wall time
# and CPU seconds (user + system of the command and its children: the
# client's CPU, since the server is no child of it) appended to the row's
# list. Every run starts with nothing left to write back (otherwise the
# dirty pages of the rows before it push the kernel into throttling writers,
# and later rows measure the disk), after a pause of ORV_BENCH_PAUSE seconds
# (default 2): by then the memory the rows before it freed has gone back to
# the hypervisor where the machine is a VM that hands free memory back, so
# each run meets that state rather than the luck of the row before it.
measure() {  # LABEL COMMAND...
  local label=$1 TIMEFORMAT='%R %U %S' t
  shift
  mkdir -p "$work/rows"
  sync
  sleep "${ORV_BENCH_PAUSE:-2}"
  if ! t=$( { time "$@" >"$work/run.out" 2>"$work/run.err"; } 2>&1 ); then
    echo "failed: $*" >&2
    cat "$work/run.err" >&2
    return 1
  fi
  awk '{ printf "%s %.3f\n", $1, $2 + $3 }' <<<"$t" >>"$work/rows/$label"
}

# Sets wall_s and cpu_s, the medians of row LABEL's runs (on a shared
# machine one run can land on a busy second), and cpu_min_s / cpu_max_s.
summarize() {  # LABEL
  local file=$work/rows/$1 cpus
  wall_s=$(awk '{ print $1 }' "$file" | sort -n | awk '{ v[NR] = $1 } END { printf "%.3f", v[int((NR + 1) / 2)] }')
  cpus=$(awk '{ print $2 }' "$file" | sort -n)
  cpu_s=$(awk '{ v[NR] = $1 } END { printf "%.3f", v[int((NR + 1) / 2)] }' <<<"$cpus")
  cpu_min_s=$(head -1 <<<"$cpus")
  cpu_max_s=$(tail -1 <<<"$cpus")
  runs=$(wc -l <"$file")
}

# Runs "$@" ORV_BENCH_REPEAT times (default 1) and summarizes the runs.
timed() {
  local i
  rm -f "$work/rows/timed"
  for ((i = 0; i < ${ORV_BENCH_REPEAT:-1}; ++i)); do measure timed "$@" || return 1; done
  summarize timed
}

# Rows measured in rounds (each round runs every row once, one after the
# other) pair up run by run: the ratio of A's CPU to B's in each round, as
# "median [lowest-highest]", compares runs seconds apart rather than minutes.
paired_cpu_ratio() {  # LABEL_A LABEL_B
  paste -d ' ' "$work/rows/$1" "$work/rows/$2" | awk '$4 > 0 { printf "%.3f\n", $2 / $4 }' | sort -n |
    awk '{ v[NR] = $1 } END { printf "%.2fx [%.2f-%.2f]", v[int((NR + 1) / 2)], v[1], v[NR] }'
}

# One line of figures: label bytes [extra text]; uses wall_s and cpu_s, and
# over several runs the spread of the CPU figure.
report() {
  local spread=
  [ "${runs:-1}" -gt 1 ] && spread=" [$(per_gib "$cpu_min_s" "$2")-$(per_gib "$cpu_max_s" "$2")]"
  printf '%-36s %8s MiB/s  %6.2f s  CPU %6.3f s/GiB%s%s\n' "$1" "$(rate "$2" "$wall_s")" "$wall_s" \
    "$(per_gib "$cpu_s" "$2")" "$spread" "${3:+  ($3)}"
}

ours() {  # upload|download THREADS KEY FILE [driver args...]
  local op=$1 threads=$2 key=$3 file=$4; shift 4
  "${client[@]}" "$driver" "$op" --endpoint "$endpoint" --bucket "$bucket" --key "$key" --file "$file" \
    --part-size "$part" --threads "$threads" "$@"
}

ali_upload() {  # KEY FILE PARALLEL
  ORV_NODE_DIR=$node_dir ORV_ENDPOINT=$endpoint ORV_BUCKET=$bucket ORV_ID=$ORV_ACCESS_KEY_ID \
    ORV_SECRET=$ORV_ACCESS_KEY_SECRET "${client[@]}" node "$here/ali_multipart_upload.js" "$1" "$2" "$part" "$3"
}

have_ali() { [ -f "$node_dir/node_modules/ali-oss/package.json" ]; }

# N curls at once, each on 1/N of the file: PUTs of the pieces made by
# split_file, or ranged GETs of KEY into one file.
split_file() {  # FILE N: pieces FILE.N.00 ...
  split -n "$2" -d -a 2 "$1" "$1.$2."
}
parallel_put() {  # FILE N KEY_PREFIX
  local i pids=()
  for i in $(seq 0 $(($2 - 1))); do
    signed_curl PUT "$3-$i" -T "$(printf '%s.%s.%02d' "$1" "$2" "$i")" -o /dev/null >/dev/null &
    pids+=($!)
  done
  wait_for "${pids[@]}"
}
parallel_get() {  # KEY BYTES N OUT: pieces OUT.0 ...
  local i first last piece=$(( ($2 + $3 - 1) / $3 )) pids=()
  for i in $(seq 0 $(($3 - 1))); do
    first=$((i * piece)); last=$((first + piece - 1)); [ "$last" -lt "$2" ] || last=$(($2 - 1))
    signed_curl GET "$1" -r "$first-$last" -o "$4.$i" >/dev/null &
    pids+=($!)
  done
  wait_for "${pids[@]}"
}
wait_for() {
  local failed=0 pid
  for pid in "$@"; do wait "$pid" || failed=1; done
  return $failed
}
