#!/usr/bin/env bash
# Lists an emulated bucket of N objects with `kel-varda generate-data` and reports the
# process's CPU time (user + system) and peak resident memory.
#   bench/bench_generate_data.sh [N ...]        (default: 10000 100000 1000000)
# The emulator renders every page ahead, so serving a page costs it a lookup and a write.
set -euo pipefail
repo="$(cd "$(dirname "$0")/.." && pwd)"
bin="${KV_BINARY:-$repo/build/kel-varda}"
[[ -x "$bin" ]] || { echo "build first: make" >&2; exit 1; }
[[ -x /usr/bin/time ]] || { echo "needs GNU time (apt-get install time)" >&2; exit 1; }
counts=("$@")
((${#counts[@]})) || counts=(10000 100000 1000000)

secret_id=AKIDexampleSecretId0123456789
secret_key='exampleSecretKey+/=0123456789abc'
bucket=examplebucket-1250000000

printf '%-10s %10s %10s %10s %12s\n' objects user_s sys_s cpu_s peak_rss_MB
for n in "${counts[@]}"; do
  work=$(mktemp -d)
  emu_out="$work/emulator.out"
  /usr/bin/python3 "$repo/tests/support/cos_emulator.py" --bucket "$bucket" \
    --secret-id "$secret_id" --secret-key "$secret_key" --objects "$n" >"$emu_out" 2>"$work/emulator.err" &
  emu=$!
  trap 'kill $emu 2>/dev/null || true' EXIT
  for _ in $(seq 1 600); do
    grep -q '^PORT ' "$emu_out" 2>/dev/null && break
    sleep 0.2
  done
  port=$(awk '/^PORT /{print $2; exit}' "$emu_out")
  [[ -n "$port" ]] || { echo "emulator did not start" >&2; cat "$work/emulator.err" >&2; exit 1; }
  mkdir -p "$work/run/config"
  cat >"$work/run/config/config.toml" <<TOML
secret_id = "$secret_id"
secret_key = "$secret_key"
bucket = "$bucket"
region = "ap-guangzhou"
prefix = "photo/"
bucket_url = "http://127.0.0.1:$port"
enable_web_server = true
listen_addr = "localhost:9999"
base_path = "/"
test_mode = false
check_connection = false
TOML
  (cd "$work/run" && HOME="$work" /usr/bin/time -f '%U %S %M' -o "$work/time.txt" "$bin" generate-data >"$work/out.txt")
  read -r user sys rss <"$work/time.txt"
  cpu=$(awk -v u="$user" -v s="$sys" 'BEGIN{printf "%.2f", u+s}')
  printf '%-10s %10s %10s %10s %12.1f\n' "$n" "$user" "$sys" "$cpu" "$(awk -v k="$rss" 'BEGIN{print k/1024}')"
  tail -n 1 "$work/out.txt" >&2
  kill "$emu" 2>/dev/null || true
  wait "$emu" 2>/dev/null || true
  trap - EXIT
  rm -rf "$work"
done
