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
#   bench/bench_server.sh [PATTERN]   (only the targets whose name contains PATTERN)
set -euo pipefail
repo="$(cd "$(dirname "$0")/.." && pwd)"
bin="${KV_BINARY:-$repo/build/kel-varda}"
source "$repo/bench/lib.sh"

mkdir -p "$work/daemon/config" "$work/daemon/data" "$work/home" "$work/static"
/usr/bin/python3 "$repo/bench/make_catalogue.py" 10000 "$work/list-10k.json"
/usr/bin/python3 "$repo/bench/make_catalogue.py" 100000 "$work/list-100k.json"

start_daemon() {  # catalogue file [extra configuration line]
  cp "$1" "$work/daemon/data/list.json"
  port=$(free_port)
  cat >"$work/daemon/config/config.toml" <<TOML
secret_id = "AKIDexampleSecretId0123456789"
secret_key = "exampleSecretKey+/=0123456789abc"
bucket = "examplebucket-1250000000"
region = "ap-guangzhou"
enable_web_server = true
listen_addr = "127.0.0.1:$port"
base_path = "/"
test_mode = true
check_connection = false
${2:-}
TOML
  (cd "$work/daemon" && HOME="$work/home" exec "$bin" daemon >/dev/null 2>&1) &
  daemon_pid=$!
  wait_port "$port"
}
stop_daemon() { kill "$daemon_pid"; wait "$daemon_pid" 2>/dev/null || true; daemon_pid=""; }
mem_kb() { awk -v f="$2" '$1==f":" {print $2}' "/proc/$1/status"; }

rps() {  # url connections seconds: requests per second, or REFUSED(...) when any failed
  wrk -t2 -c"$2" -d"$3"s -s "$repo/bench/xff.lua" "$1" 2>/dev/null | awk '
    /Non-2xx or 3xx responses:/ { bad = $NF }
    /Socket errors:/ { gsub(",", ""); errors = $4 + $6 + $8 + $10 }
    /Requests\/sec/ { rate = $2 }
    END {
      if (rate == "") print "REFUSED(no-output)"
      else if (bad + 0 > 0 || errors + 0 > 0) printf "REFUSED(non2xx=%d,sockerr=%d)\n", bad, errors
      else print rate
    }'
}
ratio() { awk -v a="$1" -v b="$2" 'BEGIN{ if (a+0 > 0 && b+0 > 0) printf "%.2f", a/b; else print "-" }'; }

# The static copies: exactly the bytes the daemon sends.
start_daemon "$work/list-10k.json"
curl -s "http://127.0.0.1:$port/" >"$work/static/index.html"
curl -s "http://127.0.0.1:$port/health" >"$work/static/health.json"
idle_kb=$(mem_kb "$daemon_pid" VmRSS)
stop_daemon
cp "$work/list-10k.json" "$work/static/list-10k.json"
cp "$work/list-100k.json" "$work/static/list-100k.json"

printf 'idle daemon resident memory: %.1f MB\n\n' "$(awk -v k="$idle_kb" 'BEGIN{print k/1024}')"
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
    printf '%-22s %5s %12s %12s %7s %14.1f\n' "$1" "$conns" "$d" "$n" "$(ratio "$d" "$n")" \
      "$(awk -v k="$peak" 'BEGIN{print k/1024}')"
  done
}
measure "gallery page" / /index.html "$work/list-10k.json" 10
measure "health" /health /health.json "$work/list-10k.json" 10
measure "list.json 10k (2.9MB)" /list.json /list-10k.json "$work/list-10k.json" 10
measure "list.json 100k (29MB)" /list.json /list-100k.json "$work/list-100k.json" 30

# The health record against nginx answering a constant record with the same headers, taking
# turns for KV_ROUNDS rounds (default 3); the mean with the range.
if [[ -z "$only" || "health constant" == *"$only"* ]]; then
  start_daemon "$work/list-10k.json"
  curl -s -D "$work/health.head" -o "$work/health.body" "http://127.0.0.1:$port/health"
  stop_daemon
  # The daemon's headers, nonce and all, as nginx's constant ones.
  headers=$(awk -F': ' 'NR > 1 && NF > 1 && $1 !~ /^(Content-Length|Content-Type|Date|Connection)$/ {
      sub(/\r$/, "", $2); gsub(/\047/, "\\\047", $2); printf "add_header %s \047%s\047 always; ", $1, $2 }' \
    "$work/health.head")
  body=$(tr -d '\n' <"$work/health.body")
  stats() { tr ' ' '\n' | awk 'NF {s+=$1; n++; if (min==""||$1<min) min=$1; if ($1>max) max=$1}
    END {printf "%.0f %.0f-%.0f", s/n, min, max}'; }
  echo
  printf '%-22s %5s %24s %24s %7s\n' target conns "kel-varda mean (range)" "nginx mean (range)" ratio
  for conns in 16 64; do
    d="" x=""
    for _ in $(seq 1 "${KV_ROUNDS:-3}"); do
      start_daemon "$work/list-10k.json"
      d="$d $(rps "http://127.0.0.1:$port/health" "$conns" 10)"
      stop_daemon
      start_nginx "" "location = /health { default_type 'application/json; charset=utf-8'; $headers return 200 '$body\n'; }"
      x="$x $(rps "http://127.0.0.1:$port/health" "$conns" 10)"
      stop_nginx
    done
    read -r dm dr <<<"$(stats <<<"$d")"
    read -r xm xr <<<"$(stats <<<"$x")"
    printf '%-22s %5s %24s %24s %7s\n' "health constant" "$conns" "$dm ($dr)" "$xm ($xr)" \
      "$(ratio "$dm" "$xm")"
  done
fi

# The picture redirect of a private bucket (a signature per request) against the gallery page,
# the same daemon, the limiter on; target: at least 0.8 of the page's rate.
if [[ -z "$only" || "photo redirect" == *"$only"* ]]; then
  echo
  printf '%-22s %5s %12s %12s %7s\n' target conns redirect page ratio
  photo="/photo/photo/2024/05/img_0000123.jpg?imageMogr2/thumbnail/500x"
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
