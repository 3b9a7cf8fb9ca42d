# Shared set-up of the HTTPS benchmarks (sourced, not run): a private network
# namespace, a fresh key and certificate, a store the server boots from, our
# server and an nginx peer with the same key, and one wrk measurement.
#
# A script sources this file and then calls, in order:
#   bench_enter_netns "$0" "$@"    re-runs the script inside `unshare -n`
#   bench_init BUILD_DIR TAG        sets $build, $work, $threads, ... ; cleanup trap
#   bench_make_identity             $work/key.der cert.der pub.der key.pem cert.pem
#   bench_make_store [SQL]          $work/data/tulko.db with `tls`, `nuvem` and SQL
#   bench_start_server              our server on 443, waits for its listener
#   bench_start_nginx SERVER_BLOCK  nginx on 127.0.0.1:8443 with that server body
#   bench_measure URL [wrk args]    prints "req/s p50_us p99_us"
#   bench_cpu_ticks PID...          CPU used so far by PIDs and their children

# Sourced only: run on its own it does nothing.
(return 0 2>/dev/null) || exit 0

# Everything runs in a namespace with only a loopback interface.
bench_enter_netns() {
  local script=$1
  shift
  if [ -z "${TULKO_BENCH_NETNS:-}" ]; then
    # As root a plain network namespace; otherwise one inside a user
    # namespace (where the kernel allows it).
    local how=(unshare -n)
    [ "$(id -u)" -eq 0 ] || how=(unshare -r -n)
    exec "${how[@]}" env TULKO_BENCH_NETNS=1 bash "$script" "$@"
  fi
  ip link set lo up
}

bench_init() {
  build=$(cd "${1:?build dir}" && pwd)
  server_bin="$build/src/main/local-server"
  [ -e "$server_bin" ] || { echo "missing $server_bin (build local-server first)" >&2; exit 1; }
  threads=$(nproc)
  duration=${TULKO_BENCH_SECONDS:-10}
  connections=64
  wrk_threads=$(( threads < 4 ? threads : 4 ))
  work=$(mktemp -d "/tmp/tulko-bench-${2:-run}.XXXXXX")
  bench_pids=()
  trap bench_cleanup EXIT
}

bench_cleanup() {
  for p in "${bench_pids[@]}"; do kill "$p" 2>/dev/null || true; done
  wait 2>/dev/null || true
  rm -rf "$work"
}

# Key and certificate: SEC 1 key DER, SubjectPublicKeyInfo DER, certificate DER.
# Every benchmark user logs in with this PIN; `bench_pin_hash ID` is the
# stored hash of it for user ID of the organization "bench".
bench_pin=4826
bench_pin_hash() {
  local salt=0123456789abcdef0123456789abcdef h
  h=$(/usr/bin/python3 -c 'import hashlib,sys; print(hashlib.pbkdf2_hmac("sha256", sys.argv[1].encode(), sys.argv[2].encode(), 2000).hex())' "$bench_pin" "$salt:bench:$1")
  printf 'pbkdf2-sha256-org$2000$%s$%s' "$salt" "$h"
}

bench_make_identity() {
  openssl ecparam -name prime256v1 -genkey -noout -outform DER -out "$work/key.der" 2>/dev/null
  openssl req -new -x509 -key "$work/key.der" -keyform DER -subj /CN=tulko.local -days 30 \
    -outform DER -out "$work/cert.der" 2>/dev/null
  openssl ec -inform DER -in "$work/key.der" -pubout -outform DER -out "$work/pub.der" 2>/dev/null
  openssl ec -inform DER -in "$work/key.der" -out "$work/key.pem" 2>/dev/null
  openssl x509 -inform DER -in "$work/cert.der" -out "$work/cert.pem"
}

bench_hex() { od -An -tx1 -v "$1" | tr -d ' \n'; }

# The store with config `tls` (and `nuvem`, so no first-start pairing), plus
# whatever SQL the caller adds.
bench_make_store() {
  mkdir -p "$work/data"
  local tls_json
  tls_json="{\"chave\":\"$(bench_hex "$work/key.der")\",\"pub\":\"$(bench_hex "$work/pub.der")\",\"cert\":\"$(bench_hex "$work/cert.der")\",\"expira\":1900000000000}"
  sqlite3 "$work/data/tulko.db" <<SQL
CREATE TABLE IF NOT EXISTS registros (col INTEGER NOT NULL, id TEXT NOT NULL, json BLOB NOT NULL, UNIQUE (col, id));
CREATE TABLE IF NOT EXISTS historico (n INTEGER PRIMARY KEY AUTOINCREMENT, item BLOB NOT NULL);
INSERT INTO registros (col, id, json) VALUES (12, 'tls', CAST('$tls_json' AS BLOB));
INSERT INTO registros (col, id, json) VALUES (12, 'nuvem', CAST('{"url":"https://nuvem.invalid","org":"bench","token":"t"}' AS BLOB));
${1:-}
SQL
}

# Our server on 443; returns once it listens.
bench_start_server() {
  TULKO_DATA="$work/data" "$server_bin" 2>"$work/server.log" &
  bench_pids+=($!)
  for _ in $(seq 1 100); do
    if grep -q "servidor em https" "$work/server.log"; then return 0; fi
    sleep 0.1
  done
  echo "our server did not listen:" >&2
  cat "$work/server.log" >&2
  exit 1
}

# nginx on 127.0.0.1:8443 with our key, the same number of workers and no
# limit on requests per connection (as ours); $1 is the body of its server
# block after the listen line; files go in $work/www.
bench_start_nginx() {
  mkdir -p "$work/www" "$work/tmp"
  cat >"$work/nginx.conf" <<NGINX
user root;
worker_processes $threads;
pid $work/nginx.pid;
error_log $work/nginx.err warn;
events { worker_connections 1024; }
http {
  access_log off;
  # Its own folders, not the ones an installed nginx was built with.
  client_body_temp_path $work/tmp/body;
  proxy_temp_path $work/tmp/proxy;
  fastcgi_temp_path $work/tmp/fastcgi;
  uwsgi_temp_path $work/tmp/uwsgi;
  scgi_temp_path $work/tmp/scgi;
  keepalive_timeout 30s;
  keepalive_requests 1000000000;
  ssl_protocols TLSv1.2 TLSv1.3;
  ssl_certificate $work/cert.pem;
  ssl_certificate_key $work/key.pem;
  server_tokens off;
  server {
    listen 127.0.0.1:8443 ssl;
    root $work/www;
$1
  }
}
NGINX
  nginx -p "$work" -c "$work/nginx.conf" -g 'daemon off;' 2>>"$work/nginx.err" &
  bench_pids+=($!)
  for _ in $(seq 1 100); do
    if [ -s "$work/nginx.pid" ]; then return 0; fi
    sleep 0.1
  done
  echo "nginx did not start:" >&2
  cat "$work/nginx.err" >&2
  exit 1
}

# The security headers our replies carry, for nginx to send the same bytes.
bench_nginx_security_headers() {
  local tag=$1
  cat <<EOF
    add_header X-Content-Type-Options nosniff always;
    add_header X-Frame-Options DENY always;
    add_header Referrer-Policy no-referrer always;
    add_header Strict-Transport-Security "max-age=31536000" always;
    add_header Content-Security-Policy "default-src 'self'; script-src 'self' 'unsafe-inline'; style-src 'self' 'unsafe-inline' 'self'; img-src 'self' https: data: blob:; font-src 'self'; connect-src 'self' https:; frame-ancestors 'none'; base-uri 'none'; form-action 'self'" always;
    add_header X-Versao $tag always;
EOF
}

# A wrk latency figure ("812.00us", "1.20ms", "2s") in microseconds.
bench_us() {
  awk -v v="$1" 'BEGIN {
    n = v + 0; u = v; sub(/^[0-9.]+/, "", u);
    if (u == "us") f = 1; else if (u == "ms") f = 1000; else if (u == "s") f = 1000000; else f = 1;
    printf "%.0f", n * f }'
}

# One wrk run over $connections keep-alive connections: "req/s p50 p99" (µs).
# Extra arguments go to wrk (a Lua script, headers).
bench_measure() {
  local url=$1 out rps p50 p99 errors
  shift
  out=$(wrk -t "$wrk_threads" -c "$connections" -d "${duration}s" --latency -H "Host: tulko.local" "$@" "$url")
  rps=$(awk '/^Requests\/sec:/ {print $2}' <<<"$out")
  p50=$(bench_us "$(awk '$1 == "50%" {print $2}' <<<"$out")")
  p99=$(bench_us "$(awk '$1 == "99%" {print $2}' <<<"$out")")
  errors=$(awk '/Non-2xx or 3xx responses|Socket errors/ {print}' <<<"$out")
  [ -z "$errors" ] || echo "  ($url) $errors" >&2
  echo "$rps $p50 $p99"
}

# CPU time (clock ticks, user and system) used so far by the processes given
# and their direct children (nginx's workers). CPU per request stays
# comparable when other work on the machine takes cores from both peers.
bench_cpu_ticks() {
  local p pids=("$@")
  for p in "$@"; do
    # shellcheck disable=SC2207
    pids+=($(pgrep -P "$p" || true))
  done
  for p in "${pids[@]}"; do
    awk '{print $14 + $15}' "/proc/$p/stat" 2>/dev/null || true
  done | awk '{s += $1} END {print s + 0}'
}
