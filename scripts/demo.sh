#!/usr/bin/env bash
# Demonstration without a real bucket: a few dozen camera-sized pictures are drawn afresh, with
# the metadata cameras write (capture dates over several years, three cameras, pictures stored
# sideways with an orientation tag, HEIC from the phone, PNG without any), a local COS
# emulator serves them as a private bucket (unsigned reads refused, thumbnails made on request),
# `kel-varda generate-data` lists it into data/list.json, and `kel-varda daemon` serves the
# gallery on http://localhost:9999/ until Ctrl+C, handing the browser signed picture addresses.
# With a real bucket configured in config/config.toml, run build/kel-varda yourself.
set -euo pipefail
repo="$(cd "$(dirname "$0")/.." && pwd)"
source "$repo/scripts/emulator.sh"
bin="$repo/build/kel-varda"
demo="$repo/build/demo"

rm -rf "$demo"
mkdir -p "$demo/home"
daemon=""
EMULATOR_PID=""
cleanup() {
  [[ -n "$daemon" ]] && kill "$daemon" 2>/dev/null || true
  [[ -n "$EMULATOR_PID" ]] && kill "$EMULATOR_PID" 2>/dev/null || true
  wait 2>/dev/null || true
}
trap cleanup EXIT INT TERM
echo "== 生成示例图片 =="
"$KV_PYTHON" "$repo/tests/support/make_pictures.py" "$demo/bucket" 36 --mixed
start_emulator "$demo" - --pictures "$demo/bucket" --private
write_emulator_config "$demo/config/config.toml" true true

cd "$demo"
echo "== kel-varda generate-data =="
HOME="$demo/home" "$bin" generate-data
echo
echo "== kel-varda daemon（按 Ctrl+C 停止）=="
HOME="$demo/home" "$bin" daemon &
daemon=$!
wait "$daemon" || true
daemon=""
