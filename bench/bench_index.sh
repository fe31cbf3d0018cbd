#!/usr/bin/env bash
# The catalogue index at 1,000,000 records: how long `kel-varda daemon` takes from start until
# it answers a summary and until the compressed catalogue is ready, with the CPU time it spent
# preparing; batches of 30 (random and date view, all pictures and one folder) and the summary
# against the gallery page under wrk (2 threads, 64 connections, 10 s each, the page measured
# again before each answer); then the daemon's
# private memory (RssAnon) after that burst, with its resident total. A figure from a run with
# any answer outside 2xx/3xx or any socket error shows as "REFUSED". Needs wrk and curl.
# Batches ask for positions that move on at each request (bench/batches.lua).
#   bench/bench_index.sh          (KV_RECORDS, default 1000000: how many records)
set -euo pipefail
repo="$(cd "$(dirname "$0")/.." && pwd)"
bin="${KV_BINARY:-$repo/build/kel-varda}"
source "$repo/bench/lib.sh"
records=${KV_RECORDS:-1000000}

mkdir -p "$work/daemon/config" "$work/daemon/data" "$work/home"
/usr/bin/python3 "$repo/bench/make_catalogue.py" "$records" "$work/daemon/data/list.json"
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
TOML
mem_kb() { awk -v f="$2" '$1==f":" {print $2}' "/proc/$1/status"; }
cpu_s() {  # user + system time of a process, in seconds
  awk -v hz="$(getconf CLK_TCK)" '{ sub(/^.*\) /, ""); printf "%.2f", ($12 + $13) / hz }' "/proc/$1/stat"
}
now() { date +%s.%N; }
since() { awk -v a="$1" -v b="$(now)" 'BEGIN{printf "%.2f", b-a}'; }

start=$(now)
(cd "$work/daemon" && HOME="$work/home" exec "$bin" daemon >/dev/null 2>&1) &
daemon_pid=$!
wait_port "$port"
url="http://127.0.0.1:$port"
# The daemon prepares the catalogue by itself: poll until a summary comes back.
until [[ "$(curl -s -o /dev/null -w '%{http_code}' "$url/list.json?part=summary")" == 200 ]]; do
  sleep 0.05
done
summary_s=$(since "$start")
summary_cpu=$(cpu_s "$daemon_pid")
curl -s -o /dev/null -H 'Accept-Encoding: gzip' "$url/list.json"
gzip_s=$(since "$start")
gzip_cpu=$(cpu_s "$daemon_pid")
echo "records: $records ($(awk -v b="$(stat -c %s "$work/daemon/data/list.json")" 'BEGIN{printf "%.0f", b/1048576}') MB)"
echo "summary answered after ${summary_s} s (daemon CPU ${summary_cpu} s: start, index)"
echo "compressed form ready after ${gzip_s} s (daemon CPU ${gzip_cpu} s: start, index, gzip)"

rps() {  # url run [positions]: requests per second, or REFUSED(...) when any failed
  wrk -t2 -c64 -d10s -s "$repo/bench/batches.lua" "$1" -- "$2" "${3:-$records}" 2>/dev/null | awk '
    /Non-2xx or 3xx responses:/ { bad = $NF }
    /Socket errors:/ { gsub(",", ""); errors = $4 + $6 + $8 + $10 }
    /Requests\/sec/ { rate = $2 }
    END {
      if (rate == "") print "REFUSED(no-output)"
      else if (bad + 0 > 0 || errors + 0 > 0) printf "REFUSED(non2xx=%d,sockerr=%d)\n", bad, errors
      else print rate
    }'
}
read -r folder in_folder < <(curl -s "$url/list.json?part=summary" | /usr/bin/python3 -c \
  'import json,sys; f=json.load(sys.stdin)["folders"][0]; print(f[0], f[1])')
# The machine's other load comes and goes: each answer is measured right after the page, and
# set against that page figure.
printf '%-60s %10s %10s %6s\n' answer "req/s" "page" "/page"
run=0
for target in "part=batch&view=random&seed=12345&from={from}&count=30" \
  "part=batch&view=random&seed=12345&from={from}&count=30&folder=$folder" \
  "part=batch&view=date&from={from}&count=30" \
  "part=batch&view=date&from={from}&count=30&folder=$folder" \
  "part=summary" "part=summary&folder=$folder"; do
  positions=$records
  [[ "$target" == *folder=* ]] && positions=$in_folder
  run=$((run + 1))
  page=$(rps "$url/" "$run")
  run=$((run + 1))
  r=$(rps "$url/list.json?$target" "$run" "$positions")
  printf '%-60s %10s %10s %6s\n' "${target#part=}" "$r" "$page" \
    "$(awk -v a="$r" -v b="$page" 'BEGIN{ if (a+0 > 0 && b+0 > 0) printf "%.2f", a/b; else print "-" }')"
done
echo "daemon private memory (RssAnon) after the burst: $(awk -v k="$(mem_kb "$daemon_pid" RssAnon)" 'BEGIN{printf "%.1f", k/1024}') MB;" \
  "resident in all (VmRSS) $(awk -v k="$(mem_kb "$daemon_pid" VmRSS)" 'BEGIN{printf "%.1f", k/1024}') MB," \
  "of it file pages (RssFile) $(awk -v k="$(mem_kb "$daemon_pid" RssFile)" 'BEGIN{printf "%.1f", k/1024}') MB"
