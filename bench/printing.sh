#!/usr/bin/env bash
# Print latency: a job written through the record API (PUT
# /api/db/impressao/<id> over HTTPS keep-alive) until its first byte reaches
# a TCP printer on loopback, one job at a time; p50 and p99 over 100 jobs.
# Usage: bench/printing.sh BUILD_DIR   (as root: it needs `unshare -n`)
set -euo pipefail
here=$(cd "$(dirname "$0")" && pwd)
source "$here/lib.sh"
bench_enter_netns "$here/printing.sh" "$@"
bench_init "${1:?build dir}" printing
bench_make_identity

py=/usr/bin/python3
pin=$bench_pin
bench_make_store "
INSERT INTO registros (col, id, json) VALUES (12, 'init', CAST('{}' AS BLOB));
INSERT INTO registros (col, id, json) VALUES (0, 'bench', CAST('{\"name\":\"Bench\",\"roles\":[\"Gerente\"],\"pinHash\":\"$(bench_pin_hash bench)\"}' AS BLOB));
INSERT INTO registros (col, id, json) VALUES (9, 'bar', CAST('{\"nome\":\"Bar\",\"endereco\":\"127.0.0.1:9100\",\"setores\":[\"bar\"]}' AS BLOB));
"
# No spooler in the namespace.
export CUPS_SERVER="$work/no-cups.sock"
bench_start_server

"$py" - "$pin" <<'PY'
import http.client, json, socket, ssl, statistics, sys, threading, time
ctx = ssl.create_default_context(); ctx.check_hostname = False; ctx.verify_mode = ssl.CERT_NONE
conn = http.client.HTTPSConnection("127.0.0.1", 443, context=ctx)
def req(method, path, body, token=None):
    h = {"Host": "tulko.local"}
    if token: h["Authorization"] = "Bearer " + token
    conn.request(method, path, body=json.dumps(body), headers=h)
    r = conn.getresponse(); data = r.read()
    return r.status, data
status, data = req("POST", "/api/sessao", {"usuario": "bench", "pin": sys.argv[1]})
assert status == 200, (status, data)
token = json.loads(data)["sessao"]

lsock = socket.socket(); lsock.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
lsock.bind(("127.0.0.1", 9100)); lsock.listen(16)
first = []
done = threading.Semaphore(0)
def printer():
    while True:
        c, _ = lsock.accept()
        got = False
        while True:
            part = c.recv(65536)
            if not part: break
            if not got:
                first.append(time.perf_counter()); got = True
        c.close(); done.release()
threading.Thread(target=printer, daemon=True).start()

lines = [{"t": "Mesa 12", "b": True, "g": True, "a": "c"}, {"t": "2x Pão de queijo"}, {"t": "1x Café com leite"}]
lat = []
for i in range(100):
    t0 = time.perf_counter()
    status, data = req("PUT", f"/api/db/impressao/{i + 1}.0", {"lines": lines, "setor": "bar", "pedido": i + 1}, token)
    assert status == 204, (status, data)
    assert done.acquire(timeout=10), "the job was not printed"
    lat.append((first[-1] - t0) * 1000)
lat.sort()
print(f"job written -> first byte at the printer: p50 {statistics.median(lat):.1f} ms, "
      f"p99 {lat[int(len(lat) * 0.99) - 1]:.1f} ms (target p99 < 50 ms; {len(lat)} jobs, one at a time)")
PY
