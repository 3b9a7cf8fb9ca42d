"""Voice relay clients against the real server, with Debian's websockets.

Run by voz_binary_test (which starts the server in a private network
namespace and prepares its data folder, with config `nuvem` naming the
organization "teste") as:

    /usr/bin/python3 voz_scenarios.py <scenario> <data folder>

Users are seeded in the store file and log in through POST /api/sessao with
the helpers of the record API scenarios. Exits non-zero on the first failed
check; prints "EXPECT_LOG: <text>" for every log line the server must write.
"""

import asyncio
import json
import os
import sys

import websockets

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "db_api"))
import api_scenarios as api  # noqa: E402
from api_scenarios import check, eq, expect_log  # noqa: E402

URL = "wss://127.0.0.1/api/voz"
PINS = {"ana": "1357", "bia": "2468", "caio": "3579"}


def seed_and_login():
    tokens = {}
    for user, pin in PINS.items():
        api.store("usuarios", user, json.dumps({"name": user, "role": "Garcom",
                                                "pinHash": api.org_hash("teste", user, pin)}))
        tokens[user] = api.login_token(user, pin)
    return tokens


async def connect(query="", headers=None):
    return await websockets.connect(URL + query, ssl=api.CTX, extra_headers=headers or {},
                                    ping_interval=None, max_size=None, open_timeout=5)


async def recv(ws, timeout=3):
    return await asyncio.wait_for(ws.recv(), timeout)


async def nothing_within(ws, seconds):
    try:
        msg = await asyncio.wait_for(ws.recv(), seconds)
    except asyncio.TimeoutError:
        return True
    raise AssertionError(f"unexpected message {msg!r}")


async def relay(tokens):
    # Refused before any WebSocket exchange.
    try:
        await connect()
        raise AssertionError("connected without a session")
    except websockets.exceptions.InvalidStatusCode as e:
        eq(e.status_code, 401, "no session")

    ana = await connect(headers={"Authorization": "Bearer " + tokens["ana"]})
    eq(json.loads(await recv(ana)), {"ev": "ola", "taxa": 16000, "falando": []}, "ana's hello")
    expect_log("INFO  [voz] ana conectou (1 no rádio)")
    await ana.send(json.dumps({"fala": True}))
    eq(json.loads(await recv(ana)), {"ev": "fala", "de": "ana"}, "ana's own fala")

    # Version 2 through the query, the token through the query too.
    bia = await connect("?sessao=" + tokens["bia"] + "&v=2")
    eq(json.loads(await recv(bia)), {"ev": "ola", "taxa": 16000, "falando": ["ana"]}, "bia's hello")
    expect_log("INFO  [voz] bia conectou (2 no rádio)")
    # Version 1: the query's v wins over the header.
    caio = await connect("?v=1", {"Authorization": "Bearer " + tokens["caio"], "X-Voz-Versao": "2"})
    eq(json.loads(await recv(caio)), {"ev": "ola", "taxa": 16000, "falando": ["ana"]}, "caio's hello")

    audio = bytes(range(256)) * 2 + b"\x00" * 128  # 640 bytes, one 20 ms piece
    for _ in range(3):
        await ana.send(audio)
    for _ in range(3):
        eq(await recv(bia), b"\x03ana" + audio, "version 2 piece")
        eq(await recv(caio), audio, "version 1 piece")

    # Audio from someone not speaking goes nowhere.
    await bia.send(b"sem fala")
    await nothing_within(caio, 0.3)

    await ana.send(json.dumps({"fala": False}))
    for ws, who in ((ana, "ana"), (bia, "bia"), (caio, "caio")):
        eq(json.loads(await recv(ws)), {"ev": "fim", "de": "ana"}, "fim to " + who)

    # ana speaks again and leaves without stopping: the others hear "fim".
    await ana.send(json.dumps({"fala": True}))
    eq(json.loads(await recv(bia)), {"ev": "fala", "de": "ana"}, "second fala")
    eq(json.loads(await recv(caio)), {"ev": "fala", "de": "ana"}, "second fala")
    await ana.close()
    eq(json.loads(await recv(bia)), {"ev": "fim", "de": "ana"}, "fim after leaving")
    expect_log("INFO  [voz] ana saiu\\n")

    # A ping is answered with its payload.
    pong = await bia.ping(b"eco")
    await asyncio.wait_for(pong, 3)
    await bia.close()
    await caio.close()
    expect_log("INFO  [voz] bia saiu\\n")
    expect_log("INFO  [voz] caio saiu\\n")


def scenario_relay():
    tokens = seed_and_login()
    asyncio.run(relay(tokens))


SCENARIOS = {name[len("scenario_"):]: fn for name, fn in globals().items() if name.startswith("scenario_")}

if __name__ == "__main__":
    api.DATA = sys.argv[2]
    SCENARIOS[sys.argv[1]]()
    print("scenario ok", flush=True)
