"""Reads table codes as the cloud's site does: the tag names the table only
to a holder of the organization's table-links key.

As a program: mesas.py KEY_HEX CODE... prints one decoded id per code, or
"-" for a code that does not check out."""

import base64
import hashlib
import hmac
import sys

TAG_LABEL = b"tulko-mesa\n"
STREAM_LABEL = b"tulko-mesa-fluxo\n"


def _mac(key, *parts):
    return hmac.new(key, b"".join(parts), hashlib.sha256).digest()


def decode_table_code(key, code):
    """The table id of `code`, or None when its tag is not the id's under `key`."""
    try:
        raw = base64.urlsafe_b64decode(code + "=" * (-len(code) % 4))
    except ValueError:
        return None
    if len(raw) <= 8 or "=" in code:
        return None
    tag, sealed = raw[:8], raw[8:]
    plain = bytearray()
    for n in range((len(sealed) + 31) // 32):
        stream = _mac(key, STREAM_LABEL, tag, bytes([n]))
        block = sealed[32 * n:32 * n + 32]
        plain.extend(b ^ s for b, s in zip(block, stream))
    if not hmac.compare_digest(_mac(key, TAG_LABEL, bytes(plain))[:8], tag):
        return None
    return plain.decode("utf-8")


if __name__ == "__main__":
    key = bytes.fromhex(sys.argv[1])
    for c in sys.argv[2:]:
        out = decode_table_code(key, c)
        print("-" if out is None else out)
