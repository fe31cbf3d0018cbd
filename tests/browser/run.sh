#!/usr/bin/env bash
# Runs the gallery page's browser tests: playwright-core (from the committed lockfile) driving
# Chromium or Google Chrome, against `kel-varda daemon` (KV_BINARY, default build/kel-varda).
# The browser is KV_BROWSER, else the first found at the usual places. Without one, or without
# node, the tests are skipped (status 77) with the reason, unless KV_REQUIRE_BROWSER=1 makes
# that a failure, as CI does.
set -euo pipefail
cd "$(dirname "$0")"

missing() {
  echo "$1" >&2
  if [[ "${KV_REQUIRE_BROWSER:-0}" == 1 ]]; then exit 1; fi
  echo "跳过浏览器测试" >&2
  exit 77
}

browser="${KV_BROWSER:-${KV_CHROMIUM:-}}"
if [[ -z "$browser" ]]; then
  for candidate in /usr/bin/chromium /usr/bin/chromium-browser /usr/bin/google-chrome \
      "/Applications/Google Chrome.app/Contents/MacOS/Google Chrome" \
      "/Applications/Chromium.app/Contents/MacOS/Chromium" \
      "$HOME/Applications/Google Chrome.app/Contents/MacOS/Google Chrome"; do
    if [[ -x "$candidate" ]]; then
      browser="$candidate"
      break
    fi
  done
fi
if [[ -z "$browser" || ! -x "$browser" ]]; then
  missing "缺少浏览器${browser:+ $browser}：请先运行 scripts/install-deps.sh --browser（Debian 软件包 chromium，macOS 上为 Google Chrome），或以 KV_BROWSER 指定"
fi
if ! command -v node >/dev/null 2>&1 || ! command -v npm >/dev/null 2>&1; then
  missing "缺少 node 或 npm：请先运行 scripts/install-deps.sh --browser"
fi
export KV_CHROMIUM="$browser"
if [[ ! -f node_modules/playwright-core/package.json ]]; then
  npm ci --no-audit --no-fund --loglevel=error
fi

exec node --test --test-concurrency=1 ./*.test.mjs
