"""Multicast DNS askers against the real server, run by mdns_binary_test in
the asker's namespace (10.77.0.2 on vb; the server is 10.77.0.1 on the other
end of the veth pair) as:

    /usr/bin/python3 mdns_scenarios.py <scenario> <pid in the server's namespace>

Exits non-zero on the first failed check.
"""

import os
import select
import socket
import struct
import subprocess
import sys
import tempfile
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


def a_record(rclass, address):
    return NAME + struct.pack(">HHIH", 1, rclass, 120, 4) + socket.inet_aton(address)


def nsec_record(rclass):
    """The record that no type but A exists (the same in both replies)."""
    return NAME + struct.pack(">HHIH", 47, rclass, 120, 16) + NAME + b"\x00\x01\x40"


def records(rclass, address, no_ipv6=False):
    if no_ipv6:
        return nsec_record(rclass) + a_record(rclass, address)
    return a_record(rclass, address) + nsec_record(rclass)


def golden_multicast(address, no_ipv6=False):
    return header(0, 0x8400, 0)[:6] + struct.pack(">3H", 1, 0, 1) + records(0x8001, address, no_ipv6)


def golden_unicast(qid, q, address, no_ipv6=False):
    return struct.pack(">6H", qid, 0x8400, 1, 1, 0, 1) + q + records(0x0001, address, no_ipv6)


def pointer_chain(hops):
    d = header(7, 0, 1)
    first = 18
    d += struct.pack(">HHH", 0xC000 | first, 1, 1)
    for i in range(1, hops):
        d += struct.pack(">H", 0xC000 | (first + 2 * i))
    return d + NAME


class Socket:
    """A UDP socket that reads the IP TTL of what it receives."""

    def __init__(self, port=0, group=False, source="0.0.0.0"):
        s = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
        s.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
        s.setsockopt(socket.IPPROTO_IP, IP_RECVTTL, 1)
        s.setsockopt(socket.IPPROTO_IP, socket.IP_MULTICAST_IF, socket.inet_aton(OWN))
        s.setsockopt(socket.IPPROTO_IP, socket.IP_MULTICAST_LOOP, 0)
        s.bind((source, port))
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

    # AAAA: the NSEC record answers at once that there is none, the A record
    # beside it.
    q = question(NAME, 28)
    uni.send(header(0x2828, 0, 1) + q)
    data, _, _ = uni.recv()
    eq(data, golden_unicast(0x2828, q, SERVER, no_ipv6=True), "unicast AAAA reply")
    mc.send(header(0, 0, 1) + question(NAME, 28), (GROUP, 5353))
    data, _, _ = mc.recv()
    eq(data, golden_multicast(SERVER, no_ipv6=True), "multicast AAAA reply")

    no_reply = {
        "MX": header(1, 0, 1) + question(NAME, 15),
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


def scenario_oversized():
    """2000 datagrams over the receive buffer, then the responder still
    answers; the test reads the log lines."""
    uni = Socket()
    ready(uni)
    flood = header(1, 0, 1) + question(NAME) + b"\x00" * (1100 - 29)
    for i in range(2000):
        uni.send(flood)
        if i % 100 == 99:
            time.sleep(0.01)  # within the receive queue: each one is read
    uni.send(header(2, 0, 1) + question(NAME))
    until = time.monotonic() + 10
    while time.monotonic() < until:
        got = uni.recv(0.5)
        if got and got[0][:2] == b"\x00\x02":
            return
    raise AssertionError("no reply after the flood")


def scenario_unreachable():
    """50 legacy queries from an address the server has no route to: each
    reply fails; the test reads the log lines."""
    # The server's namespace takes datagrams from an address it has no
    # route back to (whatever the machine's defaults).
    subprocess.run(["nsenter", "-t", sys.argv[2], "-n", "sysctl", "-qw", "net.ipv4.conf.all.rp_filter=0",
                    "net.ipv4.conf.va.rp_filter=0"], check=True)
    subprocess.run(["ip", "addr", "add", "10.88.0.2/24", "dev", "vb"], check=True)
    s = Socket(source="10.88.0.2")
    for _ in range(50):
        s.send(header(3, 0, 1) + question(NAME))
        time.sleep(0.005)


def relink(server_ns):
    """Deletes the veth pair and makes it again with the same addresses."""
    script = ("ip link del va && ip link add va type veth peer name vb netns {pid} && "
              "ip addr add 10.77.0.1/24 dev va && ip link set va up").format(pid=os.getpid())
    subprocess.run(["nsenter", "-t", server_ns, "-n", "sh", "-c", script], check=True)
    subprocess.run(["sh", "-c", "ip addr add 10.77.0.2/24 dev vb && ip link set vb up"], check=True)


def scenario_relink():
    server_ns = sys.argv[2]
    mc = Socket(5353, group=True)
    ready(Socket())
    mc.drain()
    # Right after the responder's check of the addresses: the next one comes
    # about 10 s later, when the interface is back with the same address.
    t0 = time.monotonic()
    relink(server_ns)
    check(time.monotonic() - t0 < 5, "relinked within 5 s")
    mc = Socket(5353, group=True)
    query = header(0, 0, 1) + question(NAME)
    until = time.monotonic() + 20
    while time.monotonic() < until:
        mc.send(query, (GROUP, 5353))
        got = mc.recv(1.0)
        if got and got[0] == golden_multicast(SERVER):
            print(f"answered {time.monotonic() - t0:.1f} s after the relink", flush=True)
            return
    raise AssertionError("no answer on the interface made again")


def scenario_zeroconf():
    """python3-zeroconf asks for AAAA and caches the NSEC record at once."""
    from zeroconf import DNSOutgoing, DNSQuestion, IPVersion, Zeroconf, const

    ready(Socket())
    zc = Zeroconf(interfaces=[OWN], ip_version=IPVersion.V4Only)
    try:
        out = DNSOutgoing(const._FLAGS_QR_QUERY)
        out.add_question(DNSQuestion("tulko.local.", const._TYPE_AAAA, const._CLASS_IN))
        t0 = time.monotonic()
        zc.send(out)
        nsec = None
        while time.monotonic() - t0 < 1.0 and nsec is None:
            time.sleep(0.02)
            nsec = zc.cache.get_by_details("tulko.local.", const._TYPE_NSEC, const._CLASS_IN)
        check(nsec is not None, "NSEC record cached within 1 s")
        eq(nsec.rdtypes, [const._TYPE_A], "NSEC type list")
        eq(nsec.ttl, 120, "NSEC TTL")
        check(zc.cache.get_by_details("tulko.local.", const._TYPE_A, const._CLASS_IN) is not None,
              "the A record beside it cached")
    finally:
        zc.close()


AVAHI_CONF = """[server]
use-ipv4=yes
use-ipv6=no
allow-interfaces=vb
enable-dbus=no
ratelimit-interval-usec=1000000
ratelimit-burst=1000

[wide-area]
enable-wide-area=no

[publish]
disable-publishing=yes
"""

# Run in a mount namespace of its own: /run and nsswitch.conf are replaced
# there only. avahi runs with its own configuration and is stopped by its pid.
GETENT = """set -e
mount -t tmpfs tmpfs /run
mkdir /run/avahi-daemon
mount --bind "$1/nsswitch.conf" /etc/nsswitch.conf
avahi-daemon -f "$1/avahi-daemon.conf" --no-drop-root --no-chroot --no-rlimits >"$1/avahi.log" 2>&1 &
avahi=$!
trap 'kill $avahi; wait $avahi || true' EXIT
i=0
while [ ! -S /run/avahi-daemon/socket ]; do
  i=$((i + 1)); [ $i -lt 100 ] || { cat "$1/avahi.log"; exit 1; }
  sleep 0.1
done
sleep 1
getent hosts tulko.local
"""


def scenario_getent():
    """A look-up through libnss-mdns (mdns_minimal) and a private avahi."""
    ready(Socket())
    with tempfile.TemporaryDirectory() as folder:
        with open(os.path.join(folder, "avahi-daemon.conf"), "w") as f:
            f.write(AVAHI_CONF)
        with open(os.path.join(folder, "nsswitch.conf"), "w") as f:
            f.write("hosts: files mdns_minimal [NOTFOUND=return]\n")
        r = subprocess.run(["unshare", "-m", "--propagation", "private", "sh", "-c", GETENT, "sh", folder],
                           capture_output=True, text=True, timeout=60)
        check(r.returncode == 0, f"getent failed ({r.returncode}):\n{r.stdout}{r.stderr}")
        eq(r.stdout.split(), [SERVER, "tulko.local"], "getent hosts tulko.local")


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
