"""Ctrl+C under and right after a heavy HTTPS load, against the release
binary: wrk with 64 keep-alive connections, then a burst of TLS connections
opened and closed at once. Every round the server must log "[boot] parando
o serviço", leave `desligado` in saida and end with code 0 within STOP_WITHIN
of the signal; odd rounds send it while wrk still runs, even rounds right
after the burst.

    /usr/bin/python3 stop_under_load.py BINARY [ROUNDS] [BURST]

Runs inside a private network namespace.
"""

import concurrent.futures
import os
import resource
import signal
import socket
import subprocess
import sys
import time

import server as srv

# The console stop waits 200 ms and saves the log; one held up behind the
# work of the load takes seconds.
STOP_WITHIN = 2.0


def burst(count):
    def one(_):
        try:
            raw = socket.create_connection(("127.0.0.1", 443), timeout=10)
            return srv.CTX.wrap_socket(raw, server_hostname="tulko.local")
        except OSError:
            return None

    with concurrent.futures.ThreadPoolExecutor(16) as pool:
        socks = list(pool.map(one, range(count)))
    for s in socks:
        if s is not None:
            s.close()


def wrk(seconds):
    return subprocess.Popen(["wrk", "-t", "4", "-c", "64", "-d", f"{seconds}s", "-H", "Host: tulko.local",
                             "https://127.0.0.1:443/"], stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)


def round_(binary, n, count):
    work, data = srv.make_data_folder()
    server = srv.Server(binary, data, work + "/server.log")
    try:
        server.start()
        load = wrk(4)
        time.sleep(2)
        burst(count)
        if n % 2 == 1:
            load.kill()
            load.wait()
            load = wrk(4)
            time.sleep(1)
        else:
            load.wait()
        sent = time.monotonic()
        server.proc.send_signal(signal.SIGINT)
        try:
            code = server.proc.wait(10)
        except subprocess.TimeoutExpired:
            code = None
        took = time.monotonic() - sent
        load.kill()
        load.wait()
        when = "under load" if n % 2 == 1 else "after the load"
        problems = []
        if code is None:
            problems.append("still running 10 s after SIGINT")
        elif code != 0:
            problems.append(f"exit code {code}")
        elif took > STOP_WITHIN:
            problems.append(f"ended {took:.2f} s after SIGINT")
        if "INFO  [boot] parando o serviço" not in server.log_tail():
            problems.append("no stop line")
        saida = os.path.join(data, "saida")
        if not os.path.exists(saida) or open(saida).read() != "desligado":
            problems.append("saida is not desligado")
        print(f"round {n} ({when}): ended {took:.2f} s after SIGINT" + (": " + "; ".join(problems) if problems else ""),
              flush=True)
        return problems
    finally:
        server.stop()
        srv.remove(work)


def main():
    binary = sys.argv[1]
    rounds = int(sys.argv[2]) if len(sys.argv) > 2 else 20
    count = int(sys.argv[3]) if len(sys.argv) > 3 else 3000
    soft, hard = resource.getrlimit(resource.RLIMIT_NOFILE)
    resource.setrlimit(resource.RLIMIT_NOFILE, (hard, hard))
    srv.loopback_up()
    failed = [n for n in range(1, rounds + 1) if round_(binary, n, count)]
    if failed:
        print(f"FAILED: rounds {failed}")
        sys.exit(1)
    print(f"{rounds} stops ok")


if __name__ == "__main__":
    main()
