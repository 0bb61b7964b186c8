#!/usr/bin/env bash
# Installs the Debian packages the build, the tests and the benchmarks need,
# but only those that are missing. Non-interactive; safe to run repeatedly.
set -euo pipefail

packages=(
  build-essential cmake pkg-config git
  libgtest-dev libgmock-dev libbenchmark-dev
  clang libclang-rt-14-dev clang-format-14
  libcli11-dev libpng-dev nlohmann-json3-dev libcpp-httplib-dev
  libturbojpeg0-dev libjpeg62-turbo-dev libyuv-dev libopencv-dev
  ffmpeg
  g++-mingw-w64-x86-64 mingw-w64-x86-64-dev binutils-mingw-w64-x86-64
  python3
  chromium
)
# node and npm for the browser test: Debian's, unless a node is there already
# (a node from elsewhere brings its own npm, which Debian's npm would clash with).
if ! command -v node >/dev/null 2>&1; then packages+=(nodejs); fi
if ! command -v npm >/dev/null 2>&1; then packages+=(npm); fi

missing=()
for p in "${packages[@]}"; do
  if ! dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q "install ok installed"; then
    missing+=("$p")
  fi
done

if [ ${#missing[@]} -gt 0 ]; then
  echo "deps: installing ${missing[*]}" >&2
  SUDO=""
  if [ "$(id -u)" -ne 0 ]; then SUDO="sudo"; fi
  export DEBIAN_FRONTEND=noninteractive
  $SUDO apt-get update -q
  $SUDO apt-get install -y -q --no-install-recommends "${missing[@]}"
fi

# The browser test's Playwright (tests/tools/serve/browser), at the version
# its package-lock.json pins; it drives the installed Chromium and downloads
# no browser.
browser_test=$(cd "$(dirname "$0")/.." && pwd)/tests/tools/serve/browser
if [ ! -f "$browser_test/node_modules/playwright-core/package.json" ]; then
  echo "deps: npm ci in $browser_test" >&2
  (cd "$browser_test" && npm ci --no-audit --no-fund --loglevel=error)
fi
