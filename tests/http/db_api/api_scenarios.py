"""Client side of the record API and log-in tests against the real server.

Run by api_binary_test (which starts the server in a private network
namespace and prepares its data folder) as:

    /usr/bin/python3 api_scenarios.py <scenario> <data folder>

Each scenario talks HTTPS to 127.0.0.1:443, reads and writes the store file
directly only to seed users or inspect what was stored, exits non-zero on the
first failed check, and prints "EXPECT_LOG: <text>" for every log line the
server must have written (the test checks them in the server's output).
"""

import hashlib
import http.client
import json
import os
import re
import socket
import sqlite3
import ssl
import stat
import sys
import threading
import time

CTX = ssl.create_default_context()
CTX.check_hostname = False
CTX.verify_mode = ssl.CERT_NONE

COL = {name: i for i, name in enumerate(
    "usuarios produtos categorias setores grupos clientes comandas pedidos chamados impressoras campainhas "
    "estoque config impressao impressoes reservas caixas".split())}
PUBLIC_USER_MEMBERS = {"id", "name", "ini", "role", "roles", "active"}
DATA = None
RATIO = 0.35  # an unknown name's median time against a real one's, at the least (the fault gave 0.12; room for a loaded machine)


def expect_log(text):
    print("EXPECT_LOG: " + text, flush=True)


def check(cond, what):
    if not cond:
        raise AssertionError(what)


def eq(got, want, what):
    if got != want:
        raise AssertionError(f"{what}: got {got!r}, want {want!r}")


class Api:
    """One keep-alive HTTPS connection, optionally logged in; `source` is the
    address it comes from (any 127.x.y.z: all of 127/8 is on loopback)."""

    def __init__(self, token=None, source=None):
        self.token = token
        self.conn = http.client.HTTPSConnection("127.0.0.1", 443, context=CTX, timeout=15,
                                                source_address=(source, 0) if source else None)

    def req(self, method, path, body=None, auth=None, headers=None):
        h = dict(headers or {})
        if auth is not None:  # the whole header value; "" sends none
            if auth:
                h["Authorization"] = auth
        elif self.token:
            h["Authorization"] = "Bearer " + self.token
        if isinstance(body, (dict, list)):
            body = json.dumps(body, separators=(",", ":"))
        if isinstance(body, str):
            body = body.encode()
        self.conn.request(method, path, body=body, headers=h)
        r = self.conn.getresponse()
        data = r.read()
        if (r.getheader("Connection") or "").lower() == "close":
            self.conn.close()
        return r.status, data.decode("utf-8", "replace")

    def expect(self, method, path, status, text=None, body=None, auth=None, what=None):
        got, data = self.req(method, path, body=body, auth=auth)
        label = what or f"{method} {path}"
        eq(got, status, label + " status (" + data[:120] + ")")
        if text is not None:
            eq(data, text, label + " text")
        return data


def login(user, pin, source=None):
    api = Api(source=source)
    status, data = api.req("POST", "/api/sessao", {"usuario": user, "pin": pin})
    return status, data


def login_token(user, pin, installation=False, source=None):
    status, data = login(user, pin, source)
    eq(status, 200, f"log-in of {user} ({data})")
    doc = json.loads(data)
    check(re.fullmatch(r"[0-9a-f]{32}", doc["sessao"]), "token is 32 lowercase hex")
    eq(doc["instalacao"], installation, f"instalacao of {user}")
    eq(list(doc.keys()), ["sessao", "instalacao"], "log-in reply members")
    return doc["sessao"]


# ---- the store file, for seeding and inspection ----


def db():
    c = sqlite3.connect(os.path.join(DATA, "tulko.db"), timeout=10)
    c.execute("PRAGMA busy_timeout = 10000")
    return c


def stored(col, rid):
    with db() as c:
        row = c.execute("SELECT json FROM registros WHERE col = ? AND id = ?", (COL[col], rid)).fetchone()
    return None if row is None else bytes(row[0]).decode()


def store(col, rid, text):
    c = db()
    with c:
        c.execute("DELETE FROM registros WHERE col = ? AND id = ?", (COL[col], rid))
        c.execute("INSERT INTO registros (col, id, json) VALUES (?, ?, ?)", (COL[col], rid, text.encode()))
    c.close()


def pbkdf2_hex(pin, salt_text, iterations):
    return hashlib.pbkdf2_hmac("sha256", pin.encode(), salt_text.encode(), iterations).hex()


SALT = "00112233445566778899aabbccddeeff"


def plain_hash(user, pin, iterations=2000, iter_text=None):
    it = iter_text if iter_text is not None else str(iterations)
    return f"pbkdf2-sha256${it}${SALT}${pbkdf2_hex(pin, SALT + ':' + user, iterations)}"


def org_hash(org, user, pin):
    return f"pbkdf2-sha256-org$2000${SALT}${pbkdf2_hex(pin, SALT + ':' + org + ':' + user, 2000)}"


def legacy_hash(user, pin):
    return hashlib.sha256(f"tulko:{user}:{pin}".encode()).hexdigest()


def verify_stored_hash(user, pin, org):
    """The stored record's hash, checked with hashlib; no plain PIN kept."""
    rec = json.loads(stored("usuarios", user))
    check("pin" not in rec, f"{user}: no plain pin stored ({rec})")
    h = rec["pinHash"]
    if org:
        m = re.fullmatch(r"pbkdf2-sha256-org\$2000\$([0-9a-f]{32})\$([0-9a-f]{64})", h)
        check(m, f"{user}: organization form ({h})")
        eq(m.group(2), pbkdf2_hex(pin, m.group(1) + ":" + org + ":" + user, 2000), f"{user}: hash value")
    else:
        m = re.fullmatch(r"pbkdf2-sha256\$2000\$([0-9a-f]{32})\$([0-9a-f]{64})", h)
        check(m, f"{user}: plain form ({h})")
        eq(m.group(2), pbkdf2_hex(pin, m.group(1) + ":" + user, 2000), f"{user}: hash value")
    return rec


# Users of the record API server (config `nuvem` there has org "teste").
def seed_users():
    store("usuarios", "chefe", json.dumps({"name": "Chefe", "roles": ["Gerente"],
                                           "pinHash": org_hash("teste", "chefe", "1111")}))
    store("usuarios", "garcom", json.dumps({"name": "Garcom", "role": "Garcom", "perms": [],
                                            "pinHash": org_hash("teste", "garcom", "2222")}))
    store("usuarios", "caixa", json.dumps({"name": "Caixa", "role": "Caixa", "perms": ["clients"],
                                           "pinHash": org_hash("teste", "caixa", "3333")}))


def sessions():
    seed_users()
    return (Api(login_token("chefe", "1111")), Api(login_token("garcom", "2222")),
            Api(login_token("caixa", "3333")))


# ---- scenarios ----


def scenario_first_user():
    """A fresh server: the installation PIN, the first manager, `init`, then
    the manager's own log-in and the first tabs and orders."""
    path = os.path.join(DATA, "instalacao")
    st = os.stat(path)
    eq(stat.S_IMODE(st.st_mode), 0o600, "installation PIN file mode")
    pin = open(path).read().strip()
    check(re.fullmatch(r"[0-9]{4}", pin), "four-digit installation PIN")
    expect_log(f"INFO  [auth] PIN de instalação em {path}")
    check(stored("config", "setup") is not None, "config setup seeded")

    anon = Api()
    anon.expect("GET", "/api/db/produtos", 401, "entre com seu usuario e PIN")
    wrong = "0000" if pin != "0000" else "1111"
    eq(login("gerente", wrong), (401, "sessao invalida: entre novamente"), "wrong installation PIN")

    inst = Api(login_token("gerente", pin, installation=True))
    expect_log("INFO  [auth] gerente entrou (instalação)")
    mpin = "2468" if pin != "2468" else "1357"
    inst.expect("PUT", "/api/db/usuarios/gerente", 204, "",
                {"name": "Gerente", "ini": "GE", "roles": ["Gerente"], "pin": mpin})
    rec = verify_stored_hash("gerente", mpin, None)
    eq(rec["roles"], ["Gerente"], "stored roles")
    shown = json.loads(inst.expect("GET", "/api/db/usuarios/gerente", 200))
    eq(shown, {"name": "Gerente", "ini": "GE", "roles": ["Gerente"]}, "user as the app sees it")
    eq(login("gerente", mpin), (401, "sessao invalida: entre novamente"), "users wait for init")

    inst.expect("PUT", "/api/db/config/init", 204, "", {"em": 1})
    expect_log("INFO  [auth] cadastro inicial concluído")
    check(stored("config", "setup") is None, "config setup deleted with init")
    check(not os.path.exists(path), "installation PIN file deleted with init")
    inst.expect("GET", "/api/db/produtos", 401, "sessao invalida: entre novamente", what="installation token after init")
    eq(login("outro", pin), (401, "sessao invalida: entre novamente"), "installation PIN after init")

    mgr = Api(login_token("gerente", mpin))
    expect_log("INFO  [auth] gerente entrou\n")
    tab = {"num": 7, "ident": "Mesa 7", "waiter": "gerente"}
    order = {"cmd": 7, "items": [{"p": "1", "q": 2, "obs": "sem gelo"}], "status": "novo", "waiter": "gerente"}
    mgr.expect("PUT", "/api/db/comandas/7", 204, "", tab)
    mgr.expect("PUT", "/api/db/pedidos/p1", 204, "", order)
    eq(json.loads(mgr.expect("GET", "/api/db/comandas/7", 200)), tab, "tab read back")
    eq(json.loads(mgr.expect("GET", "/api/db/pedidos/p1", 200)), order, "order read back")
    order["status"] = "pronto"
    mgr.expect("PUT", "/api/db/pedidos/p1", 204, "", order)
    eq(json.loads(mgr.expect("GET", "/api/db/pedidos", 200)), {"p1": order}, "order listing")
    snap = json.loads(mgr.expect("GET", "/api/db?colecoes=comandas,pedidos", 200))
    eq(snap["colecoes"], {"comandas": {"7": tab}, "pedidos": {"p1": order}}, "snapshot")
    check(snap["eventos"]["seq"] >= 3, "changes counted")
    mgr.expect("DELETE", "/api/db/pedidos/p1", 204, "")
    mgr.expect("GET", "/api/db/pedidos/p1", 404, "")


def scenario_lockout():
    """Installation PIN from the environment; wrong PINs lock the name."""
    check(not os.path.exists(os.path.join(DATA, "instalacao")), "no PIN file when the environment gives it")
    expect_log("INFO  [auth] PIN de instalação definido pela variável TULKO_INSTALL_PIN")
    api = Api()
    api.expect("GET", "/api/sessao", 405, "", what="GET /api/sessao")
    api.expect("POST", "/api/sessao", 413, "corpo invalido", body="{" + " " * 300 + "}")
    # Malformed input answers Invalid and counts nothing.
    for body in ['{"usuario":"ana","pin":"12a4"}', '{"usuario":"a b","pin":"4821"}', '{"pin":"4821"}',
                 '{"usuario":"ana","pin":"482"}', '{"usuario":"ana","pin":4821}', "ana 4821",
                 '{"usuario":"' + "a" * 16 + '","pin":"4821"}', b'{"usuario":"an\xff","pin":"4821"}']:
        api.expect("POST", "/api/sessao", 401, "sessao invalida: entre novamente", body=body, what=f"malformed {body!r}")
    for i in range(4):
        eq(login("ana", "1234"), (401, "sessao invalida: entre novamente"), f"wrong PIN {i + 1}")
    expect_log("WARN  [auth] PIN incorreto para ana")
    login_token("Ana", "4821", installation=True)  # the right PIN clears the count
    expect_log("INFO  [auth] Ana entrou (instalação)")

    # The installation PIN is one secret whatever the name: wrong PINs under
    # five names from five addresses lock it for every name and address.
    for i in range(4):
        eq(login(f"nome{i}", "1234", f"127.0.3.{i + 1}"), (401, "sessao invalida: entre novamente"),
           f"wrong PIN under name {i}")
    eq(login("nome4", "1234", "127.0.3.5"), (429, "muitas tentativas: aguarde alguns minutos"),
       "fifth wrong PIN, fifth name")
    eq(login("outro", "4821", "127.0.3.6"), (429, "muitas tentativas: aguarde alguns minutos"),
       "right PIN under a sixth name while locked")
    eq(login("ana", "4821"), (429, "muitas tentativas: aguarde alguns minutos"), "right PIN, first name, while locked")


LOCKED = (429, "muitas tentativas: aguarde alguns minutos")
WRONG = (401, "sessao invalida: entre novamente")


def scenario_login_limits():
    """An installed server: one user's many log-ins (or many devices) never
    push out another user's session, a name's count survives a flood of other
    names, and a flooding address locks only itself."""
    seed_users()

    # The manager's session outlives many log-ins of another user...
    chefe = Api(login_token("chefe", "1111", source="127.0.0.7"))
    garcom_first = Api(login_token("garcom", "2222", source="127.0.0.5"))
    garcom_first.expect("GET", "/api/db/produtos", 200, what="garcom's first session")
    garcom = [garcom_first] + [Api(login_token("garcom", "2222", source=f"127.0.2.{i % 8 + 1}")) for i in range(39)]
    chefe.expect("GET", "/api/db/produtos", 200, what="chefe after 40 log-ins of garcom")
    # ...and the user's own ninth session replaced that user's least recently used one.
    garcom_first.expect("GET", "/api/db/produtos", 401, "sessao invalida: entre novamente",
                        what="garcom's oldest session")
    for g in garcom[-8:]:
        g.expect("GET", "/api/db/produtos", 200, what="garcom's eight newest sessions")
    # More devices than the old table of 16 held, each its own user.
    for i in range(24):
        store("usuarios", f"disp{i}", json.dumps({"name": f"D{i}", "role": "Garcom",
                                                   "pinHash": org_hash("teste", f"disp{i}", "4444")}))
    devices = [Api(login_token(f"disp{i}", "4444", source=f"127.0.4.{i + 1}")) for i in range(24)]
    for i, d in enumerate(devices):
        d.expect("GET", "/api/db/produtos", 200, what=f"device {i}")
    chefe.expect("GET", "/api/db/produtos", 200, what="chefe after 24 more devices")

    # A name with four failures keeps its count while 32 other names fail
    # (from addresses that each stay below 20 failures a minute).
    for i in range(4):
        eq(login("caixa", "0000", "127.0.0.2"), WRONG, f"caixa wrong PIN {i + 1}")
    for i in range(32):
        eq(login(f"outro{i}", "0000", f"127.0.1.{i // 10 + 1}"), WRONG, f"other name {i}")
    eq(login("caixa", "0000", "127.0.0.2"), LOCKED, "caixa's fifth failure locks")
    eq(login("caixa", "3333", "127.0.0.9"), LOCKED, "caixa's right PIN while locked")

    # One address sends 20 wrong PINs in a minute: that address is locked,
    # the staff on theirs are not.
    for i in range(19):
        eq(login(f"outro{i}", "0000", "127.0.0.66"), WRONG, f"flood {i}")
    eq(login("outro19", "0000", "127.0.0.66"), LOCKED, "twentieth failure of the address")
    eq(login("garcom", "2222", "127.0.0.66"), LOCKED, "right PIN from the flooding address")
    Api(login_token("garcom", "2222", source="127.0.0.5")).expect(
        "GET", "/api/db/produtos", 200, what="a staff device logs in beside the flood")


def log_with_count(admin, start, count_text):
    """The log from `start` once it holds a count line with `count_text`: it
    comes when the 10 s window has ended, at the log-flush thread's next turn
    (5 s at most later)."""
    text = ""
    for _ in range(150):
        text = json.loads(admin.expect("GET", f"/api/logs?desde={start}", 200))["text"]
        if count_text in text:
            break
        time.sleep(0.2)
    return text


def scenario_pin_flood_log():
    """Wrong PINs under made-up names from several addresses, and guesses at
    real names among them: ten lines are written, and the one line that counts
    the rest names the names tried, the real ones first."""
    seed_users()
    chefe = Api(login_token("chefe", "1111", source="127.0.0.7"))
    start = json.loads(chefe.expect("GET", "/api/logs?desde=0", 200))["next"]
    flood = [Api(source=f"127.0.8.{i + 1}") for i in range(3)]  # below 20 failures a minute each

    def wrong(api, user):
        eq(api.req("POST", "/api/sessao", {"usuario": user, "pin": "0000"}), WRONG, f"wrong PIN for {user}")

    # 31 names in all: the lockout keeps each its own entry (32 places).
    for i in range(10):
        wrong(flood[0], f"f{i}")
    for i in range(18):
        wrong(flood[1 + i // 9], f"x{i}")
    wrong(Api(source="127.0.0.2"), "garcom")
    wrong(Api(source="127.0.0.3"), "caixa")
    wrong(flood[0], "x0")
    wrong(flood[0], "y")

    text = log_with_count(chefe, start, " linhas omitidas (")
    lines = [line for line in text.splitlines() if "[auth] PIN incorreto" in line or " omitid" in line]
    eq([line[line.index("WARN"):] for line in lines],
       [f"WARN  [auth] PIN incorreto para f{i}" for i in range(10)] +
       ["WARN  22 linhas omitidas ([auth] PIN incorreto: garcom, caixa, x0, x1, x2, x3, x4, x5 e outros)"],
       "the lines written and the count of the others")


def scenario_refusal_timing():
    """A wrong PIN for a name without a record takes as long as one for a real
    user: the time of the answer tells nothing of which names exist."""
    names = [f"u{i}" for i in range(8)]
    for n in names:
        store("usuarios", n, json.dumps({"name": n, "pinHash": org_hash("teste", n, "1111")}))

    def timed(api, user):
        start = time.perf_counter()
        got = api.req("POST", "/api/sessao", {"usuario": user, "pin": "0000"})
        took = time.perf_counter() - start
        eq(got, WRONG, f"wrong PIN for {user}")
        return took

    real, unknown = [], []
    # Three failures per real name (a lock comes at five) and 16 per address
    # (at 20); 32 names in all, as many as the lockout keeps.
    for r in range(3):
        api = Api(source=f"127.0.9.{r + 1}")
        for i, n in enumerate(names):
            real.append(timed(api, n))
            unknown.append(timed(api, f"nao{r}x{i}"))
    real.sort()
    unknown.sort()
    mid_real, mid_unknown = real[len(real) // 2], unknown[len(unknown) // 2]
    print(f"median wrong PIN {mid_real * 1000:.2f} ms, unknown name {mid_unknown * 1000:.2f} ms", flush=True)
    check(mid_unknown >= RATIO * mid_real, f"an unknown name answers in {mid_unknown * 1000:.2f} ms, "
                                           f"a real one in {mid_real * 1000:.2f} ms")


def scenario_made_up_names_lock_no_user():
    """Wrong PINs on made-up names, from many addresses, lock no user: each is
    answered as a wrong PIN, and every user logs in at once from an address
    that has not failed. Five wrong PINs on a user lock that user from any mix
    of addresses, and an address that keeps trying a locked name is locked."""
    seed_users()
    for i in range(50):
        eq(login(f"inventado{i}", "0000", f"127.0.10.{i + 1}"), WRONG, f"made-up name {i}")
    for i in range(3):
        eq(login(f"inventado{i}", "0000", "127.0.10.99"), WRONG, f"made-up name {i} again")
    for user, pin in (("chefe", "1111"), ("garcom", "2222"), ("caixa", "3333")):
        Api(login_token(user, pin, source="127.0.11.1")).expect(
            "GET", "/api/db/produtos", 200, what=f"{user} after the made-up names")

    sources = ["127.0.12.1", "127.0.12.2", "127.0.12.1", "127.0.12.3"]
    for i, source in enumerate(sources):
        eq(login(f"inventado{i}", "0000", source), WRONG, f"made-up name from {source}")
        eq(login("caixa", "0000", source), WRONG, f"caixa wrong PIN {i + 1} from {source}")
    eq(login("caixa", "0000", "127.0.12.4"), LOCKED, "caixa's fifth failure, from a fourth address")
    eq(login("caixa", "3333", "127.0.11.2"), LOCKED, "caixa's right PIN from an address that has not failed")
    login_token("garcom", "2222", source="127.0.12.4")

    # Twenty attempts at the locked name, refused unexamined, lock their address.
    for i in range(20):
        eq(login("caixa", "3333", "127.0.13.1"), LOCKED, f"locked name, attempt {i + 1}")
    eq(login("garcom", "2222", "127.0.13.1"), LOCKED, "right PIN from the address that kept trying")
    login_token("garcom", "2222", source="127.0.13.2")


def scenario_address_flood_locks_only_itself():
    """32 addresses fail once each, then a 33rd floods: the flood locks that
    address alone, and a device whose address has not failed logs in (all
    new addresses once shared the flood's window)."""
    seed_users()
    # Ten names, four failures at most each: no name is near a lock.
    for i in range(32):
        eq(login(f"n{i % 10}", "0000", f"127.0.20.{i + 1}"), WRONG, f"address {i}'s one failure")
    for i in range(19):
        eq(login(f"f{i}", "0000", "127.0.21.1"), WRONG, f"flood {i}")
    eq(login("f19", "0000", "127.0.21.1"), LOCKED, "the flooding address's twentieth failure")
    eq(login("chefe", "1111", "127.0.21.1"), LOCKED, "right PIN from the flooding address")
    for i in range(5):
        login_token("garcom", "2222", source=f"127.0.22.{i + 1}")
    login_token("chefe", "1111", source="127.0.20.7")


def scenario_refused_writes_log():
    """A logged-in user's refused writes, sent as fast as they go, leave ten
    lines per 10 s in the log and then one count of the rest; another user's
    refusal meanwhile is written."""
    chefe, garcom, caixa = sessions()
    start = json.loads(chefe.expect("GET", "/api/logs?desde=0", 200))["next"]
    refused = 150
    for i in range(refused):
        garcom.expect("PUT", f"/api/db/produtos/n{i}", 403, "so administradores alteram produtos",
                      body={"name": "X"})
    caixa.expect("PUT", "/api/db/produtos/c1", 403, "so administradores alteram produtos", body={"name": "X"})
    text = log_with_count(chefe, start, " omitidas ([auth] negado para garcom)")
    lines = [line[line.index("WARN"):] for line in text.splitlines() if "negado" in line]
    written = [line for line in lines if line.startswith("WARN  [auth] garcom: ")]
    eq(len(written), 10, f"garcom's lines written ({len(lines)} in all)")
    check("WARN  [auth] caixa: produtos/c1 negado (so administradores alteram produtos)" in lines,
          "caixa's refusal is written")
    # The window opened at the first refusal: those of the last moments may
    # fall in the next one.
    counts = [int(line.split()[1]) for line in lines if line.endswith(" omitidas ([auth] negado para garcom)")]
    eq(len(counts), 1, "one count line")
    check(counts[0] == refused - 10, f"{counts[0]} counted of {refused - 10} held back")


def scenario_login_forms():
    """Every stored hash form, with and without an organization."""
    forms = {
        "plano": (plain_hash("plano", "1234"), 200),
        "orgok": (org_hash("teste", "orgok", "1234"), 200),
        "orgx": (org_hash("outra", "orgx", "1234"), 401),
        "legado": (legacy_hash("legado", "1234").upper(), 200),
        "iter0": (plain_hash("iter0", "1234", 1, "0"), 401),
        "itermax": (plain_hash("itermax", "1234", 1, "100001"), 401),
        "quatro": (plain_hash("quatro", "1234") + "$00", 401),
    }
    for user, (h, _) in forms.items():
        store("usuarios", user, json.dumps({"name": user, "pinHash": h}))
    store("usuarios", "sopin", json.dumps({"name": "sopin", "pin": "1234"}))
    store("usuarios", "inativo", json.dumps({"name": "x", "active": False, "pinHash": plain_hash("inativo", "1234")}))
    store("usuarios", "ativo", json.dumps({"name": "x", "active": "false", "pinHash": plain_hash("ativo", "1234")}))
    expected = {u: s for u, (_, s) in forms.items()}
    expected.update({"sopin": 200, "inativo": 401, "ativo": 200})
    for user, status in expected.items():
        got = login(user, "1234")
        eq(got[0], status, f"log-in of {user} ({got[1]})")
        if status == 401:
            eq(got[1], "sessao invalida: entre novamente", f"text for {user}")
    # Older forms were replaced by the organization form; the current one kept.
    for user in ("plano", "legado", "sopin"):
        verify_stored_hash(user, "1234", "teste")
    eq(json.loads(stored("usuarios", "orgok"))["pinHash"], forms["orgok"][0], "current form untouched")

    # Without an organization: the plain form is current, the organization
    # form can no longer match.
    nuvem = stored("config", "nuvem")
    store("config", "nuvem", json.dumps({"url": "https://nuvem.invalid", "token": "t"}))
    try:
        store("usuarios", "plano2", json.dumps({"name": "p", "pinHash": plain_hash("plano2", "5678")}))
        early = Api(login_token("plano2", "5678"))
        eq(json.loads(stored("usuarios", "plano2"))["pinHash"], plain_hash("plano2", "5678"), "no re-hash without org")
        eq(login("orgok", "1234")[0], 401, "organization form without an organization")
    finally:
        store("config", "nuvem", nuvem)
    # With the organization back, the next log-in re-hashes, and the session
    # opened before it stays valid.
    later = Api(login_token("plano2", "5678"))
    verify_stored_hash("plano2", "5678", "teste")
    early.expect("GET", "/api/db/usuarios/plano2", 200, what="earlier session after the re-hash")
    later.expect("GET", "/api/db/usuarios/plano2", 200, what="new session")


def scenario_statuses():
    chefe, garcom, caixa = sessions()
    anon = Api()
    anon.expect("GET", "/api/db/produtos", 401, "entre com seu usuario e PIN")
    anon.expect("GET", "/api/db/produtos", 401, "sessao invalida: entre novamente", auth="Bearer " + "0" * 32)
    anon.expect("GET", "/api/db/produtos", 401, "sessao invalida: entre novamente", auth="bearer " + chefe.token)
    anon.expect("GET", "/api/db/produtos", 401, "sessao invalida: entre novamente", auth="Bearer " + chefe.token[:31])
    anon.expect("GET", "/api/db/produtos", 401, "sessao invalida: entre novamente", auth="Bearer " + chefe.token + "0")
    anon.expect("GET", "/api/historico", 401, "entre com seu usuario e PIN")
    anon.expect("POST", "/api/seq/mesa", 401, "entre com seu usuario e PIN")
    anon.expect("PUT", "/api/db/usuarios/x", 401, "entre com seu usuario e PIN", body="{}")

    chefe.expect("GET", "/api/db/desconhecida", 404, "colecao desconhecida")
    chefe.expect("GET", "/api/db/usuarios/", 400, "id invalido")
    chefe.expect("GET", "/api/db/produtos/" + "x" * 16, 400, "id invalido")
    chefe.expect("GET", "/api/db/produtos/nada", 404, "")
    chefe.expect("GET", "/api/db/config/tls", 404, "")
    chefe.expect("POST", "/api/db/produtos/1", 405, "", body="{}")
    chefe.expect("PUT", "/api/db/produtos", 405, "", body="{}")
    chefe.expect("DELETE", "/api/db/produtos", 405, "")
    chefe.expect("PUT", "/api/db", 405, "", body="{}")

    big = '{"name":"x","desc":"' + "a" * 300 + '","pad":"' + "b" * 490 + '"'
    filler = ',"p{}":"' + "c" * 490 + '"'
    body = big + "".join(filler.format(i) for i in range(4))
    body += ',"z":"' + "d" * (3072 - len(body) - 8) + '"}'
    eq(len(body.encode()), 3072, "body of exactly the limit")
    chefe.expect("PUT", "/api/db/produtos/grande", 204, "", body=body)
    chefe.expect("PUT", "/api/db/produtos/grande", 413, "registro muito grande", body=body[:-2] + 'd"}')
    chefe.expect("PUT", "/api/db/produtos/grande", 413, "corpo muito grande ou incompleto", body="{" + " " * 4096 + "}")
    chefe.expect("PUT", "/api/db/produtos/u", 400, "corpo deve ser JSON", body=b'{"name":"\xff"}')
    status, text = chefe.req("PUT", "/api/db/produtos/u", body='{"name":')
    eq(status, 400, "broken JSON")
    check(text and text != "corpo deve ser JSON", f"validation message ({text})")
    status, text = chefe.req("PUT", "/api/db/produtos/u", body=json.dumps({"name": "n" * 61}))
    eq(status, 400, "name over its limit")

    # PINs in user writes.
    chefe.expect("PUT", "/api/db/usuarios/novo", 204, "", {"name": "Novo", "pin": "4455"})
    before = stored("usuarios", "novo")
    verify_stored_hash("novo", "4455", "teste")
    chefe.expect("PUT", "/api/db/usuarios/novo", 400, "o PIN deve ter de 4 a 8 digitos", {"name": "Novo", "pin": "123"})
    chefe.expect("PUT", "/api/db/usuarios/novo", 400, "o PIN deve ter de 4 a 8 digitos", {"name": "Novo", "pin": "123456789"})
    for bad in (4455, None, ["4455"], True):
        chefe.expect("PUT", "/api/db/usuarios/novo", 400, "o PIN deve ter de 4 a 8 digitos",
                     {"name": "Nova", "pin": bad}, what=f"pin {bad!r}")
    eq(stored("usuarios", "novo"), before, "refused PINs change nothing")
    chefe.expect("PUT", "/api/db/usuarios/novo", 400, "o PIN vai em pin (o servidor calcula o hash)",
                 {"name": "Novo", "pinHash": "x"})
    chefe.expect("PUT", "/api/db/usuarios/novo", 204, "", {"name": "Nova", "pin": ""})
    eq(json.loads(stored("usuarios", "novo")), {"name": "Nova", "pinHash": json.loads(before)["pinHash"]},
       "empty pin keeps the hash")
    login_token("novo", "4455")

    # The wall clock: unknown until a client offers it.
    chefe.expect("POST", "/api/limpeza", 503, "hora desconhecida: envie ?agora=<ms>")
    garcom.expect("POST", "/api/limpeza?agora=1800000000000", 403, "sem permissao")
    chefe.expect("GET", "/api/limpeza", 405, "")
    got = json.loads(chefe.expect("POST", "/api/limpeza?agora=1800000000000", 200))
    eq(got, {"comandas": 0, "pedidos": 0, "chamados": 0}, "clean-up counts")

    garcom.expect("GET", "/api/historico", 403, "sem permissao")
    check(isinstance(json.loads(chefe.expect("GET", "/api/historico", 200)), list), "history is an array")
    feed = json.loads(garcom.expect("GET", "/api/eventos", 200))
    check({"boot", "seq", "reload", "changes"} <= set(feed), f"feed document ({feed})")
    again = json.loads(garcom.expect("GET", f"/api/eventos?boot={feed['boot']}&desde={feed['seq']}", 200))
    eq((again["reload"], again["changes"]), (False, []), "nothing new since")


def scenario_views():
    chefe, garcom, caixa = sessions()
    store("usuarios", "todos", json.dumps({"id": "todos", "name": "T", "ini": "T", "role": "Garcom",
                                           "roles": ["Garcom"], "active": True, "perms": ["pay"], "tel": "1",
                                           "pinHash": "x" * 64, "pin": "1234"}))
    for api in (chefe, garcom):
        users = json.loads(api.expect("GET", "/api/db/usuarios", 200))
        check({"chefe", "garcom", "caixa", "todos"} <= set(users), "all users listed")
        for uid, rec in users.items():
            check("pin" not in rec and "pinHash" not in rec, f"{uid} shown without PIN ({rec})")
        eq(users["todos"]["perms"], ["pay"], "full view with a session")
        one = json.loads(api.expect("GET", "/api/db/usuarios/todos", 200))
        check("pin" not in one and "pinHash" not in one, "single user without PIN")
    public = json.loads(Api().expect("GET", "/api/db/usuarios", 200))
    for uid, rec in public.items():
        check(set(rec) <= PUBLIC_USER_MEMBERS, f"{uid}: public members only ({rec})")
    eq(public["todos"], {"id": "todos", "name": "T", "ini": "T", "role": "Garcom", "roles": ["Garcom"],
                         "active": True}, "the six public members")
    eq(json.loads(Api().expect("GET", "/api/db/usuarios/todos", 200)), public["todos"], "public single user")
    Api().expect("GET", "/api/db/usuarios/nada", 404, "")

    # Customers need "clients".
    caixa.expect("PUT", "/api/db/clientes/c1", 204, "", {"name": "Cliente"})
    for method, body in (("GET", None), ("PUT", {"name": "x"}), ("DELETE", None)):
        garcom.expect(method, "/api/db/clientes/c1", 403, "sem permissao para ver clientes", body=body)
    garcom.expect("GET", "/api/db/clientes", 403, "sem permissao para ver clientes")
    eq(json.loads(caixa.expect("GET", "/api/db/clientes", 200)), {"c1": {"name": "Cliente"}}, "customers")
    snap = json.loads(garcom.expect("GET", "/api/db?colecoes=clientes,usuarios", 200))
    eq(snap["colecoes"]["clientes"], {}, "customers hidden in the snapshot")
    check("todos" in snap["colecoes"]["usuarios"], "users in the snapshot")
    snap = json.loads(caixa.expect("GET", "/api/db?colecoes=clientes", 200))
    eq(snap["colecoes"]["clientes"], {"c1": {"name": "Cliente"}}, "customers for a holder of clients")


def scenario_write_rules():
    chefe, garcom, caixa = sessions()
    chefe.expect("PUT", "/api/db/produtos/1", 204, "", {"name": "Suco", "price": 5, "stock": 10})
    chefe.expect("PUT", "/api/db/comandas/3", 204, "", {"num": 3, "ident": "Mesa 3"})
    chefe.expect("PUT", "/api/db/pedidos/p3", 204, "", {"cmd": 3, "items": [], "status": "novo"})
    # A product update by a non-administrator keeps only its stock.
    garcom.expect("PUT", "/api/db/produtos/1", 204, "", {"name": "Outro", "price": 1, "stock": 9})
    eq(json.loads(stored("produtos", "1")), {"name": "Suco", "price": 5, "stock": 9}, "stock-only write")
    refusals = [
        ("PUT", "produtos", "novo", {"name": "X"}, "so administradores alteram produtos", garcom),
        ("PUT", "usuarios", "outro", {"name": "X"}, "so administradores alteram usuarios", garcom),
        ("PUT", "reservas", "r1", {"nome": "X"}, "as reservas vem da nuvem", chefe),
        ("DELETE", "comandas", "3", None, "so administradores apagam comandas", garcom),
        ("DELETE", "pedidos", "p3", None, "so o gerente apaga pedidos", garcom),
        ("PUT", "caixas", "k1", {"obs": "x"}, "so o gerente abre e fecha o caixa", garcom),
        ("PUT", "config", "perfil", {"nome": "X"}, "so administradores alteram as configuracoes", garcom),
        ("PUT", "config", "tls", {}, "configuracao do aparelho: definida na instalacao do servidor", chefe),
        ("PUT", "config", "seq-mesa", "5", "configuracao do aparelho: definida na instalacao do servidor", chefe),
        ("DELETE", "config", "init", None, "o cadastro inicial nao pode ser desfeito", chefe),
        ("PUT", "categorias", "bebidas", {"name": "B"}, "so administradores alteram o cadastro", garcom),
    ]
    names = {id(chefe): "chefe", id(garcom): "garcom"}
    for method, col, rid, body, text, who in refusals:
        before = stored(col, rid)
        who.expect(method, f"/api/db/{col}/{rid}", 403, text, body=body)
        eq(stored(col, rid), before, f"{col}/{rid} untouched")
        verb = "apagar " if method == "DELETE" else ""
        expect_log(f"WARN  [auth] {names[id(who)]}: {verb}{col}/{rid} negado ({text})")
    chefe.expect("DELETE", "/api/db/pedidos/p3", 204, "")
    chefe.expect("DELETE", "/api/db/pedidos/p3", 204, "", what="deleting an absent record")


def raw_get(token, target):
    """One request on a raw TLS socket: the chunk sizes and the decoded body."""
    sock = CTX.wrap_socket(socket.create_connection(("127.0.0.1", 443), timeout=15))
    sock.sendall(f"GET {target} HTTP/1.1\r\nHost: tulko\r\nAuthorization: Bearer {token}\r\n"
                 "Connection: close\r\n\r\n".encode())
    data = b""
    while True:
        part = sock.recv(65536)
        if not part:
            break
        data += part
    sock.close()
    head, _, rest = data.partition(b"\r\n\r\n")
    check(b"Transfer-Encoding: chunked" in head, "chunked reply")
    sizes, body = [], b""
    while True:
        line, _, rest = rest.partition(b"\r\n")
        n = int(line, 16)
        if n == 0:
            eq(rest, b"\r\n", "end of the chunked body")
            break
        sizes.append(n)
        body += rest[:n]
        eq(rest[n:n + 2], b"\r\n", "chunk end")
        rest = rest[n + 2:]
    return sizes, body


def scenario_snapshot():
    chefe, garcom, caixa = sessions()
    products = {}
    for i in range(60):
        rec = {"name": f"Produto {i}", "desc": "d" * 300, "a": "a" * 480, "b": "b" * 480, "price": i}
        products[f"x{i}"] = rec
        chefe.expect("PUT", f"/api/db/produtos/x{i}", 204, "", rec)
    chefe.expect("PUT", "/api/db/categorias/c1", 204, "", {"name": "C"})
    sizes, body = raw_get(chefe.token, "/api/db?colecoes=produtos,,categorias,produtos")
    check(len(sizes) >= 5, f"several chunks ({sizes})")
    check(all(s >= 16384 for s in sizes[:-1]), f"chunks of at least 16 KiB ({sizes})")
    check(all(s <= 19456 for s in sizes), f"chunks within the buffer ({sizes})")
    doc = json.loads(body)
    eq(list(doc), ["eventos", "colecoes"], "snapshot members")
    got = {k: v for k, v in doc["colecoes"]["produtos"].items() if k.startswith("x")}
    eq(got, products, "products in the snapshot")
    eq(doc["colecoes"]["categorias"], {"c1": {"name": "C"}}, "categories")
    check(body.count(b'"produtos":') == 2, "a repeated name is listed again")
    sizes, body = raw_get(chefe.token, "/api/db/produtos")
    check(len(sizes) >= 3, f"listing in chunks ({sizes})")
    eq({k: v for k, v in json.loads(body).items() if k.startswith("x")}, products, "listing")
    chefe.expect("GET", "/api/db?colecoes=produtos,x", 404, "colecao desconhecida")
    doc = json.loads(chefe.expect("GET", "/api/db", 200))
    eq(doc["colecoes"], {}, "no collections asked")


def scenario_audit():
    chefe, garcom, caixa = sessions()
    eq(json.loads(chefe.expect("POST", "/api/auditoria", 200,
                               body='[{"t":5,"x":1},{"x":2},7,{"t":"5"}]')), {"gravadas": 1}, "mixed batch")
    eq(json.loads(garcom.expect("POST", "/api/auditoria", 200,
                                body='[{"t":10,"by":"outro"},{"t":15},{"t":20}]')), {"gravadas": 3}, "batch")
    eq(json.loads(garcom.expect("POST", "/api/auditoria", 200, body='{"t":12}')), {"gravadas": 0}, "single object")
    garcom.expect("POST", "/api/auditoria", 413, "lote muito grande", body="[" + " " * 3071 + "]")
    garcom.expect("POST", "/api/auditoria", 400, "corpo deve ser JSON", body=b'[{"t":1,"x":"\xff"}]')
    garcom.expect("GET", "/api/auditoria", 403, "sem permissao")
    garcom.expect("DELETE", "/api/auditoria", 405, "")
    text = chefe.expect("GET", "/api/auditoria?de=10&ate=20", 200)
    eq(text, '[{"t":10,"by":"garcom"},{"t":15,"by":"garcom"}]', "entries from 10 to 19, by last")
    entries = json.loads(chefe.expect("GET", "/api/auditoria", 200))
    check({"t": 5, "x": 1, "by": "chefe"} in entries, f"chefe's entry ({entries})")
    history = json.loads(chefe.expect("GET", "/api/historico", 200))
    check({"col": "auditoria", "rec": {"t": 20, "by": "garcom"}} in history, "audit items in the history")


def scenario_sequences():
    chefe, garcom, caixa = sessions()
    post = lambda api, target, n: eq(json.loads(api.expect("POST", target, 200)), {"n": n}, target)
    post(garcom, "/api/seq/mesa", 1)
    post(garcom, "/api/seq/mesa", 2)
    post(garcom, "/api/seq/mesa?inicio=100", 100)
    post(garcom, "/api/seq/mesa?qtd=5", 101)
    eq(stored("config", "seq-mesa"), "105", "stored last number")
    post(garcom, "/api/seq/mesa?inicio=50", 106)
    garcom.expect("GET", "/api/seq/mesa", 405, "")
    garcom.expect("POST", "/api/seq/" + "n" * 12, 400, "id invalido")
    garcom.expect("POST", "/api/seq/a,b", 400, "id invalido")

    # Several devices at once: disjoint ranges without gaps.
    ranges, errors = [], []
    lock = threading.Lock()

    def device(k):
        api = Api(garcom.token)
        try:
            for j in range(25):
                qtd = 1 + (k + j) % 4
                status, text = api.req("POST", f"/api/seq/conc?qtd={qtd}")
                if status != 200:
                    raise AssertionError(f"{status} {text}")
                n = json.loads(text)["n"]
                with lock:
                    ranges.append((n, n + qtd - 1))
        except Exception as e:  # noqa: BLE001
            with lock:
                errors.append(repr(e))

    threads = [threading.Thread(target=device, args=(k,)) for k in range(8)]
    for t in threads:
        t.start()
    for t in threads:
        t.join()
    eq(errors, [], "concurrent requests")
    ranges.sort()
    eq(len(ranges), 200, "every request answered")
    expected_next = 1
    for first, last in ranges:
        eq(first, expected_next, f"range {first}-{last} follows the previous one")
        expected_next = last + 1
    eq(stored("config", "seq-conc"), str(expected_next - 1), "stored last number")


def scenario_cancel_race():
    """The manager cancels; 150 ms later a cook's screen that read the order
    before writes it back whole as "pronto". The cancel stands."""
    chefe, garcom, _ = sessions()
    chefe.expect("PUT", "/api/db/comandas/40", 204, "", {"num": 40, "ident": "Mesa 40", "waiter": "chefe"})
    first = {"num": 41, "cmd": 40, "items": [], "status": "preparo", "hist": [{"s": "preparo", "t": 1, "by": "chefe"}]}
    chefe.expect("PUT", "/api/db/pedidos/41", 204, "", first)
    status, seen = garcom.req("GET", "/api/db/pedidos/41")
    eq(status, 200, "the cook reads the order")
    stale = json.loads(seen)
    cancelled = dict(stale, status="cancelado", hist=stale["hist"] + [{"s": "cancelado", "t": 2, "by": "chefe"}])
    stale.update(status="pronto", hist=stale["hist"] + [{"s": "pronto", "t": 3, "by": "garcom"}])
    answers = {}

    def cook():
        answers["cook"] = Api(garcom.token).req("PUT", "/api/db/pedidos/41", stale)

    chefe.expect("PUT", "/api/db/pedidos/41", 204, "", cancelled)
    later = threading.Timer(0.15, cook)
    later.start()
    later.join()
    eq(answers["cook"], (403, "so o gerente cancela pedidos"), "the stale write")
    expect_log("WARN  [auth] garcom: pedidos/41 negado (so o gerente cancela pedidos)")
    eq(json.loads(stored("pedidos", "41")), cancelled, "the cancel and its history stand")
    # The manager may take the cancel back.
    chefe.expect("PUT", "/api/db/pedidos/41", 204, "", first)


def scenario_bill_close():
    """Closing a bill and keeping the cash register as the web app writes
    them: the payment fields need "pay", a waiter may ask for a discount but
    only the manager approves it (also over a payer), an approved discount
    kept as it is lets a payer close, and the register is the manager's."""
    chefe, garcom, _ = sessions()
    for user, pin, perms in (("paga", "4444", ["pay"]), ("adm", "5555", ["admin"])):
        store("usuarios", user, json.dumps({"name": user, "perms": perms, "pinHash": org_hash("teste", user, pin)}))
    paga, adm = Api(login_token("paga", "4444")), Api(login_token("adm", "5555"))
    names = {id(chefe): "chefe", id(garcom): "garcom", id(paga): "paga", id(adm): "adm"}
    tab = {"id": "8", "num": 8, "ident": "Mesa 8", "open": True, "waiter": "garcom", "at": 1}
    asked = dict(tab, disc={"v": 488, "by": "garcom", "ok": None})
    approved = dict(tab, disc={"v": 488, "by": "garcom", "ok": "chefe"})
    paid = {"at": 2, "by": "paga", "total": 6200}
    closed = dict(approved, open=False, serv={"pct": 10, "v": 608}, parts=[{"v": 3100}, {"v": 3100}],
                  pay=[{"m": "pix", "v": 3100, "parte": 1}, {"m": "dinheiro", "v": 3100, "parte": 2}], paid=paid)
    kaixa = {"id": "1", "num": 1, "abertoEm": 1, "by": "chefe", "fundo": 10000, "movs": []}
    steps = [  # (who, collection, record, status, refusal); each write in turn, on what the last allowed one left
        (garcom, "comandas", tab, 204, None),
        (garcom, "comandas", asked, 204, None),
        (garcom, "comandas", approved, 403, "so o gerente aprova o desconto"),
        (paga, "comandas", approved, 403, "so o gerente aprova o desconto"),
        (chefe, "comandas", approved, 204, None),
        (garcom, "comandas", dict(approved, disc={"v": 4880, "by": "garcom", "ok": "chefe"}), 403,
         "so o gerente aprova o desconto"),
        (garcom, "comandas", closed, 403, "sem permissao para fechar conta"),
        (garcom, "comandas", dict(approved, open=False, paid=paid), 403, "sem permissao para fechar conta"),
        (paga, "comandas", closed, 204, None),
        (adm, "caixas", kaixa, 403, "so o gerente abre e fecha o caixa"),
        (paga, "caixas", kaixa, 403, "so o gerente abre e fecha o caixa"),
        (chefe, "caixas", kaixa, 204, None),
        (chefe, "caixas", dict(kaixa, movs=[{"t": 3, "tipo": "retirada", "v": 3000, "obs": "x" * 121, "by": "chefe"}]),
         400, "obs: no maximo 120 caracteres"),
        (chefe, "caixas", dict(kaixa, movs=[{"t": t, "tipo": "reforco", "v": 1, "by": "chefe"} for t in range(61)]),
         400, "movs: no maximo 60 itens"),
        (chefe, "caixas", dict(kaixa, movs=[{"t": 3, "tipo": "retirada", "v": 3000, "obs": "banco", "by": "chefe"}]), 204, None),
        (chefe, "caixas", dict(kaixa, fechadoEm=9, fechadoPor="chefe", comandas=1, esperado={"dinheiro": 10100},
                               contado={"dinheiro": 10000}, dif=-100, obsFecha="y" * 200), 204, None),
    ]
    for who, col, rec, status, text in steps:
        rid = rec["id"]
        before = stored(col, rid)
        who.expect("PUT", f"/api/db/{col}/{rid}", status, text if text else "", body=rec)
        if status == 204:
            eq(json.loads(stored(col, rid)), rec, f"{col}/{rid} as written")
        else:
            eq(stored(col, rid), before, f"{col}/{rid} untouched")
        if status == 403:
            expect_log(f"WARN  [auth] {names[id(who)]}: {col}/{rid} negado ({text})")


def live_orders(tab_id):
    """The ids of the stored orders of a tab that are not cancelled."""
    with db() as c:
        rows = c.execute("SELECT id, json FROM registros WHERE col = ?", (COL["pedidos"],)).fetchall()
    live = set()
    for rid, text in rows:
        o = json.loads(bytes(text).decode())
        if isinstance(o.get("cmd"), (int, float)) and str(int(o["cmd"])) == tab_id and o.get("status") != "cancelado":
            live.add(rid)
    return live


def at_once(*calls):
    """Runs each call on its own connection, released together; their answers in order."""
    apis = [Api(token) for token, _ in calls]
    for api in apis:  # handshakes done before the race
        api.req("GET", "/api/db/config/init")
    gate = threading.Barrier(len(calls))
    answers = [None] * len(calls)

    def run(i):
        method, path, body = calls[i][1]
        gate.wait()
        answers[i] = apis[i].req(method, path, body)

    threads = [threading.Thread(target=run, args=(i,)) for i in range(len(calls))]
    for t in threads:
        t.start()
    for t in threads:
        t.join()
    return answers


def scenario_device_races():
    """Two devices racing over one table: an order for a tab closed a moment
    before, a close that misses an order sent a moment before, two waiters
    opening one table at once. The store ends with every live order inside
    its bill and one open tab per table."""
    chefe, garcom, _ = sessions()
    store("usuarios", "paga", json.dumps({"name": "paga", "perms": ["pay", "transfer"],
                                          "pinHash": org_hash("teste", "paga", "4444")}))
    paga = Api(login_token("paga", "4444"))

    def order(num, tab):
        return {"id": str(num), "num": num, "cmd": tab, "items": [{"p": "1", "q": 1, "v": 3200}],
                "status": "preparo", "t": 1, "by": "garcom"}

    def close(tab, ident, named):
        return {"id": str(tab), "num": tab, "ident": ident, "open": False,
                "paid": {"at": 2, "by": "paga", "total": 3200 * len(named), "pedidos": [str(n) for n in named]}}

    # An order for a tab the manager has just closed is refused, and so is a
    # move into it; an order for an open tab is not.
    garcom.expect("PUT", "/api/db/comandas/90", 204, "", {"id": "90", "num": 90, "ident": "Mesa 9", "open": True})
    garcom.expect("PUT", "/api/db/pedidos/901", 204, "", order(901, 90))
    paga.expect("PUT", "/api/db/comandas/90", 204, "", close(90, "Mesa 9", [901]))
    garcom.expect("PUT", "/api/db/pedidos/902", 409, "a comanda 90 ja foi fechada", order(902, 90))
    expect_log("INFO  [comandas] garcom: pedidos/902 recusado (a comanda 90 ja foi fechada)")
    eq(stored("pedidos", "902"), None, "the refused order")
    garcom.expect("PUT", "/api/db/comandas/91", 204, "", {"id": "91", "num": 91, "ident": "Mesa 9", "open": True})
    garcom.expect("PUT", "/api/db/pedidos/903", 204, "", order(903, 91))
    paga.expect("PUT", "/api/db/pedidos/903", 409, "a comanda 90 ja foi fechada", order(903, 90))
    eq(json.loads(stored("pedidos", "903")), order(903, 91), "the order stays in the open tab")

    # The cashier read the tab with one order; the waiter's second lands
    # before the close: the close is refused and the tab stays open, then
    # the close that counts both goes through.
    garcom.expect("PUT", "/api/db/comandas/100", 204, "", {"id": "100", "num": 100, "ident": "Mesa 10", "open": True})
    garcom.expect("PUT", "/api/db/pedidos/1001", 204, "", order(1001, 100))
    seen = json.loads(paga.expect("GET", "/api/db/pedidos", 200))
    counted = [int(k) for k, o in seen.items() if o.get("cmd") == 100 and o.get("status") != "cancelado"]
    eq(counted, [1001], "what the cashier counted")
    garcom.expect("PUT", "/api/db/pedidos/1002", 204, "", order(1002, 100))
    before = stored("comandas", "100")
    paga.expect("PUT", "/api/db/comandas/100", 409, "a comanda 100 tem pedido que a conta nao incluiu",
                close(100, "Mesa 10", counted))
    eq(stored("comandas", "100"), before, "the tab after the refused close")
    # A cancel after the cashier counted: the close names an order no longer billed.
    chefe.expect("PUT", "/api/db/pedidos/1002", 204, "", dict(order(1002, 100), status="cancelado"))
    paga.expect("PUT", "/api/db/comandas/100", 409, "a conta inclui pedido que nao esta mais na comanda 100",
                close(100, "Mesa 10", [1001, 1002]))
    paga.expect("PUT", "/api/db/comandas/100", 204, "", close(100, "Mesa 10", [1001]))

    # The same two writes sent at the same moment, many times over: whichever
    # the store takes first, the order is either billed or refused.
    for n in range(20):
        tab, num = 200 + n, 2000 + n
        garcom.expect("PUT", f"/api/db/comandas/{tab}", 204, "",
                      {"id": str(tab), "num": tab, "ident": f"Balcao {n}", "open": True})
        garcom.expect("PUT", f"/api/db/pedidos/{num * 10}", 204, "", order(num * 10, tab))
        (o_status, o_text), (c_status, c_text) = at_once(
            (garcom.token, ("PUT", f"/api/db/pedidos/{num * 10 + 1}", order(num * 10 + 1, tab))),
            (paga.token, ("PUT", f"/api/db/comandas/{tab}", close(tab, f"Balcao {n}", [num * 10]))))
        eq(sorted([o_status, c_status]), [204, 409], f"race {n}: one write wins ({o_text!r}, {c_text!r})")
        if o_status == 409:
            eq(o_text, f"a comanda {tab} ja foi fechada", f"race {n}: the order's refusal")
        else:
            eq(c_text, f"a comanda {tab} tem pedido que a conta nao incluiu", f"race {n}: the close's refusal")

    # Two waiters open one table at once: one tab, and the other is told.
    for n in range(20):
        a, b = 300 + 2 * n, 301 + 2 * n
        answers = at_once(
            (garcom.token, ("PUT", f"/api/db/comandas/{a}", {"id": str(a), "num": a, "ident": f"Mesa {50 + n}", "open": True})),
            (chefe.token, ("PUT", f"/api/db/comandas/{b}", {"id": str(b), "num": b, "ident": f"mesa {50 + n} ", "open": True})))
        eq(sorted(st for st, _ in answers), [204, 409], f"table {50 + n}: one tab opens ({answers})")
        winner = a if answers[0][0] == 204 else b
        loser_text = answers[1][1] if winner == a else answers[0][1]
        eq(loser_text, f"ja existe a comanda {winner} aberta com esse nome", f"table {50 + n}: the refusal")

    # Every closed tab that named its orders bills exactly its live orders,
    # and no two open tabs share a name.
    with db() as c:
        tabs = {rid: json.loads(bytes(t).decode())
                for rid, t in c.execute("SELECT id, json FROM registros WHERE col = ?", (COL["comandas"],))}
    for rid, t in tabs.items():
        named = (t.get("paid") or {}).get("pedidos")
        if named is not None:
            eq(live_orders(rid), set(named), f"tab {rid}: billed orders")
    names = [t["ident"].strip().lower() for t in tabs.values()
             if t.get("open") is not False and t.get("paid") is None and isinstance(t.get("ident"), str)]
    eq(sorted(set(x for x in names if names.count(x) > 1)), [], "names of two open tabs")
    check(sum(1 for x in names if x.startswith("mesa 5") or x.startswith("mesa 6")) == 20, "one tab per raced table")


def scenario_discount_race():
    """A discount asked for on one device and approved on another: the
    approval answers the request stored when it lands (named by "disc"
    "pedido", else by the amount approved), so a request changed, made or
    withdrawn in the meantime is not approved unseen; a discount written from
    a tab read before its close does not reopen it."""
    chefe, garcom, _ = sessions()
    store("usuarios", "paga", json.dumps({"name": "paga", "perms": ["pay"], "pinHash": org_hash("teste", "paga", "4444")}))
    paga = Api(login_token("paga", "4444"))

    def tab(num, **extra):
        return dict({"id": str(num), "num": num, "ident": f"Mesa {num}", "open": True, "waiter": "garcom", "at": 1}, **extra)

    def ask(v):
        return {"v": v, "by": "garcom", "ok": None}

    def put(who, rec, status, text=""):
        who.expect("PUT", f"/api/db/comandas/{rec['id']}", status, text, rec)

    def disc(num):
        return json.loads(stored("comandas", str(num))).get("disc")

    # The manager saw R$ 10,00 asked; the waiter asks R$ 50,00 before the
    # approval lands: refused with the new amount, then approved as seen.
    put(garcom, tab(70), 204)
    put(garcom, tab(70, disc=ask(1000)), 204)
    put(garcom, tab(70, disc=ask(5000)), 204)
    put(chefe, tab(70, disc={"v": 1000, "by": "garcom", "ok": "chefe", "pedido": 1000}), 409,
        "o pedido de desconto da comanda 70 agora e de R$ 50,00")
    expect_log("INFO  [comandas] chefe: comandas/70 recusado (o pedido de desconto da comanda 70 agora e de R$ 50,00)")
    eq(disc(70), ask(5000), "the request after the refused approval")
    put(chefe, tab(70, disc={"v": 1000, "by": "garcom", "ok": "chefe"}), 409,
        "o pedido de desconto da comanda 70 agora e de R$ 50,00")
    put(chefe, tab(70, disc={"v": 5000, "by": "garcom", "ok": "chefe"}), 204)

    # The manager may approve another amount than asked, naming the request
    # answered; approving what nobody asked needs no name.
    cases = [  # (tab, request stored, approval, status, refusal)
        (71, ask(3000), {"v": 2000, "by": "garcom", "ok": "chefe", "pedido": 3000}, 204, ""),
        (72, ask(3000), {"v": 2000, "by": "garcom", "ok": "chefe"}, 409, "o pedido de desconto da comanda 72 agora e de R$ 30,00"),
        (73, ask(3000), {"v": 3000, "by": "garcom", "ok": "chefe", "pedido": 2500}, 409,
         "o pedido de desconto da comanda 73 agora e de R$ 30,00"),
        (74, None, {"v": 1500, "by": "chefe", "ok": "chefe"}, 204, ""),
        (75, None, {"v": 1500, "by": "garcom", "ok": "chefe", "pedido": 1500}, 409,
         "a comanda 75 nao tem mais pedido de desconto"),
        (76, {"v": 800, "by": "garcom", "ok": "chefe"}, {"v": 900, "by": "garcom", "ok": "outro", "pedido": 900}, 409,
         "a comanda 76 nao tem mais pedido de desconto"),
    ]
    for num, before, approval, status, text in cases:
        put(chefe, tab(num, **({"disc": before} if before else {})), 204)
        put(chefe, tab(num, disc=approval), status, text)
        eq(disc(num), approval if status == 204 else before, f"tab {num}: the discount stored")

    # A tab closed (by a payer) while a request or an approval was on its way
    # stays closed and paid.
    closed = tab(77, open=False, paid={"at": 2, "by": "paga", "total": 0})
    put(garcom, tab(77, disc=ask(1000)), 204)
    put(paga, closed, 204)
    # The waiter, who may not reopen a tab, is told the same, not refused a right.
    for who, d in ((chefe, {"v": 1000, "by": "garcom", "ok": "chefe", "pedido": 1000}), (paga, ask(2000)),
                   (garcom, ask(2000))):
        put(who, tab(77, disc=d), 409, "a comanda 77 ja foi fechada")
    put(garcom, tab(77, ident="Mesa 7"), 409, "a comanda 77 ja foi fechada")
    eq(json.loads(stored("comandas", "77")), closed, "the closed tab")

    # The waiter's new request and the approval of the old one at the same
    # moment, many times over: whichever lands first, the waiter's request is
    # what the store keeps, waiting for the manager.
    refused = 0
    for n in range(20):
        num = 800 + n
        put(garcom, tab(num, disc=ask(1000)), 204)
        (w_status, w_text), (c_status, c_text) = at_once(
            (garcom.token, ("PUT", f"/api/db/comandas/{num}", tab(num, disc=ask(2000 + n)))),
            (chefe.token, ("PUT", f"/api/db/comandas/{num}",
                           tab(num, disc={"v": 1000, "by": "garcom", "ok": "chefe", "pedido": 1000}))))
        eq(w_status, 204, f"race {n}: the request ({w_text!r})")
        if c_status == 409:
            refused += 1
            eq(c_text, f"o pedido de desconto da comanda {num} agora e de R$ {20 + n // 100},{n % 100:02}", f"race {n}: the refusal")
        else:
            eq(c_status, 204, f"race {n}: the approval ({c_text!r})")
        eq(disc(num), ask(2000 + n), f"race {n}: the discount stored")
    print(f"approvals refused in the races: {refused} of 20", flush=True)


SCENARIOS = {name[len("scenario_"):]: fn for name, fn in globals().items() if name.startswith("scenario_")}

if __name__ == "__main__":
    DATA = sys.argv[2]
    SCENARIOS[sys.argv[1]]()
    print("scenario ok", flush=True)
