"""The release server binary as a child process, for the checks that need the
program as shipped (memory figures, kills under load): a data folder with a
fresh key and certificate, a manager user, and a keep-alive HTTPS client.

Used by the scripts beside it, which run inside a private network namespace
(scripts/test, scripts/bench and scripts/soak put them there).
"""

import hashlib
import http.client
import json
import os
import shutil
import signal
import sqlite3
import ssl
import subprocess
import tempfile
import time

CTX = ssl.create_default_context()
CTX.check_hostname = False
CTX.verify_mode = ssl.CERT_NONE

PIN = "4826"
SALT = "0123456789abcdef0123456789abcdef"
ORG = "teste"


def loopback_up():
    subprocess.run(["ip", "link", "set", "lo", "up"], check=True)


def _hex(path):
    with open(path, "rb") as f:
        return f.read().hex()


def make_data_folder():
    """A new data folder whose tulko.db holds `tls`, `nuvem`, `init` and the
    manager u0 with PIN 4826."""
    work = tempfile.mkdtemp(prefix="tulko-release-")
    data = os.path.join(work, "data")
    os.mkdir(data, 0o700)
    key, cert, pub = (os.path.join(work, n) for n in ("key.der", "cert.der", "pub.der"))
    quiet = {"stdout": subprocess.DEVNULL, "stderr": subprocess.DEVNULL, "check": True}
    subprocess.run(["openssl", "ecparam", "-name", "prime256v1", "-genkey", "-noout", "-outform", "DER",
                    "-out", key], **quiet)
    subprocess.run(["openssl", "req", "-new", "-x509", "-key", key, "-keyform", "DER", "-subj", "/CN=tulko.local",
                    "-days", "30", "-outform", "DER", "-out", cert], **quiet)
    subprocess.run(["openssl", "ec", "-inform", "DER", "-in", key, "-pubout", "-outform", "DER", "-out", pub],
                   **quiet)
    tls = json.dumps({"chave": _hex(key), "pub": _hex(pub), "cert": _hex(cert), "expira": 1900000000000},
                     separators=(",", ":"))
    nuvem = json.dumps({"url": "https://nuvem.invalid", "org": ORG, "token": "t"}, separators=(",", ":"))
    digest = hashlib.pbkdf2_hmac("sha256", PIN.encode(), f"{SALT}:{ORG}:u0".encode(), 2000).hex()
    user = json.dumps({"name": "U0", "role": "Gerente", "pinHash": f"pbkdf2-sha256-org$2000${SALT}${digest}"},
                      separators=(",", ":"))
    c = sqlite3.connect(os.path.join(data, "tulko.db"))
    with c:
        c.execute("CREATE TABLE IF NOT EXISTS registros (col INTEGER NOT NULL, id TEXT NOT NULL, "
                  "json BLOB NOT NULL, UNIQUE (col, id))")
        c.execute("CREATE TABLE IF NOT EXISTS historico (n INTEGER PRIMARY KEY AUTOINCREMENT, item BLOB NOT NULL)")
        for col, rid, text in ((12, "tls", tls), (12, "nuvem", nuvem), (12, "init", "{}"), (0, "u0", user)):
            c.execute("INSERT INTO registros (col, id, json) VALUES (?, ?, ?)", (col, rid, text.encode()))
    c.close()
    for n in (key, cert, pub):
        os.remove(n)
    return work, data


class Server:
    """The binary on port 443 with its standard error in a file."""

    def __init__(self, binary, data, log_path, prefix=()):
        """`prefix`: a command the binary runs under (prlimit, say)."""
        self.binary, self.data, self.log_path = binary, data, log_path
        self.prefix = list(prefix)
        self.proc = None

    def start(self, within=20):
        self._launch([])
        self._wait_ready(within, lambda: Api().req("GET", "/favicon.ico"))

    def start_in_own_namespace(self, within=20):
        """In a network namespace of its own (loopback up), beside a server
        of this namespace; `enter()` runs a command in it."""
        self._launch(["/usr/bin/unshare", "-n", "--", "sh", "-c", 'ip link set lo up && exec "$@"', "sh"])

        def answers():
            subprocess.run(self.enter() + ["/usr/bin/python3", "-c",
                                           "import socket; socket.create_connection(('127.0.0.1', 443), 1).close()"],
                           check=True, stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
        self._wait_ready(within, answers)

    def enter(self):
        """The command prefix that runs a program in the server's network namespace."""
        return ["/usr/bin/nsenter", f"--net=/proc/{self.proc.pid}/ns/net", "--"]

    def _launch(self, outer):
        log = open(self.log_path, "ab")
        self.proc = subprocess.Popen(outer + self.prefix + [self.binary], env={**os.environ, "TULKO_DATA": self.data},
                                     stdin=subprocess.DEVNULL, stdout=subprocess.DEVNULL, stderr=log)
        log.close()

    def _wait_ready(self, within, check):
        end = time.monotonic() + within
        while time.monotonic() < end:
            if self.proc.poll() is not None:
                raise RuntimeError(f"the server ended with {self.proc.returncode}: {self.log_tail()}")
            try:
                check()
                return
            except (OSError, subprocess.CalledProcessError):
                time.sleep(0.05)
        raise RuntimeError("the server did not answer: " + self.log_tail())

    def log_tail(self):
        with open(self.log_path, "rb") as f:
            return f.read()[-2000:].decode("utf-8", "replace")

    def rss_kb(self):
        with open(f"/proc/{self.proc.pid}/status") as f:
            for line in f:
                if line.startswith("VmRSS:"):
                    return int(line.split()[1])
        return 0

    def open_files(self):
        return len(os.listdir(f"/proc/{self.proc.pid}/fd"))

    def open_sockets(self):
        """Sockets the server holds (its listeners among them); a descriptor
        closed while they are counted is left out."""
        count = 0
        for fd in os.listdir(f"/proc/{self.proc.pid}/fd"):
            try:
                if os.readlink(f"/proc/{self.proc.pid}/fd/{fd}").startswith("socket:"):
                    count += 1
            except OSError:
                pass
        return count

    def kill(self):
        self.proc.send_signal(signal.SIGKILL)
        self.proc.wait()

    def stop(self):
        if self.proc and self.proc.poll() is None:
            self.proc.send_signal(signal.SIGTERM)
            try:
                self.proc.wait(10)
            except subprocess.TimeoutExpired:
                self.kill()


class Api:
    """One keep-alive HTTPS connection, optionally logged in."""

    def __init__(self, token=None, timeout=15):
        self.token = token
        self.conn = http.client.HTTPSConnection("127.0.0.1", 443, context=CTX, timeout=timeout)

    def req(self, method, path, body=None):
        headers = {"Host": "tulko.local"}
        if self.token:
            headers["Authorization"] = "Bearer " + self.token
        if body is not None and not isinstance(body, (bytes, str)):
            body = json.dumps(body, separators=(",", ":"))
        self.conn.request(method, path, body=body, headers=headers)
        r = self.conn.getresponse()
        return r.status, r.read().decode("utf-8", "replace")

    def close(self):
        self.conn.close()


def login():
    api = Api()
    status, text = api.req("POST", "/api/sessao", {"usuario": "u0", "pin": PIN})
    api.close()
    if status != 200:
        raise RuntimeError(f"log-in: {status} {text}")
    return json.loads(text)["sessao"]


def remove(work):
    shutil.rmtree(work, ignore_errors=True)
