#!/usr/bin/env bash
# Identity proofs over HTTPS: wrk with 64 keep-alive connections on
# GET /api/identidade?desafio=<32 hex digits>; every reply is a fresh
# deterministic signature. Prints proofs/s and latency (target >= 5000/s).
# Usage: bench/identidade.sh BUILD_DIR   (as root: it needs `unshare -n`)
set -euo pipefail
here=$(cd "$(dirname "$0")" && pwd)
source "$here/lib.sh"
bench_enter_netns "$here/identidade.sh" "$@"
bench_init "${1:?build dir}" identidade
bench_make_identity
bench_make_store
# The device seed and the settings file stay in the benchmark's folder.
export TULKO_SEED_FILE="$work/device-seed" TULKO_ENV="$work/tulko.env"
bench_start_server

url="https://127.0.0.1:443/api/identidade?desafio=0123456789abcdef0123456789abcdef"
wrk -t 2 -c 8 -d 1s "$url" >/dev/null  # the first request makes the key
read -r rps p50 p99 < <(bench_measure "$url")
awk -v a="$rps" -v b="$p50" -v c="$p99" 'BEGIN {
  printf "proofs/s %.0f  p50 %.2fms  p99 %.2fms  (target >= 5000/s)\n", a, b / 1000, c / 1000 }'
echo "($threads server threads, $connections keep-alive connections, ${duration}s)"
