#!/usr/bin/env bash
# User-space instructions per health answer, the daemon against nginx answering the same
# constant record with the same headers: both run under callgrind, get a warm-up, have their
# counters zeroed, and answer KV_ANSWERS (default 2,000) kept-alive requests over 4
# connections, each with its own X-Forwarded-For as wrk's runs send. Unlike a rate on this
# shared machine, the count does not move with the other load. Both servers make one receive
# and one send per answer, so the kernel's part is alike and not counted here.
# Needs valgrind, nginx and curl (apt-get install valgrind nginx-light curl).
#   bench/bench_instructions.sh
set -euo pipefail
repo="$(cd "$(dirname "$0")/.." && pwd)"
source "$repo/bench/lib.sh"
command -v valgrind >/dev/null || { echo "needs valgrind" >&2; exit 1; }
answers=${KV_ANSWERS:-2000}

/usr/bin/python3 "$repo/bench/make_catalogue.py" 1000 "$work/list.json"
health_as_constant "$work/list.json"

# drive PORT COUNT FIRST_CLIENT: COUNT health requests over 4 kept-alive connections, each
# answer read whole before the next request; the client address changes every 100 requests.
drive() {
  /usr/bin/python3 - "$@" <<'PY'
import re, socket, sys
port, count, first = int(sys.argv[1]), int(sys.argv[2]), int(sys.argv[3])
conns = [socket.create_connection(("127.0.0.1", port)) for _ in range(4)]
bufs = [b""] * 4
for i in range(count):
    k, client = i % 4, first + i // 100
    conns[k].sendall(b"GET /health HTTP/1.1\r\nHost: 127.0.0.1\r\n"
                     b"X-Forwarded-For: 10.1.%d.%d\r\n\r\n" % (client // 256 % 256, client % 256))
    while True:
        end = bufs[k].find(b"\r\n\r\n")
        if end >= 0:
            length = int(re.search(rb"(?i)content-length: *(\d+)", bufs[k][:end]).group(1))
            if len(bufs[k]) >= end + 4 + length:
                if not bufs[k].startswith(b"HTTP/1.1 200 "):
                    sys.exit("an answer other than 200: %r" % bufs[k][:40])
                bufs[k] = bufs[k][end + 4 + length:]
                break
        data = conns[k].recv(65536)
        if not data:
            sys.exit("the server closed a connection")
        bufs[k] += data
PY
}

# measure NAME PID: warm-up, zeroed counters, the counted answers, the dump's total.
measure() {
  local name=$1 pid=$2
  drive "$port" 400 0
  callgrind_control -z "$pid" >/dev/null 2>&1
  drive "$port" "$answers" 1000
  callgrind_control -d "$pid" >/dev/null 2>&1
  local total
  total=$(callgrind_annotate "$(ls -S "$work"/cg.out.* | head -1)" 2>/dev/null |
    awk '/PROGRAM TOTALS/ { gsub(",", "", $1); print $1 }')
  printf '%-10s %12s\n' "$name" "$((total / answers))"
}

printf '%-10s %12s\n' server "instructions per answer"
cp "$work/list.json" "$work/daemon/data/list.json"
port=$(free_port)
write_config "127.0.0.1:$port"
(cd "$work/daemon" && HOME="$work/home" exec valgrind --tool=callgrind \
  --callgrind-out-file="$work/cg.out" "$bin" daemon >/dev/null 2>&1) &
daemon_pid=$!
wait_port "$port"
measure kel-varda "$daemon_pid"
stop_daemon
rm -f "$work"/cg.out*

# One nginx process without a master, so that callgrind follows the one that answers.
port=$(free_port)
cat >"$work/nginx.conf" <<CONF
master_process off;
daemon off;
worker_processes 1;
pid $work/nginx.pid;
error_log $work/nginx-error.log;
user root;
events { worker_connections 1024; }
http {
  access_log off;
  keepalive_requests 1000000;
  server {
    listen 127.0.0.1:$port;
    $health_location
  }
}
CONF
valgrind --tool=callgrind --callgrind-out-file="$work/cg.out" "$nginx_bin" -c "$work/nginx.conf" \
  >/dev/null 2>&1 &
nginx_pid=$!
wait_port "$port"
measure nginx "$nginx_pid"
stop_nginx
