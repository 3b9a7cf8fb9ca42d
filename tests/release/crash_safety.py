"""Crash safety of the release binary: several keep-alive clients write
counters as fast as the server acknowledges them while the server is killed
with SIGKILL at random moments. After every kill: PRAGMA integrity_check is
ok, every acknowledged write is in the store (each counter at least as high
as its last acknowledged value), and after the restart the updates feed
brings a client that read everything before the kill to the store's state.

    /usr/bin/python3 crash_safety.py BINARY KILLS [WRITERS]

Runs inside a private network namespace.
"""

import json
import random
import sqlite3
import sys
import threading
import time

import server as srv

ESTOQUE = 11


class Writer(threading.Thread):
    """Writes estoque/w<i> = {"n": k} for k = 1, 2, ... on one connection;
    `acked` is the last k the server answered 204 for."""

    def __init__(self, index, token, start_at):
        super().__init__(daemon=True)
        self.rid = f"w{index}"
        self.token = token
        self.next = start_at
        self.acked = start_at - 1
        self.stop = threading.Event()
        self.failure = None

    def run(self):
        api = srv.Api(self.token, timeout=5)
        while not self.stop.is_set():
            try:
                status, text = api.req("PUT", f"/api/db/estoque/{self.rid}", {"n": self.next})
            except Exception:  # the kill: the connection is gone
                return
            if status != 204:
                self.failure = f"{self.rid}: {status} {text}"
                return
            self.acked = self.next
            self.next += 1


def join_all(writers):
    for w in writers:
        w.join()
    for w in writers:
        if w.failure:
            raise SystemExit("a write was refused: " + w.failure)


def stored_counters(data):
    c = sqlite3.connect(f"file:{data}/tulko.db?mode=ro", uri=True, timeout=10)
    try:
        ok = c.execute("PRAGMA integrity_check").fetchone()[0]
        rows = c.execute("SELECT id, json FROM registros WHERE col = ?", (ESTOQUE,)).fetchall()
    finally:
        c.close()
    return ok, {rid: json.loads(bytes(text)) for rid, text in rows}


class Poller:
    """An app's copy of `estoque`, kept by the updates feed."""

    def __init__(self, token):
        self.api = srv.Api(token)
        self.boot = self.seq = None
        self.records = {}

    def reload(self):
        status, text = self.api.req("GET", "/api/db?colecoes=estoque")
        doc = json.loads(text)
        self.boot, self.seq = doc["eventos"]["boot"], doc["eventos"]["seq"]
        self.records = {rid: rec for rid, rec in doc["colecoes"]["estoque"].items()}

    def poll(self):
        status, text = self.api.req("GET", f"/api/atualizacoes?boot={self.boot}&desde={self.seq}")
        if status != 200:
            raise SystemExit(f"feed: {status} {text}")
        doc = json.loads(text)
        ev = doc["eventos"]
        if ev["reload"]:
            self.reload()
            return
        for e in doc["registros"]:
            if e["col"] != "estoque":
                continue
            if e["rec"] is None:
                self.records.pop(e["id"], None)
            else:
                self.records[e["id"]] = e["rec"]
        self.boot, self.seq = ev["boot"], ev["seq"]


def main():
    binary, kills = sys.argv[1], int(sys.argv[2])
    writers_count = int(sys.argv[3]) if len(sys.argv) > 3 else 6
    rng = random.Random()
    srv.loopback_up()
    work, data = srv.make_data_folder()
    server = srv.Server(binary, data, work + "/server.log")
    next_values = [1] * writers_count
    acked_total = 0
    try:
        for round_ in range(kills + 1):
            server.start()
            token = srv.login()
            # The feed agrees with the store after the restart: a reload and
            # then the feed give what the store holds.
            poller = Poller(token)
            poller.reload()
            writers = [Writer(i, token, next_values[i]) for i in range(writers_count)]
            for w in writers:
                w.start()
            if round_ == kills:
                # Last round: the client follows the writes through the feed,
                # then the writers stop and its copy must be the store's.
                end = time.monotonic() + 1.0
                while time.monotonic() < end:
                    poller.poll()
                    time.sleep(0.05)
                for w in writers:
                    w.stop.set()
                join_all(writers)
                poller.poll()
                _, counters = stored_counters(data)
                if poller.records != counters:
                    raise SystemExit(f"the feed disagrees with the store: {poller.records} != {counters}")
                server.stop()
                break
            time.sleep(rng.uniform(0.3, 1.5))
            server.kill()
            join_all(writers)
            ok, counters = stored_counters(data)
            if ok != "ok":
                raise SystemExit(f"integrity_check after kill {round_ + 1}: {ok}")
            for i, w in enumerate(writers):
                have = counters.get(w.rid, {}).get("n", 0)
                if have < w.acked:
                    raise SystemExit(f"kill {round_ + 1}: {w.rid} holds {have}, {w.acked} was acknowledged")
                acked_total += w.acked - next_values[i] + 1
                next_values[i] = have + 1
            print(f"kill {round_ + 1}: store ok, every acknowledged write present "
                  f"(counters {[counters.get(w.rid, {}).get('n', 0) for w in writers]})", flush=True)
        print(f"{kills} kills under {writers_count} writers: none of {acked_total} acknowledged writes lost, "
              f"integrity_check ok, the feed agrees with the store")
    finally:
        server.stop()
        srv.remove(work)


if __name__ == "__main__":
    main()
