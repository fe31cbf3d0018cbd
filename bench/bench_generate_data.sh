#!/usr/bin/env bash
# Lists an emulated bucket of N objects with `kel-varda generate-data` and reports the
# process's CPU time (user + system) and peak resident memory. The figures are the kel-varda
# process's alone: the emulator runs as a process of its own.
#   bench/bench_generate_data.sh [N ...]        (default: 10000 100000 1000000)
# KV_ROUNDS (default 1) runs each count that many times against one emulator, a row per run:
# on a shared machine the CPU figure varies from run to run.
# The emulator renders every page ahead, so serving a page costs it a lookup and a write.
# The reading of picture heads after the listing is switched off: bench_metadata_pass.sh
# measures it.
set -euo pipefail
repo="$(cd "$(dirname "$0")/.." && pwd)"
source "$repo/scripts/emulator.sh"
bin="${KV_BINARY:-$repo/build/kel-varda}"
[[ -x "$bin" ]] || { echo "build first: make" >&2; exit 1; }
[[ -x /usr/bin/time ]] || { echo "needs GNU time (apt-get install time)" >&2; exit 1; }
counts=("$@")
((${#counts[@]})) || counts=(10000 100000 1000000)
rounds=${KV_ROUNDS:-1}

printf '%-10s %10s %10s %10s %12s\n' objects user_s sys_s cpu_s peak_rss_MB
for n in "${counts[@]}"; do
  work=$(mktemp -d)
  start_emulator "$work" "$n"
  trap 'kill $EMULATOR_PID 2>/dev/null || true' EXIT
  write_emulator_config "$work/run/config/config.toml" false false false
  for ((round = 1; round <= rounds; round++)); do
    (cd "$work/run" && HOME="$work" /usr/bin/time -f '%U %S %M' -o "$work/time.txt" "$bin" generate-data >"$work/out.txt")
    read -r user sys rss <"$work/time.txt"
    cpu=$(awk -v u="$user" -v s="$sys" 'BEGIN{printf "%.2f", u+s}')
    printf '%-10s %10s %10s %10s %12.1f\n' "$n" "$user" "$sys" "$cpu" "$(awk -v k="$rss" 'BEGIN{print k/1024}')"
    tail -n 1 "$work/out.txt" >&2
  done
  kill "$EMULATOR_PID" 2>/dev/null || true
  wait "$EMULATOR_PID" 2>/dev/null || true
  trap - EXIT
  rm -rf "$work"
done
