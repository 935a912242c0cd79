#!/usr/bin/env bash
# Runs the console's browser tests (tests/console/console.test.mjs) with
# node's test runner. Skips (exit 77) with the reason when the machine lacks
# Debian's chromium, node or the project-local playwright-core that
# scripts/deps installs.
# Usage: console_browser.sh SERVER_EXE WORK_DIR [AGENT_EXE]
set -euo pipefail
here="$(cd "$(dirname "$0")" && pwd)"
exe="$(realpath "$1")" work="$(realpath -m "$2")" agent="${3:+$(realpath -m "$3")}"
if [ ! -x /usr/bin/chromium ]; then echo "SKIP: no /usr/bin/chromium (scripts/deps installs it)"; exit 77; fi
if ! command -v node >/dev/null; then echo "SKIP: no node (scripts/deps installs it)"; exit 77; fi
if [ ! -d "$here/console/node_modules/playwright-core" ]; then
  echo "SKIP: no playwright-core in tests/console/node_modules (scripts/deps installs it)"; exit 77
fi
mkdir -p "$work"
export RUVUVARO_SERVER_EXE="$exe" RUVUVARO_AGENT_EXE="$agent" CONSOLE_WORK_DIR="$work" CONSOLE_SHOTS_DIR="$work/shots"
export PLAYWRIGHT_SKIP_BROWSER_DOWNLOAD=1
cd "$here/console"
exec node --test --test-concurrency=1 console.test.mjs
