"""Client side of the updates feed and administrator route tests against the
real server, run by feed_binary_test as:

    /usr/bin/python3 feed_scenarios.py <scenario> <data folder>

Users, log-in and the HTTPS client come from the record API scenarios.
"""

import http.client
import json
import os
import socket
import sys
import threading
import time

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "db_api"))
import api_scenarios as api  # noqa: E402
from api_scenarios import Api, check, eq  # noqa: E402


class Poller:
    """An app that keeps its copy of some collections by polling the feed."""

    def __init__(self, session, collections):
        self.api = session
        self.collections = collections
        self.boot = None
        self.seq = None
        self.records = {}
        self.reloads = 0
        self.polls = 0

    def reload(self):
        doc = json.loads(self.api.expect("GET", "/api/db?colecoes=" + ",".join(self.collections), 200))
        self.boot, self.seq = doc["eventos"]["boot"], doc["eventos"]["seq"]
        self.records = {(col, rid): rec for col in self.collections for rid, rec in doc["colecoes"][col].items()}
        self.reloads += 1

    def poll(self):
        query = "" if self.boot is None else f"?boot={self.boot}&desde={self.seq}"
        text = self.api.expect("GET", "/api/atualizacoes" + query, 200)
        doc = json.loads(text)  # the whole reply is JSON
        self.polls += 1
        eq(list(doc), ["eventos", "registros"], "feed members")
        ev = doc["eventos"]
        if ev["reload"]:
            eq(doc["registros"], [], "no records with a reload")
            self.reload()
            return doc
        keys = [(e["col"], e["id"]) for e in doc["registros"]]
        eq(len(keys), len(set(keys)), f"each record once ({keys})")
        changed = {(c["col"], c["id"]) for c in ev["changes"]}
        for e in doc["registros"]:
            eq(list(e), ["col", "id", "rec"], "entry members")
            check((e["col"], e["id"]) in changed, f"entry {e} among the events")
            if e["col"] not in self.collections:
                continue
            if e["rec"] is None:
                self.records.pop((e["col"], e["id"]), None)
            else:
                self.records[(e["col"], e["id"])] = e["rec"]
        self.seq = ev["seq"]
        return doc


def scenario_sync():
    chefe, garcom, caixa = api.sessions()
    api.store("comandas", "1", json.dumps({"num": 1, "ident": "Mesa 1"}))
    boss = Api(chefe.token)
    watcher = Poller(Api(chefe.token), ["pedidos", "clientes"])
    waiter_view = Poller(Api(garcom.token), ["pedidos", "clientes"])
    watcher.poll()
    waiter_view.poll()
    eq(watcher.reloads, 1, "a first poll without boot reloads")

    errors = []

    def writer():
        try:
            for i in range(240):
                oid = f"w{i % 12}"
                garcom.expect("PUT", f"/api/db/pedidos/{oid}", 204, "",
                              {"cmd": 1, "items": [{"p": "1", "q": i}], "status": "novo", "waiter": "garcom"})
                if i % 20 == 7:
                    caixa.expect("PUT", f"/api/db/clientes/c{i}", 204, "", {"name": f"Cliente {i}"})
                if i % 30 == 29:
                    boss.expect("DELETE", f"/api/db/pedidos/w{(i + 5) % 12}", 204, "")
                time.sleep(0.004)
        except Exception as e:  # noqa: BLE001
            errors.append(repr(e))

    t = threading.Thread(target=writer)
    t.start()
    while t.is_alive():
        watcher.poll()
        waiter_view.poll()
        time.sleep(0.03)
    t.join()
    eq(errors, [], "writes")
    watcher.poll()
    waiter_view.poll()
    check(watcher.polls > 10, f"polled while writing ({watcher.polls})")
    print(f"sync: {watcher.polls} polls, {watcher.reloads} reloads, {len(watcher.records)} records", flush=True)

    final = json.loads(chefe.expect("GET", "/api/db?colecoes=pedidos,clientes", 200))["colecoes"]
    expected = {(col, rid): rec for col in ("pedidos", "clientes") for rid, rec in final[col].items()}
    eq(watcher.records, expected, "the polling app holds every change")
    waiter_orders = {k: v for k, v in waiter_view.records.items() if k[0] == "pedidos"}
    eq(waiter_orders, {k: v for k, v in expected.items() if k[0] == "pedidos"}, "orders seen by the waiter")
    eq([k for k in waiter_view.records if k[0] == "clientes"], [], "customers never reach a waiter")

    # A record written three times between two polls is listed once, with its
    # last content; a deleted one is null.
    seq = watcher.seq
    for q in (1, 2, 3):
        garcom.expect("PUT", "/api/db/pedidos/tres", 204, "", {"cmd": 1, "items": [{"p": "1", "q": q}]})
    boss.expect("DELETE", "/api/db/pedidos/w0", 204, "")
    doc = watcher.poll()
    eq(len(doc["eventos"]["changes"]), 4, "every change in the events")
    eq(doc["registros"], [{"col": "pedidos", "id": "tres", "rec": {"cmd": 1, "items": [{"p": "1", "q": 3}]}},
                          {"col": "pedidos", "id": "w0", "rec": None}], "records once, deleted as null")
    check(watcher.seq == seq + 4, "seq moved by four")

    # Seventy writes behind: the next poll reloads.
    reloads = watcher.reloads
    for i in range(70):
        garcom.expect("PUT", f"/api/db/pedidos/r{i}", 204, "", {"cmd": 1, "items": []})
    doc = watcher.poll()
    check(doc["eventos"]["reload"], "reload after 70 writes")
    eq(watcher.reloads, reloads + 1, "the app reloaded")
    check(("pedidos", "r69") in watcher.records, "the reload has the new orders")


def scenario_admin():
    chefe, garcom, caixa = api.sessions()

    specs = json.loads(chefe.expect("GET", "/api/specs", 200))
    eq(list(specs), ["board", "memory", "flash", "database", "network", "radio433"], "status document keys")
    eq(specs["board"]["module"], "Windows", "module")
    eq(specs["board"]["firmware"], "0.2.151", "firmware")
    check(specs["memory"]["mainSram"]["size"] > 0, "memory size")
    check(specs["flash"]["firmware"]["used"] > 0, "program size")
    eq(specs["network"]["hostname"], "tulko.local", "hostname")
    eq(specs["radio433"], False, "radio")
    garcom.expect("GET", "/api/specs", 403, "sem permissao")
    chefe.expect("POST", "/api/specs", 404, "404")

    first = json.loads(chefe.expect("GET", "/api/logs?desde=0", 200))
    eq(list(first), ["text", "start", "next"], "log excerpt members")
    check("INFO  [auth] chefe entrou\n" in first["text"], "log-in line in the log")
    check(first["text"].endswith("\n"), "whole lines")
    api.login_token("caixa", "3333")
    second = json.loads(chefe.expect("GET", f"/api/logs?desde={first['next']}", 200))
    eq(second["start"], first["next"], "continues where the last read ended")
    check("INFO  [auth] caixa entrou\n" in second["text"], f"the new line ({second['text']!r})")
    check("chefe entrou" not in second["text"], "earlier lines are not repeated")
    garcom.expect("GET", "/api/logs", 403, "sem permissao")

    doc = json.loads(chefe.expect("GET", "/api/atualizacoes?servidor=1&logs=0&radio=1", 200))
    eq(list(doc), ["eventos", "registros", "specs", "backup", "radio", "logs"], "administrator members")
    eq(list(doc["backup"]), ["configured", "running", "lastAttemptAgo", "lastSuccessAgo", "nextIn", "httpStatus",
                             "syncAgo", "bytes", "received", "redePropria", "version", "error", "syncError",
                             "firmware", "latencia"], "cloud status members")
    eq(doc["backup"]["version"], "0.2.151", "cloud status version")
    doc = json.loads(garcom.expect("GET", "/api/atualizacoes?servidor=1&logs=0&radio=1", 200))
    eq(list(doc), ["eventos", "registros"], "a waiter gets no administrator members")

    conn = chefe.conn
    conn.request("POST", "/api/backup/agora", headers={"Authorization": "Bearer " + chefe.token})
    r = conn.getresponse()
    eq((r.status, r.getheader("Content-Length"), r.read()), (202, "0", b""), "backup request")

    garcom.expect("POST", "/api/sair", 204, "")
    garcom.expect("GET", "/api/atualizacoes", 401, "sessao invalida: entre novamente")
    caixa.expect("GET", "/api/atualizacoes", 200)


# Overridden by the test (TULKO_FEED_SECONDS) for a shorter run.
COUNTER_SECONDS = float(os.environ.get("TULKO_FEED_SECONDS", "60"))


def counter_order(n):
    return {"cmd": 1, "items": [{"p": "1", "q": n}], "status": "novo", "waiter": "garcom"}


def held_counter(poller, key):
    rec = poller.records.get(key)
    return -1 if rec is None else rec["items"][0]["q"]


def scenario_counters():
    """Two apps write rising counters into orders of their own while two
    others poll the feed as fast as they can. A poll must leave its app
    holding, for every order, at least the counter acknowledged before the
    poll began (an old copy listed under a change the app has then passed is
    never sent again), and after the writers stop one more poll brings every
    last counter."""
    chefe, garcom, _ = api.sessions()
    api.store("comandas", "1", json.dumps({"num": 1, "ident": "Mesa 1"}))
    writers = [garcom, Api(api.login_token("garcom", "2222"))]
    per_writer = 4
    keys = [("pedidos", f"c{w}-{k}") for w in range(len(writers)) for k in range(per_writer)]
    acked = {}
    for col, rid in keys:
        garcom.expect("PUT", f"/api/db/{col}/{rid}", 204, "", counter_order(0))
        acked[(col, rid)] = 0
    pollers = [Poller(Api(chefe.token), ["pedidos"]), Poller(Api(garcom.token), ["pedidos"])]
    for p in pollers:
        p.poll()

    until = time.monotonic() + COUNTER_SECONDS
    errors, stale = [], []
    writes = [0] * len(writers)

    def write(w):
        try:
            n = 0
            while time.monotonic() < until:
                n += 1
                key = keys[w * per_writer + n % per_writer]
                writers[w].expect("PUT", f"/api/db/{key[0]}/{key[1]}", 204, "", counter_order(n))
                acked[key] = n
                writes[w] += 1
        except Exception as e:  # noqa: BLE001
            errors.append(f"writer {w}: {e!r}")

    def poll(i):
        p = pollers[i]
        try:
            while time.monotonic() < until:
                before = dict(acked)
                p.poll()
                for key, n in before.items():
                    got = held_counter(p, key)
                    if got < n:
                        stale.append((i, key[1], got, n, p.polls, p.seq))
        except Exception as e:  # noqa: BLE001
            errors.append(f"poller {i}: {e!r}")

    threads = [threading.Thread(target=write, args=(w,)) for w in range(len(writers))]
    threads += [threading.Thread(target=poll, args=(i,)) for i in range(len(pollers))]
    for t in threads:
        t.start()
    for t in threads:
        t.join()
    # One old copy shows at every poll until its order is written again.
    copies = {(i, rid, got) for i, rid, got, *_ in stale}
    print(f"counters: {sum(writes)} writes, polls {[p.polls for p in pollers]}, "
          f"reloads {[p.reloads for p in pollers]}, {len(copies)} old copies held over {len(stale)} polls",
          flush=True)
    eq(errors, [], "writers and pollers")
    eq([f"poller {i} poll {poll} seq {seq}: {rid} holds {got}, {n} was acknowledged before the poll"
        for i, rid, got, n, poll, seq in stale[:5]], [], f"{len(stale)} polls left an app behind")
    check(all(w > 100 for w in writes), f"both writers wrote ({writes})")
    for i, p in enumerate(pollers):
        check(p.polls > 100, f"poller {i} polled ({p.polls})")
        p.poll()
        eq({key: held_counter(p, key) for key in keys}, acked, f"poller {i} holds every last counter")


FLOOD_SECONDS = 30


def http_flood(until, method, path, headers, body_of=None):
    """Requests on keep-alive connections until `until`; how many."""
    n = 0
    conn = None
    while time.monotonic() < until:
        if conn is None:
            conn = http.client.HTTPSConnection("127.0.0.1", 443, context=api.CTX, timeout=15)
        try:
            conn.request(method, path, body=body_of(n) if body_of else None, headers=headers)
            r = conn.getresponse()
            r.read()
            n += 1
            if r.will_close:
                conn.close()
                conn = None
        except (OSError, http.client.HTTPException):
            conn.close()
            conn = None
    return n


def mdns_flood(until):
    s = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
    datagram = b"\x00" * 1100  # over the responder's receive buffer
    n = 0
    while time.monotonic() < until:
        s.sendto(datagram, ("127.0.0.1", 5353))
        n += 1
        if n % 50 == 0:
            time.sleep(0.002)
    return n


def scenario_flood():
    """What anyone on the network can send, for 30 s at once: wrong PINs, bad
    tokens of the print station and of receivers, oversized mDNS datagrams.
    The boot lines and an INFO line from before stay in the log."""
    chefe, _, _ = api.sessions()
    until = time.monotonic() + FLOOD_SECONDS
    floods = {
        "pin": lambda: http_flood(until, "POST", "/api/sessao", {},
                                  lambda n: json.dumps({"usuario": f"x{n % 50}", "pin": "0000"})),
        "station": lambda: http_flood(until, "GET", "/api/impressora/proximo",
                                      {"Authorization": "Impressora errado"}),
        "receiver": lambda: http_flood(until, "GET", "/api/receptor", {"Authorization": "Receptor errado"}),
        "mdns": lambda: mdns_flood(until),
    }
    sent = {}
    threads = [threading.Thread(target=lambda k=k, f=f: sent.__setitem__(k, f())) for k, f in floods.items()]
    for t in threads:
        t.start()
    for t in threads:
        t.join()
    print("sent:", sent, flush=True)
    for kind in floods:
        check(sent.get(kind, 0) > 0, f"the {kind} flood ran")

    text = json.loads(chefe.expect("GET", "/api/logs?desde=0", 200))["text"]
    check("INFO  [boot] local-server 0.2.151 (windows) iniciando\n" in text, "the boot line is still there")
    check("INFO  [mdns] respondendo como tulko.local\n" in text, "the responder's line is still there")
    check("INFO  [auth] chefe entrou\n" in text, "the log-in line from before the flood is still there")
    # Windows of 10 s: at most 4 in 30 s and a bit, each with 10 lines.
    tokens = text.count("WARN  [perifericos] token recusado\n")
    check(1 <= tokens <= 40, f"{tokens} token lines")
    check(1 <= text.count("WARN  [auth] PIN incorreto para ") <= 40, "PIN lines")
    check(1 <= text.count("WARN  [mdns] erro de recepção: ") <= 4, "receive error lines")
    check(" linhas iguais omitidas\n" in text, "the counts of the lines held back")


SCENARIOS = {name[len("scenario_"):]: fn for name, fn in globals().items() if name.startswith("scenario_")}

if __name__ == "__main__":
    api.DATA = sys.argv[2]
    SCENARIOS[sys.argv[1]]()
    print("scenario ok", flush=True)
