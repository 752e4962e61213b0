# The delayed link of the transfer benches, sourced, not run: the server in
# one network namespace, the clients in another, joined by a vde_switch hub
# and a wirefilter that delays each direction by half the round trip, with a
# bottleneck of a set rate and a queue of one bandwidth-delay product (rate
# 0: the filter only delays). Root only; needs vde-switch, vde-wirefilter
# and iproute2 from Debian.
# The caller sets tag (a prefix of the namespace and tap names, unique to
# the run: two runs never meet) and work (a folder), then calls
#   link_up RTT_MS RATE_MIB_PER_S [LOSS_PCT]
# and link_down in its cleanup, however it ends. link_up sets ns_server,
# ns_client, server_ip, client_ip, and client=(...) and server_prefix=(...),
# the prefixes that run a command on either side.

link_check_tools() {
  [ "$(id -u)" -eq 0 ] || { echo "$0: network namespaces need root" >&2; exit 1; }
  local tool
  for tool in vde_switch wirefilter ip; do
    command -v "$tool" >/dev/null || { echo "$0: $tool is missing (apt-get install vde-switch vde-wirefilter iproute2)" >&2; exit 1; }
  done
}

link_filter_pid=
link_up() {  # RTT_MS RATE_MIB_PER_S [LOSS_PCT]
  local rtt_ms=$1 rate_mib=$2 loss_pct=${3:-0} ns half rate_bytes shape=()
  ns_server=$tag-s
  ns_client=$tag-c
  local tap_server=${tag}s tap_client=${tag}c
  server_ip=10.213.0.1
  client_ip=10.213.0.2
  client=(ip netns exec "$ns_client")
  server_prefix=(ip netns exec "$ns_server")
  # The link: tap in the server's namespace on a hub, the hub through the
  # filter to a tap in the client's namespace. A unix socket folder joins them
  # across namespaces (it lives in the file system, which they share).
  ip netns add "$ns_server"
  ip netns add "$ns_client"
  for ns in "$ns_server" "$ns_client"; do ip -n "$ns" link set lo up; done
  ip -n "$ns_server" tuntap add dev "$tap_server" mode tap
  ip -n "$ns_client" tuntap add dev "$tap_client" mode tap
  ip -n "$ns_server" addr add "$server_ip/24" dev "$tap_server"
  ip -n "$ns_client" addr add "$client_ip/24" dev "$tap_client"
  ip -n "$ns_server" link set "$tap_server" up
  ip -n "$ns_client" link set "$tap_client" up
  # Windows big enough for the bandwidth-delay product of one connection.
  for ns in "$ns_server" "$ns_client"; do
    ip netns exec "$ns" sysctl -q -w net.ipv4.tcp_rmem="4096 131072 67108864" \
      net.ipv4.tcp_wmem="4096 65536 67108864" net.ipv4.tcp_slow_start_after_idle=0
  done
  # The link is two user-space processes; on a busy machine they are what
  # starves first, so they run ahead of ordinary work.
  ip netns exec "$ns_server" nice -n -10 vde_switch --daemon --hub --tap "$tap_server" --sock "$work/switch" \
    --pidfile "$work/switch.pid" </dev/null >"$work/switch.log" 2>&1
  for _ in $(seq 50); do [ -S "$work/switch/ctl" ] && break; sleep 0.1; done
  half=$((rtt_ms / 2))
  if [ "$rate_mib" -gt 0 ]; then
    rate_bytes=$((rate_mib * 1024 * 1024))
    shape=(-b "$rate_bytes" -c "$((rate_bytes * rtt_ms / 1000))")
  fi
  [ "$loss_pct" = 0 ] || shape+=(-l "$loss_pct")
  # Its own session, so that link_down ends the filter and its feeder together.
  setsid ip netns exec "$ns_client" nice -n -10 sh -c \
    "sleep infinity | exec wirefilter -v '$work/switch:tap://$tap_client' -d $half ${shape[*]}" </dev/null >"$work/filter.log" 2>&1 &
  link_filter_pid=$!
}

link_down() {
  [ -n "$link_filter_pid" ] && kill -- "-$link_filter_pid" 2>/dev/null
  [ -f "$work/switch.pid" ] && kill "$(cat "$work/switch.pid")" 2>/dev/null
  [ -n "${ns_client:-}" ] && ip netns del "$ns_client" 2>/dev/null
  [ -n "${ns_server:-}" ] && ip netns del "$ns_server" 2>/dev/null
  return 0
}
