#!/usr/bin/env bash
# The outcomes screen's first draw in Chromium over a year of reports (Playwright, best of five).
#
#   bench/dashboard_draw_bench.sh [BUILD_DIR]
set -euo pipefail
build=$(cd "${1:-build}" && pwd)
cd "$(dirname "$0")/../ui"
TALLWICK_BUILD_DIR="$build" PLAYWRIGHT_SKIP_BROWSER_DOWNLOAD=1 npx playwright test --config playwright.bench.config.ts
