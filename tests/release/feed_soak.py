"""The updates feed for a long time, against the release binary: 200 app
clients on keep-alive connections poll GET /api/atualizacoes every 2 s while
another writes 20 orders a second. Prints the server's resident memory and
open files at the start and at the end (they should stay flat), and the poll
latency.

    /usr/bin/python3 feed_soak.py BINARY SECONDS [POLLERS]

Runs inside a private network namespace.
"""

import json
import sys
import threading
import time

import server as srv


def percentile(values, p):
    values = sorted(values)
    return values[min(len(values) - 1, int(len(values) * p))] if values else 0.0


def main():
    binary, seconds = sys.argv[1], float(sys.argv[2])
    pollers = int(sys.argv[3]) if len(sys.argv) > 3 else 200
    srv.loopback_up()
    work, data = srv.make_data_folder()
    server = srv.Server(binary, data, work + "/server.log")
    stop = threading.Event()
    latencies, failures = [], []
    lock = threading.Lock()

    def poll(token, offset):
        api = srv.Api(token)
        boot = seq = None
        time.sleep(offset)
        while not stop.is_set():
            query = "" if boot is None else f"?boot={boot}&desde={seq}"
            start = time.monotonic()
            try:
                status, text = api.req("GET", "/api/atualizacoes" + query)
            except Exception as e:  # noqa: BLE001 - counted, then a new connection
                with lock:
                    failures.append(repr(e))
                api = srv.Api(token)
                continue
            with lock:
                latencies.append(time.monotonic() - start)
            if status != 200:
                with lock:
                    failures.append(f"{status} {text[:80]}")
            else:
                ev = json.loads(text)["eventos"]
                boot, seq = ev["boot"], ev["seq"]
            stop.wait(2.0)

    def write(token):
        api = srv.Api(token)
        n = 0
        next_at = time.monotonic()
        while not stop.is_set():
            n += 1
            status, text = api.req("PUT", f"/api/db/pedidos/{n % 500}", {"status": "novo", "n": n})
            if status != 204:
                with lock:
                    failures.append(f"write {status} {text[:80]}")
            next_at += 0.05
            stop.wait(max(0.0, next_at - time.monotonic()))

    try:
        server.start()
        token = srv.login()
        threads = [threading.Thread(target=poll, args=(token, i * 2.0 / pollers), daemon=True) for i in range(pollers)]
        threads.append(threading.Thread(target=write, args=(srv.login(),), daemon=True))
        for t in threads:
            t.start()
        warm = min(30.0, seconds / 4)
        time.sleep(warm)
        rss0, files0 = server.rss_kb(), server.open_files()
        with lock:
            latencies.clear()
        time.sleep(max(0.0, seconds - warm))
        rss1, files1 = server.rss_kb(), server.open_files()
        stop.set()
        for t in threads:
            t.join(10)
        print(f"feed soak, {seconds / 60:.1f} min with {pollers} pollers every 2 s and 20 writes/s: "
              f"RSS {rss0 / 1024:.1f} MB at the start, {rss1 / 1024:.1f} MB at the end; open files {files0} at "
              f"the start, {files1} at the end; poll p50 {percentile(latencies, 0.5) * 1000:.1f} ms, "
              f"p99 {percentile(latencies, 0.99) * 1000:.1f} ms; {len(failures)} failed requests")
        if failures:
            print("first failures: " + "; ".join(failures[:5]))
    finally:
        stop.set()
        server.stop()
        srv.remove(work)


if __name__ == "__main__":
    main()
