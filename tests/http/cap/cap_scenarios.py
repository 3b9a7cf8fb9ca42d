"""Clients of the real server at its cap on open connections.

Run by https_cap_test (which starts the server in a private network namespace
under a low descriptor limit, and puts the cap that limit gives in
TULKO_TEST_CAP) as:

    /usr/bin/python3 cap_scenarios.py <scenario> <data folder>

Clients come from several loopback addresses (all of 127/8 is on loopback).
Exits non-zero on the first failed check and prints "scenario ok" at the end.
"""

import os
import socket
import ssl
import sys
import time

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


if __name__ == "__main__":
    globals()["scenario_" + sys.argv[1]]()
    print("scenario ok")
