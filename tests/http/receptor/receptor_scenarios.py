"""Radio receivers and the apps that watch them, against the real server.

Run by receptor_binary_test (which starts the server in a private network
namespace with config `impressora` holding the digest of the test token) as:

    /usr/bin/python3 receptor_scenarios.py <scenario> <data folder> <token>

Receivers are python3-websockets clients, or raw TLS sockets where a test
needs bytes the library would not send (control characters in headers, a
receiver that stops reading). Apps log in with the record API scenarios'
users: chefe is a manager (administrator), garcom a plain waiter. Prints
"EXPECT_LOG: <text>" for every log line the server must write and
"NO_LOG: <text>" for every line it must not.
"""

import asyncio
import base64
import json
import os
import socket
import ssl
import struct
import sys
import time

import websockets

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "db_api"))
import api_scenarios as api  # noqa: E402
from api_scenarios import check, eq, expect_log  # noqa: E402

URL = "wss://127.0.0.1/api/receptor"
TOKEN = None


def no_log(text):
    print("NO_LOG: " + text, flush=True)


# ---- receivers ----


async def connect(rid=None, nome=None, auth=None):
    headers = {"Authorization": auth if auth is not None else "Receptor " + TOKEN}
    if rid is not None:
        headers["X-Receptor-Id"] = rid
    if nome is not None:
        headers["X-Receptor-Nome"] = nome
    headers["X-Receptor-Versao"] = "2.1"
    return await websockets.connect(URL, ssl=api.CTX, extra_headers=headers, ping_interval=None,
                                    open_timeout=5, close_timeout=1, max_size=None)


async def recv_json(ws, timeout=3):
    return json.loads(await asyncio.wait_for(ws.recv(), timeout))


class Receiver:
    """A receiver that reports every `period` seconds and answers sweeps."""

    def __init__(self, rid, report=None, sweep_reply=None, sweep_delay=0.0, period=1.0, nome=None):
        self.rid = rid
        self.nome = nome or "Receptor " + rid
        self.report = report or {}
        self.sweep_reply = sweep_reply
        self.sweep_delay = sweep_delay
        self.period = period
        self.texts = []
        self.ws = None
        self.tasks = []

    async def start(self):
        self.ws = await connect(self.rid, self.nome)
        eq(await recv_json(self.ws), {"freq": 433920000}, f"{self.rid}: first message")
        self.tasks = [asyncio.create_task(self._read()), asyncio.create_task(self._report())]
        return self

    async def _read(self):
        try:
            async for text in self.ws:
                self.texts.append(text)
                if json.loads(text).get("varredura") == 3000 and self.sweep_reply is not None:
                    asyncio.create_task(self._answer())
        except websockets.exceptions.ConnectionClosed:
            pass

    async def _answer(self):
        await asyncio.sleep(self.sweep_delay)
        await self.ws.send(json.dumps({"varredura": self.sweep_reply}))

    async def _report(self):
        try:
            while True:
                await self.ws.send(json.dumps(self.report))
                await asyncio.sleep(self.period)
        except websockets.exceptions.ConnectionClosed:
            pass

    async def stop(self):
        for t in self.tasks:
            t.cancel()
        await self.ws.close()


class RawWs:
    """A WebSocket over a plain TLS socket, every byte by hand."""

    def __init__(self, headers, rcvbuf=None):
        s = socket.socket(socket.AF_INET, socket.SOCK_STREAM)
        if rcvbuf:
            s.setsockopt(socket.SOL_SOCKET, socket.SO_RCVBUF, rcvbuf)
        s.connect(("127.0.0.1", 443))
        self.s = api.CTX.wrap_socket(s)
        self.s.settimeout(5)
        head = (b"GET /api/receptor HTTP/1.1\r\nHost: tulko\r\nUpgrade: websocket\r\nConnection: Upgrade\r\n"
                b"Sec-WebSocket-Key: dGhlIHNhbXBsZSBub25jZQ==\r\nSec-WebSocket-Version: 13\r\n")
        self.s.sendall(head + b"".join(name + b": " + value + b"\r\n" for name, value in headers) + b"\r\n")
        self.buf = b""
        while b"\r\n\r\n" not in self.buf:
            chunk = self.s.recv(4096)
            if not chunk:
                break
            self.buf += chunk
        head, _, self.buf = self.buf.partition(b"\r\n\r\n")
        self.status = int(head.split(b" ")[1])
        self.head = head.decode("latin-1")

    def body(self, length):
        while len(self.buf) < length:
            self.buf += self.s.recv(4096)
        return self.buf[:length].decode()

    def send(self, opcode, payload):
        mask = b"\x01\x02\x03\x04"
        n = len(payload)
        header = bytes([0x80 | opcode]) + (bytes([0x80 | n]) if n < 126 else bytes([0x80 | 126]) + struct.pack(">H", n))
        self.s.sendall(header + mask + bytes(b ^ mask[i % 4] for i, b in enumerate(payload)))

    def frame(self, timeout=3):
        self.s.settimeout(timeout)
        while True:
            if len(self.buf) >= 2:
                n = self.buf[1] & 0x7F
                start = 2
                if n == 126:
                    if len(self.buf) >= 4:
                        n = struct.unpack(">H", self.buf[2:4])[0]
                        start = 4
                    else:
                        n = None
                if n is not None and len(self.buf) >= start + n:
                    opcode, payload = self.buf[0] & 0x0F, self.buf[start:start + n]
                    self.buf = self.buf[start + n:]
                    return opcode, payload
            chunk = self.s.recv(65536)
            if not chunk:
                return None
            self.buf += chunk


def raw_receptor(rid, nome=b"", versao=b"", rcvbuf=None):
    return RawWs([(b"Authorization", b"Receptor " + TOKEN.encode()), (b"X-Receptor-Id", rid),
                  (b"X-Receptor-Nome", nome), (b"X-Receptor-Versao", versao)], rcvbuf)


def radio_doc(app):
    return json.loads(app.expect("GET", "/api/radio", 200))


async def call(fn, *args):
    """A blocking HTTP step without stopping the receivers' loop."""
    return await asyncio.to_thread(fn, *args)


# ---- scenarios ----


def scenario_link():
    chefe, garcom, _ = api.sessions()

    # The token: scheme and case matter; the refusal comes before any upgrade.
    for auth, what in ((b"Receptor", "scheme alone"), (b"Receptor errado", "wrong token"),
                       (b"receptor " + TOKEN.encode(), "scheme in lower case"), (None, "no header")):
        ws = RawWs([(b"Authorization", auth)] if auth is not None else [])
        eq(ws.status, 401, what)
        check("Content-Length: 14" in ws.head, f"{what}: {ws.head}")
        eq(ws.body(14), "token invalido", what)

    # Headers are cleaned; "#!" leaves no id, so the peer's address stands in.
    ws = raw_receptor(b"#!", b"  \x1b[31mSal\xc3\xa3o\x7f  ", b"1.0\x1b]0;x")
    eq(ws.status, 101, "upgrade")
    eq(ws.frame(), (1, b'{"freq":433920000}'), "first message")
    expect_log("INFO  [receptor] 31mSalão (127.0.0.1) conectado de 127.0.0.1, versão 1.00x; 1 conectado(s)")
    ws.send(1, json.dumps({"cc1101": 20, "rx": True, "freq": 433920000, "bordas": 40, "ruido": -95,
                           "dado": "D2", "rssi": -61}).encode())
    time.sleep(0.3)
    doc = radio_doc(chefe)
    eq([(r["id"], r["nome"], r["ip"], r["versao"]) for r in doc["receptores"]],
       [("127.0.0.1", "31mSalão", "127.0.0.1", "1.00x")], "cleaned headers")
    eq((doc["connected"], doc["present"], doc["receiving"], doc["version"], doc["rssi"]),
       (True, True, True, 20, -61), "status document")
    specs = json.loads(chefe.expect("GET", "/api/specs", 200))
    eq(specs["radio433"], True, "radio flag of the status document")
    feed = json.loads(chefe.expect("GET", "/api/atualizacoes?radio=1", 200))
    eq(feed["radio"]["receptores"][0]["nome"], "31mSalão", "the feed's radio member")
    diag = json.loads(chefe.expect("POST", "/api/radio/teste", 200))
    check(any(c["detail"] == "versão 0x14 · recebendo em 433.92 MHz" for c in diag["checks"]), f"diagnostics {diag}")

    # A ping is answered with its payload.
    ws.send(9, b"eco")
    eq(ws.frame(), (10, b"eco"), "pong")

    # Plain users are kept out of every radio route.
    for method, path in (("GET", "/api/radio"), ("GET", "/api/campainhas/sinal"), ("POST", "/api/radio/teste"),
                         ("POST", "/api/radio/varredura"), ("POST", "/api/radio/frequencia?hz=433920000")):
        garcom.expect(method, path, 403, "sem permissao")

    # The frequency: stored, logged, sent to the receiver.
    for query, text in (("", "informe hz"), ("?hz=-5", "informe hz"), ("?hz=4294967296", "informe hz"),
                        ("?hz=429999999", "frequência fora da faixa de 433 MHz"),
                        ("?hz=438000001", "frequência fora da faixa de 433 MHz")):
        chefe.expect("POST", "/api/radio/frequencia" + query, 400, text)
    chefe.expect("POST", "/api/radio/frequencia?hz=430000000", 204, "")
    eq(api.stored("config", "receptor"), '{"freq":430000000}', "stored frequency")
    expect_log("INFO  [receptor] frequência 430000000 Hz")
    eq(ws.frame(), (1, b'{"freq":430000000}'), "frequency command")
    eq(radio_doc(chefe)["freq"], 430000000, "configured frequency in the document")

    ws.send(8, b"")
    eq(ws.frame(), (8, b""), "close frame")
    expect_log("INFO  [receptor] 31mSalão (127.0.0.1) desconectado; 0 conectado(s)")
    no_log("[receptor] conexão encerrada")


async def limits(chefe):
    receivers = [await Receiver(f"r{i:02d}").start() for i in range(16)]
    expect_log("INFO  [receptor] Receptor r15 (r15) conectado de 127.0.0.1, versão 2.1; 16 conectado(s)")

    # The 17th: the handshake completes, then a close frame, and it is not listed.
    extra = await connect("r16")
    try:
        msg = await asyncio.wait_for(extra.recv(), 3)
        raise AssertionError(f"the 17th got {msg!r}")
    except websockets.exceptions.ConnectionClosed as e:
        # A close frame came, without a status code.
        check(e.rcvd is not None and e.rcvd.code == 1005, f"the 17th's close: {e!r}")
    expect_log("WARN  [receptor] conexão de 127.0.0.1 recusada: receptores demais conectados")
    doc = await call(radio_doc, chefe)
    eq([r["id"] for r in doc["receptores"]], [f"r{i:02d}" for i in range(16)], "listed receivers")

    # Same id again: the old link ends at once, quietly; the new one takes its place.
    again = await Receiver("r03", nome="Novo r03").start()
    await asyncio.wait_for(receivers[3].tasks[0], 3)
    check(receivers[3].ws.closed, "old r03 link closed")
    doc = await call(radio_doc, chefe)
    eq(len(doc["receptores"]), 16, "still 16")
    no_log("Receptor r03 (r03) desconectado")

    # An ended link frees its place at once.
    await receivers[0].stop()
    expect_log("INFO  [receptor] Receptor r00 (r00) desconectado; 15 conectado(s)")
    await asyncio.sleep(0.3)
    late = await Receiver("r17").start()
    for r in receivers[1:] + [again, late]:
        await r.stop()


def scenario_limits():
    chefe, _, _ = api.sessions()
    asyncio.run(limits(chefe))


async def timers(chefe):
    silent = await connect("mudo")
    eq(await recv_json(silent), {"freq": 433920000}, "first message")
    pinger = await connect("pinga")
    eq(await recv_json(pinger), {"freq": 433920000}, "first message")
    t0 = time.monotonic()

    async def keep_pinging():
        while True:
            await pinger.ping(b"x")
            await asyncio.sleep(1)

    pinging = asyncio.create_task(keep_pinging())
    # The silent one ends after 5 s.
    try:
        msg = await asyncio.wait_for(silent.recv(), 7)
        raise AssertionError(f"the silent receiver got {msg!r}")
    except websockets.exceptions.ConnectionClosed:
        pass
    elapsed = time.monotonic() - t0
    check(4.8 <= elapsed <= 6.5, f"silence ended the link after {elapsed:.2f} s")
    expect_log("WARN  [receptor] conexão encerrada: receptor em silêncio")
    expect_log("INFO  [receptor] receptor mudo (mudo) desconectado; 1 conectado(s)")

    # The pinging one stays and gets the frequency again 10 s after the first.
    eq(await recv_json(pinger, 6), {"freq": 433920000}, "resent frequency")
    elapsed = time.monotonic() - t0
    check(9.7 <= elapsed <= 11.0, f"frequency resent after {elapsed:.2f} s")
    doc = await call(radio_doc, chefe)
    eq([r["id"] for r in doc["receptores"]], ["pinga"], "the pinging receiver stays")
    pinging.cancel()
    await pinger.close()


def scenario_timers():
    chefe, _, _ = api.sessions()
    asyncio.run(timers(chefe))


def feed_until(app, events, want, timeout=3):
    """Polls the feed from `events` until an entry for chamados/<want> comes."""
    until = time.monotonic() + timeout
    while time.monotonic() < until:
        doc = json.loads(app.expect("GET", f"/api/atualizacoes?boot={events['boot']}&desde={events['seq']}", 200))
        for e in doc["registros"]:
            if e["col"] == "chamados" and e["id"] == want:
                return e["rec"]
        time.sleep(0.05)
    raise AssertionError(f"no chamados/{want} in the feed")


async def calls(chefe, garcom):
    api.store("campainhas", "A1", json.dumps({"ident": "Mesa 4"}))
    receiver = await Receiver("sala", report={"cc1101": 20, "rssi": -50}).start()
    events = json.loads(await call(chefe.expect, "GET", "/api/atualizacoes", 200))["eventos"]

    # Before the wall clock is known: no call.
    await receiver.ws.send(json.dumps({"codigos": [{"id": "a1"}]}))
    expect_log("WARN  [receptor] campainha A1 (Mesa 4): sem hora certa ainda, chamado não criado")
    await asyncio.sleep(1.1)

    agora = int(time.time() * 1000)
    await call(chefe.expect, "GET", f"/api/atualizacoes?agora={agora}", 200)
    await receiver.ws.send(json.dumps({"codigos": [{"id": "a1", "rssi": -40}]}))
    rec = await call(feed_until, garcom, events, "bA1")
    eq(list(rec), ["id", "bell", "label", "at"], "call members")
    eq((rec["id"], rec["bell"], rec["label"]), ("bA1", "A1", "Mesa 4"), "call")
    check(agora <= rec["at"] <= agora + 5000, f"call time {rec['at']}")
    expect_log("INFO  [receptor] campainha A1: chamado de Mesa 4")

    # The latest signal: fresh for 2 s.
    eq(await call(chefe.expect, "GET", "/api/campainhas/sinal", 200), '{"id":"A1"}', "latest signal")
    await asyncio.sleep(2.1)
    await call(chefe.expect, "GET", "/api/campainhas/sinal", 204, "")

    # Pressed again while the call stands.
    await receiver.ws.send(json.dumps({"codigos": [{"id": "A1"}]}))
    expect_log("INFO  [receptor] campainha A1 (Mesa 4) já está chamando")
    # An unregistered code pressed with n 3 becomes the signal.
    await receiver.ws.send(json.dumps({"codigos": [{"id": "beef", "n": 3}]}))
    await asyncio.sleep(0.3)
    eq(await call(chefe.expect, "GET", "/api/campainhas/sinal", 200), '{"id":"BEEF"}', "unregistered signal")

    doc = await call(radio_doc, chefe)
    eq([(c["id"], c["presses"], c["via"]) for c in doc["codes"]],
       [("BEEF", 1, "Receptor sala"), ("A1", 3, "Receptor sala")], "recent codes")
    await receiver.stop()


def scenario_calls():
    chefe, garcom, _ = api.sessions()
    asyncio.run(calls(chefe, garcom))


async def many_codes(chefe, garcom):
    api.store("campainhas", "A1", json.dumps({"ident": "Mesa 4"}))
    receiver = await Receiver("sala", report={"cc1101": 20, "rssi": -50}).start()
    events = json.loads(await call(chefe.expect, "GET", "/api/atualizacoes", 200))["eventos"]
    agora = int(time.time() * 1000)
    await call(chefe.expect, "GET", f"/api/atualizacoes?agora={agora}", 200)

    # A report of 247 codes (8 KB), our bell behind 40 codes of other devices
    # on the band: those do not count towards the 16 a report is heard for,
    # so the bell still calls.
    codes = [{"id": f"{0xC000 + i:X}", "rssi": -61, "n": 1} for i in range(40)] + [{"id": "A1", "n": 3}]
    codes += [{"id": f"{0xD00000 + i:X}", "rssi": -61, "n": 1} for i in range(206)]
    text = json.dumps({"codigos": codes}, separators=(",", ":"))
    check(7000 < len(text) <= 8192, f"report of {len(text)} bytes")
    await receiver.ws.send(text)
    await asyncio.sleep(0.3)
    doc = await call(radio_doc, chefe)
    eq([c["id"] for c in doc["codes"]], [f"{0xD00000 + i:X}" for i in range(205, 197, -1)], "recent codes")
    expect_log("INFO  [receptor] campainha A1: chamado de Mesa 4")

    # A bell registered by an app rings at its next press: the server's bell
    # map follows the store.
    await receiver.ws.send(json.dumps({"codigos": [{"id": "B7"}]}))
    await asyncio.sleep(0.3)
    await call(chefe.expect, "PUT", "/api/db/campainhas/B7", 204, "", {"ident": "Varanda"})
    await asyncio.sleep(1.1)
    await receiver.ws.send(json.dumps({"codigos": [{"id": "B7"}]}))
    rec = await call(feed_until, garcom, events, "bB7")
    eq(rec["label"], "Varanda", "label of the new bell")
    expect_log("INFO  [receptor] campainha B7: chamado de Varanda")

    # A new label and the call answered: the next press takes the new label.
    await call(chefe.expect, "PUT", "/api/db/campainhas/B7", 204, "", {"ident": "Terraço"})
    await call(chefe.expect, "DELETE", "/api/db/chamados/bB7", 204, "")
    await asyncio.sleep(1.1)
    await receiver.ws.send(json.dumps({"codigos": [{"id": "B7"}]}))
    expect_log("INFO  [receptor] campainha B7: chamado de Terraço")
    await receiver.stop()


def scenario_many_codes():
    chefe, garcom, _ = api.sessions()
    asyncio.run(many_codes(chefe, garcom))


async def forged(chefe):
    # An administrator's bell label that would start a line of its own.
    api.store("campainhas", "A2", json.dumps({"ident": "M9\n[    1.000] ERROR [pane] forjada\x1b[1A\u009b2J"}))
    receiver = await Receiver("sala", report={"cc1101": 20}).start()
    await receiver.ws.send(json.dumps({"codigos": [{"id": "a2"}]}))
    shown = "M9 [    1.000] ERROR [pane] forjada [1A 2J"
    expect_log(f"WARN  [receptor] campainha A2 ({shown}): sem hora certa ainda, chamado não criado")
    await asyncio.sleep(0.5)
    text = json.loads(await call(chefe.expect, "GET", "/api/logs?desde=0", 200))["text"]
    check(f"({shown}): sem hora certa" in text, "the label inside its own line in /api/logs")
    check("\n[    1.000] ERROR" not in text, "no forged line in /api/logs")
    check(not any(0 <= ord(c) < 32 and c != "\n" or 0x7F <= ord(c) <= 0x9F for c in text),
          "no control character but the line feeds")
    await receiver.stop()


def scenario_forged():
    chefe, _, _ = api.sessions()
    asyncio.run(forged(chefe))


class RawPost:
    """A sweep asked for on a connection that then goes away."""

    def __init__(self, token):
        s = socket.create_connection(("127.0.0.1", 443))
        self.s = api.CTX.wrap_socket(s)
        self.s.sendall(f"POST /api/radio/varredura HTTP/1.1\r\nHost: tulko\r\nAuthorization: Bearer {token}\r\n"
                       f"Content-Length: 0\r\n\r\n".encode())

    def close(self):
        self.s.close()


async def sweep(chefe):
    sweep_post = lambda: chefe.req("POST", "/api/radio/varredura")  # noqa: E731
    # Receivers without a CC1101: nobody to ask.
    plain = await Receiver("simples", report={"dado": "direto"}).start()
    await asyncio.sleep(0.3)
    eq(await call(sweep_post), (503, "nenhum receptor com CC1101 conectado"), "no chip")

    a = await Receiver("a", report={"cc1101": 20}, sweep_reply=[[433920000, -80], [433900000, -75]],
                       sweep_delay=0.5).start()
    b = await Receiver("b", report={"cc1101": 20}, sweep_reply=[[433920000, -60], [1, 2, 3]],
                       sweep_delay=0.5).start()
    await asyncio.sleep(0.3)

    first = asyncio.create_task(call(sweep_post))
    await asyncio.sleep(0.2)
    eq(await call(api.Api(chefe.token).req, "POST", "/api/radio/varredura"),
       (503, "uma varredura já está em andamento"), "concurrent sweep")
    status, body = await first
    eq(status, 200, f"sweep ({body})")
    eq(json.loads(body), {"freq": 433920000, "steps": [[433900000, -75], [433920000, -60]]}, "sweep result")
    check('{"varredura":3000}' not in plain.texts, "the plain receiver was not asked")

    # Every receiver answers with nothing: the sweep fails at once.
    a.sweep_reply, b.sweep_reply = [], []
    t0 = time.monotonic()
    eq(await call(sweep_post), (503, "os receptores não responderam à varredura"), "empty replies")
    check(time.monotonic() - t0 < 2, "failed without waiting the 8 s")

    # The asking client goes away mid-sweep; the next sweep still works.
    a.sweep_reply = [[433920000, -70]]
    b.sweep_reply = None
    gone = await call(RawPost, chefe.token)
    await asyncio.sleep(0.1)
    gone.close()
    await asyncio.sleep(8.2)
    b.sweep_reply = [[433930000, -65]]
    status, body = await call(sweep_post)
    eq((status, json.loads(body)), (200, {"freq": 433920000, "steps": [[433920000, -70], [433930000, -65]]}),
       "sweep after a client left")
    for r in (plain, a, b):
        await r.stop()


def scenario_sweep():
    chefe, _, _ = api.sessions()
    asyncio.run(sweep(chefe))


def scenario_stall():
    """A receiver that stops reading: its link blocks in a write, four
    commands wait in its queue and a fifth is lost."""
    chefe, _, _ = api.sessions()
    ws = raw_receptor(b"lento", rcvbuf=4096)
    eq(ws.status, 101, "upgrade")
    eq(ws.frame(), (1, b'{"freq":433920000}'), "first message")
    t0 = time.monotonic()

    # Pings whose pongs fill both sockets' buffers until the server stops
    # reading too; the rest of the last frame never comes.
    ping = b"\x89\xfe" + struct.pack(">H", 8000) + b"\x00\x00\x00\x00" + b"p" * 8000  # mask of zeros
    ws.s.settimeout(1.5)
    try:
        ws.s.sendall(ping * 2000)
        raise AssertionError("16 MB of pings went through")
    except (socket.timeout, ssl.SSLError):
        pass
    time.sleep(0.5)
    values = [431000000 + i for i in range(5)]
    for hz in values:
        chefe.expect("POST", f"/api/radio/frequencia?hz={hz}", 204, "")
    check(time.monotonic() - t0 < 8, "stalled before the frequency resend")

    texts = []
    until = time.monotonic() + 15
    while len(texts) < 4 and time.monotonic() < until:
        f = ws.frame(timeout=5)
        check(f is not None, "link ended")
        if f[0] == 1:
            texts.append(json.loads(f[1])["freq"])
    eq(texts, values[:4], "the four queued commands, in order")
    # Whatever text comes next is the 10 s resend (the configured, fifth
    # value), never before 10 s from the first message; or the link ends
    # first, silent since its last whole ping.
    while True:
        f = ws.frame(timeout=12)
        if f is None:
            break
        if f[0] == 1:
            check(time.monotonic() - t0 >= 9.5, "fifth command delivered")
            eq(json.loads(f[1]), {"freq": values[4]}, "resend")
            break


SCENARIOS = {name[len("scenario_"):]: fn for name, fn in globals().items() if name.startswith("scenario_")}

if __name__ == "__main__":
    api.DATA = sys.argv[2]
    TOKEN = sys.argv[3]
    SCENARIOS[sys.argv[1]]()
    print("scenario ok", flush=True)
