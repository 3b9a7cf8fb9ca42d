"""The Windows program printing through a print spooler: Wine's, which lists
and feeds the queues of a CUPS server. A private cupsd holds two raw queues,
one with an accented name, each sending to its own receipt printer on
loopback TCP; the program under Wine, in console mode, with CUPS_SERVER
pointing at that cupsd, finds both queues in its printer discovery, prints a
job through one of them byte for byte as it prints on a TCP printer of the
same model, prints the test page through the other, and names a queue the
spooler does not know in its error. A queue that refuses jobs fails the
attempt (the spooler's refusal comes at EndDocPrinter): the test page says
so, and a job waits with that error until the queue takes it.

    /usr/bin/python3 spooler.py PROGRAM.exe

Runs inside a private network namespace, with WINEPREFIX set to a prefix
whose wineserver is already running (scripts/test --windows).

The queues' devices are sockets rather than files: for a raw queue with a
file: device CUPS runs no filter and writes nothing, yet reports the job
completed.
"""

import json
import os
import shutil
import subprocess
import sys
import tempfile
import time

from program import Program, srv  # also puts the shared helpers on the path
from api_scenarios import check, eq
from print_scenarios import Printer, wait_until

KITCHEN = "Cozinha-Açaí"  # the name crosses UTF-8, UTF-16 and CUPS's URI escapes
BAR = "tulko-raw"


class Cups:
    """cupsd with its own configuration, folders and socket, stopped by PID."""

    def __init__(self):
        self.dir = tempfile.mkdtemp(prefix="tulko-cups-")
        # The backends run as the spooler's user: it must reach the folders.
        os.chmod(self.dir, 0o755)
        for sub in ("spool/tmp", "cache", "state", "tmp", "log", "ppd"):
            os.makedirs(os.path.join(self.dir, sub))
        self.socket = os.path.join(self.dir, "cups.sock")
        d = self.dir
        with open(os.path.join(d, "cupsd.conf"), "w") as f:
            f.write(f"LogLevel warn\nListen {self.socket}\nBrowsing Off\nWebInterface No\nDefaultAuthType None\n"
                    "<Location />\n  Order allow,deny\n  Allow all\n</Location>\n"
                    "<Policy default>\n  <Limit All>\n    Order deny,allow\n  </Limit>\n</Policy>\n")
        with open(os.path.join(d, "cups-files.conf"), "w") as f:
            f.write(f"ServerRoot {d}\nRequestRoot {d}/spool\nCacheDir {d}/cache\nStateDir {d}/state\n"
                    f"TempDir {d}/tmp\nAccessLog {d}/log/access_log\nErrorLog {d}/log/error_log\n"
                    f"PageLog {d}/log/page_log\nServerBin /usr/lib/cups\nDataDir /usr/share/cups\n")
        self.env = {**os.environ, "CUPS_SERVER": self.socket}
        self.proc = subprocess.Popen(["/usr/sbin/cupsd", "-f", "-c", f"{d}/cupsd.conf", "-s", f"{d}/cups-files.conf"],
                                     stdin=subprocess.DEVNULL, stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
        wait_until(lambda: self.run("lpstat", "-r").returncode == 0, "cupsd answers: " + self.error_log(), within=10)

    def run(self, *args):
        return subprocess.run(args, env=self.env, stdin=subprocess.DEVNULL, capture_output=True, text=True)

    def add_raw_queue(self, name, printer):
        # A cupsd that has just started, and already answered lpstat, now and
        # then turns lpadmin's connection away ("Unable to connect to server:
        # Bad file descriptor", about one start in thirty); a moment later it
        # takes it.
        for _ in range(3):
            r = self.run("lpadmin", "-p", name, "-E", "-v", f"socket://{printer.address()}")
            if r.returncode == 0:
                return
            time.sleep(0.5)
        eq(r.returncode, 0, f"lpadmin {name}: {r.stderr}")

    def run_ok(self, *args):
        r = self.run(*args)
        eq(r.returncode, 0, f"{' '.join(args)}: {r.stderr}")

    def error_log(self):
        try:
            with open(os.path.join(self.dir, "log", "error_log"), errors="replace") as f:
                return f.read()[-2000:]
        except OSError:
            return ""

    def stop(self):
        if self.proc.poll() is None:
            self.proc.terminate()
            try:
                self.proc.wait(10)
            except subprocess.TimeoutExpired:
                self.proc.kill()
                self.proc.wait()
        shutil.rmtree(self.dir, ignore_errors=True)


def discovery(api):
    status, text = api.req("GET", "/api/impressoras/procurar")
    eq(status, 200, f"discovery {text}")
    found = [e for e in json.loads(text) if e["conexao"] == "usb"]
    want = [{"conexao": "usb", "endereco": name, "nome": f"{name} (instalada no Windows)"}
            for name in (KITCHEN, BAR)]
    key = lambda e: e["endereco"]  # noqa: E731
    eq(sorted(found, key=key), sorted(want, key=key), "the spooler's printers in discovery")


def put_printer(api, pid, record):
    status, text = api.req("PUT", f"/api/db/impressoras/{pid}", record)
    eq(status, 204, f"printer {pid} {text}")


def job_through_spooler(api, kitchen, twin):
    """One job for a sector with a spooler printer and a TCP printer of the
    same model: both get the very same bytes."""
    put_printer(api, "cozinha", {"nome": "Cozinha", "conexao": "usb", "endereco": KITCHEN, "setores": ["cozinha"]})
    put_printer(api, "gemea", {"nome": "Gêmea", "conexao": "rede", "endereco": twin.address(),
                               "setores": ["cozinha"]})
    status, text = api.req("PUT", "/api/db/impressao/41.0",
                           {"lines": [{"t": "Mesa 7", "b": True}, {"t": "2x Açaí"}, {"t": "sem granola"}],
                            "setor": "cozinha"})
    eq(status, 204, f"job {text}")
    reference = twin.wait(1, within=30)[0]
    spooled = kitchen.wait(1, within=30)[0]
    check(reference.startswith(b"\x1b@") and b"Mesa 7\n" in reference, f"the TCP ticket: {reference!r}")
    eq(spooled, reference, "the ticket through the spooler")

    def job_gone():
        status, _ = api.req("GET", "/api/db/impressao/41.0")
        return status == 404
    wait_until(job_gone, "the printed job deleted", within=10)


def test_pages(api, bar, kitchen):
    put_printer(api, "bar", {"nome": "Bar", "conexao": "usb", "endereco": BAR, "setores": ["bar"]})
    status, text = api.req("POST", "/api/impressoras/teste?id=bar")
    eq((status, text), (204, ""), "the test page through the spooler")
    page = bar.wait(1, within=30)[0]
    check(b"Teste de impressora" in page and BAR.encode() in page,
          f"the test page's lines: {page!r}")

    # A name the spooler does not know fails at once, naming it.
    put_printer(api, "fantasma", {"nome": "Fantasma", "conexao": "usb", "endereco": "Fantasma Ç",
                                  "setores": ["nenhum"]})
    status, text = api.req("POST", "/api/impressoras/teste?id=fantasma")
    eq(status, 503, f"a test page on an unknown queue: {text}")
    check(text.startswith('impressora "Fantasma Ç" não encontrada no Windows (') and "(os error 1801))" in text,
          f"the unknown queue's error: {text}")
    time.sleep(1)
    eq((len(kitchen.tickets), len(bar.tickets)), (1, 1), "each queue's tickets: none strayed")


def refused(api, cups, bar):
    """A queue that refuses jobs: the refusal is the attempt's error, and the
    job waits, with that error, until the queue takes it."""
    cups.run_ok("cupsreject", BAR)
    status, text = api.req("POST", "/api/impressoras/teste?id=bar")
    eq(status, 503, f"a test page on a queue that refuses: {text}")
    check(text.startswith(f"{BAR}: ") and "(os error " in text, f"the refusal's error: {text}")

    status, text = api.req("PUT", "/api/db/impressao/42.0", {"lines": [{"t": "Mesa 9"}], "setor": "bar"})
    eq(status, 204, f"job {text}")

    def job_error():
        status, text = api.req("GET", "/api/db/impressao/42.0")
        eq(status, 200, f"the refused job kept: {text}")
        return json.loads(text).get("erro", "")
    wait_until(lambda: job_error().startswith(f"Bar: {BAR}: "), "the refusal stored in the job", within=10)
    eq(len(bar.tickets), 1, "nothing printed while the queue refuses")

    cups.run_ok("cupsaccept", BAR)
    check(b"Mesa 9\n" in bar.wait(2, within=30)[1], f"the job once the queue takes it: {bar.tickets[1]!r}")

    def job_gone():
        status, _ = api.req("GET", "/api/db/impressao/42.0")
        return status == 404
    wait_until(job_gone, "the printed job deleted", within=10)


def main():
    exe = sys.argv[1]
    work, data = srv.make_data_folder()
    program = Program(exe, data, os.path.join(work, "server.log"))
    kitchen, bar, twin = Printer(), Printer(), Printer()
    cups = None
    failures = 0
    try:
        cups = Cups()
        cups.add_raw_queue(KITCHEN, kitchen)
        cups.add_raw_queue(BAR, bar)
        # Wine's spooler reads the CUPS queues when the program loads it.
        os.environ["CUPS_SERVER"] = cups.socket
        program.start()
        api = srv.Api(srv.login(), timeout=60)
        discovery(api)
        job_through_spooler(api, kitchen, twin)
        test_pages(api, bar, kitchen)
        refused(api, cups, bar)
        api.close()
        eq(program.ctrl_c(), 0, "exit code after Ctrl+C")
        print("windows spooler: ok")
    except AssertionError as e:
        failures = 1
        print(f"windows spooler: FAILED: {e}", file=sys.stderr)
        print(program.log()[-4000:], file=sys.stderr)
        if cups:
            print(cups.error_log(), file=sys.stderr)
    finally:
        program.kill()
        if cups:
            cups.stop()
        srv.remove(work)
    sys.exit(failures)


if __name__ == "__main__":
    main()
