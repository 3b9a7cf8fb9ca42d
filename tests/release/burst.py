"""Memory under bursts of idle TLS connections, against the release binary:
each burst opens CONNECTIONS connections that finish their handshake and send
nothing, measures the server's resident memory per connection, closes them
and measures how soon the memory comes back.

    /usr/bin/python3 burst.py BINARY CONNECTIONS [BURSTS] [--check]

The targets are 12 KB per connection (counted from the memory just before
the burst) and memory back under 40 MB within 10 s. With --check it exits
non-zero when a burst costs more than 24 KB per connection or the memory is
not back within 30 s.

Where it goes (heap profile of the release binary, OpenSSL 3.0, a TLS 1.3
client): an idle connection holds about 17.5 KB of live heap, 13.5 KB of it
OpenSSL's own (the SSL object alone about 8 KB, the two record ciphers 2 KB,
the session 1 KB, the handshake's key shares 1 KB) and 4 KB the connection
task, its socket and strand. The first burst shows that whole; a later one
reuses the free memory the first left resident, so it shows less. After the
close the server purges its allocator's free pages (jemalloc on Linux, with
few arenas, so the holes do not pin scattered pages).

Runs inside a private network namespace.
"""

import concurrent.futures
import resource
import socket
import ssl
import sys
import time

import server as srv

PER_CONNECTION_TARGET = 12 * 1024
PER_CONNECTION_LIMIT = 24 * 1024
RETURN_LIMIT_KB = 40 * 1024
RETURN_TARGET = 10.0
RETURN_WITHIN = 30.0


def open_idle(n):
    def one(_):
        raw = socket.create_connection(("127.0.0.1", 443), timeout=10)
        s = srv.CTX.wrap_socket(raw, server_hostname="tulko.local")
        return s

    with concurrent.futures.ThreadPoolExecutor(8) as pool:
        return list(pool.map(one, range(n)))


def main():
    args = [a for a in sys.argv[1:] if not a.startswith("--")]
    check = "--check" in sys.argv
    binary, connections = args[0], int(args[1])
    bursts = int(args[2]) if len(args) > 2 else 2
    soft, hard = resource.getrlimit(resource.RLIMIT_NOFILE)
    resource.setrlimit(resource.RLIMIT_NOFILE, (hard, hard))
    srv.loopback_up()
    work, data = srv.make_data_folder()
    server = srv.Server(binary, data, work + "/server.log")
    failures = []
    try:
        server.start()
        # A few ordinary requests first, so the figures start from a server
        # that has served.
        api = srv.Api()
        for _ in range(20):
            api.req("GET", "/")
        api.close()
        time.sleep(0.5)
        idle = server.rss_kb()
        sockets_idle = server.open_sockets()
        print(f"idle server: {idle / 1024:.1f} MB")
        for b in range(1, bursts + 1):
            before = server.rss_kb()
            start = time.monotonic()
            socks = open_idle(connections)
            opened = time.monotonic() - start
            time.sleep(0.5)
            held = server.rss_kb()
            # The server ends those that waited longer than its first-request
            # wait while the burst was still opening.
            kept = server.open_sockets() - sockets_idle
            per = (held - before) * 1024 / connections
            for s in socks:
                s.close()
            closed = time.monotonic()
            back = None
            after = held
            while time.monotonic() - closed < RETURN_WITHIN + 5:
                after = server.rss_kb()
                if after < RETURN_LIMIT_KB:
                    back = time.monotonic() - closed
                    break
                time.sleep(0.25)
            back_text = f"{back:.1f} s" if back is not None else f"not within {RETURN_WITHIN + 5:.0f} s"
            print(f"burst {b}: {connections} connections opened in {opened:.1f} s, {kept} held by the server; "
                  f"RSS {before / 1024:.1f} MB before, {held / 1024:.1f} MB held, {per / 1024:.1f} KB per connection (target <= {PER_CONNECTION_TARGET // 1024} KB); "
                  f"{after / 1024:.1f} MB after closing, under 40 MB after {back_text} (target <= {RETURN_TARGET:.0f} s)")
            if per > PER_CONNECTION_LIMIT:
                failures.append(f"burst {b}: {per:.0f} bytes per connection")
            if back is None or back > RETURN_WITHIN:
                failures.append(f"burst {b}: RSS {after / 1024:.1f} MB, not back under 40 MB in time")
    finally:
        server.stop()
        srv.remove(work)
    if check and failures:
        print("FAILED: " + "; ".join(failures))
        sys.exit(1)


if __name__ == "__main__":
    main()
