#!/usr/bin/env bash
# The transfer rows of run_bench.sh through a link with a round trip of RTT
# milliseconds: the server in one network namespace, the clients in another,
# joined by a vde_switch and a wirefilter that delays each direction by half
# the round trip. Prints each row's speed and client CPU per GiB, ratios
# against one curl, against N parallel curls and against ali-oss with the
# same part size and parallelism, and for one thread the bound of a
# multipart design: every part costs its sending time plus one round trip.
# The link has a bottleneck of RATE MiB/s each way with a queue of one
# bandwidth-delay product, as a real long path has; with --rate 0 the filter
# only delays, the link then runs as fast as the filter process can copy,
# its queue grows without bound (a second or more of waiting under load)
# and the figures swing by a third from run to run. --loss PCT drops that
# share of the packets in each direction (wirefilter's loss).
#
# Usage (root only; needs vde-switch and vde-wirefilter from Debian):
#   bench/transfer/run_delayed_bench.sh [--rtt MS] [--rate MIB_PER_S] [--loss PCT] [--size MIB] [--build DIR]
# (defaults: 150 ms, 25 MiB/s, no loss, 512 MiB, ./build). Never part of the test run. It
# removes the namespaces, the switch and the filter when it ends, however it
# ends.
# ORV_BENCH_REPEAT=N runs every timed row N times and reports the medians.
set -euo pipefail
here=$(cd "$(dirname "$0")" && pwd)
rtt_ms=150
rate_mib=25
loss_pct=0
size_mib=512
build=$here/../../build
while [ $# -gt 0 ]; do
  case "$1" in
    --rtt) rtt_ms=$2; shift 2 ;;
    --rate) rate_mib=$2; shift 2 ;;
    --loss) loss_pct=$2; shift 2 ;;
    --size) size_mib=$2; shift 2 ;;
    --build) build=$2; shift 2 ;;
    *) echo "usage: $0 [--rtt MS] [--rate MIB_PER_S] [--loss PCT] [--size MIB] [--build DIR]" >&2; exit 2 ;;
  esac
done
# shellcheck source=delayed_link.sh
. "$here/delayed_link.sh"
link_check_tools
build=$(cd "$build" && pwd)

# Names carry this script's pid, so two runs never meet, after a prefix
# ORV_BENCH_NETNS_PREFIX may set (short: it is part of interface names).
tag=${ORV_BENCH_NETNS_PREFIX:-orvd}$$
bucket=bench
work=$(mktemp -d "${TMPDIR:-/tmp}/orv-delayed.XXXXXX")
# shellcheck source=bench_lib.sh
. "$here/bench_lib.sh"

cleanup() {
  stop_server
  link_down
  rm -rf "$work"
}
trap cleanup EXIT
trap 'exit 130' INT TERM

link_up "$rtt_ms" "$rate_mib" "$loss_pct"
start_server "$server_ip:0"
# The round trip as a TCP handshake sees it (curl's connect time), least of
# five on the idle link.
measured_rtt=
for _ in $(seq 5); do
  t=$("${client[@]}" curl -s -o /dev/null --max-time 10 -w '%{time_connect}' "$endpoint/" || true)
  t=$(awk -v t="$t" 'BEGIN { printf "%.1f", t * 1000 }')
  if awk -v t="$t" 'BEGIN { exit !(t > 0) }'; then
    measured_rtt=$(awk -v a="${measured_rtt:-$t}" -v b="$t" 'BEGIN { print (b < a ? b : a) }')
  fi
done
[ -n "$measured_rtt" ] || { echo "the delayed link did not come up" >&2; cat "$work/filter.log" "$work/switch.log" >&2; exit 1; }
file=$work/data.bin
make_file "$file" "$size_mib"
bytes=$((size_mib * 1024 * 1024))
parts=$(( (bytes + part - 1) / part ))
# And under load, as the parts meet it: queues on the way (the taps', the
# filter's) fill while a transfer runs, and every part's answer waits behind
# them. Measured during one curl PUT, median of five.
signed_curl PUT rtt-probe.bin -T "$file" -o /dev/null >/dev/null &
probe_pid=$!
sleep 2
loaded_rtt=$(for _ in 1 2 3 4 5; do
  "${client[@]}" curl -s -o /dev/null --max-time 10 -w '%{time_connect}\n' "$endpoint/" || true
  sleep 0.3
done | awk '$1 > 0 { print $1 * 1000 }' | sort -n | awk '{ v[NR] = $1 } END { if (NR) printf "%.1f", v[int((NR + 1) / 2)] }')
wait "$probe_pid"
drop_object rtt-probe.bin
loaded_rtt=${loaded_rtt:-$measured_rtt}
echo "# delayed link: $([ "$rate_mib" -gt 0 ] && echo "$rate_mib MiB/s each way, queue of one bandwidth-delay product" || echo "no bandwidth limit")$([ "$loss_pct" = 0 ] || echo ", ${loss_pct}% of packets lost each way"); round trip ${rtt_ms} ms asked, ${measured_rtt} ms measured idle, ${loaded_rtt} ms under load; ${size_mib} MiB, part size $part"
echo "# CPU: user + system seconds of the client process per GiB moved"

# Peers: one curl, and N curls at once on 1/N of the file each.
timed signed_curl PUT curl-put.bin -T "$file" -o /dev/null
curl_put_s=$wall_s
report "curl -T (one PUT)" $bytes
drop_object curl-put.bin
declare -A pcurl_put_s pcurl_get_s up_s down_s ali_s
for n in 3 8; do
  split_file "$file" $n
  timed parallel_put "$file" $n "pcurl-$n"
  pcurl_put_s[$n]=$wall_s
  report "$n curl -T at once" $bytes
  rm -f "$file.$n".*
done

# The median time between two answers of the one-thread rows (from the
# client's debug log, whose lines carry milliseconds): one part's steady cost.
part_gap() {  # METHOD
  grep -E "\] $1 .* -> 20[06] " "$work/run.err" | sed 's/^[^T]*T\([0-9:.]*\)Z.*/\1/' |
    awk -F: '{ s = $1 * 3600 + $2 * 60 + $3; if (NR > 1) print s - p; p = s }' | sort -n |
    awk '{ v[NR] = $1 } END { if (NR) printf "%.3f", v[int((NR + 1) / 2)] }'
}
declare -A gap
for threads in 1 3 8; do
  OSS_SDK_LOG_LEVEL=$([ "$threads" = 1 ] && echo debug || echo off) timed ours upload "$threads" "ours-up-$threads.bin" "$file"
  [ "$threads" = 1 ] && gap[upload]=$(part_gap PUT)
  up_s[$threads]=$wall_s
  report "ours upload, $threads thread(s)" $bytes
  [ "$threads" = 1 ] || drop_object "ours-up-$threads.bin"  # ours-up-1.bin is the download rows' source
done
if have_ali; then
  for n in 3 8; do
    timed ali_upload "ali-$n.bin" "$file" $n
    ali_s[$n]=$wall_s
    report "ali-oss multipartUpload, $n parallel" $bytes
    drop_object "ali-$n.bin"
  done
else
  echo "ali-oss: not installed in $node_dir, rows skipped"
fi

timed signed_curl GET ours-up-1.bin -o "$work/curl-get.bin"
curl_get_s=$wall_s
report "curl GET -o file" $bytes
rm -f "$work/curl-get.bin"
for n in 3 8; do
  timed parallel_get ours-up-1.bin $bytes $n "$work/pget"
  pcurl_get_s[$n]=$wall_s
  report "$n ranged curl GETs at once" $bytes
  rm -f "$work/pget".*
done
for threads in 1 3 8; do
  rm -f "$work/down.bin"
  OSS_SDK_LOG_LEVEL=$([ "$threads" = 1 ] && echo debug || echo off) timed ours download "$threads" ours-up-1.bin "$work/down.bin"
  [ "$threads" = 1 ] && gap[download]=$(part_gap GET)
  down_s[$threads]=$wall_s
  report "ours download, $threads thread(s)" $bytes
done
cmp -s "$file" "$work/down.bin" || { echo "downloaded bytes differ!" >&2; exit 1; }

# One connection, one part at a time: each part takes its share of one
# curl's transfer time plus a round trip for its answer; initiate and
# complete add one round trip each. With the idle round trip, and with the
# one under load, which is what a part's answer meets.
bound() {  # seconds of one curl for the whole file, round trip in ms
  awk -v c="$1" -v n="$parts" -v r="$2" 'BEGIN { printf "%.3f", c + (n + 2) * r / 1000 }'
}
echo "# ratios (speed: peer seconds / our seconds; above 1 is faster than the peer)"
goal() {  # THREADS ONE|PARALLEL|ALI: the goal of that ratio, if it has one
  case "$1 $2" in
    "1 one") echo " (goal >= 0.9)" ;;
    "3 parallel") echo " (goal >= 1.0)" ;;
    "3 ali") echo " (goal >= 1.05)" ;;
  esac
}
for threads in 1 3 8; do
  echo "upload $threads thread(s) / one curl -T: $(ratio "$curl_put_s" "${up_s[$threads]}")x$(goal "$threads" one)"
  [ "$threads" = 1 ] || echo "upload $threads threads / $threads curl -T at once: $(ratio "${pcurl_put_s[$threads]}" "${up_s[$threads]}")x$(goal "$threads" parallel)"
  [ "$threads" = 1 ] || [ -z "${ali_s[$threads]:-}" ] ||
    echo "upload $threads threads / ali-oss $threads parallel: $(ratio "${ali_s[$threads]}" "${up_s[$threads]}")x$(goal "$threads" ali)"
  echo "download $threads thread(s) / one curl GET: $(ratio "$curl_get_s" "${down_s[$threads]}")x$(goal "$threads" one)"
  [ "$threads" = 1 ] || echo "download $threads threads / $threads ranged curl GETs: $(ratio "${pcurl_get_s[$threads]}" "${down_s[$threads]}")x$(goal "$threads" parallel)"
done
for dir in upload download; do
  if [ "$dir" = upload ]; then one=$curl_put_s ours_s=${up_s[1]}; else one=$curl_get_s ours_s=${down_s[1]}; fi
  idle_bound=$(bound "$one" "$measured_rtt")
  loaded_bound=$(bound "$one" "$loaded_rtt")
  echo "$dir 1 thread: $ours_s s against the part-time + round-trip bound of $idle_bound s (idle round trip): $(ratio "$idle_bound" "$ours_s")x, of $loaded_bound s (loaded): $(ratio "$loaded_bound" "$ours_s")x (goal >= 0.95)"
  part_bound=$(awk -v c="$one" -v n="$parts" -v r="$loaded_rtt" 'BEGIN { printf "%.3f", c / n + r / 1000 }')
  g=${gap[$dir]:-}
  [ -n "$g" ] && echo "$dir 1 thread, one part in steady state: median ${g} s between answers against ${part_bound} s (part time + round trip): $(ratio "$part_bound" "$g")x"
done
