#!/usr/bin/env bash
# What the share gate costs a visitor from another machine: the gallery page's rate for
# clients with the share cookie in a network namespace of this script's own (another machine,
# joined by a veth pair) against clients on loopback, the daemon listening on every interface.
#
# The rate limiter admits 100 requests of one client in a row, and forwarded addresses count
# only from a loopback proxy, so each side needs many client addresses of its own to measure
# answers and not refusals. bench_share_load keeps N kept-alive connections, each bound to an
# address of its own, moves a connection to a fresh address after 99 answers, and counts only
# 200 answers; any other status, a socket error or running out of addresses refuses the
# figure. The namespace owns all of 10.214.0.0/16 (a local route there, so any of its
# addresses can be bound; the host routes the block through the veth, so one neighbour entry
# serves them all); the loopback side binds addresses of 127.0.0.0/8, every one of them local.
# Both sides send the same request (cookie included: a loopback peer needs none and the
# daemon does not read it), the Host being the address each one connects to, with
# "Accept-Encoding: gzip, deflate" as every browser sends it, so the page goes compressed
# (about 12.6 KB instead of 44 KB); KV_ENCODING=identity measures the plain page instead, and
# KV_ENCODING=both measures both forms in the same run.
#
# The veth pair carries Ethernet's 1,500-byte frames, as a home network does; KV_MTU sets
# another size on both ends (65535, the most a veth takes, near loopback's 65536, takes the link's packet sizes out of the
# comparison: at 1,500 the client acknowledges each compressed page at once, a packet the
# daemon's side of the kernel handles on every answer, while loopback's single segment is
# acknowledged with the next request).
#
# KV_PEER=nginx adds nginx, also listening on every interface, sending the same compressed
# page as a static file (gzip_static), to both sides in the same rounds: its ratio is what the
# veth path costs a server that does no work of its own for the share check.
#
# The sides take turns for KV_ROUNDS rounds (default 3), 2 threads and KV_CONNS connections
# (default 16) for KV_SECONDS (default 10) each, the daemon restarted before each turn (the limiter's table lives
# as long as the daemon); each cell is the mean with the range. Needs root, ip, curl and the
# generator (cmake --build build --target bench_share_load).
set -euo pipefail
repo="$(cd "$(dirname "$0")/.." && pwd)"
source "$repo/bench/lib.sh"
load="${KV_SHARE_LOAD:-$repo/build/bench/bench_share_load}"
[[ -x "$load" ]] || { echo "needs $load (cmake --build build --target bench_share_load)" >&2; exit 1; }
rounds=${KV_ROUNDS:-3}
encoding=${KV_ENCODING:-gzip}
conns=${KV_CONNS:-16}
secs=${KV_SECONDS:-10}

tag=$$
ns="kvbench$tag" host_link="kvbh$tag" ns_link="kvbv$tag"
host_addr=10.213.250.1 ns_addr=10.213.250.2 clients=10.214.0.0/16
teardown() {
  ip route del "$clients" 2>/dev/null || true
  ip link del "$host_link" 2>/dev/null || true
  ip netns del "$ns" 2>/dev/null || true
  cleanup
}
trap teardown EXIT
ip netns add "$ns"
ip link add "$host_link" type veth peer name "$ns_link"
ip link set "$ns_link" netns "$ns"
if [[ -n "${KV_MTU:-}" ]]; then
  ip link set "$host_link" mtu "$KV_MTU"
  ip -n "$ns" link set "$ns_link" mtu "$KV_MTU"
fi
ip addr add "$host_addr/30" dev "$host_link"
ip link set "$host_link" up
ip -n "$ns" addr add "$ns_addr/30" dev "$ns_link"
ip -n "$ns" link set "$ns_link" up
ip -n "$ns" link set lo up
ip -n "$ns" route add local "$clients" dev lo
ip route add "$clients" via "$ns_addr" dev "$host_link"

/usr/bin/python3 "$repo/bench/make_catalogue.py" 1000 "$work/daemon/data/list.json"
port=$(quiet_port)
write_config "0.0.0.0:$port"

start_daemon
# The first visitor from the namespace makes the key; the link then sets the cookie.
ip netns exec "$ns" curl -s -o /dev/null "http://$host_addr:$port/"
key=$(tr -d '\n' <"$work/home/.kel-varda/share_key")
cookie=$(ip netns exec "$ns" curl -s -o /dev/null -D - "http://$host_addr:$port/?key=$key" |
  awk -F'[:;] *' 'tolower($1) == "set-cookie" {print $2}')
[[ "$cookie" == kv_share=* ]] || { echo "the link set no cookie" >&2; exit 1; }
[[ "$(ip netns exec "$ns" curl -s -o /dev/null -w '%{http_code}' -H "Cookie: $cookie" \
  "http://$host_addr:$port/")" == 200 ]] || { echo "the cookie does not open the page" >&2; exit 1; }
[[ "$(ip netns exec "$ns" curl -s -o /dev/null -w '%{http_code}' --interface 10.214.3.4 \
  -H "Cookie: $cookie" "http://$host_addr:$port/")" == 200 ]] ||
  { echo "the namespace's client addresses do not reach the daemon" >&2; exit 1; }
daemon_port=$port
curl -s -o "$work/static/index.html" "http://127.0.0.1:$port/"
curl -s -o "$work/static/index.html.gz" -H 'Accept-Encoding: gzip' "http://127.0.0.1:$port/"
stop_daemon
peer=${KV_PEER:-}
nginx_listen=0.0.0.0
nginx_port=$(quiet_port)

# load [ip netns exec NS] HOST FIRST_ADDRESS (with `accept` set): the generator's rate of 200
# answers and its own processor time per answer in us, or REFUSED(...) when anything else came
# back.
load() {
  local prefix=() host first
  if [[ "$1" == ip ]]; then prefix=("$1" "$2" "$3" "$4"); shift 4; fi
  host=$1 first=$2
  "${prefix[@]}" "$load" --host "$host" --port "$port" --path / --first "$first" \
    --addresses 65000 --connections "$conns" --threads 2 --seconds "$secs" --per-address 99 \
    --header "Cookie: $cookie" --header "Accept-Encoding: $accept" | awk '
    { for (i = 1; i <= NF; i++) { split($i, kv, "="); v[kv[1]] = kv[2] } }
    END {
      if (v["rate"] == "") print "REFUSED(no-output)"
      else if (v["other"] + 0 > 0 || v["errors"] + 0 > 0 || v["wrapped"] + 0 > 0)
        printf "REFUSED(other=%d,errors=%d,wrapped=%d)\n", v["other"], v["errors"], v["wrapped"]
      else printf "%s %.1f\n", v["rate"], (v["ok"] > 0 ? v["cpu_us"] / v["ok"] : 0)
    }'
}
# One turn: the rate, the daemon's processor time per answer (user and system) and the
# generator's. Their sum is what an answer costs the machine, the veth's work included, and
# holds steady while other work shares the processors, where the rate does not.
turn() {
  local t0 t1 r g
  start_daemon
  t0=$(cpu_ticks "$daemon_pid")
  read -r r g <<<"$(load "$@")"
  t1=$(cpu_ticks "$daemon_pid")
  stop_daemon
  echo "$r $(us_per_request $((t1 - t0)) "$r" "$secs") ${g:--}"
}
# nginx_turn [ip netns exec NS] HOST FIRST_ADDRESS: as `turn`, for nginx (its workers' time).
nginx_turn() {
  local t0 t1 r g workers
  start_nginx "gzip_static on; gzip_vary on;" "index index.html;"
  workers=$(pgrep -P "$nginx_pid" | tr '\n' ' ')
  # shellcheck disable=SC2086
  t0=$(cpu_ticks $workers)
  read -r r g <<<"$(load "$@")"
  # shellcheck disable=SC2086
  t1=$(cpu_ticks $workers)
  stop_nginx
  port=$daemon_port
  echo "$r $(us_per_request $((t1 - t0)) "$r" "$secs") ${g:--}"
}
# measure ACCEPT_ENCODING: both sides' turns for every round, and the figures' lines.
measure() {
  local accept=$1 l="" n="" lc="" nc="" lg="" ng="" r c g lm lr nm nr size
  local xl="" xn="" xlc="" xnc="" xm xr ym yr
  start_daemon
  size=$(curl -s -o /dev/null -w '%{size_download}' -H "Accept-Encoding: $accept" \
    "http://127.0.0.1:$port/")
  stop_daemon
  for _ in $(seq 1 "$rounds"); do
    read -r r c g <<<"$(turn 127.0.0.1 127.1.0.1)"
    l="$l $r" lc="$lc $c" lg="$lg $g"
    read -r r c g <<<"$(turn ip netns exec "$ns" "$host_addr" 10.214.0.1)"
    n="$n $r" nc="$nc $c" ng="$ng $g"
    if [[ "$peer" == nginx ]]; then
      read -r r c g <<<"$(nginx_turn 127.0.0.1 127.1.0.1)"
      xl="$xl $r" xlc="$xlc $c"
      read -r r c g <<<"$(nginx_turn ip netns exec "$ns" "$host_addr" 10.214.0.1)"
      xn="$xn $r" xnc="$xnc $c"
    fi
  done
  read -r lm lr <<<"$(stats <<<"$l")"
  read -r nm nr <<<"$(stats <<<"$n")"
  printf 'page (Accept-Encoding: %s, %s bytes), %s connections, 200 answers/s: loopback %s (%s), other machine with the cookie %s (%s), ratio %s\n' \
    "$accept" "$size" "$conns" "$lm" "$lr" "$nm" "$nr" "$(ratio "$nm" "$lm")"
  printf 'processor time per answer, us, daemon + generator: loopback %s + %s, other machine %s + %s\n' \
    "$(mean1 <<<"$lc")" "$(mean1 <<<"$lg")" "$(mean1 <<<"$nc")" "$(mean1 <<<"$ng")"
  echo "  rounds, loopback:$l; other machine:$n; daemon us/answer loopback:$lc; other machine:$nc; generator us/answer loopback:$lg; other machine:$ng"
  if [[ "$peer" == nginx ]]; then
    read -r xm xr <<<"$(stats <<<"$xl")"
    read -r ym yr <<<"$(stats <<<"$xn")"
    printf 'nginx, the same compressed page: loopback %s (%s), other machine %s (%s), ratio %s; workers us/answer loopback %s, other machine %s\n' \
      "$xm" "$xr" "$ym" "$yr" "$(ratio "$ym" "$xm")" "$(mean1 <<<"$xlc")" "$(mean1 <<<"$xnc")"
    echo "  rounds, nginx loopback:$xl; other machine:$xn"
  fi
}
mean1() { tr ' ' '\n' | awk 'NF {s+=$1; n++} END {printf "%.1f", s/n}'; }
case "$encoding" in
  both) measure "gzip, deflate"; measure identity ;;
  gzip) measure "gzip, deflate" ;;
  *) measure "$encoding" ;;
esac
