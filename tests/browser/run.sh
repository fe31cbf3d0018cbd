#!/usr/bin/env bash
# Runs the gallery page's browser tests: playwright-core (from the committed lockfile) driving
# Debian's chromium, against `kel-varda daemon` (KV_BINARY, default build/kel-varda).
set -euo pipefail
cd "$(dirname "$0")"

chromium="${KV_CHROMIUM:-/usr/bin/chromium}"
if [[ ! -x "$chromium" ]]; then
  echo "缺少 $chromium：请先运行 scripts/install-deps.sh --browser（Debian 软件包 chromium）" >&2
  exit 1
fi
if ! command -v node >/dev/null 2>&1 || ! command -v npm >/dev/null 2>&1; then
  echo "缺少 node 或 npm：请先运行 scripts/install-deps.sh --browser" >&2
  exit 1
fi
if [[ ! -f node_modules/playwright-core/package.json ]]; then
  npm ci --no-audit --no-fund --loglevel=error
fi

exec node --test --test-concurrency=1 ./*.test.mjs
