"""Reads table codes as the cloud's site does: the tag names the table only
to a holder of the organization's table-links key.

As a program: mesas.py LABELS_JSON KEY_HEX CODE... prints one decoded id per
code, or "-" for a code that does not check out. The labels come from the
build's labels.json, as the stand-in cloud's do."""

import base64
import hashlib
import hmac
import json
import sys


def _mac(key, *parts):
    return hmac.new(key, b"".join(parts), hashlib.sha256).digest()


def load_labels(path):
    """(tag label, stream label) from the build's labels.json."""
    with open(path, "r", encoding="utf-8") as f:
        labels = json.load(f)
    return labels["kLabelTableTag"].encode(), labels["kLabelTableStream"].encode()


def decode_table_code(labels, key, code):
    """The table id of `code`, or None when its tag is not the id's under `key`."""
    tag_label, stream_label = labels
    try:
        raw = base64.urlsafe_b64decode(code + "=" * (-len(code) % 4))
    except ValueError:
        return None
    if len(raw) <= 8 or "=" in code:
        return None
    tag, sealed = raw[:8], raw[8:]
    plain = bytearray()
    for n in range((len(sealed) + 31) // 32):
        stream = _mac(key, stream_label, tag, bytes([n]))
        block = sealed[32 * n:32 * n + 32]
        plain.extend(b ^ s for b, s in zip(block, stream))
    if not hmac.compare_digest(_mac(key, tag_label, bytes(plain))[:8], tag):
        return None
    return plain.decode("utf-8")


if __name__ == "__main__":
    labels = load_labels(sys.argv[1])
    key = bytes.fromhex(sys.argv[2])
    for c in sys.argv[3:]:
        out = decode_table_code(labels, key, c)
        print("-" if out is None else out)
