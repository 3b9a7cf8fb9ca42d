#!/usr/bin/env bash
# HTTPS throughput against nginx: both serve the same bytes (the brotli app
# page and the favicon answer) with the same key and certificate and the same
# number of worker threads, in a private network namespace of their own, and
# wrk measures each with 64 keep-alive connections. Prints our requests/s and
# p99 latency, nginx's, and the ratios.
# Usage: bench/https.sh BUILD_DIR   (as root: it needs `unshare -n`)
set -euo pipefail
here=$(cd "$(dirname "$0")" && pwd)
source "$here/lib.sh"
bench_enter_netns "$here/https.sh" "$@"
bench_init "${1:?build dir}" https

page="$build/src/http/app_page/index.html.br"
[ -e "$page" ] || { echo "missing $page (build local-server first)" >&2; exit 1; }

bench_make_identity
bench_make_store
bench_start_server

# nginx with the same bytes and headers of the same size.
mkdir -p "$work/www"
cp "$page" "$work/www/page.br"
etag=$(sha256sum "$page" | cut -c1-16)
bench_start_nginx "    etag off;
$(bench_nginx_security_headers "$etag")
    location = /favicon.ico { return 204; }
    location = / {
      types { }
      default_type \"text/html; charset=utf-8\";
      add_header Content-Encoding br always;
      add_header ETag \"\\\"$etag\\\"\" always;
      add_header Cache-Control \"max-age=31536000\" always;
      add_header X-Versao $etag always;
      try_files /page.br =404;
    }"

printf '%-14s %12s %10s %12s %10s %9s %9s\n' path "ours req/s" "ours p99" "nginx req/s" "nginx p99" "req/s ×" "p99 ×"
for path in /favicon.ico /; do
  # A short warm-up for each, then the measured runs.
  wrk -t 2 -c 8 -d 1s "https://127.0.0.1:443$path" >/dev/null
  wrk -t 2 -c 8 -d 1s "https://127.0.0.1:8443$path" >/dev/null
  read -r ours_rps _ ours_p99 < <(bench_measure "https://127.0.0.1:443$path")
  read -r ngx_rps _ ngx_p99 < <(bench_measure "https://127.0.0.1:8443$path")
  awk -v p="$path" -v a="$ours_rps" -v b="$ours_p99" -v c="$ngx_rps" -v d="$ngx_p99" 'BEGIN {
    printf "%-14s %12.0f %8.2fms %12.0f %8.2fms %9.2f %9.2f\n", p, a, b / 1000, c, d / 1000, a / c, b / d }'
done
echo "($threads server threads each, $connections keep-alive connections, ${duration}s per run;"
echo " req/s × is ours / nginx (target >= 0.5), p99 × is ours / nginx (target <= 2))"
