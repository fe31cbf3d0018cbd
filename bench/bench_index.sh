#!/usr/bin/env bash
# The catalogue index at 1,000,000 records: how long `kel-varda daemon` takes from start until
# it answers a summary and until the compressed catalogue is ready, with the CPU time it spent
# preparing; batches of 30 (random and date view, all pictures and one folder) and the summary
# against the gallery page under wrk (2 threads, 64 connections, 10 s each, the page measured
# again before each answer); then the daemon's
# private memory (RssAnon) after that burst, with its resident total. A figure from a run with
# any answer outside 2xx/3xx or any socket error shows as "REFUSED". Needs wrk and curl.
# Batches ask for positions that move on at each request (bench/xff.lua).
#   bench/bench_index.sh          (KV_RECORDS, default 1000000: how many records)
set -euo pipefail
repo="$(cd "$(dirname "$0")/.." && pwd)"
source "$repo/bench/lib.sh"
records=${KV_RECORDS:-1000000}

/usr/bin/python3 "$repo/bench/make_catalogue.py" "$records" "$work/daemon/data/list.json"
port=$(free_port)
write_config "127.0.0.1:$port"
cpu_s() {  # user + system time of a process, in seconds
  awk -v hz="$(getconf CLK_TCK)" '{ sub(/^.*\) /, ""); printf "%.2f", ($12 + $13) / hz }' "/proc/$1/stat"
}
now() { date +%s.%N; }
since() { awk -v a="$1" -v b="$(now)" 'BEGIN{printf "%.2f", b-a}'; }

start=$(now)
start_daemon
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

# Each wrk run moves the client addresses on (xff.lua's run=), so no run reuses a client an
# earlier one used up.
batch_rps() { rps "$1" 64 10 "run=$2" "positions=${3:-$records}"; }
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
  page=$(batch_rps "$url/" "$run")
  run=$((run + 1))
  r=$(batch_rps "$url/list.json?$target" "$run" "$positions")
  printf '%-60s %10s %10s %6s\n' "${target#part=}" "$r" "$page" \
    "$(ratio "$r" "$page")"
done
echo "daemon private memory (RssAnon) after the burst: $(awk -v k="$(mem_kb "$daemon_pid" RssAnon)" 'BEGIN{printf "%.1f", k/1024}') MB;" \
  "resident in all (VmRSS) $(awk -v k="$(mem_kb "$daemon_pid" VmRSS)" 'BEGIN{printf "%.1f", k/1024}') MB," \
  "of it file pages (RssFile) $(awk -v k="$(mem_kb "$daemon_pid" RssFile)" 'BEGIN{printf "%.1f", k/1024}') MB"
