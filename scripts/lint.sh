#!/usr/bin/env bash
# Style checks CI runs after the tests: clang-format over every C++ source (no file may deviate)
# and clang-tidy over the exported compile commands, its kept checks' warnings as errors.
# Usage: scripts/lint.sh [build-dir]   (the build directory must have been configured)
#        scripts/lint.sh --format-only
set -euo pipefail
cd "$(dirname "$0")/.."
build_dir=${1:-build}

# Homebrew's llvm is keg-only: its clang-format and run-clang-tidy are not on PATH by themselves.
if [[ "$(uname -s)" == "Darwin" ]] && command -v brew >/dev/null 2>&1; then
  PATH="$(brew --prefix llvm)/bin:$PATH"
fi

echo "clang-format: checking the C++ sources"
# The layout is clang-format 14's, as CI runs it; Homebrew has no 14 for current macOS, and a
# newer one lays some lines out differently: there its findings are shown but do not fail.
format_version=$(clang-format --version | sed -E 's/.*version ([0-9]+).*/\1/')
if [[ "$(uname -s)" == "Darwin" && "$format_version" != 14 ]]; then
  git ls-files '*.cpp' '*.hpp' | xargs clang-format --dry-run ||
    echo "clang-format: version $format_version differs from CI's 14; the check above is advisory"
else
  git ls-files '*.cpp' '*.hpp' | xargs clang-format --dry-run --Werror
fi
[[ "$build_dir" == "--format-only" ]] && exit 0

if [[ ! -f "$build_dir/compile_commands.json" ]]; then
  echo "clang-tidy: $build_dir/compile_commands.json is missing; configure the build first" >&2
  exit 1
fi
tidy=$(command -v run-clang-tidy || command -v run-clang-tidy-14 || true)
if [[ -z "$tidy" ]]; then
  echo "clang-tidy: run-clang-tidy is not installed" >&2
  exit 1
fi
jobs=$(nproc 2>/dev/null || sysctl -n hw.ncpu 2>/dev/null || echo 2)
echo "clang-tidy: checking the sources and tests in $build_dir/compile_commands.json"
# The generated sources (the embedded page) are data, not code to review.
"$tidy" -p "$build_dir" -quiet -j "$jobs" \
  "$PWD/src/" "$PWD/tests/unit/" "$PWD/tests/support/"
