#!/usr/bin/python3
"""A stand-in for the suite's cloud service: the tests' and benchmarks' cloud,
and with --local the cloud scripts/serve runs beside local-server-test.

HTTPS on 127.0.0.1 with a leaf certificate from the build's test CA, HTTP/1.1
keep-alive, and the checks the real service makes on every request: Host
without a port, the User-Agent, content headers only on POST, the session
proof, signatures within a session bound to its connection, and counters that
rise. Every request is recorded (one JSON object per line in requests.jsonl);
a failed check is recorded under "violations" and answered 400 (401 for a
refused session).

Replies are scripted per route in <dir>/script.json, re-read at every request:

  {"mode": "normal" | "silence" | "drop",
   "routes": {"POST /api/esp/backup": [reply, reply, ...], ...}}

The n-th request to a route gets the n-th reply; the last one repeats. A
route without a script gets the built-in behaviour (sessions, backups stored,
certificates issued from the test CA, sync rounds answered with {}, 404 for
the rest). A reply is an object:
  status (200), body (text) or json (any value), headers [[name, value]],
  close (Connection: close and end), no_length (no Content-Length, body to
  the end of the stream), chunked, delay (seconds before replying), stall
  (never reply), cut (half the body, then the TCP end without close-notify),
  raw (the exact reply bytes), head_size (pad the head to that many bytes),
  builtin (use the built-in behaviour; for certificates with "issue": {...}),
  file (the body is that file's bytes, as for program images and long
  streams), length_delta (added to the Content-Length sent).
Built in besides: POST /api/dispositivo checks the device's presentation
signature and answers {"estado":"aguardando"}; GET /api/esp/restauracao
answers <dir>/restore.txt when it exists, else 204.
Mode "silence" accepts TCP and never answers the handshake; "drop" closes
each connection at once.

With --local (state kept in --dir across runs): sync rounds answer the time
("agora") and the organization's table-links key ("mesas", made once in
<dir>/mesas.key); GET /api/esp/restauracao without restore.txt streams the
last backup received, so a deleted data folder comes back; certificates
also name 127.0.0.1 and every --ip given; nothing is published (404); only
the last backup is kept and requests.jsonl is not written.

Stop it by its process id.
"""

import argparse
import datetime
import hashlib
import hmac
import ipaddress
import json
import os
import secrets
import socket
import ssl
import sys
import threading
import time

from cryptography import x509
from cryptography.hazmat.primitives import hashes, serialization
from cryptography.hazmat.primitives.asymmetric import ec
from cryptography.x509.oid import NameOID

USER_AGENT = "tulko/0.2.151"
UNSIGNED = {"/api/esp/sessao", "/api/dispositivo"}


def now_ms():
    return int(time.time() * 1000)


def load_pem_pair(ca_dir):
    with open(os.path.join(ca_dir, "ca.pem"), "rb") as f:
        cert = x509.load_pem_x509_certificate(f.read())
    with open(os.path.join(ca_dir, "ca.key"), "rb") as f:
        key = serialization.load_pem_private_key(f.read(), password=None)
    return cert, key


def make_ca(name):
    key = ec.generate_private_key(ec.SECP256R1())
    subject = x509.Name([x509.NameAttribute(NameOID.COMMON_NAME, name)])
    start = datetime.datetime.now(datetime.timezone.utc) - datetime.timedelta(days=1)
    cert = (x509.CertificateBuilder().subject_name(subject).issuer_name(subject).public_key(key.public_key())
            .serial_number(x509.random_serial_number()).not_valid_before(start)
            .not_valid_after(start + datetime.timedelta(days=3650))
            .add_extension(x509.BasicConstraints(ca=True, path_length=None), critical=True)
            .sign(key, hashes.SHA256()))
    return cert, key


def issue(ca_cert, ca_key, public_key, sans, not_before, not_after, name="nuvem"):
    builder = (x509.CertificateBuilder()
               .subject_name(x509.Name([x509.NameAttribute(NameOID.COMMON_NAME, name)]))
               .issuer_name(ca_cert.subject).public_key(public_key)
               .serial_number(x509.random_serial_number())
               .not_valid_before(not_before).not_valid_after(not_after)
               .add_extension(x509.BasicConstraints(ca=False, path_length=None), critical=True))
    if sans:
        builder = builder.add_extension(x509.SubjectAlternativeName(sans), critical=False)
    return builder.sign(ca_key, hashes.SHA256())


class Recorder:
    def __init__(self, path):
        self.path = path
        self.lock = threading.Lock()
        self.count = 0

    def write(self, entry):
        with self.lock:
            self.count += 1
            entry["n"] = self.count
            if self.path is None:
                return self.count
            with open(self.path, "a", encoding="utf-8") as f:
                f.write(json.dumps(entry, ensure_ascii=False) + "\n")
            return self.count


class Script:
    """script.json, re-read when its bytes change (counters then restart)."""

    def __init__(self, path):
        self.path = path
        self.lock = threading.Lock()
        self.text = None
        self.data = {}
        self.counters = {}

    def _load(self):
        try:
            with open(self.path, "r", encoding="utf-8") as f:
                text = f.read()
        except FileNotFoundError:
            text = ""
        if text != self.text:
            self.text = text
            self.data = json.loads(text) if text.strip() else {}
            self.counters = {}

    def mode(self):
        with self.lock:
            self._load()
            return self.data.get("mode", "normal")

    def reply_for(self, route):
        with self.lock:
            self._load()
            replies = self.data.get("routes", {}).get(route)
            if not replies:
                return None
            n = self.counters.get(route, 0)
            self.counters[route] = n + 1
            return replies[min(n, len(replies) - 1)]


class Cloud:
    def __init__(self, args):
        self.args = args
        with open(args.labels, "r", encoding="utf-8") as f:
            labels = json.load(f)
        self.proof_label = labels["kLabelSessionProof"].encode()
        self.key_label = labels["kLabelSessionKey"].encode()
        self.presentation_label = labels["kLabelPresentation"].encode()
        self.ca_cert, self.ca_key = load_pem_pair(args.ca_dir)
        # A long-running local cloud keeps no request log.
        self.recorder = Recorder(None if args.local else os.path.join(args.dir, "requests.jsonl"))
        self.script = Script(os.path.join(args.dir, "script.json"))
        self.backups = max([int(n[7:-5]) for n in os.listdir(args.dir)
                            if n.startswith("backup-") and n.endswith(".json") and n[7:-5].isdigit()], default=0)
        self.table_key = self._table_key() if args.local else None
        self.lock = threading.Lock()
        self.conn_count = 0
        self.context = self._server_context()

    def _table_key(self):
        path = os.path.join(self.args.dir, "mesas.key")
        if not os.path.exists(path):
            with open(path + ".tmp", "w") as f:
                f.write(secrets.token_hex(32))
            os.rename(path + ".tmp", path)
        with open(path, "r", encoding="utf-8") as f:
            return f.read().strip()

    def _server_context(self):
        key = ec.generate_private_key(ec.SECP256R1())
        now = datetime.datetime.now(datetime.timezone.utc)
        sans = [x509.IPAddress(ipaddress.ip_address("127.0.0.1")), x509.DNSName("nuvem.teste"),
                x509.DNSName("localhost")]
        ca_cert, ca_key = self.ca_cert, self.ca_key
        chain = []
        if self.args.leaf == "unknown-ca":
            ca_cert, ca_key = make_ca("Outra CA")
        elif self.args.leaf == "intermediate":
            inter_key = ec.generate_private_key(ec.SECP256R1())
            inter = (x509.CertificateBuilder()
                     .subject_name(x509.Name([x509.NameAttribute(NameOID.COMMON_NAME, "Intermediaria")]))
                     .issuer_name(self.ca_cert.subject).public_key(inter_key.public_key())
                     .serial_number(x509.random_serial_number())
                     .not_valid_before(now - datetime.timedelta(days=1))
                     .not_valid_after(now + datetime.timedelta(days=365))
                     .add_extension(x509.BasicConstraints(ca=True, path_length=0), critical=True)
                     .sign(self.ca_key, hashes.SHA256()))
            chain = [inter]
            ca_cert, ca_key = inter, inter_key
        if self.args.leaf == "expired":
            start, end = now - datetime.timedelta(days=30), now - datetime.timedelta(days=1)
        else:
            start, end = now - datetime.timedelta(days=1), now + datetime.timedelta(days=30)
        leaf = issue(ca_cert, ca_key, key.public_key(), sans, start, end)
        pem_dir = os.path.join(self.args.dir, "server")
        os.makedirs(pem_dir, exist_ok=True)
        cert_path, key_path = os.path.join(pem_dir, "cert.pem"), os.path.join(pem_dir, "key.pem")
        with open(cert_path, "wb") as f:
            for c in [leaf] + chain:
                f.write(c.public_bytes(serialization.Encoding.PEM))
        with open(key_path, "wb") as f:
            f.write(key.private_bytes(serialization.Encoding.PEM, serialization.PrivateFormat.PKCS8,
                                      serialization.NoEncryption()))
        ctx = ssl.SSLContext(ssl.PROTOCOL_TLS_SERVER)
        ctx.minimum_version = ssl.TLSVersion.TLSv1_2
        ctx.load_cert_chain(cert_path, key_path)
        return ctx

    # ---- connections ----

    def serve(self):
        listener = socket.socket(socket.AF_INET, socket.SOCK_STREAM)
        listener.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
        listener.bind(("127.0.0.1", self.args.port))
        listener.listen(256)
        port = listener.getsockname()[1]
        ready = os.path.join(self.args.dir, "ready")
        with open(ready + ".tmp", "w") as f:
            f.write(str(port))
        os.rename(ready + ".tmp", ready)
        while True:
            sock, _ = listener.accept()
            with self.lock:
                self.conn_count += 1
                number = self.conn_count
            threading.Thread(target=self.connection, args=(sock, number), daemon=True).start()

    def connection(self, sock, number):
        mode = self.script.mode()
        if mode == "drop":
            # A plain close (FIN), never a reset: a reset can reach the client
            # before its connect completes and turn the case into a refusal.
            sock.close()
            return
        if mode == "silence":
            try:
                while sock.recv(4096):
                    pass
            except OSError:
                pass
            sock.close()
            return
        try:
            tls = self.context.wrap_socket(sock, server_side=True)
        except (ssl.SSLError, OSError):
            sock.close()
            return
        state = {"conn": number, "sessions": {}, "buffer": b""}
        try:
            while self.request(tls, state):
                pass
        except (ssl.SSLError, OSError, ConnectionError):
            pass
        try:
            tls.close()
        except OSError:
            pass

    def read_head(self, tls, state):
        while b"\r\n\r\n" not in state["buffer"]:
            data = tls.recv(65536)
            if not data:
                return None
            state["buffer"] += data
            if len(state["buffer"]) > 65536:
                return None
        head, _, rest = state["buffer"].partition(b"\r\n\r\n")
        state["buffer"] = rest
        return head.decode("utf-8", "replace")

    def read_body(self, tls, state, length):
        # Pieces joined once: adding each TLS record to the bytes read so
        # far would copy a large body over and over.
        parts, have = [state["buffer"]], len(state["buffer"])
        while have < length:
            data = tls.recv(1 << 20)
            if not data:
                state["buffer"] = b"".join(parts)
                return None
            parts.append(data)
            have += len(data)
        whole = b"".join(parts)
        body, state["buffer"] = whole[:length], whole[length:]
        return body

    def request(self, tls, state):
        head = self.read_head(tls, state)
        if head is None:
            return False
        lines = head.split("\r\n")
        request_line = lines[0]
        headers = []
        for line in lines[1:]:
            name, _, value = line.partition(":")
            headers.append((name.strip(), value.strip()))
        lower = {}
        for name, value in headers:
            lower.setdefault(name.lower(), []).append(value)
        parts = request_line.split(" ")
        violations = []
        method, target = (parts[0], parts[1]) if len(parts) == 3 else ("", "")
        if len(parts) != 3 or parts[2] != "HTTP/1.1":
            violations.append("linha de pedido: " + request_line)
        prefix = self.args.prefix
        path = target[len(prefix):] if target.startswith(prefix + "/") else target
        if not target.startswith(prefix + "/api/"):
            violations.append("caminho sem o prefixo: " + target)

        def one(name):
            values = lower.get(name, [])
            if len(values) > 1:
                violations.append("cabeçalho repetido: " + name)
            return values[0] if values else None

        if one("host") != self.args.host:
            violations.append("Host: %r" % one("host"))
        if one("user-agent") != USER_AGENT:
            violations.append("User-Agent: %r" % one("user-agent"))
        connection = one("connection")
        if connection not in ("keep-alive", "close"):
            violations.append("Connection: %r" % connection)
        length = 0
        if method == "POST":
            if one("content-type") != "application/json":
                violations.append("Content-Type: %r" % one("content-type"))
            cl = one("content-length")
            if cl is None or not cl.isdigit():
                violations.append("Content-Length: %r" % cl)
            else:
                length = int(cl)
        else:
            for name in ("content-type", "content-length", "transfer-encoding"):
                if name in lower:
                    violations.append("%s num %s" % (name, method))
        body = self.read_body(tls, state, length)
        if body is None:
            return False

        entry = {"conn": state["conn"], "method": method, "target": target, "path": path,
                 "headers": headers, "body_len": len(body), "body_sha256": hashlib.sha256(body).hexdigest(),
                 "time_ms": now_ms()}
        if len(body) <= 16384:
            entry["body"] = body.decode("utf-8", "replace")
        route = method + " " + path
        refused = None
        authorization = one("authorization")
        if path == "/api/esp/sessao":
            if authorization is not None:
                violations.append("Authorization no pedido de sessão")
        elif path == "/api/dispositivo":
            if authorization is not None:
                violations.append("Authorization na apresentação")
            self.check_presentation(body, violations)
        elif path not in UNSIGNED:
            refused = self.check_signature(method, path, body, authorization, state, entry, violations)
        entry["violations"] = violations
        close = connection == "close"

        reply = self.script.reply_for(route)
        if violations:
            reply = {"status": 401 if refused else 400, "body": "; ".join(violations)}
        elif reply is None or reply.get("builtin"):
            reply = self.builtin(route, body, state, entry, reply or {})
        elif path == "/api/esp/sessao" and reply.get("status", 200) // 100 == 2 and "body" not in reply \
                and "raw" not in reply and "json" not in reply:
            reply = self.builtin(route, body, state, entry, reply)
        if path == "/api/esp/backup" and not violations:
            self.keep_backup(body, entry)
        entry["status"] = reply.get("status", 200)
        self.recorder.write(entry)
        return self.send(tls, reply, close)

    def check_signature(self, method, path, body, authorization, state, entry, violations):
        if authorization is None or not authorization.startswith("Tulko "):
            violations.append("sem assinatura")
            return True
        fields = authorization[len("Tulko "):].split(":")
        if len(fields) != 3 or not fields[1].isdigit():
            violations.append("Authorization: " + authorization)
            return True
        sessao, counter, signature = fields[0], int(fields[1]), fields[2]
        entry["sessao"], entry["counter"] = sessao, counter
        session = state["sessions"].get(sessao)
        if session is None:
            violations.append("sessão desconhecida nesta conexão: " + sessao)
            return True
        if counter <= session["counter"]:
            violations.append("contador não subiu: %d depois de %d" % (counter, session["counter"]))
            return True
        message = "%s\n%s\n%d\n%s" % (method, path, counter, hashlib.sha256(body).hexdigest())
        expected = hmac.new(session["key"], message.encode(), hashlib.sha256).hexdigest()
        if not hmac.compare_digest(expected, signature):
            violations.append("assinatura errada")
            return True
        session["counter"] = counter
        return False

    def check_presentation(self, body, violations):
        try:
            doc = json.loads(body)
            chave, momento, assinatura = doc["chave"], doc["momento"], doc["assinatura"]
            if list(doc.keys()) != ["chave", "momento", "assinatura", "placa", "versao", "ip"]:
                violations.append("membros da apresentação: %r" % list(doc.keys()))
            key = serialization.load_der_public_key(bytes.fromhex(chave))
            message = self.presentation_label + chave.encode() + b"\n" + str(momento).encode()
            key.verify(bytes.fromhex(assinatura), message, ec.ECDSA(hashes.SHA256()))
        except Exception as e:  # any failure is the device's fault
            violations.append("apresentação inválida: %s" % type(e).__name__)

    def keep_backup(self, body, entry):
        # Under the lock, so that a restore never reads a backup being
        # written or removed.
        with self.lock:
            self.backups += 1
            n = self.backups
            name = os.path.join(self.args.dir, "backup-%d.json" % n)
            with open(name + ".tmp", "wb") as f:
                f.write(body)
            os.rename(name + ".tmp", name)
            entry["saved"] = name
            if self.args.local:
                # Only the last backup is ever restored.
                for old in os.listdir(self.args.dir):
                    if old.startswith("backup-") and old.endswith(".json") and old != os.path.basename(name):
                        os.remove(os.path.join(self.args.dir, old))

    # ---- built-in behaviour ----

    def builtin(self, route, body, state, entry, reply):
        if route == "POST /api/esp/sessao":
            return self.open_session(body, state, entry, reply)
        if route == "POST /api/esp/backup":
            return {"status": reply.get("status", 200), "json": {}, **{k: v for k, v in reply.items()
                                                                       if k in ("delay", "close")}}
        if route == "POST /api/esp/certificado":
            return self.certificate(body, reply.get("issue", {}))
        if route == "POST /api/esp/sync":
            if self.args.local:
                return {"status": 200, "json": {"agora": now_ms(), "mesas": self.table_key}}
            return {"status": 200, "json": {}}
        if route == "POST /api/dispositivo":
            return {"status": 200, "json": {"estado": "aguardando"}}
        if route == "GET /api/esp/restauracao":
            stream = os.path.join(self.args.dir, "restore.txt")
            if os.path.exists(stream):
                return {"status": 200, "file": stream}
            if self.args.local and self.backups > 0:
                return {"status": 200, "body": self.restore_stream()}
            return {"status": 204, "body": ""}
        return {"status": 404, "body": ""}

    def restore_stream(self):
        """The last backup received as restore lines: collection, id, record."""
        with self.lock, open(os.path.join(self.args.dir, "backup-%d.json" % self.backups), "rb") as f:
            doc = json.loads(f.read())
        lines = []
        for name, records in doc.get("colecoes", {}).items():
            for rid, record in records.items():
                lines.append("%s\t%s\t%s\n" % (name, rid, json.dumps(record, ensure_ascii=False,
                                                                      separators=(",", ":"))))
        return "".join(lines)

    def open_session(self, body, state, entry, reply):
        try:
            doc = json.loads(body)
            org, cliente, prova = doc["org"], doc["cliente"], doc["prova"]
        except (ValueError, KeyError, TypeError):
            entry["violations"].append("corpo da sessão: %r" % body[:200])
            return {"status": 400, "body": "corpo inválido"}
        if len(cliente) != 32 or cliente != cliente.lower():
            entry["violations"].append("cliente: %r" % cliente)
        token = self.args.token.encode()
        expected = hmac.new(token, self.proof_label + org.encode() + b"\n" + cliente.encode(),
                            hashlib.sha256).hexdigest()
        if org != self.args.org or not hmac.compare_digest(expected, prova):
            entry["refused"] = True
            return {"status": 401, "body": "organização ou segredo errados"}
        sessao = secrets.token_hex(16)
        servidor = secrets.token_hex(24)
        key = hmac.new(token, self.key_label + cliente.encode() + b"\n" + servidor.encode(), hashlib.sha256).digest()
        state["sessions"][sessao] = {"key": key, "counter": 0}
        entry["opened"] = sessao
        out = {"status": 200, "json": {"sessao": sessao, "servidor": servidor}}
        for k in ("close", "no_length", "delay"):
            if k in reply:
                out[k] = reply[k]
        return out

    def certificate(self, body, params):
        doc = json.loads(body)
        spki = bytes.fromhex(doc["chave"])
        public_key = serialization.load_der_public_key(spki)
        if params.get("other_key"):
            public_key = ec.generate_private_key(ec.SECP256R1()).public_key()
        now = datetime.datetime.now(datetime.timezone.utc)
        not_after = now + datetime.timedelta(days=params.get("days", 90))
        if "not_after_ms" in params:
            not_after = datetime.datetime.fromtimestamp(params["not_after_ms"] / 1000, datetime.timezone.utc)
        sans = [x509.DNSName("tulko.local"), x509.IPAddress(ipaddress.ip_address(doc.get("ip", "192.168.4.1")))]
        if self.args.local:
            for ip in ["127.0.0.1"] + self.args.ip:
                if x509.IPAddress(ipaddress.ip_address(ip)) not in sans:
                    sans.append(x509.IPAddress(ipaddress.ip_address(ip)))
        sans += [x509.DNSName("nome-%03d.tulko.local" % i) for i in range(params.get("extra_names", 0))]
        cert = issue(self.ca_cert, self.ca_key, public_key, sans, now - datetime.timedelta(days=1), not_after,
                     name="tulko.local")
        der = cert.public_bytes(serialization.Encoding.DER)
        cert_hex = der.hex()
        expira = params.get("expira", int(not_after.timestamp() * 1000))
        expira_text = expira if isinstance(expira, str) else json.dumps(expira)
        return {"status": 200, "body": '{"cert":"%s","expira":%s}' % (cert_hex, expira_text)}

    # ---- replies ----

    def send(self, tls, reply, asked_close):
        if reply.get("delay"):
            time.sleep(reply["delay"])
        if reply.get("stall"):
            try:
                while tls.recv(4096):
                    pass
            except OSError:
                pass
            return False
        if "raw" in reply:
            tls.sendall(reply["raw"].encode("latin-1") if isinstance(reply["raw"], str) else reply["raw"])
            self.end(tls)
            return False
        status = reply.get("status", 200)
        if "json" in reply:
            body = json.dumps(reply["json"], separators=(",", ":")).encode()
        elif "file" in reply:
            with open(reply["file"], "rb") as f:
                body = f.read()
        else:
            body = reply.get("body", "").encode("utf-8")
        close = asked_close or reply.get("close") or reply.get("no_length")
        head = ["HTTP/1.1 %d %s" % (status, "OK" if status < 400 else "Erro")]
        head.append("Content-Type: application/json")
        if reply.get("chunked"):
            head.append("Transfer-Encoding: chunked")
        elif not reply.get("no_length"):
            head.append("Content-Length: %d" % (len(body) + reply.get("length_delta", 0)))
        head.append("Connection: " + ("close" if close else "keep-alive"))
        for name, value in reply.get("headers", []):
            head.append("%s: %s" % (name, value))
        text = "\r\n".join(head) + "\r\n"
        if reply.get("head_size"):
            pad = reply["head_size"] - len(text.encode()) - 2 - len("X-Pad: \r\n")
            text += "X-Pad: " + "p" * max(pad, 0) + "\r\n"
        data = text.encode() + b"\r\n"
        if reply.get("chunked"):
            data += b"%x\r\n%s\r\n0\r\n\r\n" % (len(body), body)
        elif reply.get("cut"):
            tls.sendall(data + body[: len(body) // 2])
            tls.shutdown(socket.SHUT_RDWR)  # the TCP end, no close-notify
            return False
        else:
            data += body
        tls.sendall(data)
        if close:
            self.end(tls)
            return False
        return True

    def end(self, tls):
        try:
            tls.unwrap()
        except (ssl.SSLError, OSError, ValueError):
            pass


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--dir", required=True)
    parser.add_argument("--ca-dir", required=True)
    parser.add_argument("--labels", required=True)
    parser.add_argument("--port", type=int, default=0)
    parser.add_argument("--org", default="org-teste")
    parser.add_argument("--token", default="segredo-teste")
    parser.add_argument("--prefix", default="")
    parser.add_argument("--host", default="127.0.0.1")
    parser.add_argument("--leaf", default="normal", choices=["normal", "expired", "unknown-ca", "intermediate"])
    parser.add_argument("--local", action="store_true")
    parser.add_argument("--ip", action="append", default=[])
    args = parser.parse_args()
    args.prefix = args.prefix.rstrip("/")
    Cloud(args).serve()


if __name__ == "__main__":
    sys.exit(main())
