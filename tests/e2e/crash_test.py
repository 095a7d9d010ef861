#!/usr/bin/python3
"""The page's web process killed while earning: the program lets the
inhibitor go, says it is restarting the page, reloads it and earns again; a
page that keeps stopping is given up at the third stop within ten minutes.

usage: crash_test.py SCENARIO   (comes_back | crash_loop)
env:   QUILTANE_APP, QUILTANE_COORDINATOR_BIN, QUILTANE_STUB_MODEL_BIN
"""

import os
import re
import signal
import subprocess
import sys
import threading
import time

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from quiltane_e2e import Coordinator, Page, StubModel, XSession, check, log, main, wait_for  # noqa: E402
from earn_test import MODELS, Session, open_when, wait_found_models  # noqa: E402
from background_test import Panel, StandInWatcher, cli, expect, notifications, status_json  # noqa: E402

COORDINATOR = os.environ["QUILTANE_COORDINATOR_BIN"]
STUB_MODEL = os.environ["QUILTANE_STUB_MODEL_BIN"]
WORLD = os.environ["QUILTANE_WORLD"]
AWAKE = "Keep the computer awake while earning"
REASON = "the web process crashed"
RESTARTING = "Restarting the page after it stopped (%s)" % REASON
RELOADED = "The page stopped (%s) and was reloaded; earning resumes." % REASON
GIVEN_UP = ("Not earning: the page stopped 3 times within 10 minutes (%s); quit ORVIK Quiltane and start it again"
            % REASON)


class World:
    """A system bus of the test's own with dbusmock's logind, a stand-in
    notification daemon, the coordinator and the stub model, and the program
    earning on them."""

    def __init__(self, name, tray=False):
        self.watcher = StandInWatcher() if tray else None
        self.bus = subprocess.Popen(["dbus-daemon", "--session", "--nofork", "--print-address=1"],
                                    stdout=subprocess.PIPE, text=True)
        self.address = self.bus.stdout.readline().strip()
        check(self.address, "the test's system bus did not start")
        env = dict(os.environ, DBUS_SYSTEM_BUS_ADDRESS=self.address)
        self.logind = subprocess.Popen(["/usr/bin/python3", "-m", "dbusmock", "--system", "--template", "logind"],
                                       env=env, stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
        self.notices = subprocess.Popen(["/usr/bin/python3", "-m", "dbusmock", "--session", "--template",
                                         "notification_daemon"], stdout=subprocess.DEVNULL,
                                        stderr=subprocess.DEVNULL)
        wait_for("the stand-in logind", lambda: self.inhibitors() == 0, 15)
        wait_for("the stand-in notification daemon", lambda: notifications() == [], 15)
        self.coordinator = Coordinator(COORDINATOR, WORLD, [])
        self.stub = StubModel(STUB_MODEL, WORLD, {"models": MODELS})
        self.x = XSession()
        self.s = Session(self.x, name, env={"DBUS_SYSTEM_BUS_ADDRESS": self.address})
        if tray:
            wait_for("the tray item registered", self.watcher.registrations, 15)
            self.panel = Panel(*self.watcher.items()[0])
        wait_found_models(self.s.page, 1)
        open_when(self.s.page)
        awake = self.s.page.wait_node("the %r check box" % AWAKE, lambda: self.s.page.check_box(AWAKE), 10)
        wait_for("the %r box enabled" % AWAKE,
                 lambda: awake.get_state_set().contains(self.s.page.Atspi.StateType.ENABLED), 10)
        if not self.s.page.checked(awake):
            self.s.page.press(awake)
        wait_for("the %r box ticked" % AWAKE, lambda: self.s.page.checked(awake), 5)
        expect(["--start"], 0)
        wait_for("earning", lambda: status_json()["state"] == "earning", 15)
        wait_for("the inhibitor taken", lambda: self.inhibitors() == 1, 10)

    def inhibitors(self):
        out = subprocess.run(["gdbus", "call", "--address", self.address, "--dest", "org.freedesktop.login1",
                              "--object-path", "/org/freedesktop/login1", "--method",
                              "org.freedesktop.login1.Manager.ListInhibitors"],
                             capture_output=True, text=True, check=True).stdout
        return out.count("'ORVIK Quiltane'")

    def web_processes(self):
        """The WebKitWebProcess below the program: the page's (no web app's view was shown)."""
        found = []
        for pid in self.s.app.descendants():
            try:
                with open("/proc/%d/cmdline" % pid, "rb") as f:
                    argv0 = f.read().split(b"\0")[0]
                with open("/proc/%d/stat" % pid) as f:
                    zombie = f.read().rsplit(")", 1)[1].split()[0] == "Z"
            except OSError:
                continue
            if argv0.endswith(b"WebKitWebProcess") and not zombie:
                found.append(pid)
        return found

    def kill_page(self, before=()):
        try:
            pid = wait_for("the page's web process", lambda: [p for p in self.web_processes() if p not in before], 20)
        except Exception:
            log("stderr:\n" + self.s.app.stderr())
            raise
        check(len(pid) == 1, "web processes %r" % pid)
        log("SIGKILL to the page's web process", pid[0])
        os.kill(pid[0], signal.SIGKILL)
        return pid[0]

    def close(self):
        self.s.app.kill()
        if self.watcher:
            self.watcher.stop()
        self.coordinator.stop()
        self.stub.stop()
        for proc in (self.notices, self.logind, self.bus):
            proc.terminate()
            proc.wait()


class Statuses(threading.Thread):
    """Every distinct --status line, and tray title, while it runs."""

    def __init__(self, panel):
        super().__init__(daemon=True)
        self.panel = panel
        self.seen = []
        self.titles = []
        self.done = threading.Event()
        self.start()

    def run(self):
        while not self.done.is_set():
            _, out, _, _ = cli("--status", timeout=10)
            if out and (not self.seen or self.seen[-1] != out.strip()):
                self.seen.append(out.strip())
            title = self.panel.property("Title")
            if not self.titles or self.titles[-1] != title:
                self.titles.append(title)

    def stop(self):
        self.done.set()
        self.join()
        return self.seen, self.titles


def comes_back():
    """Killed while earning: let go, restarting, earning again within 20 s, one line saying why."""
    w = World("crash", tray=True)
    try:
        statuses = Statuses(w.panel)
        w.kill_page()
        killed = time.monotonic()
        wait_for("the inhibitor let go", lambda: w.inhibitors() == 0, 10, interval=0.01)
        wait_for("earning again", lambda: status_json()["state"] == "earning", 20)
        took = time.monotonic() - killed
        log("earning again %.1f s after the kill" % took)
        check(took <= 20, "earning again only after %.1f s" % took)
        wait_for("the inhibitor taken again", lambda: w.inhibitors() == 1, 10)
        seen, titles = statuses.stop()
        check(RESTARTING in seen, "--status never said %r: %r" % (RESTARTING, seen))
        check(RESTARTING in titles, "the tray's title never said %r: %r" % (RESTARTING, titles))
        check(re.search(r"the page stopped: %s" % REASON, w.s.app.stderr()), "stderr:\n%s" % w.s.app.stderr())
        page = Page(w.s.app.pid)
        page.wait_log(RELOADED)
        lines = [l for l in page.log_lines() if "The page stopped" in l]
        check(len(lines) == 1, "log lines about the stop: %r" % lines)
        check(w.s.app.alive(), "the program ended")
    finally:
        w.close()


def crash_loop():
    """Three stops in a row: reloaded twice, then given up: the window says so, one notice, --quit exits 1."""
    w = World("crash-loop")
    try:
        gone = []
        for n in range(3):
            if n > 0:
                # Each reloaded page earns again before it is killed. (A web
                # process killed while WebKit still launches it ends the whole
                # program inside WebKit: "readPIDFromPeer: Unexpected short read".)
                wait_for("earning again after stop %d" % n, lambda: status_json()["state"] == "earning", 20)
            gone.append(w.kill_page(before=gone))
            wait_for("the killed process gone", lambda: gone[-1] not in w.web_processes(), 10)
        wait_for("given up", lambda: status_json()["reason"] == GIVEN_UP, 10)
        check(status_json()["state"] == "stopped", "the state %r" % status_json())
        notes = wait_for("the notice", notifications, 10)
        check(notes == [("ORVIK Quiltane stopped earning", GIVEN_UP)], "notices %r" % notes)
        wait_for("the window shown", lambda: w.x.windows(pid=w.s.app.pid), 10)
        check(w.inhibitors() == 0, "the inhibitor is held")
        page = Page.__new__(Page)
        page.pid = w.s.app.pid
        import gi
        gi.require_version("Atspi", "2.0")
        from gi.repository import Atspi, GLib  # noqa: F401
        page.Atspi = Atspi

        def label_shown():
            def walk(node, depth):
                try:  # the stopped page's node has no process behind it
                    if node is None or depth > 12:
                        return False
                    if node.get_role() == Atspi.Role.LABEL and node.get_name() == GIVEN_UP:
                        return node.get_state_set().contains(Atspi.StateType.SHOWING)
                    count = node.get_child_count()
                except gi.repository.GLib.Error:
                    return False
                return any(walk(node.get_child_at_index(i), depth + 1) for i in range(count))
            return any(walk(frame, 0) for frame in page._windows())
        wait_for("the window saying it stopped", label_shown, 10, interval=0.2)
        check(w.web_processes() == [], "a fourth page was started: %r" % w.web_processes())
        status, _, _, _ = cli("--quit")
        check(status == 1, "--quit: status %d" % status)
        check(w.s.app.wait_exit(10) == 1, "the program's exit status %r" % w.s.app.proc.returncode)
        check(len(notifications()) == 1, "notices %r" % notifications())
    finally:
        w.close()


if __name__ == "__main__":
    names = {"comes_back": comes_back, "crash_loop": crash_loop}
    main([names[arg] for arg in sys.argv[1:]])
