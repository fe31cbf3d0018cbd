#!/usr/bin/env bash
# Serves the gallery page, the health record and catalogues of 10,000 and 100,000 records with
# `kel-varda daemon` and, in the same run, the same bytes as static files with nginx; drives
# both with wrk on loopback (2 threads; 16 and 64 connections; 10 s, 30 s for the largest
# catalogue) and prints requests per second, their ratio, and the daemon's peak memory. Then
# the picture redirect of a private bucket against the gallery page, both from the daemon with
# the rate limiter on. A figure from a run with any answer outside 2xx/3xx or any socket error
# is refused: it shows as "REFUSED" with the counts, since wrk's rate counts failures too.
# Each server is restarted before each measurement: the rate limiter's table lives as long
# as the server. Needs wrk and nginx (apt-get install wrk nginx-light).
#   bench/bench_server.sh [PATTERN]   (only the targets whose name contains PATTERN; "pinned":
#                                      both servers on 4 processors, with latencies)
set -euo pipefail
repo="$(cd "$(dirname "$0")/.." && pwd)"
source "$repo/bench/lib.sh"

/usr/bin/python3 "$repo/bench/make_catalogue.py" 10000 "$work/list-10k.json"
/usr/bin/python3 "$repo/bench/make_catalogue.py" 100000 "$work/list-100k.json"

# The static copies: exactly the bytes the daemon sends.
start_daemon "$work/list-10k.json"
curl -s "http://127.0.0.1:$port/" >"$work/static/index.html"
curl -s "http://127.0.0.1:$port/health" >"$work/static/health.json"
idle_kb=$(mem_kb "$daemon_pid" VmRSS)
stop_daemon
cp "$work/list-10k.json" "$work/static/list-10k.json"
cp "$work/list-100k.json" "$work/static/list-100k.json"

printf 'idle daemon resident memory: %s MB\n\n' "$(mb_of_kb "$idle_kb")"
printf '%-22s %5s %12s %12s %7s %14s\n' target conns kel-varda nginx ratio daemon_peak_MB
only="${1:-}"
measure() {  # name daemon_path nginx_path catalogue seconds
  [[ -z "$only" || "$1" == *"$only"* ]] || return 0
  for conns in 16 64; do
    start_daemon "$4"
    d=$(rps "http://127.0.0.1:$port$2" "$conns" "$5")
    peak=$(mem_kb "$daemon_pid" VmHWM)
    stop_daemon
    start_nginx
    n=$(rps "http://127.0.0.1:$port$3" "$conns" "$5")
    stop_nginx
    printf '%-22s %5s %12s %12s %7s %14s\n' "$1" "$conns" "$d" "$n" "$(ratio "$d" "$n")" \
      "$(mb_of_kb "$peak")"
  done
}
measure "gallery page" / /index.html "$work/list-10k.json" 10
measure "health" /health /health.json "$work/list-10k.json" 10
measure "list.json 10k (2.9MB)" /list.json /list-10k.json "$work/list-10k.json" 10
measure "list.json 100k (29MB)" /list.json /list-100k.json "$work/list-100k.json" 30

# The health record against nginx answering a constant record with the same headers, taking
# turns for KV_ROUNDS rounds (default 5); the mean with the range. The machine's other load
# moves both rates; the processor time each server spent per answer (user and system, from
# /proc, nginx's workers together) moves far less, and is shown beside them.
if [[ -z "$only" || "health constant" == *"$only"* ]]; then
  health_as_constant "$work/list-10k.json"
  # An answer's header lines, sorted, without those that differ by server or by second.
  same_lines() { tr -d '\r' <"$1" | grep -Ev '^(Date|Server|Connection): |^$' | sort; }
  echo
  printf '%-16s %5s %22s %22s %6s %16s %16s %6s\n' target conns "kel-varda req/s (range)" \
    "nginx req/s (range)" ratio "kel-varda us/req" "nginx us/req" ratio
  secs=10
  for conns in 16 64; do
    d="" x="" dc="" xc=""
    for _ in $(seq 1 "${KV_ROUNDS:-5}"); do
      start_daemon "$work/list-10k.json"
      t0=$(cpu_ticks "$daemon_pid")
      r=$(rps "http://127.0.0.1:$port/health" "$conns" "$secs")
      t1=$(cpu_ticks "$daemon_pid")
      d="$d $r" dc="$dc $(us_per_request $((t1 - t0)) "$r" "$secs")"
      stop_daemon
      start_nginx "" "$health_location"
      # The same answer but for the lines only nginx writes (and the date): else no figure.
      curl -s -D "$work/nginx.head" -o "$work/nginx.body" "http://127.0.0.1:$port/health"
      cmp -s "$work/health.body" "$work/nginx.body" &&
        diff <(same_lines "$work/health.head") <(same_lines "$work/nginx.head") >&2 ||
        { echo "nginx's constant answer differs from the daemon's" >&2; exit 1; }
      workers=$(pgrep -P "$nginx_pid" | tr '\n' ' ')
      # shellcheck disable=SC2086
      t0=$(cpu_ticks $workers)
      r=$(rps "http://127.0.0.1:$port/health" "$conns" "$secs")
      # shellcheck disable=SC2086
      t1=$(cpu_ticks $workers)
      x="$x $r" xc="$xc $(us_per_request $((t1 - t0)) "$r" "$secs")"
      stop_nginx
    done
    read -r dm dr <<<"$(stats <<<"$d")"
    read -r xm xr <<<"$(stats <<<"$x")"
    # Processor time per answer, with one decimal: the lower the better, so nginx's over ours.
    read -r dcm dcr <<<"$(tr ' ' '\n' <<<"$dc" | awk 'NF {s+=$1; n++; if (min==""||$1<min) min=$1; if ($1>max) max=$1}
      END {printf "%.1f %.1f-%.1f", s/n, min, max}')"
    read -r xcm xcr <<<"$(tr ' ' '\n' <<<"$xc" | awk 'NF {s+=$1; n++; if (min==""||$1<min) min=$1; if ($1>max) max=$1}
      END {printf "%.1f %.1f-%.1f", s/n, min, max}')"
    printf '%-16s %5s %22s %22s %6s %16s %16s %6s\n' "health constant" "$conns" "$dm ($dr)" \
      "$xm ($xr)" "$(ratio "$dm" "$xm")" "$dcm ($dcr)" "$xcm ($xcr)" "$(ratio "$xcm" "$dcm")"
    echo "  rounds, kel-varda req/s:$d; nginx:$x"
  done
fi

# The picture redirect of a private bucket (a signature per request) against the gallery page,
# the same daemon, the limiter on; target: at least 0.8 of the page's rate.
if [[ -z "$only" || "photo redirect" == *"$only"* ]]; then
  echo
  printf '%-22s %5s %12s %12s %7s\n' target conns redirect page ratio
  photo="/photo/photo/2024/05/img_0000123.jpg?imageMogr2/thumbnail/1280x960%3E/format/webp/quality/85"
  for conns in 16 64; do
    start_daemon "$work/list-10k.json" "private_bucket = true"
    [[ "$(curl -s -o /dev/null -w '%{http_code}' "http://127.0.0.1:$port$photo")" == 302 ]] ||
      { echo "the picture redirect does not answer 302" >&2; exit 1; }
    r=$(rps "http://127.0.0.1:$port$photo" "$conns" 10)
    stop_daemon
    start_daemon "$work/list-10k.json" "private_bucket = true"
    p=$(rps "http://127.0.0.1:$port/" "$conns" 10)
    stop_daemon
    printf '%-22s %5s %12s %12s %7s\n' "photo redirect" "$conns" "$r" "$p" "$(ratio "$r" "$p")"
  done
fi

# Pinned: the daemon and nginx on the same KV_PIN_CPUS processors (default 0-3, as in a
# container given four of the machine's), nginx with one worker per processor, wrk on
# KV_WRK_CPUS (default 8-11); the gallery page and the health record against nginx sending the
# same bytes (a static copy of the page, the constant record), taking turns for KV_ROUNDS
# rounds (default 5). Rates and 99th-percentile latencies, each the mean with its range; the
# lower p99 is the better, so its ratio is nginx's over ours. The daemon's thread count shows
# how many I/O loops it started for the processors it was given.
if [[ -z "$only" || "pinned" == *"$only"* ]]; then
  pin_cpus=${KV_PIN_CPUS:-0-3}
  pin_count=$(taskset -c "$pin_cpus" nproc)
  [[ -n "${health_location:-}" ]] || health_as_constant "$work/list-10k.json"
  fmt2() { tr ' ' '\n' | awk 'NF {s+=$1; n++; if (min==""||$1<min) min=$1; if ($1>max) max=$1}
    END {printf "%.2f %.2f-%.2f", s/n, min, max}'; }
  echo
  echo "pinned to processors $pin_cpus ($pin_count), nginx with $pin_count workers," \
    "wrk on ${KV_WRK_CPUS:-8-11}, ${KV_ROUNDS:-5} rounds"
  printf '%-8s %5s %22s %22s %6s %18s %18s %6s %8s\n' target conns "kel-varda req/s" \
    "nginx req/s" ratio "kel-varda p99 ms" "nginx p99 ms" ratio threads
  for target in page health; do
    dpath=/ npath=/index.html
    [[ "$target" == health ]] && dpath=/health npath=/health
    for conns in 16 64; do
      d="" dp="" x="" xp="" threads=""
      for _ in $(seq 1 "${KV_ROUNDS:-5}"); do
        server_cpus=$pin_cpus wrk_cpus=${KV_WRK_CPUS:-8-11}
        start_daemon "$work/list-10k.json"
        threads=$(ls "/proc/$daemon_pid/task" | wc -l)
        read -r r p <<<"$(rate_p99 "http://127.0.0.1:$port$dpath" "$conns" 10)"
        d="$d $r" dp="$dp $p"
        stop_daemon
        nginx_workers=$pin_count start_nginx "" "$health_location"
        read -r r p <<<"$(rate_p99 "http://127.0.0.1:$port$npath" "$conns" 10)"
        x="$x $r" xp="$xp $p"
        stop_nginx
        server_cpus="" wrk_cpus=""
      done
      read -r dm dr <<<"$(stats <<<"$d")"
      read -r xm xr <<<"$(stats <<<"$x")"
      read -r dpm dpr <<<"$(fmt2 <<<"$dp")"
      read -r xpm xpr <<<"$(fmt2 <<<"$xp")"
      printf '%-8s %5s %22s %22s %6s %18s %18s %6s %8s\n' "$target" "$conns" "$dm ($dr)" \
        "$xm ($xr)" "$(ratio "$dm" "$xm")" "$dpm ($dpr)" "$xpm ($xpr)" "$(ratio "$xpm" "$dpm")" \
        "$threads"
      echo "  rounds, kel-varda req/s:$d p99:$dp; nginx req/s:$x p99:$xp"
    done
  done
fi
