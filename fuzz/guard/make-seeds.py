#!/usr/bin/env python3
"""Writes the seed corpus of fuzz_guard_relay from the Player 3.1 captures: each
conversation's client messages and server messages, split as the target splits its
input, with the target's own banner first. Usage: make-seeds.py WIRE_DIR OUT_DIR"""
import glob
import os
import sys

wire, out = sys.argv[1], sys.argv[2]
os.makedirs(out, exist_ok=True)
for path in sorted(glob.glob(os.path.join(wire, '*.hex.txt'))):
    name = os.path.basename(path)[:-len('.hex.txt')]
    client, server, current = bytearray(), bytearray(), None
    for line in open(path):
        if line.startswith('## --'):
            continue
        if line.startswith('## '):
            current = client if line.split()[2] == 'C->S' else server
        elif current is not None and (line.startswith('hdr ') or line.startswith('body ')):
            current += bytes.fromhex(line.split(None, 1)[1])
    if not client and not server:
        continue
    # Byte 0: the client's share of the rest, in 255ths; byte 1 bit 0: the banner.
    rest = len(client) + len(server)
    split = (255 * len(client) + rest - 1) // rest if rest else 0
    with open(os.path.join(out, name), 'wb') as f:
        f.write(bytes([split, 1]) + bytes(client) + bytes(server))
