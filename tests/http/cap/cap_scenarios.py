"""Clients of the real server at its cap on open connections.

Run by https_cap_test (which starts the server in a private network namespace
under a low descriptor limit, and puts the cap that limit gives in
TULKO_TEST_CAP) as:

    /usr/bin/python3 cap_scenarios.py <scenario> <data folder>

Clients come from several loopback addresses (all of 127/8 is on loopback).
Exits non-zero on the first failed check and prints "scenario ok" at the end.
"""

import http.client
import os
import socket
import ssl
import struct
import sys
import threading
import time

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "db_api"))
import api_scenarios as api  # noqa: E402

CTX = ssl.create_default_context()
CTX.check_hostname = False
CTX.verify_mode = ssl.CERT_NONE

CAP = int(os.environ["TULKO_TEST_CAP"])
SOURCES = [f"127.0.0.{i}" for i in range(2, 10)]
NEWCOMER = "127.0.0.200"


def check(cond, what):
    if not cond:
        raise AssertionError(what)


def tcp(source, timeout=5):
    return socket.create_connection(("127.0.0.1", 443), timeout=timeout, source_address=(source, 0))


def tls(source, timeout=5):
    return CTX.wrap_socket(tcp(source, timeout), server_hostname="tulko.local")


def favicon(s, close=False):
    """The status of GET /favicon.ico; with `close` the request ends the
    connection."""
    s.sendall(b"GET /favicon.ico HTTP/1.1\r\nHost: tulko\r\n" + (b"Connection: close\r\n" if close else b"") +
              b"\r\n")
    head = b""
    while b"\r\n\r\n" not in head:
        chunk = s.recv(4096)
        if not chunk:
            raise ConnectionError("closed before the reply")
        head += chunk
    return int(head.split(b" ", 2)[1])


def until_closed(s):
    """Reads until the server ends the connection."""
    try:
        while s.recv(4096):
            pass
    except (ConnectionError, socket.timeout):
        pass


def fill(count):
    """`count` connections served once and waiting for their next request,
    spread over the source addresses."""
    held = []
    for i in range(count):
        s = tls(SOURCES[i % len(SOURCES)])
        check(favicon(s) == 204, f"filler {i} served")
        held.append(s)
    return held


def scenario_failed_handshakes():
    # One place is left: each round a client that is not speaking TLS takes
    # it, its handshake fails, and a newcomer comes the moment it is closed.
    held = fill(CAP - 1)
    rounds, cut = 8, []
    for r in range(rounds):
        time.sleep(0.1)  # the last round's connections are gone, slowed closes included
        bad = tcp(SOURCES[r % len(SOURCES)])
        bad.sendall(b"GET / HTTP/1.1\r\nHost: tulko\r\n\r\n")
        until_closed(bad)
        bad.close()
        try:
            s = tls(NEWCOMER)
            status = favicon(s, close=True)
            until_closed(s)  # its place is free again before the next round
            s.close()
            if status != 204:
                cut.append(f"round {r}: status {status}")
        except (OSError, ssl.SSLError) as e:
            cut.append(f"round {r}: {e!r}")
    print(f"newcomers cut: {len(cut)} of {rounds}", flush=True)
    check(not cut, "newcomers cut: " + "; ".join(cut))
    for s in held:
        s.close()


ATTACKER = "127.0.0.20"
STAFF = "127.0.0.50"
# A head sent a byte at a time, 8 s in all: under the 10 s a head may take.
SLOW_HEAD = b"GET /favicon.ico HTTP/1.1\r\nHost: tulko\r\nX: 0123456\r\n\r\n"
SLOW_HEAD_PACE = 8.0 / len(SLOW_HEAD)


def attacker_slot(kind, stop):
    """One connection of the attacking address, opened again whenever the
    server ends it: a silent one, or one that keeps reading slow heads."""
    while not stop.is_set():
        s = None
        try:
            if kind == "silent":
                s = tcp(ATTACKER, timeout=1)
                while not stop.is_set():
                    try:
                        if not s.recv(4096):
                            break
                    except socket.timeout:
                        pass
            else:
                s = tls(ATTACKER, timeout=3)
                while not stop.is_set():
                    for i in range(len(SLOW_HEAD)):
                        if stop.is_set():
                            break
                        s.sendall(SLOW_HEAD[i:i + 1])
                        time.sleep(SLOW_HEAD_PACE)
                    if not s.recv(4096):
                        break
        except (OSError, ssl.SSLError):
            time.sleep(0.05)
        finally:
            if s is not None:
                s.close()


class VoiceSocket:
    """The voice relay's WebSocket of a logged-in device."""

    def __init__(self, token, source):
        self.s = tls(source, timeout=5)
        self.s.sendall(f"GET /api/voz?sessao={token} HTTP/1.1\r\nHost: tulko\r\nUpgrade: websocket\r\n"
                       "Connection: Upgrade\r\nSec-WebSocket-Key: dGhlIHNhbXBsZSBub25jZQ==\r\n"
                       "Sec-WebSocket-Version: 13\r\n\r\n".encode())
        self.buf = b""
        while b"\r\n\r\n" not in self.buf:
            chunk = self.s.recv(4096)
            check(chunk, "voice socket closed before its upgrade")
            self.buf += chunk
        head, _, self.buf = self.buf.partition(b"\r\n\r\n")
        check(head.startswith(b"HTTP/1.1 101 "), f"voice upgrade: {head[:40]!r}")

    def send_text(self, text):
        payload = text.encode()
        mask = os.urandom(4)
        self.s.sendall(bytes([0x81, 0x80 | len(payload)]) + mask +
                       bytes(b ^ mask[i % 4] for i, b in enumerate(payload)))

    def texts(self):
        """Every text frame from the server, as they come."""
        while True:
            frame = self._frame()
            if frame is None:
                chunk = self.s.recv(4096)
                if not chunk:
                    raise ConnectionError("voice socket closed")
                self.buf += chunk
                continue
            opcode, payload = frame
            if opcode == 0x8:
                raise ConnectionError("voice socket closed by the server")
            if opcode == 0x1:
                yield payload.decode()

    def _frame(self):
        """The next whole frame taken from the buffer (the server's are
        unmasked, under 64 KB), or None."""
        if len(self.buf) < 2:
            return None
        n, start = self.buf[1] & 0x7F, 2
        if n == 126:
            if len(self.buf) < 4:
                return None
            n, start = struct.unpack(">H", self.buf[2:4])[0], 4
        if len(self.buf) < start + n:
            return None
        opcode, payload = self.buf[0] & 0x0F, self.buf[start:start + n]
        self.buf = self.buf[start + n:]
        return opcode, payload


def scenario_one_address():
    # The staff device: logged in, its voice socket and its keep-alive
    # connection open before the attack.
    api.DATA = sys.argv[2]
    api.seed_users()
    token = api.login_token("garcom", "2222", source=STAFF)
    voice = VoiceSocket(token, STAFF)
    feed = api.Api(token, source=STAFF)
    feed.expect("GET", "/api/atualizacoes", 200)

    stop = threading.Event()
    kinds = ["busy"] * (CAP + CAP // 2) + ["silent"] * (CAP // 8)
    attackers = [threading.Thread(target=attacker_slot, args=(k, stop), daemon=True) for k in kinds]
    for t in attackers:
        t.start()
    failures = []
    try:
        time.sleep(3)  # the cap is full, the attacker still asks for more
        end = time.monotonic() + 14  # past a slow head's 10 s
        polls = newcomers = 0
        while time.monotonic() < end:
            try:
                status, _ = feed.req("GET", "/api/atualizacoes")
                polls += 1
                if status != 200:
                    failures.append(f"feed poll {polls}: status {status}")
            except (OSError, http.client.HTTPException) as e:
                failures.append(f"feed poll {polls}: {e!r}")
                feed = api.Api(token, source=STAFF)
            try:
                s = tls(STAFF)
                status = favicon(s, close=True)
                s.close()
                newcomers += 1
                if status != 204:
                    failures.append(f"new connection {newcomers}: status {status}")
            except (OSError, ssl.SSLError) as e:
                failures.append(f"new connection: {e!r}")
            time.sleep(0.5)
        # The voice socket still relays: the device's own "fala" comes back.
        voice.send_text('{"fala":true}')
        heard = False
        voice.s.settimeout(5)
        try:
            for text in voice.texts():
                if '"fala"' in text and "garcom" in text:
                    heard = True
                    break
        except (OSError, ssl.SSLError) as e:
            failures.append(f"voice socket: {e!r}")
        print(f"{polls} feed polls and {newcomers} new connections beside the attack; failures {len(failures)}",
              flush=True)
        check(heard, "the voice socket relays after the attack")
        check(not failures, "; ".join(failures[:10]))
    finally:
        stop.set()
        for t in attackers:
            t.join(5)


if __name__ == "__main__":
    globals()["scenario_" + sys.argv[1]]()
    print("scenario ok")
