# Sourced by the demo and the benchmarks: a local COS emulator holding synthetic photo objects,
# and a configuration that points kel-varda at it.
KV_SECRET_ID=AKIDexampleSecretId0123456789
KV_SECRET_KEY='exampleSecretKey+/=0123456789abc'
KV_BUCKET=examplebucket-1250000000

# The emulator and the picture generator need Pillow: Debian's python3-pil for the system
# interpreter, Homebrew's pillow for Homebrew's interpreter on macOS.
if [[ "$(uname -s)" == "Darwin" ]] && command -v brew >/dev/null 2>&1; then
  KV_PYTHON="$(brew --prefix)/bin/python3"
else
  KV_PYTHON=/usr/bin/python3
fi

# start_emulator DIR OBJECTS [ARGS...]: starts the emulator (output in DIR), waits for its port
# and sets EMULATOR_PID and EMULATOR_PORT. OBJECTS is a count of synthetic objects, or "-" when
# ARGS name the objects (--pictures DIR). Ends the script when it does not start.
start_emulator() {
  local dir=$1 objects=$2
  shift 2
  local repo
  repo="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"
  local source=(--objects "$objects")
  [[ "$objects" == "-" ]] && source=()
  "$KV_PYTHON" "$repo/tests/support/cos_emulator.py" --bucket "$KV_BUCKET" \
    --secret-id "$KV_SECRET_ID" --secret-key "$KV_SECRET_KEY" "${source[@]}" "$@" \
    >"$dir/emulator.out" 2>"$dir/emulator.err" &
  EMULATOR_PID=$!
  # Generating a million objects takes the emulator a while.
  for _ in $(seq 1 1200); do
    grep -q '^PORT ' "$dir/emulator.out" 2>/dev/null && break
    kill -0 "$EMULATOR_PID" 2>/dev/null || break
    sleep 0.1
  done
  EMULATOR_PORT=$(awk '/^PORT /{print $2; exit}' "$dir/emulator.out")
  if [[ -z "$EMULATOR_PORT" ]]; then
    echo "❌ COS 模拟器未能启动" >&2
    cat "$dir/emulator.err" >&2
    exit 1
  fi
}

# write_emulator_config FILE CHECK_CONNECTION [PRIVATE] [READ_METADATA]: a configuration for the
# running emulator; PRIVATE (default false) sets private_bucket, READ_METADATA (default true)
# read_metadata.
write_emulator_config() {
  mkdir -p "$(dirname "$1")"
  cat >"$1" <<TOML
# 存储桶由本地 COS 模拟器提供
secret_id = "$KV_SECRET_ID"
secret_key = "$KV_SECRET_KEY"
bucket = "$KV_BUCKET"
region = "ap-guangzhou"
prefix = "photo/"
bucket_url = "http://127.0.0.1:$EMULATOR_PORT"
enable_web_server = true
listen_addr = "localhost:9999"
base_path = "/"
test_mode = false
check_connection = $2
private_bucket = ${3:-false}
read_metadata = ${4:-true}
TOML
}
