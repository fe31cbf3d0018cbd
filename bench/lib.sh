# Shared by the server benchmarks: the tools they need, a scratch folder cleaned up with the
# daemon and nginx they start (by process id), and waiting for a port.
# Sourced after `repo` is set.
for tool in wrk nginx curl; do
  command -v "$tool" >/dev/null || [[ -x /usr/sbin/$tool ]] || { echo "needs $tool" >&2; exit 1; }
done
nginx_bin=$(command -v nginx || echo /usr/sbin/nginx)
work=$(mktemp -d)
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
wait_port() {
  for _ in $(seq 1 200); do
    (exec 3<>"/dev/tcp/127.0.0.1/$1") 2>/dev/null && return 0
    sleep 0.1
  done
  echo "nothing answers on port $1" >&2
  return 1
}

# start_nginx [HTTP_LINES [SERVER_LINES]]: nginx serving $work/static on a free port (set in
# `port`), with HTTP_LINES added to its http block (gzip_static, say) and SERVER_LINES to its
# server block (a location, say).
start_nginx() {
  port=$(free_port)
  cat >"$work/nginx.conf" <<CONF
worker_processes 2;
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
    listen 127.0.0.1:$port;
    root $work/static;
    ${2:-}
  }
}
CONF
  "$nginx_bin" -c "$work/nginx.conf" &
  nginx_pid=$!
  wait_port "$port"
}
stop_nginx() { kill "$nginx_pid"; wait "$nginx_pid" 2>/dev/null || true; nginx_pid=""; }
