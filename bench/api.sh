#!/usr/bin/env bash
# Record API throughput with a logged-in session: wrk over HTTPS keep-alive on
# GET /api/db/produtos/<id> and on PUT /api/db/pedidos/<id> with changing
# bodies, against nginx serving the same record bytes as a static file from
# the same key and certificate; the PUT latency at a fixed offered rate
# (open loop, from each request's due time); where the server's CPU goes
# under the GET load (perf, folded stacks kept as an artifact); and the time
# of one log-in.
# Usage: bench/api.sh BUILD_DIR   (as root: it needs `unshare -n`)
set -euo pipefail
here=$(cd "$(dirname "$0")" && pwd)
source "$here/lib.sh"
bench_enter_netns "$here/api.sh" "$@"
bench_init "${1:?build dir}" api
bench_make_identity

py=/usr/bin/python3
pin=$bench_pin
product='{"name":"Suco de laranja","desc":"300 ml, sem acucar","price":8.5,"cat":"bebidas","sector":"bar","stock":40,"g":["a","b"],"code":"123"}'
bench_make_store "
INSERT INTO registros (col, id, json) VALUES (12, 'init', CAST('{}' AS BLOB));
INSERT INTO registros (col, id, json) VALUES (0, 'bench', CAST('{\"name\":\"Bench\",\"roles\":[\"Gerente\"],\"pinHash\":\"$(bench_pin_hash bench)\"}' AS BLOB));
INSERT INTO registros (col, id, json) VALUES (1, 'p1', CAST('$product' AS BLOB));
INSERT INTO registros (col, id, json) VALUES (6, '1', CAST('{\"num\":1,\"ident\":\"Mesa 1\"}' AS BLOB));
"
bench_start_server

mkdir -p "$work/www"; printf "%s" "$product" >"$work/www/produto.json"
bench_start_nginx "    etag off;
$(bench_nginx_security_headers 304cc36bb6997405)
    add_header Cache-Control no-store always;
    location = /produto.json { types { } default_type \"application/json; charset=utf-8\"; }"

# Log-in: the median of 20 on one connection (PBKDF2 of 2000 rounds each),
# and one on a new connection (with its TLS handshake). The last token is
# the benchmark's session.
read -r login_ms login_new_ms token < <("$py" - "$pin" <<'PY'
import http.client, json, ssl, statistics, sys, time
ctx = ssl.create_default_context(); ctx.check_hostname = False; ctx.verify_mode = ssl.CERT_NONE
body = json.dumps({"usuario": "bench", "pin": sys.argv[1]})
def login(conn):
    conn.request("POST", "/api/sessao", body=body, headers={"Host": "tulko.local"})
    r = conn.getresponse(); data = r.read()
    assert r.status == 200, (r.status, data)
    return json.loads(data)["sessao"]
conn = http.client.HTTPSConnection("127.0.0.1", 443, context=ctx)
login(conn)
times = []
for _ in range(20):
    t = time.perf_counter(); login(conn); times.append(time.perf_counter() - t)
t = time.perf_counter()
fresh = http.client.HTTPSConnection("127.0.0.1", 443, context=ctx)
token = login(fresh)
new_ms = (time.perf_counter() - t) * 1000
print(f"{statistics.median(times) * 1000:.2f} {new_ms:.2f} {token}")
PY
)

cat >"$work/auth.lua" <<LUA
wrk.headers["Authorization"] = "Bearer $token"
LUA
cat >"$work/put.lua" <<LUA
wrk.headers["Authorization"] = "Bearer $token"
local n = 0
request = function()
  n = n + 1
  local body = string.format('{"cmd":1,"items":[{"p":"p1","q":%d}],"status":"novo","waiter":"bench","n":%d}', n % 9 + 1, n)
  return wrk.format("PUT", "/api/db/pedidos/b" .. (n % 64), nil, body)
end
LUA

# Warm-up, then the measured runs.
wrk -t 2 -c 8 -d 1s -s "$work/auth.lua" "https://127.0.0.1:443/api/db/produtos/p1" >/dev/null
wrk -t 2 -c 8 -d 1s "https://127.0.0.1:8443/produto.json" >/dev/null
server_pid=${bench_pids[0]}
perf_out=${TULKO_BENCH_ARTIFACTS:-$PWD/bench-out}
mkdir -p "$perf_out"
perf record -q -F 499 -g -p "$server_pid" -o "$work/perf.data" -- sleep "$duration" 2>/dev/null &
perf_pid=$!
read -r get_rps get_p50 get_p99 < <(bench_measure "https://127.0.0.1:443/api/db/produtos/p1" -s "$work/auth.lua")
wait "$perf_pid" || true
read -r ngx_rps ngx_p50 ngx_p99 < <(bench_measure "https://127.0.0.1:8443/produto.json")
read -r put_rps put_p50 put_p99 < <(bench_measure "https://127.0.0.1:443/api/db/pedidos/b0" -s "$work/put.lua")
put_rate=2000
read -r ol_sent ol_ok ol_p50 ol_p99 ol_p999 ol_max < <("$build/bench/open_loop" 443 "$put_rate" "$duration" "$connections" "$token")

# One line per distinct stack, "frame;frame;... samples", outermost first.
perf script -i "$work/perf.data" 2>/dev/null | awk '
  /^[^ \t]/ { stack = ""; next }
  /^[ \t]+[0-9a-f]+ / { sym = $2; sub(/\+0x[0-9a-f]+$/, "", sym); stack = stack == "" ? sym : sym ";" stack; next }
  /^$/ { if (stack != "") n[stack]++; stack = "" }
  END { for (s in n) print s, n[s] }' >"$perf_out/api-get.folded"
lock_share=$(awk '{ total += $NF } /lock_contended/ { lock += $NF } END { printf "%.1f", total ? 100 * lock / total : 0 }' "$perf_out/api-get.folded")

printf '%-32s %12s %10s %10s\n' request "req/s" p50 p99
row() { awk -v n="$1" -v r="$2" -v a="$3" -v b="$4" 'BEGIN { printf "%-32s %12.0f %8.2fms %8.2fms\n", n, r, a / 1000, b / 1000 }'; }
row "GET /api/db/produtos/p1" "$get_rps" "$get_p50" "$get_p99"
row "PUT /api/db/pedidos/<id>" "$put_rps" "$put_p50" "$put_p99"
row "nginx static (same bytes)" "$ngx_rps" "$ngx_p50" "$ngx_p99"
awk -v a="$get_rps" -v c="$ngx_rps" 'BEGIN { printf "record GET / nginx static req/s: %.2f (target >= 0.7)\n", a / c }'
# The saturated PUT rate against the one measured before group commit, on a
# quiet 8-core machine with this same wrk load.
put_anchor=9700
awk -v a="$put_rps" -v c="$put_anchor" 'BEGIN { printf "record PUT saturated: %.0f req/s, %.2fx the %d/s before group commit (target >= 2x)\n", a, a / c, c }'
awk -v p="$put_p99" 'BEGIN { printf "record PUT p99 saturated (closed loop): %.2f ms\n", p / 1000 }'
awk -v s="$ol_sent" -v k="$ol_ok" -v a="$ol_p50" -v b="$ol_p99" -v c="$ol_p999" -v m="$ol_max" -v r="$put_rate" 'BEGIN {
  printf "record PUT open loop at %d/s: %d sent, %d ok, p50 %.2f ms, p99 %.2f ms (target < 5 ms), p99.9 %.2f ms, max %.2f ms\n", r, s, k, a / 1000, b / 1000, c / 1000, m / 1000 }'
echo "database lock waiting under the GET load: ${lock_share}% of the server's CPU samples (target < 5%; stacks in $perf_out/api-get.folded)"
echo "log-in: ${login_ms} ms on a kept connection (median of 20), ${login_new_ms} ms on a new one"
echo "($threads server threads each, $connections keep-alive connections, ${duration}s per run)"
grep -E "ERROR|pane" "$work/server.log" >&2 || true
