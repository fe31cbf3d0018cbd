#!/usr/bin/env bash
# Demonstration without a real bucket: a local COS emulator holds sample photo objects,
# `kel-varda generate-data` lists it into data/list.json, and `kel-varda daemon` serves the
# gallery on http://localhost:9999/ until Ctrl+C. The sample objects have no picture bytes
# behind them, so the gallery shows its placeholders; with a real bucket configured in
# config/config.toml, run build/kel-varda yourself.
set -euo pipefail
repo="$(cd "$(dirname "$0")/.." && pwd)"
bin="$repo/build/kel-varda"
demo="$repo/build/demo"
secret_id=AKIDexampleSecretId0123456789
secret_key='exampleSecretKey+/=0123456789abc'
bucket=examplebucket-1250000000

rm -rf "$demo"
mkdir -p "$demo/config" "$demo/home"
/usr/bin/python3 "$repo/tests/support/cos_emulator.py" --bucket "$bucket" --secret-id "$secret_id" \
  --secret-key "$secret_key" --objects 120 >"$demo/emulator.out" 2>"$demo/emulator.err" &
emulator=$!
daemon=""
cleanup() {
  [[ -n "$daemon" ]] && kill "$daemon" 2>/dev/null || true
  kill "$emulator" 2>/dev/null || true
  wait 2>/dev/null || true
}
trap cleanup EXIT INT TERM
for _ in $(seq 1 100); do
  grep -q '^PORT ' "$demo/emulator.out" 2>/dev/null && break
  sleep 0.1
done
port=$(awk '/^PORT /{print $2; exit}' "$demo/emulator.out")
[[ -n "$port" ]] || { echo "❌ COS 模拟器未能启动" >&2; cat "$demo/emulator.err" >&2; exit 1; }

cat >"$demo/config/config.toml" <<TOML
# 演示配置：存储桶由本地 COS 模拟器提供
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
check_connection = true
TOML

cd "$demo"
echo "== kel-varda generate-data =="
HOME="$demo/home" "$bin" generate-data
echo
echo "== kel-varda daemon（按 Ctrl+C 停止）=="
HOME="$demo/home" "$bin" daemon &
daemon=$!
wait "$daemon" || true
daemon=""
