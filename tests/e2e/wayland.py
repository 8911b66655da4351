#!/usr/bin/env python3
"""Drives the real console on a Wayland compositor with real key events and checks what it did.

Started by wayland.sh inside a headless sway (WAYLAND_DISPLAY, SWAYSOCK set, Qt's Wayland
platform chosen by the session), with a tovrin-sim already listening with its log. Keys come
from wtype, a virtual keyboard of the compositor: each wtype run is one new keyboard, which
needs about a second before its first key reaches a window (-s 1000), and which lets go of
what it holds when it ends. Windows are found, focused and closed through swaymsg.

The session: Connect by Alt+C, a drive key held and released, the speed steps during a move
(keypad plus, main-row minus, Control with keypad plus), a snapshot by K, another window
taking the focus while a key holds a move, and the compositor closing the window during a
move. drive.py's model of the console predicts the standard output and every velocity
command; both are compared exactly with what the console printed and the simulator logged,
standard error must stay empty, the snapshot files must be there and the exit status is 0.
"""

import argparse
import json
import os
import re
import subprocess
import sys

from drive import (NUMBER, OLDER_FILE, OLDER_NAME, WAIT, Console, Failure, SimLog,
                   check_commands, check_requests, check_snapshots, check_stdout,
                   check_stderr, fill_summaries, read_text, run, wait_for)
import drive

APP_ID = "org.tovrin.Tovrin"
OTHER_APP_ID = "tovrin-sim"

# wtype's key names (XKB keysyms) -> the Qt key the console sees.
QT_KEYS = {"i": "I", "8": "8", "k": "K", "KP_Add": "Plus", "minus": "Minus", "c": "C"}


def windows():
    """Every window of the compositor: {pid, app_id, focused}."""
    found = []

    def walk(node):
        if node.get("pid") is not None and node.get("type") in ("con", "floating_con"):
            found.append({"pid": node["pid"], "app_id": node.get("app_id"),
                          "focused": node.get("focused", False)})
        for child in node.get("nodes", []) + node.get("floating_nodes", []):
            walk(child)

    walk(json.loads(run("swaymsg", "-r", "-t", "get_tree")))
    return found


def focused(pid):
    return any(w["pid"] == pid and w["focused"] for w in windows())


def focus(pid, what):
    run("swaymsg", f"[pid={pid}] focus")
    wait_for(what, lambda: focused(pid))


class Keyboard:
    """wtype runs, mirrored into the model once the run has ended (or, for a key held
    across other steps, as the steps go)."""

    def __init__(self, model):
        self.model = model

    @staticmethod
    def command(steps):
        args = ["wtype", "-s", "1000"]  # the new keyboard's first second (see above)
        for kind, key in steps:
            if kind == "tap":
                args += ["-k", key]
            elif kind == "press":
                args += ["-P", key]
            elif kind == "release":
                args += ["-p", key]
            elif kind == "mod":
                args += ["-M", key]
            elif kind == "unmod":
                args += ["-m", key]
        return args

    def mirror(self, steps):
        control = False
        for kind, key in steps:
            if kind == "mod":
                control |= key == "ctrl"
            elif kind == "unmod":
                control &= key != "ctrl"
            elif kind in ("tap", "press"):
                self.model.key_press(QT_KEYS[key], control)
            if kind in ("tap", "release"):
                self.model.key_release(QT_KEYS[key])

    def type(self, *steps):
        run(*self.command(steps))
        self.mirror(steps)

    def hold(self, key):
        """Presses key and keeps it down until release_held() (the wtype run waits)."""
        process = subprocess.Popen(self.command([("press", key)]) + ["-s", "600000"],
                                   stdout=subprocess.DEVNULL, stderr=subprocess.PIPE)
        self.model.key_press(QT_KEYS[key], False)
        return process

    @staticmethod
    def let_go(process):
        """Ends the held key's keyboard: the compositor releases the key to whichever
        window has the focus now."""
        process.terminate()
        process.wait(timeout=WAIT)


def start_console(args, out, err):
    console = subprocess.Popen([args.tovrin, "-h", "127.0.0.1", "-p", str(args.port)],
                               cwd=args.work, stdout=out, stderr=err, stdin=subprocess.DEVNULL)

    def shown():
        if console.poll() is not None:
            raise Failure(f"the console exited with status {console.returncode} before its "
                          f"window appeared")
        return [w for w in windows() if w["pid"] == console.pid]

    window = wait_for("the console window", shown)[0]
    if window["app_id"] != APP_ID:
        raise Failure(f"the console's app id is {window['app_id']!r}, expected {APP_ID!r}")
    return console


def session(args, console, log, model, keys):
    focus(console.pid, "the console window to have the focus")

    keys.type(("mod", "alt"), ("tap", "c"), ("unmod", "alt"))
    model.connect()  # the mnemonic of "&Connect" presses the button
    wait_for("the console to open position2d:0 and camera:0",
             lambda: sum(1 for e in log.requests() if e["interf"] == 1 and e["subtype"] == 3)
             >= 2)
    check_commands(log, model, "connecting (no velocity command)")

    keys.type(("press", "i"), ("release", "i"))
    check_commands(log, model, "I pressed and released")

    # Each step during the move sends the move again at the new speed.
    keys.type(("press", "8"), ("tap", "KP_Add"), ("tap", "KP_Add"), ("tap", "minus"),
              ("mod", "ctrl"), ("tap", "KP_Add"), ("unmod", "ctrl"), ("release", "8"))
    check_commands(log, model, "speed steps while 8 is held")

    keys.type(("tap", "k"))
    check_commands(log, model, "a snapshot by K")
    wait_for("the snapshot file", lambda: os.path.exists(os.path.join(args.work,
                                                                      "camera0000.ppm")))

    focus_away(args, console, log, model, keys)
    return close_during_move(console, log, model, keys)


def focus_away(args, console, log, model, keys):
    """Another window takes the focus while a key holds a move: the robot stops, once; the
    key's release then goes to the other window."""
    other = subprocess.Popen([args.sim, "--port", "0", "--view", "--camera", "8x6"],
                             stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
    try:
        wait_for("the other window", lambda: [w for w in windows() if w["pid"] == other.pid])
        focus(console.pid, "the console window to have the focus before I is held")
        held = keys.hold("i")
        try:
            check_commands(log, model, "I held before the focus moves away")
            focus(other.pid, "the other window to have the focus")
            model.operator_left()
            check_commands(log, model, "the focus moving to another window during a move")
        finally:
            keys.let_go(held)
    finally:
        other.terminate()
        other.wait(timeout=WAIT)
    focus(console.pid, "the console window to have the focus again")
    keys.type(("tap", "8"))
    check_commands(log, model, "a drive key after the focus came back")


def close_during_move(console, log, model, keys):
    """The compositor closes the window while a key holds a move: one stop, status 0."""
    held = keys.hold("8")
    try:
        check_commands(log, model, "8 held before the compositor closes the window")
        run("swaymsg", f"[pid={console.pid}] kill")
        model.operator_left()
        try:
            status = console.wait(timeout=WAIT)
        except subprocess.TimeoutExpired:
            raise Failure("the console did not exit after the compositor closed its window")
    finally:
        keys.let_go(held)
    wait_for("the console's disconnection in the simulator's log",
             lambda: any(e.get("event") == "disconnect" for e in log.entries()))
    return status


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--tovrin", required=True)
    parser.add_argument("--sim", required=True, help="tovrin-sim, for the other window")
    parser.add_argument("--port", required=True, type=int)
    parser.add_argument("--sim-log", required=True)
    parser.add_argument("--camera", required=True, help="WxH of the simulator's camera")
    parser.add_argument("--work", required=True, help="the console's working directory")
    parser.add_argument("--system-player", action="store_true",
                        help="the console uses an installed Player client library")
    args = parser.parse_args()
    drive.check_model()

    width, height = (int(v) for v in args.camera.split("x"))
    artifacts = os.path.dirname(os.path.abspath(args.work))
    out_path = os.path.join(artifacts, "tovrin.out")
    err_path = os.path.join(artifacts, "tovrin.err")
    model = Console()
    log = SimLog(args.sim_log)
    keys = Keyboard(model)

    with open(os.path.join(args.work, OLDER_NAME), "wb") as f:
        f.write(OLDER_FILE)
    with open(out_path, "wb") as out, open(err_path, "wb") as err:
        console = start_console(args, out, err)
    try:
        status = session(args, console, log, model, keys)
        check_commands(log, model, "after the window closed")
    finally:
        if console.poll() is None:
            console.kill()
            console.wait()

    stdout = read_text(out_path)
    check_stderr(err_path, args.system_player, args.port)
    if status != 0:
        raise Failure(f"the console exited with status {status}")
    if args.system_player:
        # A real libplayerc++ asks for data of its own: its summaries are matched in shape,
        # its requests are its own, and it overwrites an older snapshot file.
        drive.SUMMARY_RE = re.compile(r"%d\t%d\t%s\t%s\t\n" % (width, height, NUMBER, NUMBER))
        check_stdout(stdout, model.out)
    else:
        check_stdout(stdout, fill_summaries(model.out, log, model.snapshots, width, height))
        check_requests(log, model)
    check_snapshots(args.work, model.snapshots, width, height, args.system_player)
    print(f"e2e: on Wayland, {len(model.commands)} velocity commands, {model.snapshots} "
          f"snapshot(s), {len(stdout)} bytes of output: all as expected")


if __name__ == "__main__":
    try:
        main()
    except Failure as e:
        print(f"e2e FAILED: {e}", file=sys.stderr)
        sys.exit(1)
