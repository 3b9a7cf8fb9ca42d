"""Multicast DNS askers against the real server, run by mdns_binary_test in
the asker's namespace (10.77.0.2 on vb; the server is 10.77.0.1 on the other
end of the veth pair) as:

    /usr/bin/python3 mdns_scenarios.py <scenario> <pid in the server's namespace>

Exits non-zero on the first failed check.
"""

import select
import socket
import struct
import subprocess
import sys
import time

SERVER = "10.77.0.1"
OWN = "10.77.0.2"
GROUP = "224.0.0.251"
NAME = b"\x05tulko\x05local\x00"
IP_RECVTTL = getattr(socket, "IP_RECVTTL", 12)  # Linux's value; Python does not name it


def check(cond, what):
    if not cond:
        raise AssertionError(what)


def eq(got, want, what):
    if got != want:
        raise AssertionError(f"{what}: got {got!r}, want {want!r}")


def header(qid, flags, qd):
    return struct.pack(">6H", qid, flags, qd, 0, 0, 0)


def question(name, qtype=1, qclass=1):
    return name + struct.pack(">HH", qtype, qclass)


def records(rclass, address):
    ttl = struct.pack(">I", 120)
    return (NAME + struct.pack(">HH", 1, rclass) + ttl + struct.pack(">H", 4) + socket.inet_aton(address) +
            NAME + struct.pack(">HH", 47, rclass) + ttl + struct.pack(">H", 16) + NAME + b"\x00\x01\x40")


def golden_multicast(address):
    return header(0, 0x8400, 0)[:6] + struct.pack(">3H", 1, 0, 1) + records(0x8001, address)


def golden_unicast(qid, q, address):
    return struct.pack(">6H", qid, 0x8400, 1, 1, 0, 1) + q + records(0x0001, address)


def pointer_chain(hops):
    d = header(7, 0, 1)
    first = 18
    d += struct.pack(">HHH", 0xC000 | first, 1, 1)
    for i in range(1, hops):
        d += struct.pack(">H", 0xC000 | (first + 2 * i))
    return d + NAME


class Socket:
    """A UDP socket that reads the IP TTL of what it receives."""

    def __init__(self, port=0, group=False):
        s = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
        s.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
        s.setsockopt(socket.IPPROTO_IP, IP_RECVTTL, 1)
        s.setsockopt(socket.IPPROTO_IP, socket.IP_MULTICAST_IF, socket.inet_aton(OWN))
        s.setsockopt(socket.IPPROTO_IP, socket.IP_MULTICAST_LOOP, 0)
        s.bind(("0.0.0.0", port))
        if group:
            s.setsockopt(socket.IPPROTO_IP, socket.IP_ADD_MEMBERSHIP, socket.inet_aton(GROUP) + socket.inet_aton(OWN))
        self.s = s

    def send(self, data, to=(SERVER, 5353)):
        self.s.sendto(data, to)

    def recv(self, timeout=1.0):
        """(data, sender, ttl) or None."""
        r, _, _ = select.select([self.s], [], [], timeout)
        if not r:
            return None
        data, anc, _, sender = self.s.recvmsg(2048, socket.CMSG_SPACE(4))
        ttl = None
        for level, kind, value in anc:
            if level == socket.IPPROTO_IP and kind == socket.IP_TTL:
                ttl = struct.unpack("i", value[:4])[0]
        return data, sender, ttl

    def drain(self):
        while self.recv(0.05):
            pass

    def nothing(self, what, timeout=0.4):
        got = self.recv(timeout)
        check(got is None, f"{what}: unexpected reply {got!r}")


def ready(uni):
    """Waits until the responder answers: while it announces its first
    address (2 s) it reads nothing."""
    until = time.monotonic() + 5
    while time.monotonic() < until:
        uni.send(header(0, 0, 1) + question(NAME))
        if uni.recv(0.5):
            uni.drain()
            return
    raise AssertionError("the responder never answered")


def scenario_queries():
    mc = Socket(5353, group=True)
    uni = Socket()
    ready(uni)
    mc.drain()  # the start-up announcements

    # Legacy unicast: the reply comes back to our port, question copied.
    q = question(NAME)
    uni.send(header(0x1234, 0, 1) + q)
    data, sender, ttl = uni.recv()
    eq(sender, (SERVER, 5353), "unicast reply sender")
    eq(len(data), 95, "unicast reply length")
    eq(data, golden_unicast(0x1234, q, SERVER), "unicast reply")
    eq(ttl, 255, "unicast reply IP TTL")

    # From 5353, upper case, the unicast-response bit set: a multicast reply.
    mc.send(header(0x4321, 0, 1) + question(b"\x05TULKO\x05LOCAL\x00", 1, 0x8001))
    data, sender, ttl = mc.recv()
    eq(len(data), 78, "multicast reply length")
    eq(data, golden_multicast(SERVER), "multicast reply")
    eq(ttl, 255, "multicast reply IP TTL")
    uni.nothing("the multicast reply does not also come by unicast")

    # Sent to the group itself from 5353: answered on the group.
    mc.send(header(1, 0, 1) + question(NAME, 255), (GROUP, 5353))
    data, _, _ = mc.recv()
    eq(data, golden_multicast(SERVER), "reply to a group query")

    no_reply = {
        "AAAA": header(1, 0, 1) + question(NAME, 28),
        "other.local": header(1, 0, 1) + question(b"\x05other\x05local\x00"),
        "a.tulko.local": header(1, 0, 1) + question(b"\x01a" + NAME),
        "QR set": header(1, 0x8400, 1) + question(NAME),
        "nine pointers": pointer_chain(9),
        "cut question": header(1, 0, 1) + question(NAME)[:15],
        "no questions": header(1, 0, 0) + question(NAME),
    }
    for what, datagram in no_reply.items():
        uni.send(datagram)
        uni.nothing(what)

    uni.send(pointer_chain(8))
    data, _, _ = uni.recv()
    eq(data, golden_unicast(7, question(NAME), SERVER), "eight pointers")

    # The second question points into the first: written out in the reply,
    # with the query's type and class.
    uni.send(header(9, 0, 2) + question(b"\x05other" + NAME, 28) + struct.pack(">HHH", 0xC012, 255, 1))
    data, _, _ = uni.recv()
    eq(data, golden_unicast(9, question(NAME, 255), SERVER), "compressed second question")
    uni.nothing("one reply per datagram")


def scenario_truncated():
    uni = Socket()
    ready(uni)
    uni.send(header(1, 0, 1) + question(NAME) + b"\x00" * (1100 - 29))
    uni.nothing("1100-byte datagram", 0.6)
    # The responder goes on.
    uni.send(header(2, 0, 1) + question(NAME))
    data, _, _ = uni.recv()
    eq(data[:2], b"\x00\x02", "reply after the cut datagram")


def scenario_announce():
    server_ns = sys.argv[2]
    mc = Socket(5353, group=True)
    ready(Socket())
    mc.drain()
    subprocess.run(["nsenter", "-t", server_ns, "-n", "ip", "addr", "add", "10.77.0.3/24", "dev", "va"], check=True)
    t0 = time.monotonic()
    seen = []
    while len(seen) < 2 and time.monotonic() - t0 < 12.5:
        got = mc.recv(0.5)
        if got and got[0] == golden_multicast("10.77.0.3"):
            seen.append(time.monotonic())
            eq(got[2], 255, "announcement IP TTL")
    eq(len(seen), 2, "announcements of the new address")
    check(seen[0] - t0 <= 10.8, f"first announcement after {seen[0] - t0:.2f} s")
    gap = seen[1] - seen[0]
    check(0.9 <= gap <= 1.5, f"announcements {gap:.2f} s apart")
    mc.nothing("a third announcement", 1.5)


SCENARIOS = {name[len("scenario_"):]: fn for name, fn in globals().items() if name.startswith("scenario_")}

if __name__ == "__main__":
    SCENARIOS[sys.argv[1]]()
    print("scenario ok", flush=True)
