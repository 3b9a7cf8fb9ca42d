#!/usr/bin/env bash
# HTTPS throughput against nginx: both serve the same bytes (the brotli app
# page and the favicon answer) with the same key and certificate and the same
# number of worker threads, in a private network namespace of their own, and
# wrk measures each with 64 keep-alive connections. Prints our requests/s,
# p99 latency and CPU time per request, nginx's, and the ratios.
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
ours_pid=${bench_pids[-1]}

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
ngx_pid=${bench_pids[-1]}
tick_us=$(( 1000000 / $(getconf CLK_TCK) ))

printf '%-14s %12s %10s %12s %10s %9s %9s %11s %11s %7s\n' path "ours req/s" "ours p99" "nginx req/s" "nginx p99" \
  "req/s ×" "p99 ×" "ours CPU/r" "nginx CPU/r" "CPU ×"
for path in /favicon.ico /; do
  # A short warm-up for each, then the measured runs.
  wrk -t 2 -c 8 -d 1s "https://127.0.0.1:443$path" >/dev/null
  wrk -t 2 -c 8 -d 1s "https://127.0.0.1:8443$path" >/dev/null
  t0=$(bench_cpu_ticks "$ours_pid")
  read -r ours_rps _ ours_p99 < <(bench_measure "https://127.0.0.1:443$path")
  t1=$(bench_cpu_ticks "$ours_pid")
  t2=$(bench_cpu_ticks "$ngx_pid")
  read -r ngx_rps _ ngx_p99 < <(bench_measure "https://127.0.0.1:8443$path")
  t3=$(bench_cpu_ticks "$ngx_pid")
  awk -v p="$path" -v a="$ours_rps" -v b="$ours_p99" -v c="$ngx_rps" -v d="$ngx_p99" -v s="$duration" -v u="$tick_us" \
    -v ot=$((t1 - t0)) -v nt=$((t3 - t2)) 'BEGIN {
    oc = ot * u / (a * s); nc = nt * u / (c * s);
    printf "%-14s %12.0f %8.2fms %12.0f %8.2fms %9.2f %9.2f %9.1fus %9.1fus %7.2f\n", p, a, b / 1000, c, d / 1000,
      a / c, b / d, oc, nc, oc / nc }'
done
echo "($threads server threads each, $connections keep-alive connections, ${duration}s per run; load average"
echo " $(cut -d' ' -f1-3 /proc/loadavg) on $(nproc) cores at the end; req/s × is ours / nginx (target >= 1.0),"
echo " p99 × is ours / nginx (target <= 1.0), CPU × is our CPU time per request / nginx's (target <= 1.0))"
