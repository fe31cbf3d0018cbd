#!/usr/bin/env bash
# What the share gate costs a visitor from another machine. The daemon listens on every
# interface; a network namespace of this script's own, joined by a veth pair with private
# addresses, is the other machine. wrk asks for the gallery page with the share cookie from
# inside the namespace, and on loopback without it, in turns for KV_ROUNDS rounds (default 3),
# 2 threads, 16 connections, 10 s each; each cell is the mean with the range.
#
# One client address may make 100 requests in a row (the rate limiter), and forwarding
# headers count only from a loopback proxy, so a sustained run from one visitor gets 429 after
# its first 100: both sides are measured on that same path, loopback without a forwarded
# address too. The namespace's requests also pass the Host check and the key check; the
# ratio is what those cost, the veth pair's own cost included. Needs root, ip, wrk and curl.
set -euo pipefail
repo="$(cd "$(dirname "$0")/.." && pwd)"
bin="${KV_BINARY:-$repo/build/kel-varda}"
source "$repo/bench/lib.sh"
rounds=${KV_ROUNDS:-3}

tag=$$
ns="kvbench$tag" host_link="kvbh$tag" ns_link="kvbv$tag"
host_addr=10.213.250.1 ns_addr=10.213.250.2
teardown() {
  ip link del "$host_link" 2>/dev/null || true
  ip netns del "$ns" 2>/dev/null || true
  cleanup
}
trap teardown EXIT
ip netns add "$ns"
ip link add "$host_link" type veth peer name "$ns_link"
ip link set "$ns_link" netns "$ns"
ip addr add "$host_addr/30" dev "$host_link"
ip link set "$host_link" up
ip -n "$ns" addr add "$ns_addr/30" dev "$ns_link"
ip -n "$ns" link set "$ns_link" up
ip -n "$ns" link set lo up

mkdir -p "$work/daemon/config" "$work/daemon/data" "$work/home"
/usr/bin/python3 "$repo/bench/make_catalogue.py" 1000 "$work/daemon/data/list.json"
port=$(free_port)
cat >"$work/daemon/config/config.toml" <<TOML
secret_id = "AKIDexampleSecretId0123456789"
secret_key = "exampleSecretKey+/=0123456789abc"
bucket = "examplebucket-1250000000"
region = "ap-guangzhou"
enable_web_server = true
listen_addr = "0.0.0.0:$port"
base_path = "/"
test_mode = true
check_connection = false
TOML
start_daemon() {
  (cd "$work/daemon" && HOME="$work/home" exec "$bin" daemon >/dev/null 2>&1) &
  daemon_pid=$!
  wait_port "$port"
}
stop_daemon() { kill "$daemon_pid"; wait "$daemon_pid" 2>/dev/null || true; daemon_pid=""; }

start_daemon
# The first visitor from the namespace makes the key; the link then sets the cookie.
ip netns exec "$ns" curl -s -o /dev/null "http://$host_addr:$port/"
key=$(tr -d '\n' <"$work/home/.kel-varda/share_key")
cookie=$(ip netns exec "$ns" curl -s -o /dev/null -D - "http://$host_addr:$port/?key=$key" |
  awk -F'[:;] *' 'tolower($1) == "set-cookie" {print $2}')
[[ "$cookie" == kv_share=* ]] || { echo "the link set no cookie" >&2; exit 1; }
[[ "$(ip netns exec "$ns" curl -s -o /dev/null -w '%{http_code}' -H "Cookie: $cookie" \
  "http://$host_addr:$port/")" == 200 ]] || { echo "the cookie does not open the page" >&2; exit 1; }
stop_daemon

rate() {  # [ip netns exec NS] wrk args...: requests per second, refused when sockets failed
  "$@" 2>/dev/null | awk '
    /Socket errors:/ { gsub(",", ""); errors = $4 + $6 + $8 + $10 }
    /Requests\/sec/ { rate = $2 }
    END { if (rate == "" || errors + 0 > 0) print "REFUSED"; else print rate }'
}
stats() { tr ' ' '\n' | awk 'NF {s+=$1; n++; if (min==""||$1<min) min=$1; if ($1>max) max=$1}
  END {printf "%.0f %.0f-%.0f", s/n, min, max}'; }
l="" n=""
for _ in $(seq 1 "$rounds"); do
  start_daemon
  l="$l $(rate wrk -t2 -c16 -d10s "http://127.0.0.1:$port/")"
  stop_daemon
  start_daemon
  n="$n $(rate ip netns exec "$ns" wrk -t2 -c16 -d10s -H "Cookie: $cookie" \
    "http://$host_addr:$port/")"
  stop_daemon
done
read -r lm lr <<<"$(stats <<<"$l")"
read -r nm nr <<<"$(stats <<<"$n")"
printf 'page, 16 connections, requests/s: loopback %s (%s), other machine with the cookie %s (%s), ratio %.2f\n' \
  "$lm" "$lr" "$nm" "$nr" "$(awk -v a="$nm" -v b="$lm" 'BEGIN{print (b>0)?a/b:0}')"
