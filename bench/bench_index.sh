#!/usr/bin/env bash
# The catalogue index at 1,000,000 records: how long `kel-varda daemon` takes from start until
# it answers a summary and until the compressed catalogue is ready, with the CPU time it spent
# preparing (the index and the details from a picture store with a row for every picture,
# four in five with facts); batches of 30 (random and date view, all pictures and one folder,
# the date view also with details) and the summary against the gallery page under wrk
# (2 threads, 64 connections, 10 s each, the page measured again before each answer); then
# the daemon's private memory (RssAnon) after that burst, with its resident total; then the
# CPU time of reading the store again after a write. A figure from a run with any answer
# outside 2xx/3xx or any socket error shows as "REFUSED". Needs wrk and curl.
# Batches ask for positions that move on at each request (bench/xff.lua).
#   bench/bench_index.sh   (KV_RECORDS, default 1000000: how many records; KV_STORE=0: no
#                           picture store, as before there was one; KV_DAEMON_TMPDIR: the
#                           daemon's TMPDIR, a tmpfs such as /dev/shm/x to see what lands there)
set -euo pipefail
repo="$(cd "$(dirname "$0")/.." && pwd)"
source "$repo/bench/lib.sh"
records=${KV_RECORDS:-1000000}
with_store=${KV_STORE:-1}
store_fill="${KV_STORE_FILL:-$repo/build/tests/support/kv-store-fill}"

/usr/bin/python3 "$repo/bench/make_catalogue.py" "$records" "$work/daemon/data/list.json"
if [[ "$with_store" == 1 ]]; then
  [[ -x "$store_fill" ]] || { echo "needs $store_fill (cmake --build build --target kv-store-fill)" >&2; exit 1; }
  /usr/bin/python3 "$repo/bench/make_store_rows.py" "$records" |
    "$store_fill" "$work/daemon/data/pictures.db" --catalogue-count "$records"
fi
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
mb() { awk -v b="$(stat -c %s "$1")" 'BEGIN{printf "%.0f", b/1048576}'; }
echo "records: $records ($(mb "$work/daemon/data/list.json") MB)"
if [[ "$with_store" == 1 ]]; then
  echo "picture store: $records rows ($(mb "$work/daemon/data/pictures.db") MB)"
  what="start, index, details"
else
  echo "picture store: none"
  what="start, index"
fi
echo "summary answered after ${summary_s} s (daemon CPU ${summary_cpu} s: $what)"
echo "compressed form ready after ${gzip_s} s (daemon CPU ${gzip_cpu} s: $what, gzip)"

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
  "part=batch&view=date&from={from}&count=30&details=1" \
  "part=batch&view=date&from={from}&count=30&folder=$folder&details=1" \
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
  "of it file pages (RssFile) $(awk -v k="$(mem_kb "$daemon_pid" RssFile)" 'BEGIN{printf "%.1f", k/1024}') MB" \
  "and shared memory (RssShmem) $(awk -v k="$(mem_kb "$daemon_pid" RssShmem)" 'BEGIN{printf "%.1f", k/1024}') MB"

if [[ "$with_store" == 1 ]]; then
  # A pass writes one more row: the daemon reads the whole store again for the current version.
  before_cpu=$(cpu_s "$daemon_pid")
  before_tag=$(curl -s -o /dev/null -D - "$url/list.json?part=summary" | tr -d '\r' | awk 'tolower($1)=="etag:"{print $2}')
  printf '%s\n' '{"key":"photo/2024/01/img_0000000.jpg","taken":"2031-01-01T00:00:00","width":1,"height":1}' |
    "$store_fill" "$work/daemon/data/pictures.db"
  start=$(now)
  until [[ "$(curl -s -o /dev/null -D - "$url/list.json?part=summary" | tr -d '\r' | awk 'tolower($1)=="etag:"{print $2}')" != "$before_tag" ]]; do
    sleep 0.05
  done
  shown_s=$(since "$start")
  # The preparer gives the old details' memory back at the end of its round.
  sleep 2
  echo "a write to the store shows after ${shown_s} s; reading it again cost the daemon" \
    "$(awk -v a="$before_cpu" -v b="$(cpu_s "$daemon_pid")" 'BEGIN{printf "%.2f", b-a}') s CPU;" \
    "RssAnon then $(awk -v k="$(mem_kb "$daemon_pid" RssAnon)" 'BEGIN{printf "%.1f", k/1024}') MB"
fi
