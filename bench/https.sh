#!/usr/bin/env bash
# HTTPS throughput against nginx: both serve the same bytes (the brotli app
# page and the favicon answer) with the same key and certificate and the same
# number of worker threads, in a private network namespace of their own, and
# wrk measures each with 64 keep-alive connections. Prints our requests/s and
# p99 latency, nginx's, and the ratios.
# Usage: bench/https.sh BUILD_DIR   (as root: it needs `unshare -n`)
set -euo pipefail

build=$(cd "${1:?build dir}" && pwd)
here=$(cd "$(dirname "$0")" && pwd)

# Everything runs in a namespace with only a loopback interface.
if [ -z "${TULKO_BENCH_NETNS:-}" ]; then
  exec unshare -n env TULKO_BENCH_NETNS=1 bash "$here/https.sh" "$build"
fi
ip link set lo up

server_bin="$build/src/main/local-server"
page="$build/src/http/app_page/index.html.br"
for f in "$server_bin" "$page"; do
  [ -e "$f" ] || { echo "missing $f (build local-server first)" >&2; exit 1; }
done

threads=$(nproc)
duration=${TULKO_BENCH_SECONDS:-10}
connections=64
work=$(mktemp -d /tmp/tulko-bench-https.XXXXXX)
pids=()
cleanup() {
  for p in "${pids[@]}"; do kill "$p" 2>/dev/null || true; done
  wait 2>/dev/null || true
  rm -rf "$work"
}
trap cleanup EXIT

# Key and certificate: SEC 1 key DER, SubjectPublicKeyInfo DER, certificate DER.
openssl ecparam -name prime256v1 -genkey -noout -outform DER -out "$work/key.der" 2>/dev/null
openssl req -new -x509 -key "$work/key.der" -keyform DER -subj /CN=tulko.local -days 30 \
  -outform DER -out "$work/cert.der" 2>/dev/null
openssl ec -inform DER -in "$work/key.der" -pubout -outform DER -out "$work/pub.der" 2>/dev/null
openssl ec -inform DER -in "$work/key.der" -out "$work/key.pem" 2>/dev/null
openssl x509 -inform DER -in "$work/cert.der" -out "$work/cert.pem"
hex() { od -An -tx1 -v "$1" | tr -d ' \n'; }

# The store with config `tls` (and `nuvem`, so no first-start pairing).
mkdir -p "$work/data"
tls_json="{\"chave\":\"$(hex "$work/key.der")\",\"pub\":\"$(hex "$work/pub.der")\",\"cert\":\"$(hex "$work/cert.der")\",\"expira\":1900000000000}"
sqlite3 "$work/data/tulko.db" <<SQL
CREATE TABLE IF NOT EXISTS registros (col INTEGER NOT NULL, id TEXT NOT NULL, json BLOB NOT NULL, UNIQUE (col, id));
CREATE TABLE IF NOT EXISTS historico (n INTEGER PRIMARY KEY AUTOINCREMENT, item BLOB NOT NULL);
INSERT INTO registros (col, id, json) VALUES (12, 'tls', CAST('$tls_json' AS BLOB));
INSERT INTO registros (col, id, json) VALUES (12, 'nuvem', CAST('{"url":"https://nuvem.invalid","org":"bench","token":"t"}' AS BLOB));
SQL

# Our server on 443.
TULKO_DATA="$work/data" "$server_bin" 2>"$work/server.log" &
pids+=($!)

# nginx on 8443 with the same bytes, headers of the same size and no limit on
# requests per connection (as ours).
mkdir -p "$work/www"
cp "$page" "$work/www/page.br"
etag=$(sha256sum "$page" | cut -c1-16)
cat >"$work/nginx.conf" <<NGINX
user root;
worker_processes $threads;
pid $work/nginx.pid;
error_log $work/nginx.err warn;
events { worker_connections 1024; }
http {
  access_log off;
  keepalive_timeout 30s;
  keepalive_requests 1000000000;
  ssl_protocols TLSv1.2 TLSv1.3;
  ssl_certificate $work/cert.pem;
  ssl_certificate_key $work/key.pem;
  server_tokens off;
  server {
    listen 127.0.0.1:8443 ssl;
    root $work/www;
    etag off;
    add_header X-Content-Type-Options nosniff always;
    add_header X-Frame-Options DENY always;
    add_header Referrer-Policy no-referrer always;
    add_header Strict-Transport-Security "max-age=31536000" always;
    add_header Content-Security-Policy "default-src 'self'; script-src 'self' 'unsafe-inline'; style-src 'self' 'unsafe-inline' 'self'; img-src 'self' https: data: blob:; font-src 'self'; connect-src 'self' https:; frame-ancestors 'none'; base-uri 'none'; form-action 'self'" always;
    add_header X-Versao $etag always;
    location = /favicon.ico { return 204; }
    location = / {
      types { }
      default_type "text/html; charset=utf-8";
      add_header Content-Encoding br always;
      add_header ETag "\"$etag\"" always;
      add_header Cache-Control "max-age=31536000" always;
      add_header X-Versao $etag always;
      try_files /page.br =404;
    }
  }
}
NGINX
nginx -p "$work" -c "$work/nginx.conf" -g 'daemon off;' 2>>"$work/nginx.err" &
pids+=($!)

# Both must answer before measuring.
for _ in $(seq 1 100); do
  if grep -q "servidor em https" "$work/server.log" && [ -s "$work/nginx.pid" ]; then break; fi
  sleep 0.1
done
grep -q "servidor em https" "$work/server.log" || { echo "our server did not listen:" >&2; cat "$work/server.log" >&2; exit 1; }

wrk_threads=$(( threads < 4 ? threads : 4 ))
# Requests/s and p99 in microseconds of one wrk run.
measure() {
  local url=$1 out
  out=$(wrk -t "$wrk_threads" -c "$connections" -d "${duration}s" --latency -H "Host: tulko.local" "$url")
  local rps p99
  rps=$(awk '/^Requests\/sec:/ {print $2}' <<<"$out")
  p99=$(awk '$1 == "99%" {print $2}' <<<"$out")
  p99=$(awk -v v="$p99" 'BEGIN {
    n = v + 0; u = v; sub(/^[0-9.]+/, "", u);
    if (u == "us") f = 1; else if (u == "ms") f = 1000; else if (u == "s") f = 1000000; else f = 1;
    printf "%.0f", n * f }')
  local errors
  errors=$(awk '/Non-2xx or 3xx responses|Socket errors/ {print}' <<<"$out")
  [ -z "$errors" ] || echo "  ($url) $errors" >&2
  echo "$rps $p99"
}

printf '%-14s %12s %10s %12s %10s %9s %9s\n' path "ours req/s" "ours p99" "nginx req/s" "nginx p99" "req/s ×" "p99 ×"
for path in /favicon.ico /; do
  # A short warm-up for each, then the measured runs.
  wrk -t 2 -c 8 -d 1s "https://127.0.0.1:443$path" >/dev/null
  wrk -t 2 -c 8 -d 1s "https://127.0.0.1:8443$path" >/dev/null
  read -r ours_rps ours_p99 < <(measure "https://127.0.0.1:443$path")
  read -r ngx_rps ngx_p99 < <(measure "https://127.0.0.1:8443$path")
  awk -v p="$path" -v a="$ours_rps" -v b="$ours_p99" -v c="$ngx_rps" -v d="$ngx_p99" 'BEGIN {
    printf "%-14s %12.0f %8.2fms %12.0f %8.2fms %9.2f %9.2f\n", p, a, b / 1000, c, d / 1000, a / c, b / d }'
done
echo "($threads server threads each, $connections keep-alive connections, ${duration}s per run;"
echo " req/s × is ours / nginx (target >= 0.5), p99 × is ours / nginx (target <= 2))"
