#!/usr/bin/env bash
# The radio side under its largest load: 16 receivers linked, each reporting
# every 500 ms; one of them reports a new press of a registered bell and an
# app polls GET /api/atualizacoes back to back on a kept connection until
# the call is listed. Prints that delay p50/p99 (target p99 < 20 ms). Then a
# normal client's GET / p50 alone and beside 16 receivers that flood 8 KB
# reports of 250 unregistered codes each (target: under 2x). Then a
# legacy unicast mDNS query from a second namespace over a veth pair to its
# reply, p50/p99 (target < 1 ms).
# Usage: bench/radio.sh BUILD_DIR   (as root: it needs `unshare -n`)
set -euo pipefail
here=$(cd "$(dirname "$0")" && pwd)
source "$here/lib.sh"
bench_enter_netns "$here/radio.sh" "$@"
bench_init "${1:?build dir}" radio
bench_make_identity

py=/usr/bin/python3
pin=$bench_pin
token=perifericos-do-bench
token_hash=$(printf %s "$token" | sha256sum | cut -d' ' -f1)
presses=${TULKO_BENCH_PRESSES:-300}
bells=""
for k in $(seq 0 $((presses - 1))); do
  bells+="INSERT INTO registros (col, id, json) VALUES (10, '$(printf %X $((0xA000 + k)))', CAST('{\"ident\":\"Mesa $k\"}' AS BLOB));
"
done
bench_make_store "
INSERT INTO registros (col, id, json) VALUES (12, 'init', CAST('{}' AS BLOB));
INSERT INTO registros (col, id, json) VALUES (12, 'impressora', CAST('{\"hash\":\"$token_hash\"}' AS BLOB));
INSERT INTO registros (col, id, json) VALUES (0, 'app', CAST('{\"name\":\"App\",\"role\":\"Garcom\",\"pinHash\":\"$(bench_pin_hash app)\"}' AS BLOB));
$bells"

# The asker's namespace for mDNS, joined by a veth pair before the server starts.
unshare -n sleep 600 &
asker=$!
bench_pids+=($asker)
sleep 0.2
ip link add va type veth peer name vb netns "$asker"
ip addr add 10.77.0.1/24 dev va
ip link set va up
nsenter -t "$asker" -n sh -c 'ip link set lo up && ip addr add 10.77.0.2/24 dev vb && ip link set vb up'

bench_start_server

PYTHONPATH="$here" "$py" - "$token" "$pin" "$presses" <<'PY'
import asyncio, json, statistics, sys, time
import websockets
from https_client import Conn, ctx

token, pin, presses = sys.argv[1], sys.argv[2], int(sys.argv[3])

async def receiver(i, stop):
    ws = await websockets.connect("wss://127.0.0.1/api/receptor", ssl=ctx, ping_interval=None,
                                  extra_headers={"Authorization": "Receptor " + token, "X-Receptor-Id": f"r{i:02d}"})
    await ws.recv()
    async def drain():
        async for _ in ws:
            pass
    reader = asyncio.create_task(drain())
    report = json.dumps({"cc1101": 20, "rx": True, "rssi": -60, "ruido": -95, "bordas": 30})
    await asyncio.sleep(i * 0.5 / 16)
    while not stop.is_set():
        await ws.send(report)
        await asyncio.sleep(0.5)
    reader.cancel()
    await ws.close()
    return ws

async def main():
    c = await Conn().open()
    status, data = await c.request("POST", "/api/sessao", body=json.dumps({"usuario": "app", "pin": pin}).encode())
    assert status == 200, (status, data)
    session = json.loads(data)["sessao"]
    status, data = await c.request("GET", f"/api/atualizacoes?agora={int(time.time() * 1000)}", session)
    ev = json.loads(data)["eventos"]
    boot, seq = ev["boot"], ev["seq"]

    stop = asyncio.Event()
    # 15 receivers plus the one that presses: 16 linked.
    tasks = [asyncio.create_task(receiver(i, stop)) for i in range(15)]
    await asyncio.sleep(1.5)
    presser = await websockets.connect("wss://127.0.0.1/api/receptor", ssl=ctx, ping_interval=None,
                                       extra_headers={"Authorization": "Receptor " + token, "X-Receptor-Id": "pressiona"})
    await presser.recv()
    delays = []
    for k in range(presses):
        code = f"{0xA000 + k:X}"
        t0 = time.perf_counter()
        await presser.send(json.dumps({"cc1101": 20, "rssi": -60, "codigos": [{"id": code}]}))
        while True:
            status, data = await c.request("GET", f"/api/atualizacoes?boot={boot}&desde={seq}", session)
            doc = json.loads(data)
            seq = doc["eventos"]["seq"]
            if any(e["col"] == "chamados" and e["id"] == "b" + code for e in doc["registros"]):
                delays.append((time.perf_counter() - t0) * 1000)
                break
        await asyncio.sleep(0.02)
    stop.set()
    await presser.close()
    await asyncio.gather(*tasks)
    q = statistics.quantiles(delays, n=100)
    print(f"bell press to the feed, 16 receivers reporting every 500 ms, {presses} presses: "
          f"p50 {q[49]:.2f} ms, p99 {q[98]:.2f} ms, max {max(delays):.2f} ms (target p99 < 20 ms)")

asyncio.run(main())
PY

# GET / p50 of one client on a kept connection for a few seconds, in ms.
get_page_p50() {
  PYTHONPATH="$here" "$py" - "${TULKO_BENCH_FLOOD_SECONDS:-6}" <<'PY'
import asyncio, statistics, sys, time
from https_client import Conn

async def main():
    c = await Conn().open()
    for _ in range(50):
        await c.request("GET", "/")
    took, until = [], time.monotonic() + float(sys.argv[1])
    while time.monotonic() < until:
        t0 = time.perf_counter()
        status, _ = await c.request("GET", "/")
        assert status == 200, status
        took.append((time.perf_counter() - t0) * 1000)
    print(f"{statistics.median(took):.3f}")

asyncio.run(main())
PY
}

# Four receivers per process (four processes) sending reports back to back,
# each of 250 codes no bell has, new codes in every report.
flood() {
  PYTHONPATH="$here" exec "$py" - "$token" "$1" <<'PY'
import asyncio, json, random, sys
import websockets
from https_client import ctx

token, group = sys.argv[1], int(sys.argv[2])

def report(rng):
    codes = [{"id": f"{rng.randrange(0x10000, 0xFFFFF):05X}", "rssi": -61, "n": 1} for _ in range(250)]
    text = json.dumps({"cc1101": 20, "rssi": -60, "codigos": codes}, separators=(",", ":"))
    assert 7000 < len(text) <= 8192, len(text)
    return text

async def receiver(i):
    rng = random.Random(i)
    reports = [report(rng) for _ in range(64)]
    ws = await websockets.connect("wss://127.0.0.1/api/receptor", ssl=ctx, ping_interval=None, max_size=None,
                                  extra_headers={"Authorization": "Receptor " + token, "X-Receptor-Id": f"f{i:02d}"})
    async def drain():
        async for _ in ws:
            pass
    reader = asyncio.create_task(drain())
    k = 0
    while True:
        await ws.send(reports[k % len(reports)])
        k += 1

async def main():
    await asyncio.gather(*(receiver(group * 4 + j) for j in range(4)))

asyncio.run(main())
PY
}

idle=$(get_page_p50)
flooders=()
for g in 0 1 2 3; do
  flood "$g" &
  flooders+=($!)
  bench_pids+=($!)
done
sleep 2
flooded=$(get_page_p50)
for p in "${flooders[@]}"; do kill "$p" 2>/dev/null || true; done
wait "${flooders[@]}" 2>/dev/null || true
linked=$(grep -c "conectado de" "$work/server.log" || true)
awk -v i="$idle" -v f="$flooded" 'BEGIN {
  printf "GET / p50 of a normal client: alone %.2f ms, beside 16 receivers flooding 8 KB reports of 250 codes %.2f ms: %.2fx (target < 2x)\n", i, f, f / i }'
[ "$linked" -ge 32 ] || echo "  (only $linked receiver links were made in all)" >&2

nsenter -t "$asker" -n "$py" - <<'PY'
import select, socket, statistics, struct, time

q = struct.pack(">6H", 0, 0, 1, 0, 0, 0) + b"\x05tulko\x05local\x00" + struct.pack(">HH", 1, 1)
s = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
s.bind(("10.77.0.2", 0))
# Until the responder has announced its address and reads queries.
until = time.monotonic() + 10
while True:
    s.sendto(q, ("10.77.0.1", 5353))
    if select.select([s], [], [], 0.5)[0]:
        s.recv(2048)
        break
    if time.monotonic() > until:
        raise SystemExit("the mDNS responder never answered")
rtts = []
for i in range(2000):
    t0 = time.perf_counter()
    s.sendto(struct.pack(">H", i) + q[2:], ("10.77.0.1", 5353))
    if not select.select([s], [], [], 1)[0]:
        raise SystemExit(f"query {i} unanswered")
    reply = s.recv(2048)
    rtts.append((time.perf_counter() - t0) * 1000)
    assert reply[:2] == struct.pack(">H", i) and len(reply) == 95
qs = statistics.quantiles(rtts, n=100)
print(f"legacy unicast mDNS query over the veth, 2000 queries: p50 {qs[49]:.3f} ms, p99 {qs[98]:.3f} ms "
      f"(target < 1 ms)")
PY
grep -E "ERROR|pane" "$work/server.log" >&2 || true
