#!/usr/bin/env python3
"""Turns the o200k_base rank module into the blob the engine embeds.

Blob layout, little-endian: for each token in rank order, u32 rank, u8 length,
then the token's bytes. The split pattern goes to a C++ include file as a raw
string literal, so the engine carries everything it needs and reads no data
file at run time.
"""
import base64
import json
import re
import struct
import sys


def main() -> int:
    src, blob_out, pattern_out = sys.argv[1:4]
    text = open(src, encoding="utf-8").read()
    body = re.sub(r"^\s*module\.exports\s*=\s*", "", text).rstrip().rstrip(";")
    data = json.loads(body)
    out = bytearray()
    rank = None
    count = 0
    for piece in data["bpe_ranks"].split():
        if piece.startswith("!"):
            rank = None
            continue
        if rank is None:
            rank = int(piece)
            continue
        token = base64.b64decode(piece)
        if len(token) > 255:
            raise SystemExit(f"token of {len(token)} bytes does not fit the blob format")
        out += struct.pack("<IB", rank, len(token)) + token
        rank += 1
        count += 1
    # A run starts with "!", then its first rank, then the tokens: the loop
    # above reads "!" as the start marker and the next piece as the rank.
    if count != 199998:
        raise SystemExit(f"expected 199998 ranked tokens, found {count}")
    with open(blob_out, "wb") as f:
        f.write(out)
    pattern = data["pat_str"]
    if ')"' in pattern:
        raise SystemExit("split pattern cannot be written as a raw string")
    with open(pattern_out, "w", encoding="utf-8") as f:
        f.write('R"(' + pattern + ')"\n')
    return 0


if __name__ == "__main__":
    sys.exit(main())
