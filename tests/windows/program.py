"""The Windows program under Wine, in console mode: it starts, answers HTTPS
on 443 (log-in, a record written and read back, the updates feed), prints a
job on a receipt printer listening on loopback TCP, turns away a second
copy of itself started on the same data folder, and stops on Ctrl+C
(Wine turns SIGINT into CTRL_C_EVENT) with its stop line and the exit
reason `desligado`, which the next start names. The data folder and the
device seed's folders are named with accents: every file lands under those
exact names. Each of those folders found open to everyone at a start is
closed then, with one warning, and never again.

    /usr/bin/python3 program.py PROGRAM.exe

Runs inside a private network namespace, with WINEPREFIX set to a prefix
whose wineserver is already running (scripts/test --windows).
"""

import json
import os
import signal
import subprocess
import sys
import time

_tests = os.path.join(os.path.dirname(os.path.abspath(__file__)), "..")
for _folder in ("release", "printers", os.path.join("http", "db_api")):
    sys.path.insert(0, os.path.join(_tests, _folder))
import server as srv  # noqa: E402
from api_scenarios import check, eq  # noqa: E402
from print_scenarios import Printer, wait_until  # noqa: E402

# Console mode comes after the service dispatcher refuses, about 10 s under
# Wine; the first start of a prefix takes longer.
START_WITHIN = 90
STOP_WITHIN = 10


class Program:
    """The .exe under Wine with its standard error in a file."""

    def __init__(self, exe, data, log_path, env=None, seed=None):
        self.exe, self.data, self.log_path = exe, data, log_path
        # The device seed in a folder of the test's own, beside the data folder
        # unless named.
        self.seed = seed or os.path.join(os.path.dirname(data), "aparelho", "device-seed")
        self.env = env or {}
        self.proc = None

    def launch(self):
        """Starts the program without waiting for it to answer."""
        log = open(self.log_path, "ab")
        env = {**os.environ, "TULKO_DATA": "Z:" + self.data, "TULKO_SEED_FILE": "Z:" + self.seed, **self.env}
        self.proc = subprocess.Popen(["wine", self.exe], env=env, stdin=subprocess.DEVNULL,
                                     stdout=subprocess.DEVNULL, stderr=log)
        log.close()

    def start(self):
        self.launch()
        self.wait_https()

    def wait_https(self):
        end = time.monotonic() + START_WITHIN
        while time.monotonic() < end:
            if self.proc.poll() is not None:
                raise AssertionError(f"the program ended with {self.proc.returncode}: {self.log()[-2000:]}")
            try:
                srv.Api(timeout=5).req("GET", "/favicon.ico")
                return
            except OSError:
                time.sleep(0.2)
        raise AssertionError("no HTTPS answer: " + self.log()[-2000:])

    def log(self):
        with open(self.log_path, "rb") as f:
            return f.read().decode("utf-8", "replace")

    def ctrl_c(self):
        self.proc.send_signal(signal.SIGINT)
        try:
            return self.proc.wait(STOP_WITHIN)
        except subprocess.TimeoutExpired:
            return None

    def kill(self):
        if self.proc and self.proc.poll() is None:
            self.proc.kill()
            self.proc.wait()


def records_and_feed():
    token = srv.login()
    api = srv.Api(token)
    status, text = api.req("GET", "/api/atualizacoes")
    eq(status, 200, f"feed {text}")
    ev = json.loads(text)["eventos"]
    boot, seq = ev["boot"], ev["seq"]

    record = {"nome": "Pão de queijo", "qtd": 12}
    status, text = api.req("PUT", "/api/db/estoque/pq1", record)
    eq(status, 204, f"PUT {text}")
    status, text = api.req("GET", "/api/db/estoque/pq1")
    eq(status, 200, f"GET {text}")
    eq(json.loads(text), record, "the record read back")
    status, text = api.req("GET", "/api/db/estoque/nada")
    eq(status, 404, "an absent record")

    status, text = api.req("GET", f"/api/atualizacoes?boot={boot}&desde={seq}")
    eq(status, 200, f"feed {text}")
    doc = json.loads(text)
    changed = [(e["col"], e["id"], e["rec"]) for e in doc["registros"]]
    eq(changed, [("estoque", "pq1", record)], "the feed's change")
    check(doc["eventos"]["seq"] > seq, "the feed moved on")

    status, _ = srv.Api().req("GET", "/api/db/estoque/pq1")
    eq(status, 401, "a record without a session")
    api.close()
    return token


def printing(token):
    printer = Printer()
    api = srv.Api(token)
    status, text = api.req("PUT", "/api/db/impressoras/bar",
                           {"nome": "Bar", "conexao": "rede", "endereco": f"127.0.0.1:{printer.port}",
                            "setores": ["bar"]})
    eq(status, 204, f"printer {text}")
    status, text = api.req("PUT", "/api/db/impressao/40.0",
                           {"lines": [{"t": "Mesa 4", "b": True}, {"t": "1x Pão"}], "setor": "bar"})
    eq(status, 204, f"job {text}")
    ticket = printer.wait(1, within=30)[0]
    check(ticket.startswith(b"\x1b@"), f"ESC/POS start: {ticket[:16]!r}")
    check(b"Mesa 4\n" in ticket and b"1x P\xc6o\n" in ticket, f"the lines, in code page 860: {ticket!r}")

    def job_gone():
        status, _ = api.req("GET", "/api/db/impressao/40.0")
        return status == 404
    wait_until(job_gone, "the printed job deleted", within=10)
    api.close()


def identity(program):
    """The device key comes from a private seed the program makes once."""
    status, text = srv.Api().req("GET", "/api/identidade?desafio=" + "ab" * 32)
    eq(status, 200, f"identity proof {text}")
    check(os.path.getsize(program.seed) == 32, "a 32-byte seed")
    check("[inicio] identidade do aparelho derivada de a semente do aparelho (" in program.log(),
          "the identity's log line: " + program.log()[-2000:])


# Not in the ANSI code page's terms: the program keeps paths as UTF-8 and
# must hand them to Windows as such.
DATA_NAME = "dados-ação-ü"
SEED_NAME = "Aparelho São João"


def second_instance(program, work):
    """A second copy on the running one's folder (a double-click while the
    service runs) leaves at once with one ERROR line, touching nothing."""
    log_path = os.path.join(work, "segundo.log")
    second = Program(program.exe, program.data, log_path, seed=program.seed)
    try:
        second.launch()
        try:
            code = second.proc.wait(START_WITHIN)
        except subprocess.TimeoutExpired:
            code = None
        said = second.log()
    finally:
        second.kill()
        os.remove(log_path)
    check(code not in (0, None), f"the second copy's exit code: {code}")
    check("ERROR [boot] a pasta de dados " in said and "já está em uso por outro local-server" in said,
          "the second copy's line: " + said[-2000:])
    check("iniciando" not in said, "the second copy went no further: " + said[-2000:])


def folders(work, data):
    """The files of the run under the names given, and nothing beside them
    under another spelling."""
    eq(sorted(os.listdir(work)), sorted([DATA_NAME, SEED_NAME, "server.log"]), "the work folder")
    eq(os.listdir(os.path.join(work, SEED_NAME)), ["semente"], "the seed's folders")
    files = set(os.listdir(data))
    check({"tulko.db", "log.bin"} <= files, f"the store and the log in {DATA_NAME}: {sorted(files)}")


CLOSED = "agora só SYSTEM e Administradores"


def closed_lines(log, folder):
    return log.count(f"WARN  [boot] a pasta Z:{folder} estava aberta a outros usuários: {CLOSED}")


def others_let_in(folder):
    """Wine keeps a folder's ACL as Unix permission bits, Everyone as the
    "other" ones (the group's stand for the Administrators)."""
    return os.stat(folder).st_mode & 0o007


def main():
    exe = sys.argv[1]
    work, plain = srv.make_data_folder()
    data = os.path.join(work, DATA_NAME)
    os.rename(plain, data)
    # The seed two folders down, so the program makes the first one itself.
    seed = os.path.join(work, SEED_NAME, "semente", "device-seed")
    program = Program(exe, data, os.path.join(work, "server.log"), seed=seed)
    failures = 0
    try:
        # Left open by another user before the first start.
        os.chmod(data, 0o777)
        program.start()
        eq(closed_lines(program.log(), data), 1, "the data folder closed once: " + program.log()[-2000:])
        eq(others_let_in(data), 0, "others let into the data folder")
        token = records_and_feed()
        printing(token)
        identity(program)
        second_instance(program, work)
        code = program.ctrl_c()
        eq(code, 0, "exit code after Ctrl+C")
        log = program.log()
        check("INFO  [boot] parando o serviço" in log, "the stop line: " + log[-2000:])
        with open(os.path.join(data, "saida"), "rb") as f:
            eq(f.read(), b"desligado", "saida")

        seed_folder = os.path.dirname(seed)
        os.chmod(seed_folder, 0o755)
        first_run = len(program.log())
        program.start()
        wait_until(lambda: "reinício: serviço parado" in program.log(), "the reinício line of the next start", within=10)
        code = program.ctrl_c()
        eq(code, 0, "exit code of the second run")
        second = program.log()[first_run:]
        eq(closed_lines(second, data), 0, "the data folder closed again: " + second[-2000:])
        eq(closed_lines(second, seed_folder), 1, "the seed's folder closed once: " + second[-2000:])
        eq(others_let_in(seed_folder), 0, "others let into the seed's folder")
        folders(work, data)
        print("windows program: ok")
    except AssertionError as e:
        failures = 1
        print(f"windows program: FAILED: {e}", file=sys.stderr)
        print(program.log()[-4000:], file=sys.stderr)
    finally:
        program.kill()
        srv.remove(work)
    sys.exit(failures)


if __name__ == "__main__":
    main()
