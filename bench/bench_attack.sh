#!/usr/bin/env bash
# The owner's service while a visitor without the share key attacks it from another machine:
# a network namespace of this script's own (joined by a veth pair, removed at the end) holds
# KV_ATTACK_CONNS connections (default 5,000) to the daemon listening on every interface,
# spread over KV_ATTACK_ADDRS of its addresses (default 250, so that the budget of all
# keyless visitors is what holds, not only that of one address), each trickling an
# unfinished request head at KV_TRICKLE bytes a second (default 65,536, up to 1 MiB) and
# reconnecting at once when the daemon closes it. Meanwhile the owner asks for /health on
# loopback on a fresh connection every 20 ms. For KV_SECONDS (default 30) it prints the
# probe's latency quantiles and failures (over 2 s counts as failed), the daemon's peak
# resident memory, and what the attacker held.
#
# With KV_BASELINE=path/to/another/kel-varda, the same attack runs against that executable
# first, and then the page's rate for loopback and for a cookie-holding visitor from a
# namespace (bench_share.sh) is measured for both executables in turns, KV_RATE_ROUNDS rounds
# (default 3) of one turn each.
#
# Needs root, ip and curl; the rate comparison needs bench_share_load as bench_share.sh does.
#   bench/bench_attack.sh
set -euo pipefail
repo="$(cd "$(dirname "$0")/.." && pwd)"
source "$repo/bench/lib.sh"
conns=${KV_ATTACK_CONNS:-5000}
addrs=${KV_ATTACK_ADDRS:-250}
trickle=${KV_TRICKLE:-65536}
secs=${KV_SECONDS:-30}
this_bin=$bin

tag=$$
ns="kvatk$tag" host_link="kvah$tag" ns_link="kvav$tag"
host_addr=10.213.251.1 ns_addr=10.213.251.2 clients=10.214.0.0/16
# The namespace owns 10.214.0.0/16 as bench_share.sh's does: it goes before that one runs.
ns_up() {
  ip netns add "$ns"
  ip link add "$host_link" type veth peer name "$ns_link"
  ip link set "$ns_link" netns "$ns"
  ip addr add "$host_addr/30" dev "$host_link"
  ip link set "$host_link" up
  ip -n "$ns" addr add "$ns_addr/30" dev "$ns_link"
  ip -n "$ns" link set "$ns_link" up
  ip -n "$ns" link set lo up
  ip -n "$ns" route add local "$clients" dev lo
  ip route add "$clients" via "$ns_addr" dev "$host_link"
}
ns_down() {
  ip route del "$clients" 2>/dev/null || true
  ip link del "$host_link" 2>/dev/null || true
  ip netns del "$ns" 2>/dev/null || true
}
teardown() {
  ns_down
  cleanup
}
trap teardown EXIT
ns_up

/usr/bin/python3 "$repo/bench/make_catalogue.py" 1000 "$work/daemon/data/list.json"
ulimit -n "$(ulimit -Hn)"

# attack EXECUTABLE: one attack on a fresh daemon, its figures on one line.
attack() {
  bin=$1
  port=$(quiet_port)
  write_config "0.0.0.0:$port"
  start_daemon
  local before peak line_a line_p
  before=$(mem_kb "$daemon_pid" VmRSS)
  ip netns exec "$ns" /usr/bin/python3 "$repo/bench/visitor_attack.py" attack "$host_addr" \
    "$port" "$conns" "$addrs" "$trickle" "$secs" >"$work/attack.out" &
  local attacker=$!
  sleep 2  # the attack under way before the owner looks
  line_p=$(/usr/bin/python3 "$repo/bench/visitor_attack.py" probe "$port" "$((secs - 4))" 20)
  wait "$attacker"
  line_a=$(cat "$work/attack.out")
  peak=$(mem_kb "$daemon_pid" VmHWM)
  stop_daemon
  printf '%s\n  %s\n  %s\n  daemon resident memory: %s MB before, %s MB at the peak\n' \
    "$1" "$line_p" "$line_a" "$(mb_of_kb "$before")" "$(mb_of_kb "$peak")"
}

echo "visitor without the key: $conns connections over $addrs addresses, heads at $trickle B/s, $secs s"
[[ -n "${KV_BASELINE:-}" ]] && attack "$KV_BASELINE"
attack "$this_bin"

if [[ -n "${KV_BASELINE:-}" ]]; then
  ns_down
  echo
  echo "page rate, bench_share.sh, one round per executable in turn:"
  for _ in $(seq 1 "${KV_RATE_ROUNDS:-3}"); do
    for b in "$KV_BASELINE" "$this_bin"; do
      echo "$b"
      KV_BINARY=$b KV_ROUNDS=1 "$repo/bench/bench_share.sh" | sed -n '1,2p' | sed 's/^/  /'
    done
  done
fi
