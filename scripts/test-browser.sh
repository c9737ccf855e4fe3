#!/bin/sh
# The browser view's tests: installs the pinned playwright-core from the lock
# file (it drives Debian's chromium; no browser is downloaded), then runs
# them against the twin in BUILD. The screenshot lands in BUILD/browser/.
set -eu
BUILD=${1:-build}
ROOT=$(cd "$(dirname "$0")/.." && pwd)
BUILD=$(cd "$BUILD" && pwd)
cd "$ROOT/tests/browser"
if [ ! -d node_modules/playwright-core ] || ! cmp -s package-lock.json node_modules/.package-lock.json.copy; then
  npm ci --no-audit --no-fund --loglevel=error
  cp package-lock.json node_modules/.package-lock.json.copy
fi
VEK_TWIN_BIN="$BUILD/vek-twin" VEK_WS_DEMO_BIN="$BUILD/ws-demo-twin" VEK_BROWSER_ARTEFACTS="$BUILD/browser" \
  node --test --test-concurrency=1 view.test.mjs ws_view.test.mjs
