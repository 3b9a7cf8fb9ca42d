#!/usr/bin/env bash
# HTTPS throughput against nginx: both serve the same bytes (the brotli app
# page and the favicon answer) with the same key and certificate and the same
# number of worker threads, in a private network namespace of their own, and
# wrk measures each with 64 keep-alive connections, in alternating rounds.
# Prints our requests/s, p99 latency and CPU time per request, nginx's, and
# the ratios.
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

# Rounds alternate the two servers (and which goes first), so a machine that
# speeds up or slows down during the run weighs on both alike. Rates and CPU
# are totals over the rounds; p99 is the median round's.
rounds=${TULKO_BENCH_ROUNDS:-3}
median() { tr ' ' '\n' | sort -n | awk '{v[NR] = $1} END {print v[int((NR + 1) / 2)]}'; }

printf '%-14s %12s %10s %12s %10s %9s %9s %11s %11s %7s  %s\n' path "ours req/s" "ours p99" "nginx req/s" "nginx p99" \
  "req/s ×" "p99 ×" "ours CPU/r" "nginx CPU/r" "CPU ×" "req/s × by round"
for path in /favicon.ico /; do
  # A short warm-up for each, then the measured runs.
  wrk -t 2 -c 8 -d 1s "https://127.0.0.1:443$path" >/dev/null
  wrk -t 2 -c 8 -d 1s "https://127.0.0.1:8443$path" >/dev/null
  ours_sum=0 ngx_sum=0 ours_ticks=0 ngx_ticks=0 ours_p99s="" ngx_p99s="" by_round=""
  for ((r = 0; r < rounds; r++)); do
    order=(ours nginx)
    ((r % 2 == 0)) || order=(nginx ours)
    for who in "${order[@]}"; do
      if [ "$who" = ours ]; then port=443 pid=$ours_pid; else port=8443 pid=$ngx_pid; fi
      t0=$(bench_cpu_ticks "$pid")
      read -r rps _ p99 < <(bench_measure "https://127.0.0.1:$port$path")
      t1=$(bench_cpu_ticks "$pid")
      if [ "$who" = ours ]; then
        ours_rps=$rps ours_sum=$(awk -v a="$ours_sum" -v b="$rps" 'BEGIN {print a + b}')
        ours_ticks=$((ours_ticks + t1 - t0)) ours_p99s="$ours_p99s $p99"
      else
        ngx_rps=$rps ngx_sum=$(awk -v a="$ngx_sum" -v b="$rps" 'BEGIN {print a + b}')
        ngx_ticks=$((ngx_ticks + t1 - t0)) ngx_p99s="$ngx_p99s $p99"
      fi
    done
    by_round="$by_round $(awk -v a="$ours_rps" -v b="$ngx_rps" 'BEGIN {printf "%.2f", a / b}')"
  done
  awk -v p="$path" -v a="$ours_sum" -v b="$(median <<<"${ours_p99s# }")" -v c="$ngx_sum" \
    -v d="$(median <<<"${ngx_p99s# }")" -v s="$duration" -v u="$tick_us" -v n="$rounds" \
    -v ot="$ours_ticks" -v nt="$ngx_ticks" -v rr="${by_round# }" 'BEGIN {
    oc = ot * u / (a * s); nc = nt * u / (c * s);
    printf "%-14s %12.0f %8.2fms %12.0f %8.2fms %9.2f %9.2f %9.1fus %9.1fus %7.2f  %s\n", p, a / n, b / 1000, c / n,
      d / 1000, a / c, b / d, oc, nc, oc / nc, rr }'
done
echo "($threads server threads each, $connections keep-alive connections, $rounds rounds of ${duration}s per server and"
echo " path; load average $(cut -d' ' -f1-3 /proc/loadavg) on $(nproc) cores at the end; req/s × is ours / nginx"
echo " (target >= 1.0), p99 × is ours / nginx (target <= 1.0), CPU × is our CPU time per request / nginx's"
echo " (target <= 1.0))"
