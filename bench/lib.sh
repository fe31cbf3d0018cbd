# Shared by the server benchmarks: the tools they need, a scratch folder cleaned up with the
# daemon and nginx they start (by process id), waiting for a port, the daemon's configuration
# and start, nginx serving static copies, wrk runs that refuse a figure with failed answers,
# and the figures' arithmetic. Sourced after `repo` is set; sets `bin` and `work`.
for tool in wrk nginx curl; do
  command -v "$tool" >/dev/null || [[ -x /usr/sbin/$tool ]] || { echo "needs $tool" >&2; exit 1; }
done
bin="${KV_BINARY:-$repo/build/kel-varda}"
nginx_bin=$(command -v nginx || echo /usr/sbin/nginx)
work=$(mktemp -d)
mkdir -p "$work/daemon/config" "$work/daemon/data" "$work/home" "$work/static"
daemon_pid=""
nginx_pid=""
cleanup() {
  [[ -n "$daemon_pid" ]] && kill "$daemon_pid" 2>/dev/null || true
  [[ -n "$nginx_pid" ]] && kill "$nginx_pid" 2>/dev/null || true
  wait 2>/dev/null || true
  rm -rf "$work"
}
trap cleanup EXIT

free_port() { /usr/bin/python3 -c 'import socket; s=socket.socket(); s.bind(("127.0.0.1",0)); print(s.getsockname()[1])'; }
# quiet_port: a free port below the kernel's range for clients' own ports, so that no client
# socket of a load run (one still closing included) holds it when a server starts on it again.
quiet_port() {
  /usr/bin/python3 - <<'PY'
import random, socket
low = int(open('/proc/sys/net/ipv4/ip_local_port_range').read().split()[0])
for port in random.sample(range(10000, low), 2000):
    s = socket.socket()
    try:
        s.bind(('0.0.0.0', port))
    except OSError:
        continue
    finally:
        s.close()
    print(port)
    break
PY
}
wait_port() {
  for _ in $(seq 1 200); do
    (exec 3<>"/dev/tcp/127.0.0.1/$1") 2>/dev/null && return 0
    sleep 0.1
  done
  echo "nothing answers on port $1" >&2
  return 1
}

# write_config LISTEN_ADDR [EXTRA_LINES]: the daemon's configuration in $work/daemon, test
# mode (no bucket is asked), no connection check.
write_config() {
  cat >"$work/daemon/config/config.toml" <<TOML
secret_id = "AKIDexampleSecretId0123456789"
secret_key = "exampleSecretKey+/=0123456789abc"
bucket = "examplebucket-1250000000"
region = "ap-guangzhou"
enable_web_server = true
listen_addr = "$1"
base_path = "/"
test_mode = true
check_connection = false
${2:-}
TOML
}

# server_cpus: when set (a taskset list such as 0-3), the daemon and nginx run on those
# processors only, as in a container given a CPU set; nginx_workers: nginx's worker count
# (default 2); wrk_cpus: when set, the processors rate_p99's wrk runs on.

# start_daemon [CATALOGUE [EXTRA_LINES]]: `kel-varda daemon` in $work/daemon (its pid in
# `daemon_pid`). With a catalogue file: that catalogue, a free loopback port (set in `port`)
# and a fresh configuration; without: the catalogue, port and configuration already there.
start_daemon() {
  if [[ $# -gt 0 ]]; then
    cp "$1" "$work/daemon/data/list.json"
    port=$(free_port)
    write_config "127.0.0.1:$port" "${2:-}"
  fi
  # KV_DAEMON_TMPDIR: the daemon's own temporary directory (a tmpfs, say), apart from the
  # scratch folder, which holds the catalogue and stays where mktemp puts it.
  (cd "$work/daemon" && HOME="$work/home" TMPDIR="${KV_DAEMON_TMPDIR:-${TMPDIR:-/tmp}}" \
    exec ${server_cpus:+taskset -c "$server_cpus"} "$bin" daemon >/dev/null 2>&1) &
  daemon_pid=$!
  wait_port "$port"
}
stop_daemon() { kill "$daemon_pid"; wait "$daemon_pid" 2>/dev/null || true; daemon_pid=""; }

# start_nginx [HTTP_LINES [SERVER_LINES]]: nginx serving $work/static on a free port (set in
# `port`), with HTTP_LINES added to its http block (gzip_static, say) and SERVER_LINES to its
# server block (a location, say). It listens on 127.0.0.1, or on `nginx_listen` when set, on
# a free port, or on `nginx_port` when set.
start_nginx() {
  port=${nginx_port:-$(free_port)}
  cat >"$work/nginx.conf" <<CONF
worker_processes ${nginx_workers:-2};
pid $work/nginx.pid;
error_log $work/nginx-error.log;
daemon off;
user root;
events { worker_connections 4096; }
http {
  access_log off;
  sendfile on;
  tcp_nopush on;
  keepalive_requests 1000000;
  types { text/html html; application/json json; }
  ${1:-}
  server {
    listen ${nginx_listen:-127.0.0.1}:$port;
    root $work/static;
    ${2:-}
  }
}
CONF
  ${server_cpus:+taskset -c "$server_cpus"} "$nginx_bin" -c "$work/nginx.conf" &
  nginx_pid=$!
  wait_port "$port"
}
stop_nginx() { kill "$nginx_pid"; wait "$nginx_pid" 2>/dev/null || true; nginx_pid=""; }
# nginx_headers HEAD_FILE: the fields of an answer saved by `curl -D`, as nginx add_header
# directives, but for those nginx writes itself. A value may hold ": " itself (the policy's
# "data: https:"): only the first one splits.
nginx_headers() {
  awk 'NR > 1 && (i = index($0, ": ")) > 0 {
    name = substr($0, 1, i - 1); value = substr($0, i + 2); sub(/\r$/, "", value)
    if (name ~ /^(Content-Length|Content-Type|Date|Connection)$/) next
    gsub(/\047/, "\\\047", value); printf "add_header %s \047%s\047 always; ", name, value }' "$1"
}

# health_as_constant CATALOGUE: the daemon's health answer, saved in $work/health.head and
# $work/health.body, and `health_location`: an nginx location answering it as a constant with
# the same fields, nonce and all.
health_as_constant() {
  start_daemon "$1"
  curl -s -D "$work/health.head" -o "$work/health.body" "http://127.0.0.1:$port/health"
  stop_daemon
  local headers body
  headers=$(nginx_headers "$work/health.head")
  body=$(tr -d '\n' <"$work/health.body")
  health_location="location = /health { default_type 'application/json; charset=utf-8'; $headers return 200 '$body\n'; }"
}

# rps URL CONNECTIONS SECONDS [XFF_ARGS...]: wrk's requests per second (2 threads) with
# bench/xff.lua and its arguments, or REFUSED(...) when any answer was outside 2xx/3xx or any
# socket failed, since wrk's rate counts failures too.
rps() {
  local url=$1 conns=$2 secs=$3
  shift 3
  wrk -t2 -c"$conns" -d"$secs"s -s "$repo/bench/xff.lua" "$url" -- "$@" 2>/dev/null | awk '
    /Non-2xx or 3xx responses:/ { bad = $NF }
    /Socket errors:/ { gsub(",", ""); errors = $4 + $6 + $8 + $10 }
    /Requests\/sec/ { rate = $2 }
    END {
      if (rate == "") print "REFUSED(no-output)"
      else if (bad + 0 > 0 || errors + 0 > 0) printf "REFUSED(non2xx=%d,sockerr=%d)\n", bad, errors
      else print rate
    }'
}

# rate_p99 URL CONNECTIONS SECONDS: wrk's requests per second and the 99th percentile of its
# latency in milliseconds (2 threads, bench/xff.lua), as "RATE P99"; "REFUSED(...) -" as rps
# refuses.
rate_p99() {
  local url=$1 conns=$2 secs=$3
  ${wrk_cpus:+taskset -c "$wrk_cpus"} wrk --latency -t2 -c"$conns" -d"$secs"s \
    -s "$repo/bench/xff.lua" "$url" 2>/dev/null | awk '
    /Non-2xx or 3xx responses:/ { bad = $NF }
    /Socket errors:/ { gsub(",", ""); errors = $4 + $6 + $8 + $10 }
    /Requests\/sec/ { rate = $2 }
    $1 == "99%" { v = $2
      if (v ~ /us$/) { sub(/us$/, "", v); p99 = v / 1000 }
      else if (v ~ /ms$/) { sub(/ms$/, "", v); p99 = v }
      else if (v ~ /m$/) { sub(/m$/, "", v); p99 = v * 60000 }
      else { sub(/s$/, "", v); p99 = v * 1000 } }
    END {
      if (rate == "") print "REFUSED(no-output) -"
      else if (bad + 0 > 0 || errors + 0 > 0) printf "REFUSED(non2xx=%d,sockerr=%d) -\n", bad, errors
      else printf "%s %.3f\n", rate, p99
    }'
}

# stats: the mean of the numbers on standard input with their range, as "MEAN MIN-MAX".
stats() { tr ' ' '\n' | awk 'NF {s+=$1; n++; if (min==""||$1<min) min=$1; if ($1>max) max=$1}
  END {printf "%.0f %.0f-%.0f", s/n, min, max}'; }
# ratio A B: A/B with two decimals, "-" when either is not a positive figure.
ratio() { awk -v a="$1" -v b="$2" 'BEGIN{ if (a+0 > 0 && b+0 > 0) printf "%.2f", a/b; else print "-" }'; }
# mem_kb PID FIELD: a memory figure of /proc/PID/status (VmRSS, VmHWM, RssAnon...) in kB.
mem_kb() { awk -v f="$2" '$1==f":" {print $2}' "/proc/$1/status"; }
mb_of_kb() { awk -v k="$1" 'BEGIN{printf "%.1f", k/1024}'; }
# cpu_ticks PID...: user and system clock ticks the processes have used, together.
cpu_ticks() {
  local total=0 pid
  for pid in "$@"; do
    total=$((total + $(awk '{ sub(/^.*\) /, ""); print $12 + $13 }' "/proc/$pid/stat")))
  done
  echo "$total"
}
# us_per_request TICKS RATE SECONDS: processor microseconds per answer ("-" without a rate).
us_per_request() {
  awk -v t="$1" -v r="$2" -v s="$3" -v hz="$(getconf CLK_TCK)" \
    'BEGIN{ if (r+0 > 0) printf "%.1f", t / hz * 1e6 / (r * s); else print "-" }'
}
