#!/usr/bin/env python3
"""Writes the fuzz seed corpora from the Player 3.1 captures.

corpus-intake/: each capture's server-to-client stream (banner left out) and each
distinct server message on its own; corpus-camera/: each distinct camera DATA body,
plus a few small frames of the other formats; corpus-session/: a mode byte (bit 0: the
stream ends, bit 1: PUSH mode), then the replies to a motor request and two data rounds,
in time, late (a round answered twice) and for another device.

Usage: make_corpus.py <wire dir> <output dir>
"""
import hashlib
import pathlib
import struct
import sys


def messages(path):
    out, cur = [], None
    for line in path.read_text().splitlines():
        if line.startswith("## --"):
            continue
        if line.startswith("## "):
            parts = line.split()
            cur = {"server": parts[2] == "S->C", "banner": "banner" in line, "bytes": bytearray()}
            out.append(cur)
        elif cur is not None and (line.startswith("hdr ") or line.startswith("body ")):
            cur["bytes"] += bytes.fromhex(line.split(None, 1)[1])
        elif cur is not None and line and not line.startswith("#"):
            cur["bytes"] += bytes.fromhex(line)
    return out


def write(directory, data):
    directory.mkdir(parents=True, exist_ok=True)
    (directory / hashlib.sha1(data).hexdigest()[:16]).write_bytes(data)


def frame(w, h, bpp, fmt, compression, image):
    pad = b"\0" * (-len(image) % 4)
    return struct.pack(">8I", w, h, bpp, fmt, 0, compression, len(image), len(image)) + image + pad


def header(mtype, interf, index, subtype, size, host=0x0100007F, robot=6665, time=106.0):
    return struct.pack(">6Id2I", host, robot, interf, index, mtype, subtype, time, 0, size)


def session_seeds():
    ack = lambda interf, subtype, index=0: header(4, interf, index, subtype, 0)
    state = struct.pack(">6dI", 1, 2, 0.5, 0.1, 0, 0.2, 0)
    pos = header(1, 4, 0, 1, len(state)) + state
    cam_body = frame(1, 1, 24, 5, 0, b"\x10\x20\x30")
    cam = header(1, 40, 0, 1, len(cam_body)) + cam_body
    synch = header(5, 1, 0, 1, 0, host=0, robot=0)
    rnd = ack(1, 4) + pos + cam + synch
    motor = ack(4, 2)
    yield motor + rnd + rnd  # every reply in time
    yield rnd + motor + rnd  # a round where the motor reply should be
    yield ack(4, 2, 1) + motor + rnd + rnd  # a reply for another device, then the real one
    yield motor + ack(1, 4) + pos  # a round without its SYNCH
    yield motor + pos + cam  # PUSH-mode data


def main():
    wire, out = pathlib.Path(sys.argv[1]), pathlib.Path(sys.argv[2])
    for capture in sorted(wire.glob("*.hex.txt")):
        stream = bytearray()
        for m in messages(capture):
            if not m["server"] or m["banner"]:
                continue
            stream += m["bytes"]
            write(out / "corpus-intake", bytes(m["bytes"]))
            interf, mtype = struct.unpack(">II", m["bytes"][8:12] + m["bytes"][16:20])
            if interf == 40 and mtype == 1:
                write(out / "corpus-camera", bytes(m["bytes"][40:]))
        if stream:
            write(out / "corpus-intake", bytes(stream))
    write(out / "corpus-camera", frame(2, 2, 24, 5, 0, bytes.fromhex("ff000000ff000000ffffffff")))
    write(out / "corpus-camera", frame(3, 1, 8, 1, 0, b"\x00\x80\xff"))
    write(out / "corpus-camera", frame(2, 1, 16, 2, 0, b"\x12\x34\xfe\x01"))
    write(out / "corpus-camera", frame(2, 1, 16, 4, 0, b"\xf8\x00\x07\xe0"))
    write(out / "corpus-camera", frame(8, 8, 24, 5, 1, b"\xff\xd8\xff\xe0\x01\x02\xff\xd9"))
    write(out / "corpus-camera", frame(8, 8, 24, 5, 1, b"\x01\x02\x03\x04\x05\x06\x07\x08\x09\x0a"))
    for stream in session_seeds():
        for mode in range(4):
            write(out / "corpus-session", bytes([mode]) + stream)


if __name__ == "__main__":
    main()
