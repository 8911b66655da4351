#!/usr/bin/env python3
"""Drives the real console window with real X events and checks everything it did.

Started by window.sh with DISPLAY pointing at a private Xvfb (with a window manager) and a
robot server already listening. This script starts the console itself, presses Connect,
drives with the pad and both key blocks, holds a key for the X server's auto-repeat, steps
the speeds, takes snapshots and closes the window. A model of the console (the key map, the
sign rules, the speed steps and the sliders' feedback) follows every X event it sends and
predicts the console's standard output and the velocity commands the robot receives; both
are compared exactly with what the console printed and what the simulator logged. The camera
summaries printed after each snapshot come from the data times the simulator logged as sent.
Against Player with Stage (--probe instead of --sim-log) there is no log: the output is
compared as it comes, and the robot's velocity is read back from Stage (PlayerView).
The other scenarios (signals.py, two_consoles.py) use its model, driver and checks.
"""

import argparse
import json
import math
import os
import re
import subprocess
import sys
import time

WAIT = 30.0  # seconds: the bound for every wait on a condition (generous for sanitizer builds)
TITLE = "Tovrin Console (Player/Stage)"


class Failure(Exception):
    pass


def wait_for(what, predicate, timeout=WAIT, interval=0.02):
    """Polls predicate until it returns a true value; fails after timeout."""
    deadline = time.monotonic() + timeout
    while True:
        value = predicate()
        if value:
            return value
        if time.monotonic() > deadline:
            raise Failure(f"timed out after {timeout:.0f} s waiting for {what}")
        time.sleep(interval)


def run(*args, check=True):
    result = subprocess.run(args, capture_output=True, text=True, timeout=WAIT)
    if check and result.returncode != 0:
        raise Failure(f"{' '.join(args)} failed ({result.returncode}): {result.stderr.strip()}")
    return result.stdout


# --------------------------------------------------------------------------------------------
# The model of the console.

MOVE_STOPPED = 0
# slot: (move code, linear rule, turn rule, message). Rules: +1 forces >= 0, -1 forces <= 0.
DRIVES = {
    "moveForward": (9, +1, None, "\nMoving Forward at %f m/sec\n"),
    "moveForwardLeft": (8, +1, +1, "\nMoving Forward-Left at %f m/sec and %i deg/sec\n"),
    "moveForwardRight": (10, +1, -1, "\nMoving Forward-Right at %f m/sec and %i deg/sec\n"),
    "moveBackward": (2, -1, None, "\nMoving Backward at %f m/sec\n"),
    "moveBackwardLeft": (1, -1, -1, "\nMoving Backward-Left at %f m/sec and %i deg/sec\n"),
    "moveBackwardRight": (3, -1, +1, "\nMoving Backward-Right at %f m/sec and %i deg/sec\n"),
    "rotateCCW": (4, None, +1, "\nTurning Left at %i deg/sec\n"),
    "rotateCW": (6, None, -1, "\nTurning Right at %i deg/sec\n"),
}
BY_CODE = {code: slot for slot, (code, _, _, _) in DRIVES.items()}

# Qt key name -> drive slot; the two blocks laid out like the pad.
KEY_DRIVES = {
    "7": "moveForwardLeft", "U": "moveForwardLeft",
    "8": "moveForward", "I": "moveForward",
    "9": "moveForwardRight", "O": "moveForwardRight",
    "4": "rotateCCW", "J": "rotateCCW",
    "6": "rotateCW", "L": "rotateCW",
    "1": "moveBackwardLeft", "M": "moveBackwardLeft",
    "2": "moveBackward", "Comma": "moveBackward",
    "3": "moveBackwardRight", "Period": "moveBackwardRight",
}
SNAPSHOT_KEYS = {"5", "K"}

SUMMARY = object()  # stands for one camera summary line in the expected output


class Slider:
    def __init__(self, lo, hi, on_change):
        self.lo, self.hi, self.value = lo, hi, lo  # a new slider holds 0, clamped into range
        self.on_change = on_change
        self.coupled = False

    def set_value(self, value):
        value = max(self.lo, min(self.hi, value))
        if value != self.value:
            self.value = value
            if self.coupled:
                self.on_change(value)


class Console:
    def __init__(self):
        self.linear = 0.0
        self.degrees = 0
        self.radians = 0.0
        self.move = MOVE_STOPPED
        self.connected = False
        self.proxy = False
        self.camera = False
        self.out = []  # literal strings and SUMMARY
        self.commands = []  # (px, py, pa)
        self.snapshots = 0
        self.linear_slider = Slider(5, 50, lambda v: setattr(self, "linear", v / 100))
        self.angular_slider = Slider(0, 270, self.set_degrees)

    def print(self, text):
        self.out.append(text)

    def set_degrees(self, degrees):
        self.degrees = degrees
        self.radians = (degrees * math.pi) / 180

    def normalize(self, speed):
        value = abs(int(speed * 100))
        self.print("\nNormalized Speed is %i" % value)
        return value

    def connect(self):
        if self.connected:
            return
        self.print("\nDone Creating robot as PlayerClient\n")
        self.proxy = True
        self.linear = 0.1
        self.set_degrees(90)
        self.linear_slider.set_value(self.normalize(self.linear))
        self.linear_slider.coupled = True
        self.angular_slider.set_value(abs(self.degrees))
        self.angular_slider.coupled = True
        self.connected = True
        self.camera = True

    def drive(self, slot):
        if not self.proxy:
            return
        code, linear_rule, turn_rule, message = DRIVES[slot]
        if linear_rule == +1 and self.linear < 0 or linear_rule == -1 and self.linear > 0:
            self.linear = -self.linear
        if turn_rule == +1 and self.degrees < 0 or turn_rule == -1 and self.degrees > 0:
            self.set_degrees(-self.degrees)
        px = self.linear if linear_rule else 0.0
        pa = self.radians if turn_rule else 0.0
        self.commands.append((px, 0.0, pa))
        self.move = code
        if linear_rule and turn_rule:
            self.print(message % (self.linear, self.degrees))
        elif linear_rule:
            self.print(message % self.linear)
        else:
            self.print(message % self.degrees)

    def stop(self):
        if not self.proxy:
            return
        self.commands.append((0.0, 0.0, 0.0))
        self.move = MOVE_STOPPED

    def refresh(self):
        if self.move in BY_CODE:
            self.drive(BY_CODE[self.move])
        else:
            self.stop()

    def snapshot(self):
        if not self.camera:
            return
        self.snapshots += 1
        self.out.append(SUMMARY)

    def increase_linear(self):
        if abs(self.linear) > 0.5:
            return
        self.linear = self.linear * 1.1
        self.refresh()
        self.linear_slider.set_value(self.normalize(self.linear))

    def decrease_linear(self):
        if abs(self.linear) < 0.05:
            return
        self.linear = self.linear * 0.9
        self.refresh()
        self.linear_slider.set_value(self.normalize(self.linear))

    def increase_angular(self):
        d = abs(self.degrees)
        if d > 270:
            self.set_degrees(d)
            return
        self.set_degrees(d + 30)
        self.angular_slider.set_value(self.degrees)
        self.refresh()

    def decrease_angular(self):
        d = abs(self.degrees)
        self.set_degrees(d - 30 if d >= 30 else 0)
        self.angular_slider.set_value(self.degrees)
        self.refresh()

    def operator_left(self):
        """The window closed or stopped being the active window: a move in progress stops."""
        if self.proxy and self.move != MOVE_STOPPED:
            self.stop()

    def key_press(self, key, control):
        if key in KEY_DRIVES:
            self.drive(KEY_DRIVES[key])
        elif key in SNAPSHOT_KEYS:
            self.snapshot()
        elif key == "Plus":
            self.increase_angular() if control else self.increase_linear()
        elif key == "Minus":
            self.decrease_angular() if control else self.decrease_linear()
        elif key == "Control":
            pass
        else:
            self.stop()

    def key_release(self, key):
        if key in KEY_DRIVES:
            self.stop()


def check_model():
    """The model itself against the console's documented examples, before it judges."""
    m = Console()
    m.connect()
    m.key_press("U", False)
    if m.out != ["\nDone Creating robot as PlayerClient\n", "\nNormalized Speed is 10",
                 "\nMoving Forward-Left at 0.100000 m/sec and 90 deg/sec\n"]:
        raise Failure(f"model: connecting and U print {m.out}")
    sent, sliders = [], []
    for _ in range(23):
        before = len(m.commands)
        m.increase_linear()
        sent += [round(c[0], 3) for c in m.commands[before:]]
        sliders.append(m.linear_slider.value)
    up = [0.11, 0.121, 0.132, 0.143, 0.154, 0.165, 0.176, 0.187, 0.198, 0.209, 0.22, 0.242,
          0.264, 0.286, 0.308, 0.33, 0.363, 0.396, 0.429, 0.462, 0.506, 0.55]
    if sent != up or sliders != list(range(11, 21)) + [22, 24, 26, 28, 30, 33, 36, 39, 42, 46,
                                                        50, 50, 50] or m.linear != 0.5 * 1.1:
        raise Failure(f"model: stepping up sends {sent}, sliders {sliders}")
    m = Console()
    m.connect()
    m.key_press("8", False)
    sent = []
    for _ in range(7):
        before = len(m.commands)
        m.decrease_linear()
        sent += [round(c[0], 3) for c in m.commands[before:]]
    if sent != [0.09, 0.081, 0.072, 0.063, 0.054, 0.045] or m.linear_slider.value != 5:
        raise Failure(f"model: stepping down sends {sent}")
    m.key_press("6", False)
    for _ in range(7):
        m.increase_angular()
    if m.commands[-1][2] != -300 * math.pi / 180 or m.angular_slider.value != 270:
        raise Failure(f"model: Control-plus to the top sends {m.commands[-1]}")


# --------------------------------------------------------------------------------------------
# X events, through xdotool, mirrored into the model.

# X keysym -> Qt key as the console sees it (digits of the keypad with Num Lock on).
QT_KEYS = {
    "Shift_L": "Shift", "Control_L": "Control", "Alt_L": "Alt", "Num_Lock": "NumLock",
    "comma": "Comma", "period": "Period", "minus": "Minus", "KP_Add": "Plus",
    "KP_Subtract": "Minus", "equal": "Equal", "c": "C",
}
for _c in "uiojklm":
    QT_KEYS[_c] = _c.upper()
for _d in "123456789":
    QT_KEYS[_d] = _d
    QT_KEYS["KP_" + _d] = _d


def read_keymap():
    """keysym -> keycode of the X server's keymap; the first column wins, then the second."""
    best = {}
    for line in run("xmodmap", "-pke").splitlines():
        m = re.match(r"keycode\s+(\d+)\s*=\s*(.*)", line)
        if not m:
            continue
        code = int(m.group(1))
        for column, sym in enumerate(m.group(2).split()[:2]):
            if sym not in best or (column, code) < best[sym]:
                best[sym] = (column, code)
    return {sym: code for sym, (column, code) in best.items()}


class Driver:
    def __init__(self, window, keymap, model):
        self.window = window
        self.keymap = keymap
        self.model = model
        self.held = set()

    def keycode(self, sym):
        if sym not in self.keymap:
            raise Failure(f"the X keymap has no key for {sym}")
        # A bare keycode: xdotool then adds no modifier keys of its own.
        return str(self.keymap[sym])

    def qt_key(self, sym):
        if sym == "equal" and "Shift_L" in self.held:
            return "Plus"
        return QT_KEYS[sym]

    def down(self, sym):
        run("xdotool", "keydown", self.keycode(sym))
        if sym == "c" and "Alt_L" in self.held:
            self.model.connect()  # the mnemonic of "&Connect" presses the button
        else:
            self.model.key_press(self.qt_key(sym), "Control_L" in self.held)
        self.held.add(sym)

    def up(self, sym):
        run("xdotool", "keyup", self.keycode(sym))
        self.held.discard(sym)
        if not (sym == "c" and "Alt_L" in self.held):
            self.model.key_release(self.qt_key(sym))

    def tap(self, sym, *modifiers):
        for m in modifiers:
            self.down(m)
        self.down(sym)
        self.up(sym)
        for m in reversed(modifiers):
            self.up(m)

    def mouse_to(self, point):
        run("xdotool", "mousemove", "--window", self.window, str(point[0]), str(point[1]))

    def press_button(self, point, slot):
        self.mouse_to(point)
        run("xdotool", "mousedown", "1")
        self.model.drive(slot)

    def release_button(self):
        run("xdotool", "mouseup", "1")
        self.model.stop()

    def click_camera(self, point):
        self.mouse_to(point)
        run("xdotool", "click", "1")
        self.model.snapshot()


# --------------------------------------------------------------------------------------------
# The simulator's log.


class SimLog:
    """The simulator's log; with client, only that client's lines (and lines that name no
    client), with skip, only the lines after the first skip; index: the robot it drives."""

    def __init__(self, path, client=None, index=0, skip=0):
        self.path = path
        self.client = client
        self.index = index
        self.skip = skip

    def all_entries(self):
        try:
            with open(self.path, encoding="utf-8") as f:
                text = f.read()
        except FileNotFoundError:
            return []
        lines = text.split("\n")[:-1]  # a last line without its newline is still being written
        entries = [json.loads(line) for line in lines if line]
        # tovrin-guard --collision-stop watches the robot's ranger (or laser) on a connection
        # of its own; the console opens neither, so such a connection is not the console's.
        watches = {e.get("client") for e in entries
                   if e.get("event") == "message" and e.get("type") == 3 and e.get("interf") == 1
                   and e.get("subtype") == 3 and e.get("dev_interf") in (6, 62)}
        return [e for e in entries if e.get("client") not in watches or "client" not in e]

    def entries(self):
        entries = self.all_entries()[self.skip:]
        if self.client is None:
            return entries
        return [e for e in entries if e.get("client", self.client) == self.client]

    def velocities(self):
        result = []
        for e in self.entries():
            if e.get("event") == "message" and e.get("type") == 2 and e.get("interf") == 4:
                if e.get("index") != self.index or e.get("subtype") != 1 or e.get("state") != 1:
                    raise Failure(f"unexpected position2d command: {e}")
                result.append((e["px"], e["py"], e["pa"]))
        return result

    def requests(self):
        """(interf, subtype, fields) of every request (type 3) a client sent."""
        return [e for e in self.entries() if e.get("event") == "message" and e.get("type") == 3]

    def camera_times(self):
        """(data time, previous data time) of the console's camera proxy after each data
        round: the header timestamps of the camera DATA sent to it, the previous from 0."""
        entries = self.entries()
        clients = [e["client"] for e in entries if e.get("event") == "connect"]
        if len(clients) != 1:
            raise Failure(f"{len(clients)} connections to the simulator, expected 1")
        current, previous = 0.0, 0.0
        marks = []  # the proxy's times when each data request came in, then at the end
        for e in entries:
            if e.get("client") != clients[0]:
                continue
            if e.get("event") == "message" and (e["type"], e["interf"], e["subtype"]) == (3, 1, 4):
                marks.append((current, previous))
            elif e.get("event") == "sent" and (e["type"], e["interf"], e["index"]) == (1, 40, 0):
                previous, current = current, e["timestamp"]
        marks.append((current, previous))
        return marks[1:]


def complete_lines(pieces):
    """The expected output up to its last line end: standard output is line-buffered, so a
    line that has not ended yet ("\nNormalized Speed is 10") waits in the buffer."""
    for i in range(len(pieces) - 1, -1, -1):
        if pieces[i] is SUMMARY:
            return pieces[:i + 1]
        end = pieces[i].rfind("\n")
        if end >= 0:
            return pieces[:i] + [pieces[i][:end + 1]]
    return []


# Stage's default velocity bounds of a position model (m/s, m/s, rad/s): it moves at a
# commanded speed clipped to these.
STAGE_BOUNDS = (1.0, 1.0, math.pi / 2)


class PlayerView:
    """What can be seen of a robot served by Player with Stage, which keeps no log: the
    console's own output and the velocity that Stage reports for the robot, read back by a
    watching client (tovrin-e2e-probe) that never commands it."""

    def __init__(self, out_path, probe_command):
        self.out_path = out_path
        self.probe_command = probe_command
        self.probes = []
        self.probe = None
        self.subscribe()

    def subscribe(self):
        """Starts a new probe, which subscribes the robot's position afresh. Player with Stage
        sends no more data to the clients that stay once a client of position2d:0 has left,
        until a new one subscribes; the earlier probes stay, so that no leaving client is
        the last one (Stage would then stop the robot by itself)."""
        self.probe = subprocess.Popen(self.probe_command, stdin=subprocess.PIPE,
                                      stdout=subprocess.PIPE, text=True)
        self.probes.append(self.probe)

    def close(self):
        for probe in self.probes:
            probe.stdin.close()
            probe.wait(timeout=WAIT)

    def output(self):
        with open(self.out_path, encoding="utf-8", errors="replace") as f:
            return f.read()

    def state(self):
        """Stage's pose and velocity of the robot after one more data round."""
        self.probe.stdin.write("\n")
        self.probe.stdin.flush()
        line = self.probe.stdout.readline()
        if not line:
            raise Failure(f"the probe ended with status {self.probe.wait()}")
        return tuple(float(v) for v in line.split())

    def velocity(self):
        return self.state()[3:6]

    def check(self, model, what):
        """The output so far is the model's, byte for byte, and the robot moves with the
        last velocity the model sent (the commands in between show in the drive lines)."""
        state = {}

        def output_matches():
            try:
                check_stdout(self.output(), complete_lines(model.out))
                return True
            except Failure as e:
                state["output"] = str(e)
                return False

        try:
            wait_for(f"the console's output ({what})", output_matches)
        except Failure as e:
            raise Failure(f"{e}: {state.get('output')}")
        if not model.commands:
            return
        expected = tuple(max(-bound, min(bound, v))
                         for v, bound in zip(model.commands[-1], STAGE_BOUNDS))

        def moving_as_sent():
            state["velocity"] = self.velocity()
            return all(abs(a - b) < 1e-6 for a, b in zip(state["velocity"], expected))

        try:
            wait_for(f"Stage's robot to move at {describe(expected)} ({what})", moving_as_sent)
        except Failure as e:
            raise Failure(f"{e}: it moves at {describe(state.get('velocity'))}")


def describe(cmd):
    return "(%r, %r, %r)" % tuple(cmd)


def check_commands(log, model, what):
    """Waits until the simulator has received every command the model expects, then compares."""
    if isinstance(log, PlayerView):
        return log.check(model, what)
    expected = model.commands
    if expected:
        wait_for(f"{len(expected)} velocity commands ({what})",
                 lambda: len(log.velocities()) >= len(expected))
    actual = log.velocities()
    for i, (exp, act) in enumerate(zip(expected, actual)):
        if tuple(exp) != tuple(act):
            raise Failure(f"{what}: velocity command #{i + 1} is {describe(act)}, "
                          f"expected {describe(exp)}")
    if len(actual) > len(expected):
        raise Failure(f"{what}: {len(actual) - len(expected)} velocity command(s) more than "
                      f"expected, first extra {describe(actual[len(expected)])}")


# --------------------------------------------------------------------------------------------
# Screenshots and the pad's pictures.


def read_ppm(data):
    m = re.match(rb"P6\s+(\d+)\s+(\d+)\s+(\d+)\s", data)
    if not m or m.group(3) != b"255":
        raise Failure("not an 8-bit binary PPM")
    w, h = int(m.group(1)), int(m.group(2))
    pixels = data[m.end():]
    if len(pixels) != w * h * 3:
        raise Failure(f"PPM of {w}x{h} has {len(pixels)} pixel bytes")
    return w, h, pixels


def load_picture(path):
    return read_ppm(subprocess.run(["convert", path, "-depth", "8", "ppm:-"], check=True,
                                   capture_output=True, timeout=WAIT).stdout)


def screenshot(window, path):
    run("import", "-window", window, path)
    return load_picture(path)


def find_exact(image, template):
    """Top-left corners where template appears pixel for pixel in image."""
    w, h, pixels = image
    tw, th, tpix = template
    stride, trow = w * 3, tw * 3
    first = tpix[:trow]
    found = []
    for y in range(h - th + 1):
        row = pixels[y * stride:(y + 1) * stride]
        start = row.find(first)
        while start >= 0:
            if start % 3 == 0 and start + trow <= stride:
                x = start // 3
                if all(pixels[(y + r) * stride + x * 3:(y + r) * stride + x * 3 + trow]
                       == tpix[r * trow:(r + 1) * trow] for r in range(1, th)):
                    found.append((x, y))
            start = row.find(first, start + 1)
    return found


def crop_colours(image, x, y, size):
    w, h, pixels = image
    colours = set()
    for r in range(y, min(y + size, h)):
        row = pixels[r * w * 3:(r + 1) * w * 3]
        for c in range(x, min(x + size, w)):
            colours.add(row[c * 3:c * 3 + 3])
    return colours


PAD = [  # (picture, row, column, slot driven on press)
    ("fwdleft", 0, 0, "moveForwardLeft"), ("forward", 0, 1, "moveForward"),
    ("fwdright", 0, 2, "moveForwardRight"), ("ccw", 1, 0, "rotateCCW"),
    ("cw", 1, 2, "rotateCW"), ("backleft", 2, 0, "moveBackwardLeft"),
    ("backward", 2, 1, "moveBackward"), ("backright", 2, 2, "moveBackwardRight"),
]


def locate_pad(window, images_dir, shot_path):
    """Finds the eight direction pictures drawn on the enabled pad, pixel for pixel, and
    returns the centre of each of the nine buttons in window coordinates."""
    templates = {name: load_picture(os.path.join(images_dir, "buttons", name + ".png"))
                 for name, _, _, _ in PAD}
    state = {}

    def attempt():
        image = screenshot(window, shot_path)
        spots = {}
        for name, _, _, _ in PAD:
            found = find_exact(image, templates[name])
            if len(found) != 1:
                state["missing"] = name
                return None
            spots[name] = found[0]
        state["image"] = image
        return spots

    try:
        spots = wait_for("the pad's eight direction pictures on the enabled buttons", attempt)
    except Failure as e:
        raise Failure(f"{e} (last one not found: {state.get('missing')})")
    image = state["image"]
    cols = [sorted({spots[n][0] for n, _, c, _ in PAD if c == k}) for k in range(3)]
    rows = [sorted({spots[n][1] for n, r, _, _ in PAD if r == k}) for k in range(3)]
    if any(len(v) != 1 for v in cols + rows) or not (cols[0] < cols[1] < cols[2]
                                                     and rows[0] < rows[1] < rows[2]):
        raise Failure(f"the pad's pictures are not laid out as a 3x3 grid: {spots}")
    xs, ys = [c[0] for c in cols], [r[0] for r in rows]
    centres = {slot: (xs[c] + 24, ys[r] + 24) for _, r, c, slot in PAD}
    centres["camera"] = (xs[1] + 24, ys[1] + 24)
    # Every one of the nine pictures is drawn: no 48x48 icon area is a flat colour, the
    # camera's included (its picture is scaled, so it is not compared pixel for pixel).
    for name, (cx, cy) in [(n, centres[s]) for n, _, _, s in PAD] + [("camera-photo",
                                                                      centres["camera"])]:
        colours = crop_colours(image, cx - 24, cy - 24, 48)
        if len(colours) < 3:
            raise Failure(f"the pad picture {name} at {cx - 24},{cy - 24} is blank "
                          f"({len(colours)} colour(s))")
    return centres


# --------------------------------------------------------------------------------------------
# Checks of the console's output.

# An installed Player library's summary is only matched in shape: its data requests and
# times are its own.
SUMMARY_RE = None  # set in main from the camera size
NUMBER = r"(?:inf|-?[0-9]+(?:\.[0-9]+)?(?:e[+-][0-9]+)?)"


def camera_summary(width, height, current, previous):
    """What operator<< of the camera proxy prints: the stream's default formatting of a
    double is printf's %g (6 significant digits), and 1/0 is inf; a JPEG frame adds
    "compressed"."""
    elapsed = current - previous
    rate = 1.0 / elapsed if elapsed else math.inf
    return "%d\t%d\t%s\t%s\t%s\n" % (width, height, "%g" % rate, "%g" % current,
                                      "compressed" if JPEG else "")


def fill_summaries(expected, log, snapshots, width, height):
    """The expected output with each camera summary computed from the simulator's log."""
    times = log.camera_times()
    if len(times) != snapshots:
        raise Failure(f"{len(times)} data rounds in the simulator's log, expected {snapshots} "
                      f"(one per snapshot)")
    summaries = iter(camera_summary(width, height, *t) for t in times)
    return [next(summaries) if piece is SUMMARY else piece for piece in expected]


def unexpected_stderr(text, system_player, port):
    """What the console wrote on standard error beyond what is expected: nothing, and with
    a real libplayerc++ its one connection notice (a warning and an empty line)."""
    if system_player:
        notice = re.match(r"playerc warning   : warning : \[Player v[^]\n]*\] connected on "
                          r"\[127\.0\.0\.1:%d\] with sock [0-9]+\n\n" % port, text)
        if not notice:
            return f"(no connection notice of libplayerc first) {text}"
        text = text[notice.end():]
    return text


def read_text(path):
    """A file the console wrote (its standard output or error), as text."""
    with open(path, encoding="utf-8", errors="replace") as f:
        return f.read()


def check_stderr(path, system_player, port, who=""):
    """Fails unless the console's standard error, kept in path, held only what is expected
    (see unexpected_stderr); who names the console in the message."""
    stderr = unexpected_stderr(read_text(path), system_player, port)
    if stderr:
        raise Failure(f"{who}standard error is not empty:\n{stderr}")


def check_stdout(actual, expected):
    pos = 0
    for i, piece in enumerate(expected):
        if piece is SUMMARY:
            m = SUMMARY_RE.match(actual, pos)
            if not m:
                raise Failure(f"standard output at byte {pos}: expected a camera summary, got "
                              f"{actual[pos:pos + 60]!r}")
            pos = m.end()
        else:
            if not actual.startswith(piece, pos):
                raise Failure(f"standard output at byte {pos} (piece {i}): expected {piece!r}, "
                              f"got {actual[pos:pos + len(piece) + 20]!r}")
            pos += len(piece)
    if pos != len(actual):
        raise Failure(f"standard output has {len(actual) - pos} unexpected byte(s) at the end: "
                      f"{actual[pos:pos + 80]!r}")


# Whether the camera's frames come JPEG-compressed (--jpeg): the console stores them as
# .jpg, and its summaries say "compressed".
JPEG = False
# A file in the console's working directory before it starts, with a snapshot's name
# (camera0001.jpg with --jpeg).
OLDER_NAME = "camera0001.ppm"
OLDER_FILE = b"an older file, not a snapshot\n"


def snapshot_names(count, overwrite):
    """The files of the first count snapshots, with OLDER_NAME there from the start. The
    project's layer never overwrites a file: its numbers move on to the next free name. A
    real libplayerc++ numbers its proxy's frames from 0 and overwrites what is there."""
    names = ["camera%04d%s" % (i, ".jpg" if JPEG else ".ppm") for i in range(count + 1)]
    return names[:count] if overwrite else [n for n in names if n != OLDER_NAME][:count]


def check_snapshots(work, count, width, height, overwrite, empty_first=False):
    """The snapshot files, each a PPM of the camera's size (with --jpeg a JPEG that decodes
    to it); the older file stays as it was unless the library overwrites it. With
    empty_first, leading snapshots may hold an empty 0x0 frame (see main)."""
    names = sorted(n for n in os.listdir(work) if n.startswith("camera"))
    shots = snapshot_names(count, overwrite)
    wanted = sorted(set(shots) | {OLDER_NAME})
    if names != wanted:
        raise Failure(f"snapshot files {names}, expected {wanted}")
    if OLDER_NAME not in shots:
        with open(os.path.join(work, OLDER_NAME), "rb") as f:
            if f.read() != OLDER_FILE:
                raise Failure(f"{OLDER_NAME}, there before the console started, was changed")
    header = b"P6\n%d %d\n255\n" % (width, height)
    for name in shots:
        with open(os.path.join(work, name), "rb") as f:
            data = f.read()
        if JPEG:
            if data[:2] != b"\xff\xd8" or data[-2:] != b"\xff\xd9":
                raise Failure(f"{name} is no JPEG: {data[:4]!r} ... {data[-2:]!r}")
            w, h, pixels = load_picture(os.path.join(work, name))
            if (w, h) != (width, height) or len(set(pixels)) < 4:
                raise Failure(f"{name} decodes to {w}x{h}, expected a {width}x{height} picture")
            continue
        if empty_first and data == b"P6\n0 0\n255\n":
            continue
        empty_first = False
        if not data.startswith(header):
            raise Failure(f"{name} starts with {data[:20]!r}, expected {header!r}")
        if len(data) != len(header) + width * height * 3:
            raise Failure(f"{name} has {len(data)} bytes, expected "
                          f"{len(header) + width * height * 3}")
        if len(set(data[len(header):])) < 4:
            raise Failure(f"{name} holds a blank picture")


def check_requests(log, model):
    """The connection's requests in their order, then one data round per snapshot."""
    got = [(e["interf"], e["subtype"], {k: e[k] for k in ("mode", "dev_interf", "dev_index",
                                                           "access", "state") if k in e})
           for e in log.requests()]
    opening = [(1, 5, {"mode": 2}), (1, 3, {"dev_interf": 4, "dev_index": 0, "access": 1}),
               (4, 2, {"state": 1}), (1, 3, {"dev_interf": 40, "dev_index": 0, "access": 1})]
    if got[:4] != opening:
        raise Failure(f"the connection's requests were {got[:4]}, expected {opening}")
    rounds = [r for r in got[4:] if r[:2] == (1, 4)]
    if len(rounds) != model.snapshots or len(got) != 4 + len(rounds):
        raise Failure(f"after connecting the console sent {got[4:]}, expected "
                      f"{model.snapshots} data requests (one per snapshot)")
    connects = [e for e in log.entries() if e.get("event") == "connect"]
    if len(connects) != 1:
        raise Failure(f"{len(connects)} connections to the simulator, expected 1")


# --------------------------------------------------------------------------------------------


def main():
    global SUMMARY_RE
    parser = argparse.ArgumentParser()
    parser.add_argument("--tovrin", required=True)
    parser.add_argument("--port", required=True, type=int)
    parser.add_argument("--console-port", type=int,
                        help="where the console connects, when not to --port: a tovrin-guard "
                        "in front of the server (the probe still watches the server itself)")
    parser.add_argument("--sim-log", help="the simulator's log (tovrin-sim)")
    parser.add_argument("--probe", help="without a simulator's log (Player with Stage): the "
                        "watching client, tovrin-e2e-probe")
    parser.add_argument("--camera", required=True, help="WxH of the server's camera")
    parser.add_argument("--images", required=True, help="the repository's images/ folder")
    parser.add_argument("--work", required=True, help="the console's working directory")
    parser.add_argument("--screenshot", help="where to keep the screenshot of the console")
    parser.add_argument("--system-player", action="store_true",
                        help="the console uses an installed Player client library")
    parser.add_argument("--jpeg", action="store_true",
                        help="the frames reach the console JPEG-compressed (tovrin-guard "
                        "--camera-jpeg)")
    args = parser.parse_args()
    if args.jpeg:
        global JPEG, OLDER_NAME
        JPEG = True
        OLDER_NAME = "camera0001.jpg"
    if args.console_port is None:
        args.console_port = args.port
    check_model()

    width, height = (int(v) for v in args.camera.split("x"))
    sizes = "%d\t%d" % (width, height)
    if args.system_player and not args.sim_log:
        sizes = "(?:%s|0\t0)" % sizes  # an empty frame (see check_snapshots below)
    SUMMARY_RE = re.compile(r"%s\t%s\t%s\t%s\n" % (sizes, NUMBER, NUMBER,
                                                   "compressed" if JPEG else ""))
    work = args.work
    artifacts = os.path.dirname(os.path.abspath(work))
    out_path = os.path.join(artifacts, "tovrin.out")
    err_path = os.path.join(artifacts, "tovrin.err")
    model = Console()
    if args.sim_log:
        log = SimLog(args.sim_log)
    else:
        log = PlayerView(out_path, [args.probe, "127.0.0.1", str(args.port), "0"])

    # Deterministic keyboard: auto-repeat only where the test holds a key for it. Setting
    # the rate turns auto-repeat back on, so it comes first; a key held past the delay
    # (a slow xdotool under load) would otherwise repeat, e.g. Alt+C into a stop.
    run("xset", "r", "rate", "300", "25")
    run("xset", "r", "off")

    with open(os.path.join(work, OLDER_NAME), "wb") as f:
        f.write(OLDER_FILE)
    with open(out_path, "wb") as out, open(err_path, "wb") as err:
        console = subprocess.Popen([args.tovrin, "-h", "127.0.0.1", "-p", str(args.console_port)],
                                   cwd=work, stdout=out, stderr=err, stdin=subprocess.DEVNULL)
    try:
        status = drive(args, artifacts, console, log, model)
        final_pose = None
        if isinstance(log, PlayerView):
            log.subscribe()  # the console has left: see PlayerView.subscribe
            final_pose = log.state()[:3]
        check_commands(log, model, "after the window closed")
    finally:
        if console.poll() is None:
            console.kill()
            console.wait()
        if isinstance(log, PlayerView):
            log.close()

    stdout = read_text(out_path)
    check_stderr(err_path, args.system_player, args.console_port)
    if status != 0:
        raise Failure(f"the console exited with status {status}")
    expected = model.out
    logged = isinstance(log, SimLog) and not args.system_player
    if logged:
        expected = fill_summaries(expected, log, model.snapshots, width, height)
    check_stdout(stdout, expected)
    # A real libplayerc++ reads the oldest data round waiting (it does not ask for data, the
    # server pushes it): against Stage a snapshot from a round that came before Stage's first
    # camera picture is an empty 0x0 frame.
    empty_first = args.system_player and not args.sim_log
    check_snapshots(work, model.snapshots, width, height, args.system_player, empty_first)
    if logged:
        check_requests(log, model)
    print(f"e2e: {len(model.commands)} velocity commands, {model.snapshots} snapshots, "
          f"{len(stdout)} bytes of output: all as expected")
    if final_pose:
        print("e2e: Stage's robot ended at x %.3f m, y %.3f m, yaw %.3f rad" % final_pose)


def drive(args, artifacts, console, log, model):
    """The whole session, step by step; returns the console's exit status."""
    window = show_window(console)
    d = Driver(window, read_keymap(), model)
    run("xdotool", "mousemove", "0", "0")
    num_lock_on(d)
    keys_before_connect(d)
    connect(d, log)
    centres = pad_on_screen(window, args, artifacts)
    pad_buttons(d, log, centres)
    key_blocks(d, log)
    auto_repeat(d, log)
    speed_steps(d, log)
    snapshots(d, log, centres, args)
    drive_after_snapshots(d, log, centres)
    focus_away(d, log)
    return close_during_move(d, log, console)


def show_window(console):
    """Waits for the console's window and gives it the focus; returns its X id."""
    def window_shown():
        if console.poll() is not None:
            raise Failure(f"the console exited with status {console.returncode} before its "
                          f"window appeared")
        return run("xdotool", "search", "--all", "--pid", str(console.pid), "--name",
                   "^" + re.escape(TITLE) + "$", check=False).split()

    windows = wait_for("the console window", window_shown)
    window = windows[0]
    focus(window)
    return window


def focus(window, what="the console window to have the focus"):
    run("xdotool", "windowactivate", "--sync", window)
    wait_for(what,
             lambda: run("xdotool", "getwindowfocus", check=False).strip() == window)


def num_lock_on(d):
    """Num Lock on, so that the keypad gives digits; before Connect nothing reacts to it."""
    if "Num Lock:    on" not in run("xset", "q"):
        d.tap("Num_Lock")
    wait_for("Num Lock to be on", lambda: "Num Lock:    on" in run("xset", "q"))


def keys_before_connect(d):
    """Before Connect: no proxy, nothing is sent; plus still prints the normalised speed 0."""
    d.tap("i")
    d.tap("KP_Add")
    d.tap("KP_Add", "Control_L")
    d.tap("k")


def connect(d, log):
    """Connect through its mnemonic, Alt+C."""
    d.tap("c", "Alt_L")
    if isinstance(log, SimLog):
        wait_for("the console to open position2d:0 and camera:0",
                 lambda: sum(1 for e in log.requests()
                             if e["interf"] == 1 and e["subtype"] == 3) >= 2)
    check_commands(log, d.model, "connecting (no velocity command)")


def connect_new_client(d, sim_log, index=0):
    """Connects by Alt+C to a simulator that may have served other clients before; returns
    the log of the console's own connection (robot index)."""
    skip = len(SimLog(sim_log).all_entries())
    d.tap("c", "Alt_L")
    connects = wait_for("the console's connection in the simulator's log", lambda: [
        e["client"] for e in SimLog(sim_log, skip=skip).entries()
        if e.get("event") == "connect"])
    if len(connects) != 1:
        raise Failure(f"{len(connects)} new connections to the simulator, expected 1")
    log = SimLog(sim_log, client=connects[0], index=index, skip=skip)
    wait_for(f"the console to open position2d:{index} and camera:{index}",
             lambda: sum(1 for e in log.requests() if e["interf"] == 1 and e["subtype"] == 3)
             >= 2)
    opened = [(e["dev_interf"], e["dev_index"]) for e in log.requests()
              if e["interf"] == 1 and e["subtype"] == 3]
    if opened != [(4, index), (40, index)]:
        raise Failure(f"the console opened {opened} (interface, index), expected "
                      f"position2d:{index} and camera:{index}")
    check_commands(log, d.model, "connecting (no velocity command)")
    return log


def pad_on_screen(window, args, artifacts):
    """The enabled pad's pictures on screen; returns the buttons' centres."""
    shot = os.path.join(artifacts, "connected.png")
    centres = locate_pad(window, args.images, shot)
    if args.screenshot:
        subprocess.run(["convert", shot, "-strip", args.screenshot], check=True, timeout=WAIT)
    return centres


def pad_buttons(d, log, centres):
    """The pad: press and hold, release."""
    for name, _, _, slot in PAD:
        d.press_button(centres[slot], slot)
        check_commands(log, d.model, f"pressing the {name} button")
        d.release_button()
        check_commands(log, d.model, f"releasing the {name} button")
    d.mouse_to((0, 0))


def key_blocks(d, log):
    """Both key blocks: letters, main-row digits, keypad digits (Num Lock on)."""
    for sym in ["u", "i", "o", "j", "l", "m", "comma", "period"] + list("78946123") + \
            ["KP_" + c for c in "78946123"]:
        d.tap(sym)
        check_commands(log, d.model, f"key {sym}")


def auto_repeat(d, log):
    """Auto-repeat: hold I; every repeat arrives as a release and a press."""
    model = d.model
    run("xset", "r", "on")
    start = len(model.commands)
    printed = None if isinstance(log, SimLog) else len(log.output())
    d.down("i")
    if isinstance(log, SimLog):
        repeats = logged_repeats(d, log, start)
    else:
        repeats = printed_repeats(d, log, printed)
    for _ in range(repeats):
        model.key_release("I")
        model.key_press("I", False)
    model.key_release("I")
    model.key_press("J", False)
    model.key_release("J")
    check_commands(log, model, f"holding I ({repeats} repeats) and the marker J")


def release_repeated_i(d):
    """Releases the held I and sends the marker J, the first turn after the hold."""
    run("xdotool", "keyup", d.keycode("i"))
    d.held.discard("i")
    run("xset", "r", "off")
    run("xdotool", "key", d.keycode("j"))


def logged_repeats(d, log, start):
    """The repeats of the held I, counted in the velocity commands the simulator logged:
    a forward command and a stop for each."""
    model = d.model
    wait_for("auto-repeated key events for a held I (X auto-repeat)",
             lambda: len(log.velocities()) >= start + 5)
    release_repeated_i(d)
    forward = model.commands[start]
    turn_left = (0.0, 0.0, model.radians if model.degrees >= 0 else -model.radians)

    def held_segment():
        v = log.velocities()
        for i in range(start, len(v)):
            if tuple(v[i]) == turn_left and len(v) >= i + 2:
                return v[start:i]
        return None

    segment = wait_for("the marker after the held key", held_segment)
    repeats = (len(segment) - 2) // 2
    if repeats < 1:
        raise Failure(f"holding I gave no auto-repeat: {segment}")
    if tuple(segment[0]) != tuple(forward):
        raise Failure("the held I did not start with a forward command")
    return repeats


def printed_repeats(d, view, printed):
    """The repeats of the held I, counted in the console's drive lines after the first
    printed bytes: one forward line for the press and one for each repeat (the stops
    print nothing)."""
    model = d.model
    forward_line = model.out[-1]
    turn_line = DRIVES["rotateCCW"][3] % abs(model.degrees)

    def since():
        return view.output()[printed:]

    wait_for("auto-repeated key events for a held I (X auto-repeat)",
             lambda: since().count(forward_line) >= 3)
    release_repeated_i(d)
    lines = wait_for("the marker after the held key",
                     lambda: since().endswith(turn_line) and since())
    repeats = lines.count(forward_line) - 1
    if lines != forward_line * (repeats + 1) + turn_line or repeats < 1:
        raise Failure(f"holding I printed {lines!r}")
    return repeats


def speed_steps(d, log):
    """Speed steps during a move: keypad plus and minus, main-row minus, Control with both,
    and main-row plus, which needs Shift (a key outside the map, so it stops the move)."""
    model = d.model
    d.down("o")
    for _ in range(24):  # up to 0.55 m/s, then refused steps beyond
        d.tap("KP_Add")
    check_commands(log, model, "keypad plus up to the top")
    for _ in range(30):  # down to 0.045 m/s and refused steps below
        d.tap("KP_Subtract")
    check_commands(log, model, "keypad minus down to the bottom")
    for _ in range(3):
        d.tap("KP_Add")
        d.tap("minus")
    check_commands(log, model, "keypad plus and main-row minus")
    d.up("o")
    d.down("l")
    for _ in range(8):  # 90 deg/s up to 300 and one refused step
        d.tap("KP_Add", "Control_L")
    check_commands(log, model, "Control with keypad plus")
    for _ in range(12):  # down to 0 and steps at 0
        d.tap("KP_Subtract", "Control_L")
    check_commands(log, model, "Control with keypad minus")
    d.tap("KP_Add", "Control_L")
    d.tap("minus", "Control_L")
    d.tap("KP_Add", "Control_L")
    d.tap("KP_Add", "Control_L")
    check_commands(log, model, "Control with main-row minus")
    d.up("l")
    d.down("comma")
    d.tap("equal", "Shift_L")  # plus on the main row
    d.up("comma")
    d.down("u")
    d.tap("equal", "Control_L", "Shift_L")  # Control-plus on the main row
    d.tap("minus", "Control_L")
    d.up("u")
    check_commands(log, model, "main-row plus with Shift")


def snapshots(d, log, centres, args):
    """Snapshots: the camera button (a full click), K and 5."""
    names = snapshot_names(3, args.system_player)

    def stored(name):
        try:
            with open(os.path.join(args.work, name), "rb") as f:
                return f.read(2) == (b"\xff\xd8" if JPEG else b"P6")
        except FileNotFoundError:
            return False

    for how, name in zip(["camera", "k", "5"], names):
        if how == "camera":
            d.click_camera(centres["camera"])
            d.mouse_to((0, 0))
        else:
            d.tap(how)
        wait_for(name, lambda: stored(name))
    check_commands(log, d.model, "snapshots")


def drive_after_snapshots(d, log, centres):
    """Drive once more after the snapshots."""
    d.press_button(centres["moveBackwardLeft"], "moveBackwardLeft")
    check_commands(log, d.model, "the backward-left button after the steps")
    d.release_button()
    check_commands(log, d.model, "releasing the backward-left button")


def focus_away(d, log):
    """Another window takes the focus while a key holds a move: the robot stops, once; the
    key's release then goes to the other window."""
    model = d.model
    d.down("i")
    check_commands(log, model, "I held before the focus moves away")
    other = subprocess.Popen(["xmessage", "-name", "tovrin-e2e-other", "-title",
                              "tovrin-e2e-other", "another window"],
                             stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
    try:
        other_window = wait_for("the other window", lambda: run(
            "xdotool", "search", "--name", "^tovrin-e2e-other$", check=False).split())[0]
        run("xdotool", "windowactivate", "--sync", other_window)
        model.operator_left()
        check_commands(log, model, "the focus moving to another window during a move")
        run("xdotool", "keyup", d.keycode("i"))
        d.held.discard("i")
    finally:
        other.kill()
        other.wait()
    focus(d.window, "the console window to have the focus again")
    d.tap("9")
    check_commands(log, model, "a drive key after the focus came back")


def close_during_move(d, log, console):
    """Close the window while a key holds a move: one stop, nothing more."""
    d.down("o")
    check_commands(log, d.model, "O held before closing")
    run("wmctrl", "-i", "-c", hex(int(d.window)))
    d.model.operator_left()
    try:
        status = console.wait(timeout=WAIT)
    except subprocess.TimeoutExpired:
        raise Failure("the console did not exit after its window was closed")
    if isinstance(log, SimLog):
        wait_for("the console's disconnection in the simulator's log",
                 lambda: any(e.get("event") == "disconnect" for e in log.entries()))
    return status


if __name__ == "__main__":
    try:
        main()
    except Failure as e:
        print(f"e2e FAILED: {e}", file=sys.stderr)
        sys.exit(1)
