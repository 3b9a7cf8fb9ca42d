#!/usr/bin/env bash
# The staff web app's figures in Debian's chromium against this build's
# server (tests/app/performance_test.mjs, in a private network namespace):
# the page's transfer size, the log-in screen's draw time, a poll with 5
# changed orders applied and drawn among 200 open orders, and the interaction
# to next paint of taps on the order screen (with their p75 and the slowest).
# Prints each figure beside its target.
# Usage: bench/app.sh BUILD_DIR   (as root: it needs `unshare -n`)
set -euo pipefail
here=$(cd "$(dirname "$0")" && pwd)
build=$(cd "${1:?build dir}" && pwd)
cmake --build "$build" --target local-server >/dev/null
out=$(mktemp -d /tmp/tulko-bench-app.XXXXXX)
trap 'rm -rf "$out"' EXIT
if ! TULKO_SERVER="$build/src/main/local-server" TULKO_SOURCE_DIR="$here/.." TULKO_ARTIFACTS="$out/artifacts" \
  unshare -n -- sh -c 'ip link set lo up && exec node --test-reporter=dot "$0"' "$here/../tests/app/performance_test.mjs" \
  >"$out/log" 2>&1; then
  echo "(some figure is over twice its target; see below)"
  tail -20 "$out/log"
fi
node -e '
const { figures: f, targets: t } = JSON.parse(require("fs").readFileSync(process.argv[1], "utf8"));
const row = (what, v, target, unit) => console.log(`${what.padEnd(52)} ${String(v ?? "-").padStart(8)} ${unit}   target < ${target} ${unit}`);
row("page transfer size (brotli)", f.pageBytes, t.pageBytes, "B");
row("log-in screen drawn (median of 5 new contexts)", f.loginDrawMs, t.loginDrawMs, "ms");
row("poll of 5 orders among 200 applied and drawn (max 20)", f.pollApplyMs, t.pollApplyMs, "ms");
row("interaction to next paint, order screen taps, CPU 4x", f.inpMs, t.inpMs, "ms");
row("order screen taps, CPU 4x: p75", f.tapP75Ms, t.tapMs, "ms");
row("order screen taps, CPU 4x: slowest", f.tapWorstMs, t.tapMs, "ms");
' "$out/figures.json"
