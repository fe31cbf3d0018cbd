#!/usr/bin/env bash
# Installs what building and testing Kel-Varda needs; installs only what is missing, so it is
# safe to run again.
set -euo pipefail

need_browser=0
for arg in "$@"; do
  case "$arg" in
    --browser) need_browser=1 ;;
  esac
done

if [[ "$(uname -s)" == "Darwin" ]]; then
  # llvm gives clang-format and clang-tidy for `make lint` (keg-only: scripts/lint.sh puts its
  # bin first on PATH); node runs the browser tests.
  formulae=(cmake ninja pkgconf boost curl openssl@3 pugixml tomlplusplus fmt qrencode googletest google-benchmark zlib
            python pillow zbar exiv2 sqlite libheif llvm)
  if ((need_browser)); then formulae+=(node); fi
  missing=()
  for f in "${formulae[@]}"; do
    brew list --versions "$f" >/dev/null 2>&1 || missing+=("$f")
  done
  if ((${#missing[@]})); then brew install "${missing[@]}"; fi

  # The end-to-end tests run under a Python of their own, with pytest, pexpect and Pillow: the
  # macOS one has none of them, and Homebrew's refuses packages installed beside its own.
  venv="$(cd "$(dirname "$0")/.." && pwd)/build/venv"
  if [[ ! -x "$venv/bin/python3" ]]; then
    "$(brew --prefix)/bin/python3" -m venv "$venv"
  fi
  if ! "$venv/bin/python3" -c 'import pytest, pexpect, PIL' >/dev/null 2>&1; then
    "$venv/bin/python3" -m pip install --quiet --disable-pip-version-check pytest pexpect Pillow
  fi

  # The browser tests drive Chrome or Chromium (KV_BROWSER names another); Homebrew's
  # chromium cask no longer installs, as it fails Gatekeeper, so Google Chrome it is.
  if ((need_browser)) && [[ -z "${KV_BROWSER:-}" ]] &&
     [[ ! -x "/Applications/Google Chrome.app/Contents/MacOS/Google Chrome" ]] &&
     [[ ! -x "/Applications/Chromium.app/Contents/MacOS/Chromium" ]] &&
     [[ ! -x "$HOME/Applications/Google Chrome.app/Contents/MacOS/Google Chrome" ]]; then
    brew install --cask google-chrome
  fi
  exit 0
fi

packages=(
  build-essential cmake ninja-build pkg-config
  libboost-dev libcurl4-openssl-dev libssl-dev libpugixml-dev libtomlplusplus-dev
  libexiv2-dev libsqlite3-dev exiv2 libheif-examples
  clang-format clang-tidy libfmt-dev libqrencode-dev libgtest-dev libgmock-dev libbenchmark-dev zlib1g-dev
  python3 python3-pytest python3-pexpect python3-pil media-types zbar-tools iproute2 util-linux
)
if ((need_browser)); then
  packages+=(chromium)
  # Node.js may come from elsewhere than Debian; only install Debian's when there is none.
  command -v node >/dev/null 2>&1 && command -v npm >/dev/null 2>&1 || packages+=(nodejs npm)
fi

missing=()
for p in "${packages[@]}"; do
  status=$(dpkg-query -W -f='${Status}' "$p" 2>/dev/null || true)
  [[ "$status" == "install ok installed" ]] || missing+=("$p")
done
if ((${#missing[@]})); then
  SUDO=""
  if [[ $(id -u) -ne 0 ]]; then SUDO="sudo"; fi
  echo "正在安装缺少的软件包: ${missing[*]}"
  $SUDO apt-get update -qq
  DEBIAN_FRONTEND=noninteractive $SUDO apt-get install -y -qq --no-install-recommends "${missing[@]}"
fi
