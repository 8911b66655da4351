#!/usr/bin/env python3
"""Ends the real console by a signal while a drive key or a pad button holds a move.

Started by scenario.sh with DISPLAY pointing at a private Xvfb (with a window manager) and a
tovrin-sim already listening with its log. For each case a new console is started with its
standard output and error redirected to files, connected by Alt+C and made to move by a held
key or a held pad button (real X events); then it gets the signal.
- SIGTERM, SIGINT, SIGHUP: the console sends exactly one stop and exits with status 0; the
  simulator then has no move of its own to stop.
- SIGKILL: the console sends nothing more; the simulator stops the robot by itself and logs
  "robot stopped" with the reason "client closed" or "client reset". The time from the kill to that line is
  measured and printed (a figure, not a check).
Either way the drive line is in the output file while the console still runs (it is
line-buffered), and the file holds exactly the lines of the commands sent.
"""

import argparse
import os
import signal
import statistics
import subprocess
import sys
import time

from drive import (Console, Driver, Failure, WAIT, check_commands, check_stdout,
                   connect_new_client, locate_pad, read_keymap, run, show_window,
                   check_stderr, read_text, wait_for)

# (signal, what holds the move)
CASES = [
    ("SIGTERM", "key"),
    ("SIGTERM", "button"),
    ("SIGINT", "key"),
    ("SIGHUP", "button"),
    ("SIGKILL", "key"),
    ("SIGKILL", "button"),
]
SIMULATOR_STOP_REASONS = {"client closed", "client reset"}


def rendered(model):
    return "".join(model.out)


def run_case(args, keymap, number, signame, hold):
    """One console ended by signame while hold keeps it moving; returns the time in seconds
    from a SIGKILL to the simulator's "robot stopped" line, None for the other signals."""
    name = f"{number:02d}-{signame}-{hold}"
    what = f"{signame} while a {'drive key' if hold == 'key' else 'pad button'} is held"
    out_path = os.path.join(args.run_dir, name + ".out")
    err_path = os.path.join(args.run_dir, name + ".err")
    model = Console()
    with open(out_path, "wb") as out, open(err_path, "wb") as err:
        console = subprocess.Popen([args.tovrin, "-h", "127.0.0.1", "-p", str(args.port)],
                                   cwd=args.work, stdout=out, stderr=err,
                                   stdin=subprocess.DEVNULL)
    try:
        window = show_window(console)
        d = Driver(window, keymap, model)
        run("xdotool", "mousemove", "0", "0")
        log = connect_new_client(d, args.sim_log)

        if hold == "key":
            d.down("i")
            release = lambda: run("xdotool", "keyup", d.keycode("i"))
        else:
            centres = locate_pad(window, args.images, os.path.join(args.run_dir, name + ".png"))
            d.press_button(centres["moveForwardLeft"], "moveForwardLeft")
            release = lambda: run("xdotool", "mouseup", "1")
        try:
            check_commands(log, model, f"{name}: the move before {signame}")
            # Line-buffered: the drive line is in the file while the console runs.
            wait_for(f"{name}: the drive line in the redirected standard output",
                     lambda: read_text(out_path) == rendered(model))

            console.send_signal(getattr(signal, signame))
            killed = time.monotonic()
            if signame == "SIGKILL":
                stopped = wait_for(f"{name}: the simulator's own stop", lambda: [
                    e for e in log.entries()
                    if e.get("event") == "robot stopped" and e.get("index") == 0],
                    interval=0.001)
                elapsed = time.monotonic() - killed
                if len(stopped) != 1 or stopped[0].get("reason") not in SIMULATOR_STOP_REASONS:
                    raise Failure(f"{name}: the simulator logged {stopped}, expected one "
                                  f"\"robot stopped\" of robot 0 with a reason in "
                                  f"{sorted(SIMULATOR_STOP_REASONS)}")
                reason = stopped[0]["reason"]
                status = console.wait(timeout=WAIT)
                if status != -signal.SIGKILL:
                    raise Failure(f"{name}: the console ended with {status} after SIGKILL")
            else:
                elapsed = None
                model.operator_left()  # one stop, as when the window is closed
                try:
                    status = console.wait(timeout=WAIT)
                except subprocess.TimeoutExpired:
                    raise Failure(f"{name}: the console did not exit after {signame}")
                if status != 0:
                    raise Failure(f"{name}: the console exited with status {status} after "
                                  f"{signame}, expected 0")
        finally:
            release()
        wait_for(f"{name}: the console's disconnection in the simulator's log",
                 lambda: any(e.get("event") == "disconnect" for e in log.entries()))
        check_commands(log, model, what)
        stops = [e for e in log.entries() if e.get("event") == "robot stopped"]
        if elapsed is None and stops:
            # The console's own stop came first: the simulator had no move left to stop.
            raise Failure(f"{name}: the simulator stopped the robot too: {stops}")
    finally:
        if console.poll() is None:
            console.kill()
            console.wait()

    check_stderr(err_path, args.system_player, args.port, f"{name}: ")
    try:
        check_stdout(read_text(out_path), model.out)
    except Failure as e:
        raise Failure(f"{name}: {e}")
    if elapsed is None:
        ending = "exit status 0"
    else:
        ending = (f"the simulator stopped the robot ({reason}) {elapsed * 1000:.1f} ms after "
                  f"the kill")
    print(f"e2e: {what}: {len(model.commands)} velocity commands as expected, {ending}")
    return elapsed


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--tovrin", required=True)
    parser.add_argument("--port", required=True, type=int)
    parser.add_argument("--sim-log", required=True)
    parser.add_argument("--images", required=True, help="the repository's images/ folder")
    parser.add_argument("--run-dir", required=True, help="where the outputs are kept")
    parser.add_argument("--work", required=True, help="the console's working directory")
    parser.add_argument("--kill-runs", type=int, default=3,
                        help="how many times each SIGKILL case runs (for the figure)")
    parser.add_argument("--system-player", action="store_true",
                        help="the console uses an installed Player client library")
    args = parser.parse_args()

    # Deterministic keyboard: no auto-repeat (the rate first: setting it turns repeat on).
    run("xset", "r", "rate", "300", "25")
    run("xset", "r", "off")
    keymap = read_keymap()
    cases = [c for c in CASES for _ in range(args.kill_runs if c[0] == "SIGKILL" else 1)]
    figures = []
    for number, (signame, hold) in enumerate(cases):
        elapsed = run_case(args, keymap, number, signame, hold)
        if elapsed is not None:
            figures.append(elapsed * 1000)
    print(f"e2e: SIGKILL to robot stopped over {len(figures)} runs: min {min(figures):.1f} ms, "
          f"median {statistics.median(figures):.1f} ms, max {max(figures):.1f} ms")


if __name__ == "__main__":
    try:
        main()
    except Failure as e:
        print(f"e2e FAILED: {e}", file=sys.stderr)
        sys.exit(1)
