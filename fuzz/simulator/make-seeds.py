#!/usr/bin/env python3
"""Writes the seed corpus of fuzz_sim_intake from the client-to-server messages of the
Player 3.1 captures: each whole conversation (in one read, and in 7-byte reads with
the camera refused) and each message on its own. Usage: make-seeds.py WIRE_DIR OUT_DIR"""
import glob
import os
import sys

wire, out = sys.argv[1], sys.argv[2]
os.makedirs(out, exist_ok=True)
for path in sorted(glob.glob(os.path.join(wire, '*.hex.txt'))):
    name = os.path.basename(path)[:-len('.hex.txt')]
    messages, current = [], None
    for line in open(path):
        if line.startswith('## --'):
            continue
        if line.startswith('## '):
            current = {'from_client': line.split()[2] == 'C->S', 'bytes': bytearray()}
            messages.append(current)
        elif current is not None and (line.startswith('hdr ') or line.startswith('body ')):
            current['bytes'] += bytes.fromhex(line.split(None, 1)[1])
    sent = [bytes(m['bytes']) for m in messages if m['from_client'] and m['bytes']]
    if not sent:
        continue
    # The first two bytes are the target's read size and option flags.
    with open(os.path.join(out, name + '-whole'), 'wb') as f:
        f.write(b'\x00\x00' + b''.join(sent))
    with open(os.path.join(out, name + '-split7'), 'wb') as f:
        f.write(b'\x07\x04' + b''.join(sent))
    for i, m in enumerate(sent):
        with open(os.path.join(out, '%s-msg%02d' % (name, i)), 'wb') as f:
            f.write(b'\x00\x00' + m)
