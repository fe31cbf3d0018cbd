#!/usr/bin/env bash
# The compressed catalogue: its size against the plain bytes, the time to compress it once,
# and requests per second for clients that accept gzip, `kel-varda daemon` against nginx
# serving a precompressed copy of the same bytes (gzip_static), with 10,000 and 100,000
# records; then the daemon's peak memory with both forms cached, against the catalogue and
# its compressed copy. Needs wrk, nginx and curl (apt-get install wrk nginx-light curl).
#   bench/bench_catalogue.sh
# Then the 99th percentile latency of the plain 100,000-record catalogue at 16 connections,
# against nginx. KV_RECORDS="10000" measures only the record counts it lists (default
# "10000 100000"); the latency and memory figures need 100000 among them and are left out
# otherwise. KV_ROUNDS (default 3):
# how many turns each server takes per cell. KV_CONNS="" leaves out the rate table and
# KV_MEMORY=0 the memory figure.
set -euo pipefail
repo="$(cd "$(dirname "$0")/.." && pwd)"
source "$repo/bench/lib.sh"
mb() { awk -v b="$1" 'BEGIN{printf "%.1f", b/1048576}'; }

# Daemon and nginx take turns, round by round, so that load from elsewhere on the machine
# falls on both alike; each cell is the mean of the rounds, with the lowest and highest.
rounds=${KV_ROUNDS:-3}
printf '%-8s %9s %8s %6s %9s %5s %22s %22s %6s\n' records plain_MB gzip_MB ratio first_s conns \
  "kel-varda mean (range)" "nginx mean (range)" ratio
for n in ${KV_RECORDS:-10000 100000}; do
  /usr/bin/python3 "$repo/bench/make_catalogue.py" "$n" "$work/list-$n.json"
  plain=$(stat -c %s "$work/list-$n.json")
  # The first request after a new version reads, checks and compresses it once.
  start_daemon "$work/list-$n.json"
  first=$(curl -s -o "$work/static/list-$n.json.gz" -w '%{time_total}' -H 'Accept-Encoding: gzip' \
    "http://127.0.0.1:$port/list.json")
  stop_daemon
  cp "$work/list-$n.json" "$work/static/list-$n.json"
  gz=$(stat -c %s "$work/static/list-$n.json.gz")
  secs=$((n > 10000 ? 20 : 10))
  for conns in ${KV_CONNS-16 64}; do
    d="" x=""
    for _ in $(seq 1 "$rounds"); do
      start_daemon "$work/list-$n.json"
      d="$d $(rps "http://127.0.0.1:$port/list.json" "$conns" "$secs" gzip)"
      stop_daemon
      start_nginx "gzip_static on; gzip_vary on;"
      x="$x $(rps "http://127.0.0.1:$port/list-$n.json" "$conns" "$secs" gzip)"
      stop_nginx
    done
    read -r dm dr <<<"$(stats <<<"$d")"
    read -r xm xr <<<"$(stats <<<"$x")"
    printf '%-8s %9s %8s %5.1f%% %9s %5s %22s %22s %6s\n' "$n" "$(mb "$plain")" "$(mb "$gz")" \
      "$(awk -v a="$gz" -v b="$plain" 'BEGIN{print 100*a/b}')" "$first" "$conns" "$dm ($dr)" \
      "$xm ($xr)" "$(ratio "$dm" "$xm")"
  done
done

# Fairness for large plain answers: 16 connections fetch the 100,000-record catalogue without
# compression; the 99th percentile of their latencies, daemon and nginx taking turns.
p99() {  # url: wrk's 99th percentile in milliseconds
  wrk -t2 -c16 -d20s --latency -s "$repo/bench/xff.lua" "$1" 2>/dev/null | awk '
    $1 == "99%" { v = $2; u = v; gsub(/[0-9.]/, "", u); gsub(/[a-z]/, "", v);
      if (u == "us") v /= 1000; else if (u == "s") v *= 1000; else if (u == "m") v *= 60000;
      printf "%.0f", v }'
}
if [[ -f "$work/list-100000.json" ]]; then
  d="" x=""
  for _ in $(seq 1 "$rounds"); do
    start_daemon "$work/list-100000.json"
    d="$d $(p99 "http://127.0.0.1:$port/list.json")"
    stop_daemon
    start_nginx
    x="$x $(p99 "http://127.0.0.1:$port/list-100000.json")"
    stop_nginx
  done
  read -r dm dr <<<"$(stats <<<"$d")"
  read -r xm xr <<<"$(stats <<<"$x")"
  printf '\nplain catalogue, 100,000 records, 16 connections, p99 ms: kel-varda %s (%s), nginx %s (%s), ratio %.2f\n' \
    "$dm" "$dr" "$xm" "$xr" "$(awk -v a="$dm" -v b="$xm" 'BEGIN{print (b>0)?a/b:0}')"
fi

# Peak memory: one client of each kind, then a burst of both, 100,000 records.
[[ -f "$work/list-100000.json" && "${KV_MEMORY:-1}" == 1 ]] || exit 0
start_daemon "$work/list-100000.json"
idle=$(mem_kb "$daemon_pid" VmHWM)
curl -s -o /dev/null "http://127.0.0.1:$port/list.json"
curl -s -o /dev/null -H 'Accept-Encoding: gzip' "http://127.0.0.1:$port/list.json"
wrk -t2 -c64 -d10s -s "$repo/bench/xff.lua" "http://127.0.0.1:$port/list.json" -- gzip >/dev/null 2>&1
wrk -t2 -c64 -d10s -s "$repo/bench/xff.lua" "http://127.0.0.1:$port/list.json" >/dev/null 2>&1
peak=$(mem_kb "$daemon_pid" VmHWM)
stop_daemon
plain=$(stat -c %s "$work/list-100000.json")
gz=$(stat -c %s "$work/static/list-100000.json.gz")
printf '\ndaemon peak memory, 100,000 records: %s MB (idle %s MB); catalogue + gzip + 40 MB = %.1f MB\n' \
  "$(mb_of_kb "$peak")" "$(mb_of_kb "$idle")" \
  "$(awk -v a="$plain" -v b="$gz" 'BEGIN{print (a+b)/1048576+40}')"
