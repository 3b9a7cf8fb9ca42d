"""Load figures of the release binary, measured by a probe client (wrk, one
connection, GET /) while other clients weigh on the server:

    /usr/bin/python3 load.py BINARY held [CONNECTIONS]   keep-alive TLS connections held open,
                                                         each asking once every 20 s
    /usr/bin/python3 load.py BINARY stalled [CLIENTS]    clients that stall: silent TCP, half a
                                                         handshake, one head byte every 2 s
    /usr/bin/python3 load.py BINARY idle [CONNECTIONS]   TCP connections that never send a byte
    /usr/bin/python3 load.py BINARY share [CONNECTIONS]  one address keeps busy (slow heads) and
                                                         silent connections past the cap (1024);
                                                         a second server, not attacked, probed
                                                         at the same moments, shows what the
                                                         machine alone adds
    /usr/bin/python3 load.py BINARY handshakes [CLIENTS] [--check] clients that stop after 11 bytes of a
                                                         ClientHello

Prints the probe's p50 and p99 beside the targets (held: p99 under 50 ms;
stalled, idle and share: p99 at most twice the figure without them; idle: at
most 4 KB of server memory per connection; share: the other address's
keep-alive connection, new connections and voice socket all kept;
handshakes: server under 150 MB and a normal client served). Runs inside a
private network namespace.
"""

import asyncio
import collections
import http.client
import os
import resource
import selectors
import socket
import ssl
import subprocess
import sys
import tempfile
import threading
import time

import server as srv

PROBE_SECONDS = 10


def wrk_us(text):
    n = float(text.rstrip("usm"))
    if text.endswith("us"):
        return n
    if text.endswith("ms"):
        return n * 1000
    return n * 1000000


def start_probe(server=None):
    """wrk on one keep-alive connection asking GET /, in this namespace or
    in the one of `server` (a `Server` started `in_own_namespace`)."""
    where = server.enter() if server else []
    return subprocess.Popen(where + ["wrk", "-t", "1", "-c", "1", "-d", f"{PROBE_SECONDS}s", "--latency", "-H",
                                     "Host: tulko.local", "https://127.0.0.1:443/"], stdout=subprocess.PIPE,
                            text=True)


def probe_result(wrk):
    """p50 and p99 of the probe's requests, in ms."""
    out, _ = wrk.communicate()
    if wrk.returncode != 0:
        raise RuntimeError(f"wrk ended with {wrk.returncode}")
    lat = {}
    for line in out.splitlines():
        parts = line.split()
        if len(parts) == 2 and parts[0] in ("50%", "99%"):
            lat[parts[0]] = wrk_us(parts[1]) / 1000
    return lat["50%"], lat["99%"]


def probe():
    """p50 and p99 of GET / over one keep-alive connection, in ms."""
    return probe_result(start_probe())


def probe_beside(control):
    """The probe of this namespace's server and, at the same moment, of the
    control server: p50 and p99 of each."""
    mine, theirs = start_probe(), start_probe(control)
    return probe_result(mine), probe_result(theirs)


def held(binary, connections):
    server = start(binary)
    try:
        p50_idle, p99_idle = probe()
        # wrk holds the connections: each asks for the favicon, then waits
        # 20 s (the server's keep-alive wait is 30 s).
        with tempfile.NamedTemporaryFile("w", suffix=".lua", delete=False) as f:
            f.write('request = function() return wrk.format("GET", "/favicon.ico") end\n'
                    'delay = function() return 20000 end\n')
            script = f.name
        holders = subprocess.Popen(["wrk", "-t", "4", "-c", str(connections), "-d", f"{PROBE_SECONDS + 40}s",
                                    "-s", script, "-H", "Host: tulko.local", "https://127.0.0.1:443/"],
                                   stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
        # Wait until they are all open (each has had its first reply).
        end = time.monotonic() + 30
        while time.monotonic() < end and open_connections(server) - 1 < connections * 0.98:
            time.sleep(0.5)
        opened = open_connections(server) - 1  # the listener
        p50, p99 = probe()
        rss = server.rss_kb() / 1024
        holders.kill()
        holders.wait()
        os.remove(script)
        print(f"{opened} keep-alive TLS connections held: GET / p50 {p50:.2f} ms, p99 {p99:.2f} ms "
              f"(target p99 < 50 ms; without them p99 {p99_idle:.2f} ms); server RSS {rss:.0f} MB")
    finally:
        server.stop()


def open_connections(server):
    # Sockets of the server (its listener and database files aside).
    return server.open_sockets()


def cpu_ticks(server):
    """User and system CPU time of the server so far, in clock ticks."""
    with open(f"/proc/{server.proc.pid}/stat") as f:
        fields = f.read().rsplit(")", 1)[1].split()
    return int(fields[11]) + int(fields[12])


def client_hello():
    """The first bytes a TLS client sends."""
    ctx = ssl.create_default_context()
    incoming, outgoing = ssl.MemoryBIO(), ssl.MemoryBIO()
    obj = ctx.wrap_bio(incoming, outgoing, server_hostname="tulko.local")
    try:
        obj.do_handshake()
    except ssl.SSLWantReadError:
        pass
    return outgoing.read()


async def stall_forever(kind, hello, stop):
    """One stalled client of the given kind; opens a new connection whenever
    the server ends its own."""
    while not stop.is_set():
        try:
            if kind == "trickle":
                reader, writer = await asyncio.open_connection("127.0.0.1", 443, ssl=srv.CTX,
                                                               server_hostname="tulko.local")
            else:
                reader, writer = await asyncio.open_connection("127.0.0.1", 443)
            if kind == "half":
                writer.write(hello[: len(hello) // 2])
            head = b"GET / HTTP/1.1\r\nHost: tulko.local\r\n"
            i = 0
            while not stop.is_set():
                if kind == "trickle":
                    writer.write(head[i % len(head): i % len(head) + 1])
                    i += 1
                await writer.drain()
                try:
                    data = await asyncio.wait_for(reader.read(4096), 2.0)
                    if not data:
                        break  # the server ended it
                except asyncio.TimeoutError:
                    pass
            writer.close()
        except (OSError, ssl.SSLError, asyncio.TimeoutError):
            await asyncio.sleep(0.1)


def stalled(binary, clients):
    server = start(binary)
    try:
        p50_idle, p99_idle = probe()
        hello = client_hello()
        stop = asyncio.Event()

        async def run():
            tasks = [asyncio.create_task(stall_forever(("silent", "half", "trickle")[i % 3], hello, stop))
                     for i in range(clients)]
            await asyncio.sleep(3)  # all connected
            result = await asyncio.get_running_loop().run_in_executor(None, probe)
            stop.set()
            for t in tasks:
                t.cancel()
            await asyncio.gather(*tasks, return_exceptions=True)
            return result

        p50, p99 = asyncio.run(run())
        print(f"{clients} stalled clients (silent, half handshake, a byte every 2 s): GET / p50 {p50:.2f} ms, "
              f"p99 {p99:.2f} ms; without them p99 {p99_idle:.2f} ms, ratio {p99 / p99_idle:.2f} (target <= 2)")
    finally:
        server.stop()


def hold_silent(connections, stop):
    """Keeps CONNECTIONS TCP connections open that never send a byte; one the
    server ends (its handshake wait, or the cap on connections) is opened
    again 0.5 s later. One epoll loop in a thread: the waiting connections
    cost the client nothing, so the probe measures the server, not the
    client."""
    sel = selectors.DefaultSelector()
    due = collections.deque()

    def open_one():
        s = socket.socket()
        s.setblocking(False)
        s.connect_ex(("127.0.0.1", 443))
        sel.register(s, selectors.EVENT_READ)

    for _ in range(connections):
        open_one()
    while not stop.is_set():
        for key, _ in sel.select(0.1):
            s = key.fileobj
            try:
                if s.recv(4096):
                    continue
            except BlockingIOError:
                continue
            except OSError:
                pass
            sel.unregister(s)  # ended by the server, or refused
            s.close()
            due.append(time.monotonic() + 0.5)
        now = time.monotonic()
        while due and due[0] <= now:
            due.popleft()
            open_one()
    for key in list(sel.get_map().values()):
        key.fileobj.close()
    sel.close()


def idle(binary, connections):
    server = start(binary)
    try:
        ticks = cpu_ticks(server)
        p50_idle, p99_idle = probe()
        busy_idle = (cpu_ticks(server) - ticks) / os.sysconf("SC_CLK_TCK") / PROBE_SECONDS
        time.sleep(0.5)
        rss_before, sockets_before = server.rss_kb(), open_connections(server)
        stop = threading.Event()
        holder = threading.Thread(target=hold_silent, args=(connections, stop))
        holder.start()
        try:
            # Until the server holds what it keeps (the cap may be lower).
            end, last, steady = time.monotonic() + 30, -1, 0
            while time.monotonic() < end and steady < 3:
                time.sleep(0.5)
                now = open_connections(server)
                steady = steady + 1 if now == last else 0
                last = now
            held = open_connections(server) - sockets_before
            rss = server.rss_kb()
            ticks = cpu_ticks(server)
            p50, p99 = probe()
            busy = (cpu_ticks(server) - ticks) / os.sysconf("SC_CLK_TCK") / PROBE_SECONDS
            held_after = open_connections(server) - sockets_before
        finally:
            stop.set()
            holder.join()
        per_kb = (rss - rss_before) / max(held, 1)
        print(f"{connections} idle TCP connections ({held} held by the server, {held_after} after the probe): "
              f"{per_kb:.1f} KB each (target <= 4 KB); GET / p50 {p50:.2f} ms, p99 {p99:.2f} ms; "
              f"without them p99 {p99_idle:.2f} ms, ratio {p99 / p99_idle:.2f} (target <= 2); "
              f"server busy {busy:.2f} cores during the probe, {busy_idle:.2f} without them; load average {os.getloadavg()[0]:.1f} on {os.cpu_count()} cores")
    finally:
        server.stop()


ATTACKER = "127.0.0.20"
STAFF = "127.0.0.50"
SLOW_HEAD = b"GET /favicon.ico HTTP/1.1\r\nHost: tulko.local\r\nX: 0123\r\n\r\n"


async def slow_heads(stop):
    """One connection of the attacking address that keeps reading heads sent
    a byte at a time (8 s each); opened again when the server ends it."""
    while not stop.is_set():
        try:
            reader, writer = await asyncio.open_connection("127.0.0.1", 443, ssl=srv.CTX,
                                                           server_hostname="tulko.local", local_addr=(ATTACKER, 0))
            while not stop.is_set():
                for i in range(len(SLOW_HEAD)):
                    writer.write(SLOW_HEAD[i:i + 1])
                    await writer.drain()
                    await asyncio.sleep(8.0 / len(SLOW_HEAD))
                if not await reader.read(4096):
                    break
            writer.close()
        except (OSError, ssl.SSLError, asyncio.TimeoutError):
            await asyncio.sleep(0.1)


async def silent(stop):
    while not stop.is_set():
        try:
            reader, writer = await asyncio.open_connection("127.0.0.1", 443, local_addr=(ATTACKER, 0))
            await reader.read(4096)  # until the server ends it
            writer.close()
        except OSError:
            await asyncio.sleep(0.1)


def staff_side(token, stop, tally):
    """The other address's device: a keep-alive connection polling the feed,
    a new connection every 0.2 s, a voice socket; what failed goes in
    `tally`."""
    feed = http.client.HTTPSConnection("127.0.0.1", 443, context=srv.CTX, timeout=10, source_address=(STAFF, 0))
    voice = srv.CTX.wrap_socket(socket.create_connection(("127.0.0.1", 443), timeout=10,
                                                         source_address=(STAFF, 0)), server_hostname="tulko.local")
    voice.sendall(f"GET /api/voz?sessao={token} HTTP/1.1\r\nHost: tulko.local\r\nUpgrade: websocket\r\n"
                  "Connection: Upgrade\r\nSec-WebSocket-Key: dGhlIHNhbXBsZSBub25jZQ==\r\n"
                  "Sec-WebSocket-Version: 13\r\n\r\n".encode())
    tally["voice upgraded"] = voice.recv(4096).startswith(b"HTTP/1.1 101 ")
    next_poll = 0
    while not stop.is_set():
        if time.monotonic() >= next_poll:
            next_poll = time.monotonic() + 1
            try:
                feed.request("GET", "/api/atualizacoes", headers={"Authorization": "Bearer " + token})
                r = feed.getresponse()
                r.read()
                tally["polls"] += 1
                tally["polls failed"] += r.status != 200
            except (OSError, http.client.HTTPException):
                tally["polls"] += 1
                tally["polls failed"] += 1
                feed.close()
        try:
            c = http.client.HTTPSConnection("127.0.0.1", 443, context=srv.CTX, timeout=10,
                                            source_address=(STAFF, 0))
            c.request("GET", "/favicon.ico")
            ok = c.getresponse().status == 204
            c.close()
        except (OSError, http.client.HTTPException):
            ok = False
        tally["new"] += 1
        tally["new failed"] += not ok
        time.sleep(0.2)
    # The voice socket is still open: a ping of ours gets no reset or close.
    try:
        mask = os.urandom(4)
        voice.sendall(bytes([0x89, 0x80]) + mask)
        voice.settimeout(1)
        try:
            data = voice.recv(4096)
            tally["voice kept"] = data != b"" and data[:1] != b"\x88"
        except socket.timeout:
            tally["voice kept"] = True
    except OSError:
        tally["voice kept"] = False
    voice.close()
    feed.close()


def share(binary, connections):
    """One address over the cap of 1024 (a descriptor limit of 1280). A
    second server, never attacked, runs in a namespace of its own and is
    probed at the same moments: on one machine the attacker's own work and
    its packets slow every process, and the control's figure shows how much."""
    limit = ["/usr/bin/prlimit", "--nofile=1280:1280", "--"]
    server = start(binary, limit)
    control_work, control_data = srv.make_data_folder()
    control = srv.Server(binary, control_data, control_work + "/server.log", limit)
    try:
        control.start_in_own_namespace()
        token = srv.login()
        (p50_idle, p99_idle), (_, p99_control_idle) = probe_beside(control)
        stop = threading.Event()
        tally = collections.Counter()

        async def run():
            astop = asyncio.Event()
            tasks = [asyncio.create_task(slow_heads(astop)) for _ in range(connections)]
            tasks += [asyncio.create_task(silent(astop)) for _ in range(connections // 8)]
            await asyncio.sleep(10)  # the cap is full, the address asks for more
            staff = threading.Thread(target=staff_side, args=(token, stop, tally))
            staff.start()
            result = await asyncio.get_running_loop().run_in_executor(None, probe_beside, control)
            stop.set()
            await asyncio.get_running_loop().run_in_executor(None, staff.join)
            held = open_connections(server)
            astop.set()
            for t in tasks:
                t.cancel()
            await asyncio.gather(*tasks, return_exceptions=True)
            return result, held

        ((p50, p99), (_, p99_control)), held = asyncio.run(run())
        print(f"one address with {connections} slow-head and {connections // 8} silent connections at a cap of 1024 "
              f"({held} sockets held): another address's GET / p50 {p50:.2f} ms, p99 {p99:.2f} ms; without them "
              f"p99 {p99_idle:.2f} ms, ratio {p99 / p99_idle:.2f} (target < 2); a server not attacked, probed at "
              f"the same moments, p99 {p99_control:.2f} ms ({p99_control_idle:.2f} ms before the attack), the "
              f"attacked one's p99 {p99 / p99_control:.2f} times its own; its feed polls failed "
              f"{tally['polls failed']} of {tally['polls']}, new connections failed {tally['new failed']} of "
              f"{tally['new']}, voice socket upgraded {tally['voice upgraded']} and kept {tally['voice kept']} "
              f"(target: none failed, the voice socket kept)")
    finally:
        control.stop()
        srv.remove(control_work)
        server.stop()


def handshakes(binary, clients):
    server = start(binary)
    try:
        rss_before = server.rss_kb()
        hello = client_hello()[:11]
        socks = []
        began = time.monotonic()
        # All connecting at once (one at a time, each waited in the
        # backlog), each sending its bytes once connected.
        sel = selectors.DefaultSelector()
        for i in range(clients):
            s = socket.socket()
            s.setblocking(False)
            s.bind((f"127.0.0.{2 + i % 8}", 0))
            s.connect_ex(("127.0.0.1", 443))
            sel.register(s, selectors.EVENT_WRITE)
            socks.append(s)
        waiting = clients
        while waiting and time.monotonic() - began < 30:
            for key, _ in sel.select(0.5):
                sel.unregister(key.fileobj)
                waiting -= 1
                try:
                    key.fileobj.send(hello)
                except OSError:
                    pass
        sel.close()
        opened = time.monotonic() - began
        time.sleep(2)
        rss = server.rss_kb()
        held = open_connections(server) - 1
        api = srv.Api()
        start_at = time.monotonic()
        status, _ = api.req("GET", "/favicon.ico")
        took = (time.monotonic() - start_at) * 1000
        api.close()
        for s in socks:
            s.close()
        print(f"{clients} handshakes stalled after 11 bytes, opened in {opened:.1f} s ({held} held by the server): server RSS "
              f"{rss / 1024:.0f} MB, {rss_before / 1024:.0f} MB before (target < 150 MB); a normal client: "
              f"status {status} in {took:.1f} ms", flush=True)
        if CHECK and (rss >= 150 * 1024 or status != 204):
            sys.exit("stalled handshakes: the server over 150 MB, or a normal client not served")
    finally:
        server.stop()


def start(binary, prefix=()):
    global work
    work, data = srv.make_data_folder()
    server = srv.Server(binary, data, work + "/server.log", prefix)
    server.start()
    return server


def main():
    global CHECK
    CHECK = "--check" in sys.argv
    if CHECK:
        sys.argv.remove("--check")
    binary, mode = sys.argv[1], sys.argv[2]
    defaults = {"stalled": 1000, "share": 1536, "handshakes": 9000}
    count = int(sys.argv[3]) if len(sys.argv) > 3 else defaults.get(mode, 10000)
    soft, hard = resource.getrlimit(resource.RLIMIT_NOFILE)
    resource.setrlimit(resource.RLIMIT_NOFILE, (hard, hard))
    srv.loopback_up()
    try:
        {"held": held, "stalled": stalled, "idle": idle, "share": share,
         "handshakes": handshakes}[mode](binary, count)
    finally:
        srv.remove(work)


work = None
CHECK = False  # --check: fail when a figure misses its target (handshakes)

if __name__ == "__main__":
    main()
