#!/usr/bin/env bash
# The reading of picture heads after `kel-varda generate-data`, against an emulated bucket in
# which every picture holds the bytes of one camera-sized demo JPEG and every object request
# waits KV_DELAY_MS (default 50) first, as a distant service does.
#   bench/bench_metadata_pass.sh [PICTURES_FOR_TIME [PICTURES_FOR_MEMORY]]
#                                (default: 100000 1000000)
# For the first count it reports the listing alone (read_metadata = false), the first pass
# (the build with the pass, less the listing alone), the second pass (nothing to read) and
# what the first pass asked the bucket (requests and bytes, from the emulator's counts). For
# the second count it reports the peak resident memory of a first pass (without the delay,
# which only stretches the run). Times are wall-clock seconds of the kel-varda process; the
# emulator runs as a process of its own.
set -euo pipefail
repo="$(cd "$(dirname "$0")/.." && pwd)"
source "$repo/scripts/emulator.sh"
bin="${KV_BINARY:-$repo/build/kel-varda}"
[[ -x "$bin" ]] || { echo "build first: make" >&2; exit 1; }
[[ -x /usr/bin/time ]] || { echo "needs GNU time (apt-get install time)" >&2; exit 1; }
timed_count=${1:-100000}
memory_count=${2:-1000000}
delay_ms=${KV_DELAY_MS:-50}

work=$(mktemp -d)
EMULATOR_PID=""
cleanup() {
  [[ -n "$EMULATOR_PID" ]] && kill "$EMULATOR_PID" 2>/dev/null || true
  wait 2>/dev/null || true
  rm -rf "$work"
}
trap cleanup EXIT

# One demo picture at camera size, with the metadata a camera writes.
"$KV_PYTHON" "$repo/tests/support/make_pictures.py" "$work/pictures" 3 >/dev/null
picture=$(find "$work/pictures" -name '*.jpg' | head -n 1)
printf 'picture: %s bytes (%s)\n' "$(stat -c %s "$picture")" "${picture#"$work"/pictures/}"

stats() { curl -fsS "http://127.0.0.1:$EMULATOR_PORT/__stats?reset=1"; }

# run NAME READ_METADATA: one generate-data in $work/run; sets SECONDS_TAKEN and RSS_MB.
run() {
  write_emulator_config "$work/run/config/config.toml" false false "$2"
  local start end
  start=$(date +%s.%N)
  (cd "$work/run" && HOME="$work" /usr/bin/time -f '%M' -o "$work/time.txt" "$bin" generate-data \
    >"$work/$1.out" 2>&1)
  end=$(date +%s.%N)
  SECONDS_TAKEN=$(awk -v a="$start" -v b="$end" 'BEGIN{printf "%.2f", b - a}')
  RSS_MB=$(awk '{printf "%.1f", $1 / 1024}' "$work/time.txt")
}

start_emulator "$work" "$timed_count" --object-data "$picture" --delay-ms "$delay_ms"
mkdir -p "$work/run"
run listing false
listing=$SECONDS_TAKEN
stats >/dev/null
run first true
first=$SECONDS_TAKEN
first_rss=$RSS_MB
first_stats=$(stats)
run second true
second=$SECONDS_TAKEN
second_stats=$(stats)
kill "$EMULATOR_PID"
wait "$EMULATOR_PID" 2>/dev/null || true
EMULATOR_PID=""

echo "objects: $timed_count, object delay: ${delay_ms} ms"
printf '%-34s %8s s\n' "listing alone" "$listing"
printf '%-34s %8s s  (build %s s, peak %s MB)\n' "first pass (build less listing)" \
  "$(awk -v a="$first" -v b="$listing" 'BEGIN{printf "%.2f", a - b}')" "$first" "$first_rss"
printf '%-34s %8s s  (build %s s)\n' "second pass (build less listing)" \
  "$(awk -v a="$second" -v b="$listing" 'BEGIN{printf "%.2f", a - b}')" "$second"
echo "first pass asked:  $first_stats"
echo "second pass asked: $second_stats"
grep '📷' "$work/first.out" || true

rm -rf "$work/run"
start_emulator "$work" "$memory_count" --object-data "$picture"
mkdir -p "$work/run"
run memory-listing false
listing_rss=$RSS_MB
listing_seconds=$SECONDS_TAKEN
run memory true
echo "objects: $memory_count, no delay"
printf '%-34s %8s MB  (%s s)\n' "peak RSS, listing alone" "$listing_rss" "$listing_seconds"
printf '%-34s %8s MB  (%s s)\n' "peak RSS, listing and first pass" "$RSS_MB" "$SECONDS_TAKEN"
grep '📷' "$work/memory.out" || true
