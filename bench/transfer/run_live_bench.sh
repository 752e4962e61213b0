#!/usr/bin/env bash
# Time from the stop of a recording to its object being complete: uploaded
# live (while the recording is written, finished at the stop) against
# uploaded after the stop, for recordings of 1, 5 and 20 minutes at a fixed
# bit rate, through the delayed link of run_delayed_bench.sh (a bottleneck of
# RATE MiB/s each way with a queue of one bandwidth-delay product, RTT ms
# round trip). Each recording ends as a muxer ends a file: a size rewritten
# in the first part and one in the middle, an index appended
# (live_driver.cpp). Prints a row per recording, and the cost of the finish:
# parts and bytes read back, parts sent again, and what the read-back costs
# per GiB (one CRC-64 pass over the file, from the page cache and from the
# disk).
#
# Time is scaled so the bench takes minutes, not half an hour: a recording
# of M minutes at B Mbit/s is written in M/SCALE minutes at B x SCALE Mbit/s,
# so it has its real size. The live goal holds while the link is faster than
# the bit rate, here the scaled one; the script refuses a link that is not.
#
# Usage (root only; needs vde-switch and vde-wirefilter from Debian, and a
# build with -DORV_BUILD_BENCH=ON):
#   bench/transfer/run_live_bench.sh [--bitrate MBIT_PER_S] [--scale N] [--rate MIB_PER_S] [--rtt MS]
#       [--minutes "1 5 20"] [--part-size BYTES] [--threads N] [--build DIR]
# (defaults: 6 Mbit/s, scale 20, 25 MiB/s, 150 ms, 8 MiB parts, 3 threads,
# ./build). ORV_BENCH_REPEAT=N runs every row N times and reports medians.
# Never part of the test run; it removes its namespaces, switch and filter
# however it ends.
set -euo pipefail
here=$(cd "$(dirname "$0")" && pwd)
bitrate_mbit=6
scale=20
rate_mib=25
rtt_ms=150
minutes="1 5 20"
part=$((8 * 1024 * 1024))
threads=3
build=$here/../../build
while [ $# -gt 0 ]; do
  case "$1" in
    --bitrate) bitrate_mbit=$2; shift 2 ;;
    --scale) scale=$2; shift 2 ;;
    --rate) rate_mib=$2; shift 2 ;;
    --rtt) rtt_ms=$2; shift 2 ;;
    --minutes) minutes=$2; shift 2 ;;
    --part-size) part=$2; shift 2 ;;
    --threads) threads=$2; shift 2 ;;
    --build) build=$2; shift 2 ;;
    *) echo "usage: $0 [--bitrate MBIT_PER_S] [--scale N] [--rate MIB_PER_S] [--rtt MS] [--minutes LIST] [--part-size BYTES] [--threads N] [--build DIR]" >&2; exit 2 ;;
  esac
done
# shellcheck source=delayed_link.sh
. "$here/delayed_link.sh"
link_check_tools
build=$(cd "$build" && pwd)
live_driver=$build/bin/orv-live-bench-driver
[ -x "$live_driver" ] || { echo "missing $live_driver (configure with -DORV_BUILD_BENCH=ON and build it first)" >&2; exit 1; }

# The bit rate the recording is written at, in KiB/s, and against the link.
rate_kib=$(awk -v b="$bitrate_mbit" -v s="$scale" 'BEGIN { printf "%d", b * s * 1000000 / 8 / 1024 }')
awk -v r="$rate_kib" -v l="$rate_mib" 'BEGIN { exit !(r < l * 1024) }' ||
  { echo "$0: the scaled bit rate ($rate_kib KiB/s) must stay below the link's $rate_mib MiB/s" >&2; exit 2; }

# Namespaces and taps carry "live" and this script's pid, so two runs never meet.
tag=orvlive$$
bucket=bench
work=$(mktemp -d "${TMPDIR:-/tmp}/orv-live.XXXXXX")
# shellcheck source=bench_lib.sh
. "$here/bench_lib.sh"

cleanup() {
  stop_server
  link_down
  rm -rf "$work"
}
trap cleanup EXIT
trap 'exit 130' INT TERM

link_up "$rtt_ms" "$rate_mib"
start_server "$server_ip:0"
for _ in $(seq 50); do
  "${client[@]}" curl -s -o /dev/null --max-time 2 "$endpoint/" && break
  sleep 0.1
done

median() { sort -n | awk '{ v[NR] = $1 } END { if (NR) printf "%.3f", v[int((NR + 1) / 2)] }'; }

# One recording in one mode, ORV_BENCH_REPEAT times; sets line (the last
# run's figures) and stop_s (the median time from the stop to the object).
record() {  # MODE SECONDS KEY
  local i times=()
  for ((i = 0; i < ${ORV_BENCH_REPEAT:-1}; ++i)); do
    mkdir -p "$work/rec"
    sync
    line=$("${client[@]}" "$live_driver" "$1" --endpoint "$endpoint" --bucket "$bucket" --key "$3" \
      --dir "$work/rec" --seconds "$2" --rate-kib "$rate_kib" --part-size "$part" --threads "$threads" \
      2>"$work/driver.err") || { echo "failed: $1 $2 s" >&2; cat "$work/driver.err" >&2; exit 1; }
    rm -rf "$work/rec"
    drop_object "$3"
    times+=("$(echo "$line" | field stopToCompleteSeconds)")
  done
  stop_s=$(printf '%s\n' "${times[@]}" | median)
}
mib() { awk -v b="$1" 'BEGIN { printf "%.1f", b / 1048576 }'; }

echo "# live bench: recordings at $bitrate_mbit Mbit/s, time scaled by 1/$scale (written at $(awk -v r="$rate_kib" 'BEGIN { printf "%.1f", r / 1024 }') MiB/s);" \
  "link $rate_mib MiB/s each way, round trip $rtt_ms ms; parts of $(mib "$part") MiB, $threads threads"
printf '%-10s %9s %13s %9s %6s %11s %10s %11s %11s\n' recording "size MiB" "after-stop s" "live s" goal \
  "read back" "re-read MiB" "sent again" "tail MiB"
hot=() cold=() reread_total=0 recorded_total=0 goal_met=1
for m in $minutes; do
  seconds=$(awk -v m="$m" -v s="$scale" 'BEGIN { printf "%.3f", m * 60 / s }')
  record after "$seconds" "after-$m.mkv"
  after_s=$stop_s
  record live "$seconds" "live-$m.mkv"
  live_s=$stop_s
  bytes=$(echo "$line" | field bytes)
  reread=$(echo "$line" | field bytesReadBack)
  ok=$(awk -v l="$live_s" 'BEGIN { print (l <= 3 ? "met" : "MISSED") }')
  [ "$ok" = met ] || goal_met=0
  printf '%-10s %9s %13s %9s %6s %11s %10s %11s %11s\n' "$m min" "$(mib "$bytes")" "$after_s" "$live_s" "$ok" \
    "$(echo "$line" | field partsReadBack) parts" "$(mib "$reread")" "$(echo "$line" | field partsSentAgain) parts" \
    "$(mib "$(echo "$line" | field bytesSentAtFinish)")"
  hot+=("$(echo "$line" | field crcHotSecondsPerGiB)")
  cold+=("$(echo "$line" | field crcColdSecondsPerGiB)")
  reread_total=$((reread_total + reread))
  recorded_total=$((recorded_total + bytes))
done
echo "# goal: the live object complete at most 3 s after the stop for every length: $([ "$goal_met" = 1 ] && echo met || echo MISSED)"
echo "# read-back at the finish: $(awk -v r="$reread_total" -v b="$recorded_total" 'BEGIN { printf "%.3f", r / b }') GiB re-read per GiB recorded;" \
  "one CRC-64 pass costs $(printf '%s\n' "${hot[@]}" | median) s/GiB from the page cache, $(printf '%s\n' "${cold[@]}" | median) s/GiB from the disk (medians over the rows)"
