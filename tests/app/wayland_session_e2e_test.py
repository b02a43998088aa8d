#!/usr/bin/env python3
"""The built desktop program on a Wayland desktop as a new user meets it: weston with Xwayland,
Qt's Wayland plugin installed, XDG_SESSION_TYPE=wayland and no platform chosen. It must run on
the X server Xwayland offers (a Wayland client cannot place its windows), and its notes must
reopen where they were saved: two notes keep their saved distance apart, and a note saved on a
monitor since unplugged reopens whole on the screen there is.

ctest runs it with QB_BIN_DIR (the build's bin/). It needs root: the session runs in a mount and
network namespace of its own, with /tmp (and so the X sockets) private to it; it exits with 77
(skipped) otherwise."""
import base64
import os
import sqlite3
import struct
import subprocess
import sys
import tempfile
import time
import unittest
import uuid

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, os.path.join(os.path.dirname(HERE), "support"))
BIN = os.environ.get("QB_BIN_DIR", "")
SCREEN = (1280, 1024)
NOTE_SIZE = (320, 350)


def saved_geometry(x, y, width, height, screen_width):
    """A window's saved geometry as the program stores it (Qt's saved-geometry form, version 3:
    frame, normal geometry, screen, maximized, full screen, screen width, geometry), Base64."""
    def rect(x, y, w, h):
        return struct.pack(">4i", x, y, x + w - 1, y + h - 1)
    data = (struct.pack(">IHH", 0x1D9D0CB, 3, 0) + rect(x, y, width, height) + rect(x, y, width, height) +
            struct.pack(">iBBi", 0, 0, 0, screen_width) + rect(x, y, width, height))
    return base64.b64encode(data).decode()


class WaylandSession(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        import x11_session
        cls.x11 = x11_session
        cls.tmp = tempfile.TemporaryDirectory(prefix="qb-wayland-")
        runtime = os.path.join(cls.tmp.name, "runtime")
        os.mkdir(runtime, 0o700)
        cls.log = os.path.join(cls.tmp.name, "weston.log")
        cls.weston = subprocess.Popen(
            ["weston", "--backend=headless-backend.so", "--xwayland", "--socket=quillbox-test",
             "--width=%d" % SCREEN[0], "--height=%d" % SCREEN[1], "--log=" + cls.log],
            env=dict(os.environ, XDG_RUNTIME_DIR=runtime), stdout=subprocess.DEVNULL,
            stderr=open(os.path.join(cls.tmp.name, "weston.err"), "w"))
        display = None
        deadline = time.monotonic() + 20
        while display is None and time.monotonic() < deadline and cls.weston.poll() is None:
            time.sleep(0.05)
            if os.path.exists(cls.log):
                with open(cls.log) as f:
                    for line in f:
                        if "xserver listening on display" in line:
                            display = line.split()[-1]
        if display is None:
            cls.tearDownClass()
            raise AssertionError("weston started no Xwayland:\n" + cls.weston_log())
        # A Plasma user's session: Wayland, with Xwayland's DISPLAY, and no platform chosen.
        cls.env = {k: v for k, v in os.environ.items() if k not in ("QT_QPA_PLATFORM", "QT_QPA_PLATFORMTHEME")}
        cls.env.update(XDG_RUNTIME_DIR=runtime, WAYLAND_DISPLAY="quillbox-test", DISPLAY=display,
                       XDG_SESSION_TYPE="wayland", XDG_CURRENT_DESKTOP="KDE",
                       XDG_DATA_HOME=os.path.join(cls.tmp.name, "data"))
        # Qt's D-Bus library keeps a buffer for the life of a process on a real session: leaks are
        # the unit tests' to find, not this run's (test.sh turns them on for every test).
        cls.env["ASAN_OPTIONS"] = "detect_leaks=0"
        os.environ["DISPLAY"] = display
        # Xwayland starts with its first client; its window manager is ready once it marks the root.
        cls.display = cls.x11.Display()
        for _ in range(200):
            if cls.display.window_manager_ready():
                break
            time.sleep(0.05)

    @classmethod
    def tearDownClass(cls):
        if getattr(cls, "display", None):
            cls.display.close()
        cls.weston.terminate()
        try:
            cls.weston.wait(timeout=10)
        except subprocess.TimeoutExpired:
            cls.weston.kill()
            cls.weston.wait()
        cls.tmp.cleanup()

    @classmethod
    def weston_log(cls):
        text = ""
        for name in (cls.log, os.path.join(cls.tmp.name, "weston.err")):
            try:
                with open(name) as f:
                    text += f.read()[-3000:]
            except OSError:
                pass
        return text

    def run_quillbox(self, windows_expected):
        """Starts Quillbox, waits for its windows on the X server, closes the notes list (which ends
        the program) and returns the windows as they were."""
        proc = subprocess.Popen([os.path.join(BIN, "Quillbox")], env=self.env,
                                stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True)
        windows = []
        deadline = time.monotonic() + 60
        while time.monotonic() < deadline and proc.poll() is None:
            windows = [w for w in self.display.windows() if w["title"] == "Quillbox"]
            if len(windows) >= windows_expected:
                break
            time.sleep(0.1)
        # The window manager may still move a window it has just framed.
        time.sleep(0.5)
        windows = [w for w in self.display.windows() if w["title"] == "Quillbox"]
        if windows:
            self.display.close_window(max(windows, key=lambda w: w["width"] * w["height"])["id"])
        try:
            _, err = proc.communicate(timeout=60)
        except subprocess.TimeoutExpired:
            proc.kill()
            _, err = proc.communicate()
        self.assertEqual(proc.returncode, 0, err)
        self.assertEqual(len(windows), windows_expected,
                         "windows on the X server: %s\n%s\n%s" % (windows, err, self.weston_log()))
        return windows

    def test_runs_on_x_and_notes_reopen_where_they_were(self):
        # A first start: the notes list and a first note, on the X server.
        first = self.run_quillbox(2)
        self.assertEqual({w["wm_class"][1] for w in first}, {"Quillbox"})

        # Three notes saved where the user left them: two apart on this screen, one on a
        # monitor to its right that is no longer there.
        notes = os.path.join(self.env["XDG_DATA_HOME"], "LocalQuillbox", "Local Quillbox", "notes.sqlite3")
        left, right, gone = (150, 120), (650, 420), (SCREEN[0] + 600, 300)
        with sqlite3.connect(notes) as db:
            db.execute("DELETE FROM notes")
            for x, y in (left, right, gone):
                db.execute("INSERT INTO notes (id, html, geometry, opened) VALUES (?, '', ?, 1)",
                           (str(uuid.uuid4()), saved_geometry(x, y, *NOTE_SIZE, SCREEN[0])))
        db.close()

        shown = self.run_quillbox(4)
        placed = sorted((w["x"], w["y"]) for w in shown if (w["width"], w["height"]) == NOTE_SIZE)
        self.assertEqual(len(placed), 3, shown)
        # The window manager adds its frame's border and title bar above and left of where the
        # program put the window: the same for both, and no more than a decoration.
        offset = (placed[0][0] - left[0], placed[0][1] - left[1])
        self.assertEqual((placed[1][0] - right[0], placed[1][1] - right[1]), offset, placed)
        self.assertTrue(0 <= offset[0] <= 64 and 0 <= offset[1] <= 64, offset)
        # The note of the unplugged monitor: whole on this screen, at its right edge.
        x, y = placed[2]
        self.assertTrue(0 <= x and x + NOTE_SIZE[0] <= SCREEN[0] and 0 <= y and y + NOTE_SIZE[1] <= SCREEN[1], placed)
        self.assertGreater(x, SCREEN[0] - NOTE_SIZE[0] - 64, placed)


if __name__ == "__main__":
    if os.geteuid() != 0:
        print("needs root for a mount and network namespace of its own")
        sys.exit(77)
    if os.environ.get("QB_PRIVATE_SESSION") != "1":
        # Into namespaces of its own, with a private /tmp where Xwayland's sockets go.
        script = ('mount -t tmpfs -o mode=1777 tmpfs /tmp && mkdir -m 1777 /tmp/.X11-unix && ip link set lo up && '
                  'exec "$@"')
        done = subprocess.run(["unshare", "--mount", "--net", "--propagation", "private", "sh", "-c", script, "sh",
                               sys.executable, os.path.abspath(__file__)] + sys.argv[1:],
                              env=dict(os.environ, QB_PRIVATE_SESSION="1"))
        sys.exit(done.returncode)
    unittest.main()
