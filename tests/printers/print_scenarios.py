"""Client side of the printing tests against the real server, run by
print_binary_test (server, CUPS spooler and this client share one private
network namespace) as:

    /usr/bin/python3 print_scenarios.py <scenario> <data folder>

The print station is played here over HTTPS with the peripherals' token;
the receipt printers are TCP listeners on loopback.
"""

import fcntl
import json
import os
import socket
import struct
import sys
import termios
import threading
import time

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "http", "db_api"))
import api_scenarios as api  # noqa: E402
from api_scenarios import Api, check, eq, expect_log  # noqa: E402

TOKEN = "token-das-estacoes-de-teste"
STATION = "Impressora " + TOKEN


class Listener:
    """A printer's port on loopback; `take` gets each connection in turn."""

    def __init__(self, port=0):
        self.sock = socket.socket()
        self.sock.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
        self.sock.bind(("127.0.0.1", port))
        self.sock.listen(16)
        self.port = self.sock.getsockname()[1]
        self.cond = threading.Condition()
        threading.Thread(target=self.serve, daemon=True).start()

    def serve(self):
        while True:
            try:
                c, _ = self.sock.accept()
            except OSError:
                return
            self.take(c)

    def address(self):
        return f"127.0.0.1:{self.port}"


class Printer(Listener):
    """A receipt printer: every connection's bytes, in order."""

    def __init__(self, port=0):
        self.tickets = []
        self.first_byte = []
        super().__init__(port)

    def take(self, c):
        data, first = b"", None
        while True:
            part = c.recv(65536)
            if not part:
                break
            if first is None:
                first = time.monotonic()
            data += part
        c.close()
        with self.cond:
            self.tickets.append(data)
            self.first_byte.append(first)
            self.cond.notify_all()

    def wait(self, n, within=5.0):
        with self.cond:
            ok = self.cond.wait_for(lambda: len(self.tickets) >= n, within)
        check(ok, f"printer {self.port}: {len(self.tickets)} tickets, wanted {n}")
        return self.tickets


class StallingPrinter(Listener):
    """A printer whose buffers are full: it takes connections but reads
    nothing until `pause` seconds after the first one, then reads every
    connection to its end. Each connection notes what it held unread when
    reading started again."""

    def __init__(self, pause):
        self.pause = pause
        self.conns = []
        self.resumed = False
        super().__init__()

    def take(self, c):
        conn = {"sock": c, "accepted": time.monotonic(), "held": None, "data": b"", "done": False}
        with self.cond:
            self.conns.append(conn)
            first, resumed = len(self.conns) == 1, self.resumed
            self.cond.notify_all()
        if first:
            threading.Thread(target=self.resume_later, daemon=True).start()
        if resumed:
            threading.Thread(target=self.read, args=(conn,), daemon=True).start()

    def resume_later(self):
        time.sleep(self.pause)
        with self.cond:
            self.resumed = True
            waiting = list(self.conns)
        for conn in waiting:
            conn["held"] = struct.unpack("i", fcntl.ioctl(conn["sock"], termios.FIONREAD, b"\0" * 4))[0]
            threading.Thread(target=self.read, args=(conn,), daemon=True).start()

    def read(self, conn):
        c = conn["sock"]
        c.settimeout(30)
        while True:
            try:
                part = c.recv(65536)
            except OSError:
                break
            if not part:
                break
            conn["data"] += part
        c.close()
        with self.cond:
            conn["done"] = True
            self.cond.notify_all()

    def wait(self, cond, what, within):
        with self.cond:
            check(self.cond.wait_for(lambda: cond(self.conns), within), what)


def station(method, path, body=None, auth=STATION, headers=None):
    return Api().req(method, path, body=body, auth=auth, headers=headers)


def raw_request(text):
    """One request on its own TLS socket; the whole reply."""
    sock = api.CTX.wrap_socket(socket.create_connection(("127.0.0.1", 443), timeout=15))
    sock.sendall(text.encode() if isinstance(text, str) else text)
    data = b""
    while True:
        try:
            part = sock.recv(65536)
        except (ConnectionResetError, socket.timeout):
            break
        if not part:
            break
        data += part
    sock.close()
    return data


def job(lines, setor, **extra):
    doc = {"lines": [{"t": t} for t in lines], "setor": setor}
    doc.update(extra)
    return doc


def wait_until(cond, what, within=5.0):
    until = time.monotonic() + within
    while time.monotonic() < until:
        if cond():
            return
        time.sleep(0.02)
    raise AssertionError(what)


def scenario_station():
    chefe, garcom, _ = api.sessions()
    # The token gate.
    for auth, text in [("", "so o ESP de impressao usa esta rota"),
                       ("Impressora    ", "so o ESP de impressao usa esta rota"),
                       ("Bearer " + TOKEN, "so o ESP de impressao usa esta rota"),
                       ("Impressora errado", "token invalido")]:
        status, data = station("GET", "/api/impressora/proximo", auth=auth)
        eq((status, data), (401, text), f"auth {auth!r}")
    expect_log("WARN  [perifericos] token recusado")
    reply = raw_request("POST /api/impressora/resultado/1.0 HTTP/1.1\r\nHost: tulko\r\n"
                        "Authorization: Impressora errado\r\nContent-Length: 5\r\n\r\n")
    check(reply.startswith(b"HTTP/1.1 401 "), f"refused with a body: {reply[:40]!r}")
    check(b"Connection: close" in reply, "the unread body closes the connection")

    # A printer of the server serves "cozinha"; the station gets the rest.
    kitchen = Printer()
    chefe.expect("PUT", "/api/db/impressoras/coz", 204,
                 body={"nome": "Cozinha", "endereco": kitchen.address(), "setores": ["cozinha"]})
    eq(station("GET", "/api/impressora/proximo?setores=bar:58,caixa&ip=10.0.0.7"), (200, "{}"), "nothing yet")
    wait_until(lambda: api.stored("config", "estacao") is not None, "estacao stored")
    eq(api.stored("config", "estacao"),
       '{"ip":"10.0.0.7","setores":{"bar":{"papel":"58"},"caixa":{"papel":"80"}}}', "estacao")
    expect_log('INFO  [impressora] setores atendidos: {"ip":"10.0.0.7"')

    api.store("pedidos", "12", json.dumps({"status": "imprimindo", "aposImpressao": "entregue"}))
    for jid, setor in [("12.2", "bar"), ("12.1", "bar"), ("c4.1", "caixa"), ("3.1", "bar"), ("2.0", "cozinha")]:
        garcom.expect("PUT", f"/api/db/impressao/{jid}", 204, body=job([jid], setor))
    kitchen.wait(1)
    check(b"2.0\n" in kitchen.tickets[0], "the server printed its own job")
    wait_until(lambda: api.stored("impressao", "2.0") is None, "2.0 done by the server")

    order = []
    failed_once = False
    while True:
        status, data = station("GET", "/api/impressora/proximo?setores=bar:58,caixa&ip=10.0.0.7")
        eq(status, 200, "poll")
        doc = json.loads(data)
        if not doc:
            break
        check("erro" not in doc and doc["id"] not in order, f"a job once, without erro: {doc}")
        if doc["id"] == "c4.1" and not failed_once:
            # A failure keeps it; the next poll hands it out again.
            failed_once = True
            order.append("c4.1 falhou")
            eq(station("POST", "/api/impressora/resultado/c4.1", body={"ok": False, "erro": "sem papel\nx"}),
               (200, "{}"), "failure result")
            eq(json.loads(api.stored("impressao", "c4.1"))["erro"], "sem papel\nx", "erro stored")
            expect_log("WARN  [impressora] trabalho c4.1 falhou: sem papel x\\n")
            continue
        order.append(doc["id"])
        eq(station("POST", f"/api/impressora/resultado/{doc['id']}", body={"ok": True}), (200, "{}"), "ok result")
    eq(order, ["3.1", "12.1", "12.2", "c4.1 falhou", "c4.1"], "station order")
    rec = json.loads(api.stored("pedidos", "12"))
    eq(rec["status"], "entregue", "order moved on")
    eq([h["s"] for h in rec["hist"]], ["impresso"], "history entry")
    eq(rec["hist"][0]["by"], "impressora", "history by")
    expect_log("INFO  [impressora] pedido 12 impresso: entregue")

    # Bodies and paths.
    eq(station("POST", "/api/impressora/resultado/x", body="{" + " " * 600 + "}"), (413, "corpo invalido"), "big body")
    eq(station("POST", "/api/impressora/resultado/x", body=b"\xff\xfe"), (400, "corpo deve ser JSON"), "not UTF-8")
    eq(station("POST", "/api/impressora/resultado/bad!id", body={"ok": True}), (400, "id invalido"), "bad id")
    eq(station("POST", "/api/impressora/resultado/99.0", body={"ok": True}), (200, "{}"), "absent job")
    eq(station("GET", "/api/impressora/outra"), (404, "404"), "unknown path")
    eq(station("POST", "/api/impressora/proximo"), (404, "404"), "wrong method")
    chefe.expect("PUT", "/api/db/setores/bar", 204, body={"label": "Bar"})
    eq(station("GET", "/api/impressora/setores"), (200, '{"bar":"Bar"}'), "sector map")

    # A printer deactivated hands its sector's jobs to the station.
    garcom.expect("PUT", "/api/db/impressao/5.0", 204, body=job(["5.0"], "cozinha"))
    kitchen.wait(2)
    eq(station("GET", "/api/impressora/proximo"), (200, "{}"), "an idle poll lowers the flag")
    chefe.expect("PUT", "/api/db/impressoras/coz", 204,
                 body={"nome": "Cozinha", "endereco": kitchen.address(), "setores": ["cozinha"], "ativa": False})
    time.sleep(0.8)  # the queue has published the new list
    api.store("impressao", "6.0", json.dumps(job(["6.0"], "cozinha")))  # behind the server's back: no flag

    def station_sees_6():
        status, data = station("GET", "/api/impressora/proximo")
        return status == 200 and json.loads(data).get("id") == "6.0"
    wait_until(station_sees_6, "the deactivated printer's job reaches the station")
    eq(len(kitchen.tickets), 2, "the inactive printer printed nothing more")


def scenario_printing():
    chefe, garcom, _ = api.sessions()
    # The queue thread by its name.
    pid = None
    for entry in os.listdir("/proc"):
        if entry.isdigit():
            try:
                with open(f"/proc/{entry}/environ", "rb") as f:
                    if ("TULKO_DATA=" + api.DATA).encode() + b"\0" in f.read():
                        pid = entry
            except OSError:
                pass
    check(pid, "the server's process")
    names = []
    for t in os.listdir(f"/proc/{pid}/task"):
        with open(f"/proc/{pid}/task/{t}/comm") as f:
            names.append(f.read().strip())
    check("impressao" in names, f"thread impressao among {names}")

    p = Printer()
    chefe.expect("PUT", "/api/db/impressoras/bar", 204,
                 body={"nome": "Bar", "endereco": p.address(), "setores": ["bar"], "vias": 2, "bipe": True})
    api.store("pedidos", "40", json.dumps({"status": "imprimindo", "aposImpressao": "pronto"}))
    garcom.expect("PUT", "/api/db/impressao/40.0", 204,
                  body={"lines": [{"t": "Mesa 4", "b": True, "g": True, "a": "c"}, {"t": "1x Pão"}],
                        "setor": "bar", "pedido": 40})
    p.wait(1)
    one = (b"\x1b@\x1bt\x02" b"\x1ba\x01\x1bE\x01\x1d!\x11Mesa 4\n" b"\x1ba\x00\x1bE\x00\x1d!\x001x P\xc6o\n"
           b"\x1ba\x00\x1bE\x00\x1d!\x00" b"\x1bB\x03\x02" b"\x1bd\x04" b"\x1dVB\x00")
    eq(p.tickets[0], one * 2, "two copies, byte for byte")
    wait_until(lambda: api.stored("impressao", "40.0") is None, "job deleted")
    eq(json.loads(api.stored("pedidos", "40"))["status"], "pronto", "order moved on")
    h = json.loads(api.stored("impressoes", "h1"))
    eq({k: h[k] for k in ("trabalho", "pedido", "setor", "impressora", "ok", "tentativa")},
       {"trabalho": "40.0", "pedido": 40, "setor": "bar", "impressora": "bar", "ok": True, "tentativa": 1}, "history")
    expect_log("INFO  [impressao] Bar (rede, 127.0.0.1:")

    # A written job wakes the queue: no wait for its next 500 ms pass.
    waits = []
    for i in range(9):
        before = len(p.tickets)
        start = time.monotonic()
        garcom.expect("PUT", f"/api/db/impressao/{50 + i}.0", 204, body=job([f"rapido {i}"], "bar"))
        p.wait(before + 1)
        waits.append(p.first_byte[before] - start)
    waits.sort()
    check(waits[4] < 0.1, f"median from write to first byte under 100 ms: {waits}")

    # A failing printer: the job keeps its error and is retried without duplicates.
    chefe.expect("PUT", "/api/db/impressoras/caixa", 204,
                 body={"nome": "Caixa", "endereco": "127.0.0.1:1", "setores": ["caixa"]})
    garcom.expect("PUT", "/api/db/impressao/c9.0", 204, body=job(["conta"], "caixa"))
    wait_until(lambda: "erro" in json.loads(api.stored("impressao", "c9.0") or "{}"), "failure stored")
    eq(json.loads(api.stored("impressao", "c9.0"))["erro"],
       "Caixa: 127.0.0.1:1: Connection refused (os error 111) · tentando de novo a cada 10 s", "erro")
    expect_log("WARN  [impressao] c9.0 (tentativa 1): Caixa: 127.0.0.1:1: Connection refused (os error 111); "
               "de novo em 10 s")
    # Another bill prints meanwhile.
    garcom.expect("PUT", "/api/db/impressao/c10.0", 204, body=job(["outra conta"], "bar"))
    p.wait(11)
    wait_until(lambda: api.stored("impressao", "c10.0") is None, "c10.0 done")
    status = json.loads(chefe.expect("GET", "/api/impressoras/estado", 200))
    eq(status["impressoras"]["caixa"]["ok"], False, "failed printer's status")
    eq((status["impressoras"]["bar"]["ok"], status["impressoras"]["bar"]["erro"]), (True, ""), "good printer's status")
    eq((status["spool"], status["tentarACada"]), (1, 10), "spool and period")


def scenario_stall():
    # Buffers small enough that the job does not fit in them: the printer
    # holds only what its receive buffer takes until it reads again.
    settings = {key: f"/proc/sys/net/ipv4/{key}" for key in ("tcp_wmem", "tcp_rmem")}
    saved = {}
    for key, path in settings.items():
        with open(path) as f:
            saved[key] = f.read()
        with open(path, "w") as f:
            f.write("4096 4096 4096")
    try:
        stall_and_recover()
    finally:
        for key, path in settings.items():
            with open(path, "w") as f:
                f.write(saved[key])


def stall_and_recover():
    chefe, garcom, _ = api.sessions()
    cut = b"\x1dVB\x00"
    stalled, bar = StallingPrinter(pause=60), Printer()
    chefe.expect("PUT", "/api/db/impressoras/coz", 204,
                 body={"nome": "Cozinha", "endereco": stalled.address(), "setores": ["cozinha"], "vias": 5})
    chefe.expect("PUT", "/api/db/impressoras/bar", 204, body={"nome": "Bar", "endereco": bar.address(), "setores": ["bar"]})
    # Five copies of about 3 KB: a job near the largest record.
    lines = [f"{i:02d} " + "x" * 61 for i in range(41)]
    garcom.expect("PUT", "/api/db/impressao/21.0", 204, body=job(lines, "cozinha"))
    stalled.wait(lambda conns: conns, "the kitchen printer was reached", 5)

    # Another printer's job, written while the kitchen stalls.
    time.sleep(1)
    written = time.monotonic()
    garcom.expect("PUT", "/api/db/impressao/22.0", 204, body=job(["bar"], "bar"))
    bar.wait(1, within=45)
    waited = bar.first_byte[0] - written
    check(waited < 21, f"the bar waited {waited:.1f} s behind the stalled kitchen")

    # The failure shows on the job although the whole text does not fit.
    erro = json.loads(api.stored("impressao", "21.0") or "{}").get("erro")
    whole = (f"Cozinha: {stalled.address()}: Resource temporarily unavailable (os error 11) · tentando de novo "
             "a cada 10 s")
    check(erro and len(erro) < len(whole) and whole.startswith(erro), f"a shortened erro on the job: {erro!r}")
    check(len(api.stored("impressao", "21.0").encode()) <= 3072, "the job still fits")

    wait_until(lambda: api.stored("impressao", "21.0") is None, "the kitchen printed at last", 120)
    stalled.wait(lambda conns: all(c["done"] for c in conns), "every connection read to its end", 30)
    conns = stalled.conns
    printed, abandoned = conns[-1]["data"], conns[:-1]
    check(abandoned, "at least one attempt was given up")
    check(len(printed) > 14000 and printed.count(cut) == 5 and printed.endswith(cut),
          f"the last attempt carried the whole job: {len(printed)} bytes")
    for i, conn in enumerate(abandoned):
        check(conn["held"] is not None and len(conn["data"]) <= conn["held"],
              f"attempt {i + 1} given up: {len(conn['data'])} bytes arrived, {conn['held']} were held")
    eq(sum(conn["data"].count(cut) for conn in conns), 5, "cuts: one per copy")
    gaps = [round(b["accepted"] - a["accepted"], 1) for a, b in zip(conns, conns[1:])]
    check(all(gap >= 29 for gap in gaps), f"attempts 10 s after the 20 s send deadline: {gaps}")
    expect_log(f"WARN  [impressao] 21.0 (tentativa 1): Cozinha: {stalled.address()}: Resource temporarily "
               "unavailable (os error 11); de novo em 10 s")


def scenario_admin():
    chefe, garcom, _ = api.sessions()
    for method, path in [("GET", "/api/impressoras/modelos"), ("GET", "/api/impressoras/estado"),
                         ("GET", "/api/impressoras/procurar"), ("POST", "/api/impressoras/teste?id=x")]:
        garcom.expect(method, path, 403, "sem permissao")
    models = json.loads(chefe.expect("GET", "/api/impressoras/modelos", 200))
    eq(len(models), 43, "models")
    eq(models[0], {"id": "escpos-80", "nome": "ESC/POS genérica 80 mm", "papel": "80", "corte": True}, "first")
    eq(chefe.expect("GET", "/api/impressoras/estado", 200), '{"impressoras":{},"spool":0,"tentarACada":10}', "estado")
    found = json.loads(chefe.expect("GET", "/api/impressoras/procurar", 200))
    check({"conexao": "usb", "endereco": "tulko-raw", "nome": "tulko-raw (instalada no Windows)"} in found,
          f"the spooler's queue among {found}")
    check(all(list(e) == ["conexao", "endereco", "nome"] for e in found), "entry members")
    check(not any(e["conexao"] == "rede" for e in found), "loopback only: no network probe")

    chefe.expect("POST", "/api/impressoras/teste?id=nada", 503, "impressora não encontrada")
    p = Printer()
    chefe.expect("PUT", "/api/db/impressoras/t58", 204,
                 body={"nome": "Balcao", "endereco": p.address(), "modelo": "escpos-58", "ativa": False,
                       "setores": ["a", "b"]})
    chefe.expect("POST", "/api/impressoras/teste?id=t58", 204, "")
    page = p.wait(1)[0]
    check(b"\x1d!\x00" + b"-" * 32 + b"\n" in page and b"-" * 33 not in page, "58 mm dash lines")
    check(b"Setores:    a, b\n" in page, "settings lines")
    check(b"Conex\xc6o:    rede \xfa 127.0.0.1:" in page, "the connection line in page 850")
    check(b"123456789012345678901234567890123456789012345678\n" in page, "48-digit ruler whole")
    check(page.endswith(b"\x1bd\x04"), "no cut on escpos-58")
    chefe.expect("PUT", "/api/db/impressoras/morta", 204, body={"nome": "Morta", "endereco": "127.0.0.1:1"})
    chefe.expect("POST", "/api/impressoras/teste?id=morta", 503, "127.0.0.1:1: Connection refused (os error 111)")
    status = json.loads(chefe.expect("GET", "/api/impressoras/estado", 200))
    eq(status["impressoras"]["morta"]["ok"], False, "a failed test shows in the status")
    eq(status["impressoras"]["t58"]["ok"], True, "a good test too")


SCENARIOS = {name[len("scenario_"):]: fn for name, fn in globals().items() if name.startswith("scenario_")}

if __name__ == "__main__":
    api.DATA = sys.argv[2]
    SCENARIOS[sys.argv[1]]()
    print("scenario ok", flush=True)
