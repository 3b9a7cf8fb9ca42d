"""The Windows programs against the stand-in cloud (tests/cloud/fake) on
loopback, in console mode under Wine. The test build, local-server-test.exe
(the build's test CA among its anchors):
- given only the settings file at its default place,
  C:\\ProgramData\\Tulko\\tulko.env (written with CRLF line ends), provisions
  itself: restores the organization's records, obtains its certificate,
  stores `nuvem`, `rede` and the peripherals token's digest, serves HTTPS,
  proves its identity, backs up about 15 s after start and at once on an
  administrator's request; its next start skips all of it;
- given no settings file, pairs by code at its built-in cloud address
  (https://127.0.0.1:9443) and takes the organization's settings from it.
The shipped local-server.exe refuses the same cloud whatever the environment
says.

    /usr/bin/python3 cloud.py BUILD_DIR

Runs as program.py does. The server waits for a default route before its
first-start steps and its cloud loop: the run adds a veth pair with one to
the namespace and removes it at the end.
"""

import contextlib
import hashlib
import json
import os
import shutil
import sqlite3
import subprocess
import sys
import tempfile
import time

from program import Program, srv, wait_until
from api_scenarios import check, eq  # noqa: E402  (on the path program.py sets)

_here = os.path.dirname(os.path.abspath(__file__))
FAKE = os.path.join(_here, "..", "cloud", "fake", "fake_cloud.py")
PORT = 9443  # the test build's built-in cloud address
ORG = "org-teste"
TOKEN = "segredo-de-teste-0123"
PRINTER_TOKEN = "p" * 32
CHALLENGE = "0123456789abcdef0123456789ABCDEF"
CONFIG, PRODUTOS = 12, 1  # collection numbers in tulko.db
FIRST_BACKUP_WITHIN = 40
# What a failed case raises: a check, a refused log-in, a lost connection.
FAILURES = (AssertionError, RuntimeError, OSError, subprocess.TimeoutExpired)


class FakeCloud:
    """fake_cloud.py on 127.0.0.1:9443 with a folder of its own; stopped by
    its process id."""

    def __init__(self, build):
        self.dir = tempfile.mkdtemp(prefix="tulko-nuvem-")
        self.log = open(os.path.join(self.dir, "fake.log"), "wb")
        self.proc = subprocess.Popen(
            ["/usr/bin/python3", FAKE, "--dir", self.dir, "--ca-dir", os.path.join(build, "test-ca"),
             "--labels", os.path.join(build, "src", "cloud", "labels.json"), "--org", ORG, "--token", TOKEN,
             "--port", str(PORT)],
            stdin=subprocess.DEVNULL, stdout=self.log, stderr=self.log)
        wait_until(lambda: os.path.exists(os.path.join(self.dir, "ready")), "the fake cloud ready", 20)
        self.url = f"https://127.0.0.1:{PORT}"

    def script(self, doc):
        tmp = os.path.join(self.dir, "script.json.tmp")
        with open(tmp, "w", encoding="utf-8") as f:
            json.dump(doc, f)
        os.rename(tmp, os.path.join(self.dir, "script.json"))

    def requests(self):
        try:
            with open(os.path.join(self.dir, "requests.jsonl"), "rb") as f:
                return [json.loads(line) for line in f.read().decode("utf-8").splitlines() if line]
        except FileNotFoundError:
            return []

    def routes(self):
        return [r["method"] + " " + r["path"] for r in self.requests()]

    def backups(self):
        return [r for r in self.requests() if r["path"] == "/api/esp/backup"]

    def violations(self):
        return [(r["path"], r["violations"]) for r in self.requests() if r["violations"]]

    def stop(self):
        self.proc.terminate()
        self.proc.wait()
        self.log.close()
        shutil.rmtree(self.dir, ignore_errors=True)


@contextlib.contextmanager
def watched(program):
    """Shows the program's log when a check fails; kills it at the end."""
    try:
        yield
    except FAILURES:
        if os.path.exists(program.log_path):
            print(program.log()[-4000:], file=sys.stderr)
        raise
    finally:
        program.kill()


def config(data, name):
    """A config record of the stopped server's store, or None."""
    c = sqlite3.connect(os.path.join(data, "tulko.db"))
    try:
        row = c.execute("SELECT json FROM registros WHERE col = ? AND id = ?", (CONFIG, name)).fetchone()
        return None if row is None else bytes(row[0]).decode("utf-8")
    finally:
        c.close()


def has_record(data, col, rid):
    c = sqlite3.connect(os.path.join(data, "tulko.db"))
    try:
        return c.execute("SELECT 1 FROM registros WHERE col = ? AND id = ?", (col, rid)).fetchone() is not None
    finally:
        c.close()


def identity_key():
    """Proves the identity for CHALLENGE; checks the signature in Python's
    cryptography and returns the public key's hex."""
    from cryptography.hazmat.primitives import hashes, serialization
    from cryptography.hazmat.primitives.asymmetric import ec
    status, text = srv.Api().req("GET", "/api/identidade?desafio=" + CHALLENGE)
    eq(status, 200, f"identity proof {text}")
    doc = json.loads(text)
    key = serialization.load_der_public_key(bytes.fromhex(doc["chave"]))
    key.verify(bytes.fromhex(doc["assinatura"]), b"tulko-desafio1\n" + CHALLENGE.encode(), ec.ECDSA(hashes.SHA256()))
    return doc["chave"]


def manager_line():
    """A restore line with the manager u0 (PIN srv.PIN) of organization ORG."""
    digest = hashlib.pbkdf2_hmac("sha256", srv.PIN.encode(), f"{srv.SALT}:{ORG}:u0".encode(), 2000).hex()
    user = {"name": "U0", "role": "Gerente", "pinHash": f"pbkdf2-sha256-org$2000${srv.SALT}${digest}"}
    return "usuarios\tu0\t" + json.dumps(user, separators=(",", ":")) + "\n"


# The organization's backup: four records, and `nuvem`, which is never restored.
RESTORE = ("produtos\tp1\t{\"nome\":\"Pão\"}\n" + manager_line() +
           "config\tnuvem\t{\"url\":\"https://outra.example\",\"org\":\"outra\",\"token\":\"x\"}\n"
           "config\tperfil\t{\"nome\":\"Casa do Pão\"}\nconfig\tinit\t{}\n")


def settings_path(prefix):
    return os.path.join(prefix, "drive_c", "ProgramData", "Tulko", "tulko.env")


def first_start_from_settings_file(build, fake, work):
    path = settings_path(os.environ["WINEPREFIX"])
    check(not os.path.exists(path), f"{path} is someone else's: the run would read it")
    folder = os.path.dirname(path)
    made_folder = not os.path.isdir(folder)
    os.makedirs(folder, exist_ok=True)
    data = os.path.join(work, "dados")
    program = Program(os.path.join(build, "src", "main", "local-server-test.exe"), data,
                      os.path.join(work, "server.log"))
    with open(os.path.join(fake.dir, "restore.txt"), "wb") as f:
        f.write(RESTORE.encode())
    try:
        with watched(program):
            with open(path, "wb") as f:
                f.write((f"# written on Windows\r\nTULKO_CLOUD_URL={fake.url}\r\nTULKO_ORG_ID={ORG}\r\n"
                         f"export TULKO_ORG_TOKEN=\"{TOKEN}\"\r\nTULKO_WIFI_SSID=Restaurante\r\n"
                         f"TULKO_AP_PASSWORD=senhadoap\r\nTULKO_PRINTER_TOKEN={PRINTER_TOKEN}\r\n").encode())
            program.start()
            started = time.monotonic()
            log = program.log()
            for line in ("INFO  [inicio] servidor sem configuração: lendo C:\\ProgramData\\Tulko\\tulko.env",
                         f"INFO  [inicio] organização {ORG} em {fake.url}",
                         "INFO  [inicio] banco restaurado: 4 registro(s)",
                         "INFO  [inicio] certificado do HTTPS local recebido"):
                check(line in log, f"{line!r} in the log: {log[-3000:]}")
            routes = fake.routes()
            for route in ("GET /api/desktop/windows", "GET /api/esp/restauracao", "POST /api/esp/certificado"):
                check(route in routes, f"{route} at the cloud: {routes}")
            key = identity_key()

            token = srv.login()
            api = srv.Api(token)
            wait_until(lambda: fake.backups(), "the first backup at the cloud", FIRST_BACKUP_WITHIN)
            after = time.monotonic() - started
            check(12 <= after, f"the first backup {after:.1f} s after HTTPS, not about 15 s")
            print(f"windows cloud: the first backup {after:.1f} s after HTTPS answered")
            wait_until(lambda: "INFO  [backup] concluído: " in program.log(), "the backup's log line", 10)
            status, text = api.req("GET", "/api/backup")
            eq(status, 200, "backup status")
            for part in ('"configured":true,"running":false,', '"httpStatus":200,', '"backup":{"ms":'):
                check(part in text, f"{part} in {text}")

            # An administrator's request is served at once.
            status, _ = api.req("POST", "/api/backup/agora")
            eq(status, 202, "backup now")
            asked = time.monotonic()
            wait_until(lambda: len(fake.backups()) >= 2, "the requested backup", 10)
            check(time.monotonic() - asked < 5, "the requested backup within 5 s")
            body = fake.backups()[-1]["body"]
            check(body.startswith('{"dispositivo":"tulko","firmware":'), f"the backup document: {body[:200]}")
            check('"config":{' in body and '"tls":' not in body and '"nuvem":' not in body,
                  f"the backup carries the store, not this device's records: {body[:2000]}")
            check('"Casa do Pão"' in body, "the restored profile in the backup")
            api.close()
            eq(fake.violations(), [], "requests the cloud refused")
            check("ERROR" not in program.log(), "no ERROR line: " + program.log()[-3000:])
            eq(program.ctrl_c(), 0, "exit code after Ctrl+C")

            eq(config(data, "nuvem"), json.dumps({"url": fake.url, "org": ORG, "token": TOKEN}, separators=(",", ":")),
               "config nuvem")
            eq(config(data, "rede"), '{"ssid":"Restaurante","senha":"","apSsid":"Tulko","apSenha":"senhadoap"}',
               "config rede")
            eq(config(data, "impressora"), '{"hash":"%s"}' % hashlib.sha256(PRINTER_TOKEN.encode()).hexdigest(),
               "config impressora")
            eq(config(data, "perfil"), '{"nome":"Casa do Pão"}', "the restored config perfil")
            check(config(data, "tls") is not None and config(data, "identidade") is not None, "tls and identidade stored")
            check(has_record(data, PRODUTOS, "p1"), "the restored product")

            # The next start skips provisioning and keeps the identity.
            before = len(program.log())
            program.start()
            again = program.log()[before:]
            check("[inicio]" not in again, "no first-start line on the next start: " + again[-3000:])
            eq(identity_key(), key, "the identity of the next start")
            eq(program.ctrl_c(), 0, "exit code of the next start")
    finally:
        os.remove(path)
        if made_folder:
            os.rmdir(folder)


def first_start_paired_by_code(build, fake, work):
    path = settings_path(os.environ["WINEPREFIX"])
    check(not os.path.exists(path), f"{path} is someone else's: the run would read it")
    fake.script({"routes": {"POST /api/dispositivo": [
        {"json": {"estado": "aguardando"}},
        {"json": {"estado": "configurado", "org": ORG, "token": TOKEN, "apSenha": "senhadoap",
                  "wifi": {"ssid": "Restaurante", "senha": "senha-wifi"}}}]}})
    data = os.path.join(work, "dados")
    program = Program(os.path.join(build, "src", "main", "local-server-test.exe"), data,
                      os.path.join(work, "server.log"))
    with watched(program):
        program.launch()
        wait_until(lambda: "aguardando a organização" in program.log(), "the first presentation", 60)
        with open(os.path.join(data, "codigo"), "rb") as f:
            code = f.read().decode().strip()
        check(f"[inicio] servidor sem organização: ative {code} em {fake.url}/ativar?codigo={code}" in program.log(),
              f"the code {code} in the log")
        program.wait_https()  # after the real 15 s between presentations
        check(f"INFO  [inicio] organização {ORG} recebida da nuvem" in program.log(), "the organization's line")
        check(not os.path.exists(os.path.join(data, "codigo")), "codigo removed")
        eq(fake.routes()[:2], ["POST /api/dispositivo"] * 2, "two presentations")
        identity_key()
        eq(fake.violations(), [], "requests the cloud refused")
        eq(program.ctrl_c(), 0, "exit code after Ctrl+C")
        eq(config(data, "nuvem"), json.dumps({"url": fake.url, "org": ORG, "token": TOKEN}, separators=(",", ":")),
           "config nuvem")
        eq(config(data, "rede"), '{"ssid":"Restaurante","senha":"senha-wifi","apSsid":"Tulko","apSenha":"senhadoap"}',
           "config rede")
        eq(config(data, "impressora"), None, "no peripherals token")


def shipped_build_refuses_the_test_ca(build, fake, work):
    exe = os.path.join(build, "src", "main", "local-server.exe")
    with open(exe, "rb") as f:
        check(b"Tulko Test CA" not in f.read(), "no test CA in local-server.exe")
    with open(os.path.join(build, "src", "main", "local-server-test.exe"), "rb") as f:
        check(b"Tulko Test CA" in f.read(), "the test CA in local-server-test.exe")
    _, data = srv.make_data_folder()
    c = sqlite3.connect(os.path.join(data, "tulko.db"))
    with c:
        c.execute("UPDATE registros SET json = ? WHERE col = ? AND id = 'nuvem'",
                  (json.dumps({"url": fake.url, "org": ORG, "token": TOKEN}, separators=(",", ":")).encode(), CONFIG))
    c.close()
    ca = "Z:" + os.path.abspath(os.path.join(build, "test-ca")).replace("/", "\\")
    program = Program(exe, data, os.path.join(work, "server.log"),
                      {"SSL_CERT_FILE": ca + "\\ca.pem", "SSL_CERT_DIR": ca})
    try:
        with watched(program):
            program.start()
            wait_until(lambda: "WARN  [backup] falhou: falha no TLS (certificado não confiável?)" in program.log(),
                       "the refused backup", FIRST_BACKUP_WITHIN)
            eq(fake.requests(), [], "requests at the cloud")
            eq(program.ctrl_c(), 0, "exit code after Ctrl+C")
    finally:
        srv.remove(os.path.dirname(data))


def add_default_route():
    subprocess.run("ip link add v0 type veth peer name v1 && ip addr add 192.0.2.2/24 dev v0 && "
                   "ip link set v1 up && ip link set v0 up && ip route add default via 192.0.2.1 dev v0",
                   shell=True, check=True)


def main():
    build = os.path.abspath(sys.argv[1])
    cases = [("settings file", first_start_from_settings_file), ("pairing", first_start_paired_by_code),
             ("shipped build", shipped_build_refuses_the_test_ca)]
    failures = 0
    add_default_route()
    try:
        for name, case in cases:
            fake = FakeCloud(build)
            work = tempfile.mkdtemp(prefix="tulko-win-nuvem-")
            try:
                case(build, fake, work)
                print(f"windows cloud, {name}: ok")
            except FAILURES as e:
                failures += 1
                print(f"windows cloud, {name}: FAILED: {e}", file=sys.stderr)
            finally:
                fake.stop()
                shutil.rmtree(work, ignore_errors=True)
    finally:
        subprocess.run(["ip", "link", "del", "v0"], check=False)
    sys.exit(1 if failures else 0)


if __name__ == "__main__":
    main()
