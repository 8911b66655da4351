#!/usr/bin/env python3
"""Two consoles, `-i 0` and `-i 1`, drive the two robots of one simulator.

Started by scenario.sh with DISPLAY pointing at a private Xvfb (with a window manager)
and a tovrin-sim with two robots already listening with its log. Both consoles stay
connected through the whole run; the focus moves between their windows (real X events) and
each is driven in turn with its keys, pad and speed steps, also while the other one has a
move in progress when it loses the focus. Each console's commands are predicted by its own
model. Checks: each console opened its own robot's devices, robot i received exactly the
commands of console i and nothing from the other, both outputs byte for byte, empty
standard errors, both exit statuses.
"""

import argparse
import os
import subprocess
import sys

from drive import (Console, Driver, Failure, SimLog, WAIT, check_commands, check_stdout,
                   connect_new_client, focus, locate_pad, read_keymap, run, show_window,
                   check_stderr, read_text, wait_for)


class Operator:
    """One console with its model, its X window and its connection in the log."""

    def __init__(self, args, keymap, index):
        self.index = index
        self.name = f"console -i {index}"
        self.model = Console()
        work = os.path.join(args.work, str(index))
        os.makedirs(work, exist_ok=True)
        self.out_path = os.path.join(args.run_dir, f"tovrin-{index}.out")
        self.err_path = os.path.join(args.run_dir, f"tovrin-{index}.err")
        with open(self.out_path, "wb") as out, open(self.err_path, "wb") as err:
            self.process = subprocess.Popen(
                [args.tovrin, "-h", "127.0.0.1", "-p", str(args.port), "-i", str(index)],
                cwd=work, stdout=out, stderr=err, stdin=subprocess.DEVNULL)
        self.window = show_window(self.process)
        self.d = Driver(self.window, keymap, self.model)
        self.log = None

    def check(self, what):
        check_commands(self.log, self.model, f"{self.name}: {what}")


def take_focus(ops, op):
    """Gives op's window the focus; the console that loses it stops a move in progress."""
    focus(op.window, f"the window of {op.name} to have the focus")
    for other in ops:
        if other is not op:
            other.model.operator_left()


def check_robots(sim_log, ops):
    """Every velocity command to robot i came from console i's connection."""
    owner = {op.log.client: op for op in ops}
    for e in SimLog(sim_log).entries():
        if e.get("event") == "message" and e.get("type") == 2 and e.get("interf") == 4:
            op = owner.get(e["client"])
            if op is None or e["index"] != op.index:
                raise Failure(f"robot {e['index']} got a command from client {e['client']} "
                              f"({op.name if op else 'not a console'}): {e}")


def session(args, ops):
    a, b = ops
    for op in ops:
        take_focus(ops, op)
        op.log = connect_new_client(op.d, args.sim_log, op.index)
    run("xdotool", "mousemove", "0", "0")

    # Each in turn with the keys: different moves and different speeds.
    take_focus(ops, a)
    for sym in ["i", "j", "9"]:
        a.d.tap(sym)
    a.check("keys")
    take_focus(ops, b)
    b.d.down("u")
    for _ in range(3):
        b.d.tap("KP_Add")  # keypad plus steps whatever Num Lock says
    b.d.up("u")
    b.d.tap("period")
    b.check("a held key and speed steps")
    take_focus(ops, a)
    a.d.down("l")
    for _ in range(2):
        a.d.tap("KP_Add", "Control_L")
    a.d.up("l")
    a.check("Control-plus during a turn")

    # A move in progress when the focus goes to the other console: that one stops, once,
    # and the other one drives its own robot.
    for mover, other in [(a, b), (b, a)]:
        take_focus(ops, mover)
        mover.d.down("comma")
        mover.check("a held key before the other window takes the focus")
        take_focus(ops, other)
        mover.check("the focus moving to the other console")
        # The key's release goes to the console that has the focus now: a stop.
        run("xdotool", "keyup", mover.d.keycode("comma"))
        mover.d.held.discard("comma")
        other.model.key_release("Comma")
        other.d.tap("o")
        other.check("a key after taking the focus")

    # The pad of each, found on screen.
    for op in ops:
        take_focus(ops, op)
        centres = locate_pad(op.window, args.images,
                             os.path.join(args.run_dir, f"connected-{op.index}.png"))
        op.d.press_button(centres["moveBackwardRight"], "moveBackwardRight")
        op.check("pressing the backward-right button")
        op.d.release_button()
        op.check("releasing the backward-right button")
        op.d.mouse_to((0, 0))

    # Close the first console while the second one has the focus, then the second during a
    # move: one stop for the second, nothing for the first.
    run("wmctrl", "-i", "-c", hex(int(a.window)))
    a.model.operator_left()
    b.d.down("m")
    b.check("a held key before its window is closed")
    run("wmctrl", "-i", "-c", hex(int(b.window)))
    b.model.operator_left()
    for op in ops:
        try:
            status = op.process.wait(timeout=WAIT)
        except subprocess.TimeoutExpired:
            raise Failure(f"{op.name} did not exit after its window was closed")
        if status != 0:
            raise Failure(f"{op.name} exited with status {status}")
        wait_for(f"the disconnection of {op.name} in the simulator's log",
                 lambda: any(e.get("event") == "disconnect" for e in op.log.entries()))
        op.check("after the window closed")
    run("xdotool", "keyup", b.d.keycode("m"))
    b.d.held.discard("m")


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--tovrin", required=True)
    parser.add_argument("--port", required=True, type=int)
    parser.add_argument("--sim-log", required=True)
    parser.add_argument("--images", required=True, help="the repository's images/ folder")
    parser.add_argument("--run-dir", required=True, help="where the outputs are kept")
    parser.add_argument("--work", required=True, help="the consoles' working directories")
    parser.add_argument("--system-player", action="store_true",
                        help="the consoles use an installed Player client library")
    args = parser.parse_args()

    # Deterministic keyboard: no auto-repeat (the rate first: setting it turns repeat on).
    run("xset", "r", "rate", "300", "25")
    run("xset", "r", "off")
    keymap = read_keymap()
    ops = []
    try:
        for index in (0, 1):
            ops.append(Operator(args, keymap, index))
        session(args, ops)
    finally:
        for op in ops:
            if op.process.poll() is None:
                op.process.kill()
                op.process.wait()

    check_robots(args.sim_log, ops)
    for op in ops:
        check_stderr(op.err_path, args.system_player, args.port, f"{op.name}: ")
        try:
            check_stdout(read_text(op.out_path), op.model.out)
        except Failure as e:
            raise Failure(f"{op.name}: {e}")
        print(f"e2e: {op.name}: {len(op.model.commands)} velocity commands to robot "
              f"{op.index}, {len(read_text(op.out_path))} bytes of output: all as expected")


if __name__ == "__main__":
    try:
        main()
    except Failure as e:
        print(f"e2e FAILED: {e}", file=sys.stderr)
        sys.exit(1)
