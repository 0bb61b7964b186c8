#!/bin/sh
# ctest's entry to the browser test: skipped (77) without node or Chromium;
# Playwright must have been installed by scripts/deps.sh (npm ci here).
here=$(cd "$(dirname "$0")" && pwd)
if ! command -v node >/dev/null 2>&1; then
  echo "SKIPPED: node is not installed (scripts/deps.sh installs it)"
  exit 77
fi
if ! command -v chromium >/dev/null 2>&1; then
  echo "SKIPPED: chromium is not installed (scripts/deps.sh installs it)"
  exit 77
fi
if [ ! -f "$here/node_modules/playwright-core/package.json" ]; then
  echo "FAILED: playwright-core is missing in $here/node_modules: run scripts/deps.sh" >&2
  exit 1
fi
exec node "$here/serve_browser_test.mjs" "$@"
