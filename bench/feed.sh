#!/usr/bin/env bash
# The updates feed under the load of a busy restaurant: 200 app clients on
# keep-alive HTTPS connections each poll GET /api/atualizacoes every 2 s (as
# the app page does, with boot and desde), while another app writes 20 orders
# a second. Prints the poll latency p50/p99, the write latency, and the
# server's CPU over the measured time.
# Usage: bench/feed.sh BUILD_DIR   (as root: it needs `unshare -n`)
set -euo pipefail
here=$(cd "$(dirname "$0")" && pwd)
source "$here/lib.sh"
bench_enter_netns "$here/feed.sh" "$@"
bench_init "${1:?build dir}" feed
bench_make_identity

py=/usr/bin/python3
pin=$bench_pin
users=""
# The session table holds 16 sessions: the pollers share 8 users' sessions,
# the writer has its own.
for u in 0 1 2 3 4 5 6 7 w; do
  users+="INSERT INTO registros (col, id, json) VALUES (0, 'u$u', CAST('{\"name\":\"U$u\",\"role\":\"Garcom\",\"pinHash\":\"$(bench_pin_hash "u$u")\"}' AS BLOB));
"
done
bench_make_store "
INSERT INTO registros (col, id, json) VALUES (12, 'init', CAST('{}' AS BLOB));
INSERT INTO registros (col, id, json) VALUES (6, '1', CAST('{\"num\":1,\"ident\":\"Mesa 1\"}' AS BLOB));
$users"
bench_start_server
server_pid=${bench_pids[0]}

PYTHONPATH="$here" "$py" - "$server_pid" "$duration" "$pin" <<'PY'
import asyncio, json, os, statistics, sys, time
from https_client import Conn

server_pid, duration, pin = int(sys.argv[1]), float(sys.argv[2]), sys.argv[3]
CLIENTS, PERIOD, WRITES_PER_S = 200, 2.0, 20

def cpu_ticks():
    fields = open(f"/proc/{server_pid}/stat").read().rsplit(")", 1)[1].split()
    return int(fields[11]) + int(fields[12])

async def login(user):
    c = await Conn().open()
    status, data = await c.request("POST", "/api/sessao", body=json.dumps({"usuario": user, "pin": pin}).encode())
    assert status == 200, (status, data)
    return json.loads(data)["sessao"]

poll_ms, write_ms, records_seen, reloads, errors = [], [], [0], [0], []
measuring = [False]

async def poller(i, token, start_at, stop_at):
    c = await Conn().open()
    boot = seq = None
    await asyncio.sleep(max(0, start_at - time.monotonic()) + (i % 100) * PERIOD / 100)
    while time.monotonic() < stop_at:
        t0 = time.monotonic()
        query = "" if boot is None else f"?boot={boot}&desde={seq}"
        status, data = await c.request("GET", "/api/atualizacoes" + query, token)
        dt = (time.monotonic() - t0) * 1000
        if status != 200:
            errors.append(status)
            return
        doc = json.loads(data)
        ev = doc["eventos"]
        if measuring[0]:
            poll_ms.append(dt)
            records_seen[0] += len(doc["registros"])
            reloads[0] += 1 if ev["reload"] and boot is not None else 0
        boot, seq = ev["boot"], ev["seq"]
        await asyncio.sleep(max(0, PERIOD - (time.monotonic() - t0)))

async def writer(token, start_at, stop_at):
    c = await Conn().open()
    n = 0
    next_at = start_at
    while time.monotonic() < stop_at:
        await asyncio.sleep(max(0, next_at - time.monotonic()))
        next_at += 1 / WRITES_PER_S
        n += 1
        body = json.dumps({"cmd": 1, "items": [{"p": "1", "q": n % 9 + 1}], "status": "novo", "waiter": "uw",
                           "n": n}, separators=(",", ":")).encode()
        t0 = time.monotonic()
        status, data = await c.request("PUT", f"/api/db/pedidos/b{n % 200}", token, body)
        if status != 204:
            errors.append((status, data))
            return
        if measuring[0]:
            write_ms.append((time.monotonic() - t0) * 1000)

async def main():
    tokens = [await login(f"u{i}") for i in range(8)]
    wtoken = await login("uw")
    warm = 2 * PERIOD
    start = time.monotonic() + 0.5
    stop = start + warm + duration
    tasks = [asyncio.create_task(poller(i, tokens[i % 8], start, stop)) for i in range(CLIENTS)]
    tasks.append(asyncio.create_task(writer(wtoken, start, stop)))
    await asyncio.sleep(start + warm - time.monotonic())
    measuring[0] = True
    t0, c0 = time.monotonic(), cpu_ticks()
    await asyncio.sleep(duration)
    c1, t1 = cpu_ticks(), time.monotonic()
    measuring[0] = False
    await asyncio.gather(*tasks)
    cpu = (c1 - c0) / os.sysconf("SC_CLK_TCK") / (t1 - t0) * 100
    q = lambda v, p: statistics.quantiles(v, n=100)[p - 1] if len(v) > 1 else float("nan")
    print(f"{CLIENTS} clients polling every {PERIOD:.0f} s, {WRITES_PER_S} orders/s, {duration:.0f} s measured")
    print(f"polls: {len(poll_ms)} ({len(poll_ms) / duration:.1f}/s), p50 {q(poll_ms, 50):.2f} ms, "
          f"p99 {q(poll_ms, 99):.2f} ms, max {max(poll_ms):.2f} ms (target p99 < 10 ms)")
    print(f"records per poll: {records_seen[0] / max(1, len(poll_ms)):.1f}, reloads: {reloads[0]}")
    print(f"writes: {len(write_ms)}, p50 {q(write_ms, 50):.2f} ms, p99 {q(write_ms, 99):.2f} ms")
    print(f"server CPU: {cpu:.1f}% of one core")
    if errors:
        print(f"errors: {errors[:5]}", file=sys.stderr)
        sys.exit(1)

asyncio.run(main())
PY
grep -E "ERROR|pane" "$work/server.log" >&2 || true
