"""A small keep-alive HTTPS client for the benchmark scripts (asyncio, no
certificate check: the benchmarks' server has a self-signed one)."""

import asyncio
import ssl

ctx = ssl.create_default_context()
ctx.check_hostname = False
ctx.verify_mode = ssl.CERT_NONE


class Conn:
    async def open(self):
        self.r, self.w = await asyncio.open_connection("127.0.0.1", 443, ssl=ctx)
        return self

    async def request(self, method, target, token=None, body=b""):
        head = f"{method} {target} HTTP/1.1\r\nHost: tulko.local\r\n"
        if token:
            head += f"Authorization: Bearer {token}\r\n"
        if body:
            head += f"Content-Length: {len(body)}\r\n"
        self.w.write(head.encode() + b"\r\n" + body)
        status = int((await self.r.readline()).split()[1])
        length, chunked = 0, False
        while True:
            line = await self.r.readline()
            if line == b"\r\n":
                break
            name, _, value = line.decode().partition(":")
            if name.lower() == "content-length":
                length = int(value)
            elif name.lower() == "transfer-encoding":
                chunked = "chunked" in value
        if not chunked:
            return status, await self.r.readexactly(length)
        data = b""
        while True:
            n = int((await self.r.readline()).strip(), 16)
            if n == 0:
                await self.r.readline()
                return status, data
            data += await self.r.readexactly(n)
            await self.r.readline()
