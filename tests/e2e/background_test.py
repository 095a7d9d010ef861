#!/usr/bin/python3
"""The program without its window: one instance per person, the command line,
closing to the background, quitting, what a session's log-out sends, and the
tray icon.

usage: background_test.py SCENARIO
       (one_instance | commands | close_keeps_earning | close_while_waiting | quitting | no_bus | at_login | tray)
env:   QUILTANE_APP, QUILTANE_COORDINATOR_BIN, QUILTANE_STUB_MODEL_BIN
"""

import datetime
import json
import os
import re
import signal
import subprocess
import sys
import threading
import time

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from quiltane_e2e import (APP_ID, App, Coordinator, Failure, Page, StubModel, XSession, check, http_json,  # noqa: E402
                          log, main, pid_gone, wait_for, xdotool)
from earn_test import (AUTORUN, MODELS, PAYOUT, Session, open_when, stored_settings,  # noqa: E402
                       wait_found_models)

BINARY = os.environ["QUILTANE_APP"]
COORDINATOR = os.environ["QUILTANE_COORDINATOR_BIN"]
STUB_MODEL = os.environ["QUILTANE_STUB_MODEL_BIN"]
WORLD = os.environ["QUILTANE_WORLD"]
NOT_RUNNING = "ORVIK Quiltane is not running"
KEEP = "Keep earning when the window is closed"
STATUS_KEYS = ["state", "reason", "tasks", "earned", "last_answer_s", "endpoint", "model"]


def without_locale_warning(text):
    """stderr without GTK's complaint about a locale this machine lacks, which is not the program's."""
    return re.sub(r"\n?\(process:\d+\): Gtk-WARNING \*\*: [^\n]*Locale not supported[^\n]*\n\s*Using the fallback 'C' locale\.\n?",
                  "", text)


def cli(*args, timeout=30):
    """One launch of the program as a command; (status, stdout, stderr, seconds)."""
    started = time.monotonic()
    done = subprocess.run([BINARY, *args], cwd=WORLD, stdin=subprocess.DEVNULL, capture_output=True,
                          timeout=timeout)
    took = time.monotonic() - started
    out, err = done.stdout.decode("utf-8", "replace"), without_locale_warning(done.stderr.decode("utf-8", "replace"))
    log("orvik-quiltane %s -> %d in %.2f s; out %r; err %r" % (" ".join(args), done.returncode, took, out, err))
    return done.returncode, out, err, took


def expect(args, status, out=None, err=None):
    got = cli(*args)
    check(got[0] == status, "%s: status %d, not %d (out %r, err %r)" % (args, got[0], status, got[1], got[2]))
    if out is not None:
        check(re.fullmatch(out, got[1], re.S), "%s: printed %r, not /%s/" % (args, got[1], out))
    if err is not None:
        check(re.fullmatch(err, got[2], re.S), "%s: printed on stderr %r, not /%s/" % (args, got[2], err))
    return got


def status_json():
    status, out, _, _ = cli("--status", "--json")
    check(status == 0, "--status --json failed")
    got = json.loads(out)
    check(list(got) == STATUS_KEYS, "--status --json keys %r" % list(got))
    return got


def our_processes():
    """Pids of the orvik-quiltane programs running in this test's world (not their WebKit helpers)."""
    pids = []
    real = os.path.realpath(BINARY)
    world = ("QUILTANE_WORLD=%s" % WORLD).encode()
    for entry in os.listdir("/proc"):
        if not entry.isdigit():
            continue
        try:
            if os.path.realpath("/proc/%s/exe" % entry) != real:
                continue
            with open("/proc/%s/environ" % entry, "rb") as f:
                if world not in f.read().split(b"\0"):
                    continue
            with open("/proc/%s/stat" % entry) as f:
                if f.read().rsplit(")", 1)[1].split()[0] != "Z":
                    pids.append(int(entry))
        except OSError:
            continue
    return pids


def registrations(coordinator):
    return [r for r in coordinator.requests()
            if r.get("path") == "/v1/worker/register" and r.get("method") == "POST"]


def seed_model(x):
    """A first run that finds the stub's models and keeps the first; closed while stopped, it quits."""
    s = Session(x, "seeding")
    wait_found_models(s.page, 1)
    wait_for("a stored text model", lambda: stored_settings(os.environ["XDG_DATA_HOME"]).get("qn_e-model"), 10)
    s.close()


def one_instance():
    """A second launch hands over to the first: one process, one worker, one registration stream."""
    coordinator = Coordinator(COORDINATOR, WORLD, [])
    stub = StubModel(STUB_MODEL, WORLD, {"models": MODELS})
    x = XSession()
    s = Session(x, "first")
    try:
        wait_found_models(s.page, 1)
        expect(["--start"], 0)
        wait_for("a registration", lambda: registrations(coordinator), 15)
        s.page.wait_node("the Stop earning button", lambda: s.page.button("Stop earning"), 5)

        second = expect([], 0)
        check(second[3] < 2.0, "the second launch took %.2f s to hand over" % second[3])
        check(our_processes() == [s.app.pid], "programs running: %r" % our_processes())
        check(len(x.windows()) == 1, "windows: %d" % len(x.windows()))
        # Another launch asks again; still the one worker asks the coordinator.
        expect(["--start"], 0, out="Already earning.\n")
        wait_for("the worker asking for tasks", lambda: len([r for r in coordinator.requests()
                                                              if r.get("path") == "/v1/worker/next"]) >= 3, 15)
        check(len(registrations(coordinator)) == 1, "registrations: %r" % registrations(coordinator))
    finally:
        s.app.kill()
        coordinator.stop()
        stub.stop()


def commands():
    """Each command and its answer, with no program and with one running hidden."""
    for args, status, err in [
        (["--status"], 3, NOT_RUNNING + "\n"),
        (["--status", "--json"], 3, NOT_RUNNING + "\n"),
        (["--stop"], 3, NOT_RUNNING + "\n"),
        (["--pause", "1h"], 3, NOT_RUNNING + "\n"),
        (["--resume"], 3, NOT_RUNNING + "\n"),
        (["--quit"], 3, NOT_RUNNING + "\n"),
        (["--frobnicate"], 2, r"orvik-quiltane: unknown option '--frobnicate'\nThe options: .*"),
        (["--pause", "90s"], 2, r"orvik-quiltane: --pause takes a duration: 30m, 2h or 1h30m, "
                                r"from 1 minute to 24 hours \(not a duration: '90s'\)\n"),
        (["--pause", "25h"], 2, r".*\(out of range: '25h'\)\n"),
        (["--start", "--stop"], 2, r"orvik-quiltane: one command at a time: --start and --stop were both given\n.*"),
    ]:
        expect(args, status, out="", err=err)
    expect(["--version"], 0, out=r"ORVIK Quiltane \d+\.\d+\.\d+\n", err="")
    expect(["--help"], 0, out=r"Usage: orvik-quiltane \[OPTION\]\n.*--pause DURATION.*", err="")
    check(our_processes() == [], "a command that needs the program started one: %r" % our_processes())

    coordinator = Coordinator(COORDINATOR, WORLD, [])
    x = XSession()
    try:
        # No model server, so no text model: --start starts the program, which
        # refuses with the page's reason and shows its window.
        refused = expect(["--start"], 1, out="")
        check("text model" in refused[2], "the refusal does not say why: %r" % refused[2])
        wait_for("the window shown after the refusal", lambda: len(x.windows()) == 1, 20)
        expect(["--quit"], 0)
        wait_for("the program gone", lambda: our_processes() == [], 10)

        stub = StubModel(STUB_MODEL, WORLD, {"models": MODELS})
        try:
            seed_model(x)
            # The program it starts earns from its own start; the answer says so.
            expect(["--start"], 0, out="(Already earning|Earning)\\.\n")
            check(not x.windows(), "--start showed the window")
            wait_for("a registration", lambda: registrations(coordinator), 15)
            expect(["--status"], 0, out=r"Earning\b[^\n]*\n")
            got = wait_for("the status earning", lambda: (lambda s: s if s["state"] == "earning" else None)(
                status_json()), 10)
            check(got["model"] == MODELS[0] and got["endpoint"].startswith("http://"), "status %r" % got)
            check(isinstance(got["tasks"], int) and isinstance(got["reason"], str), "status %r" % got)

            until = (datetime.datetime.now() + datetime.timedelta(minutes=30))
            paused = expect(["--pause", "30m"], 0)[1]
            allowed = {(until + datetime.timedelta(minutes=d)).strftime("%H:%M") for d in (-1, 0)}
            check(paused in {"Paused until %s (you paused it)\n" % t for t in allowed}, "--pause printed %r" % paused)
            check(status_json()["state"] == "paused", "not paused")
            expect(["--resume"], 0)
            wait_for("earning again", lambda: status_json()["state"] in ("earning", "waiting"), 10)
            expect(["--stop"], 0)
            check(status_json()["state"] == "stopped", "not stopped")
            expect(["--quit"], 0)
            wait_for("the program gone", lambda: our_processes() == [], 10)
        finally:
            stub.stop()
    finally:
        for pid in our_processes():
            os.kill(pid, signal.SIGKILL)
        coordinator.stop()


def notifications(bus_name="org.freedesktop.Notifications"):
    """The Notify calls the stand-in notification daemon received: (summary, body) each."""
    out = subprocess.run(["gdbus", "call", "--session", "--dest", bus_name, "--object-path",
                          "/org/freedesktop/Notifications", "--method", "org.freedesktop.DBus.Mock.GetCalls"],
                         capture_output=True, check=True, text=True).stdout
    return re.findall(r"'Notify', \[<'[^']*'>, <uint32 \d+>, <'[^']*'>, <'([^']*)'>, <'([^']*)'>", out)


def close_keeps_earning():
    """Closing the window while earning hides it; the worker goes on; the first time a notice says so."""
    daemon = subprocess.Popen(["/usr/bin/python3", "-m", "dbusmock", "--session", "--template",
                               "notification_daemon"], stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
    coordinator = Coordinator(COORDINATOR, WORLD, [
        {"taskId": "t-slow", "modality": "text", "ask": "Take it slow, please."},
        {"taskId": "t-next", "modality": "text", "ask": "And this one after."},
    ])
    stub = StubModel(STUB_MODEL, WORLD, {"models": MODELS, "rules": [
        {"match": {"user_contains": "slow"}, "delay_ms": 3000, "content": "slowly done"},
    ]})
    x = XSession()
    s = Session(x, "closing")
    try:
        wait_for("the stand-in notification daemon", lambda: notifications() == [], 15)
        wait_found_models(s.page, 1)
        expect(["--start"], 0)
        wait_for("the slow model request at the model server",
                 lambda: any("slow" in json.dumps(c) for c in stub.chats()), 15)
        x.close(s.win)
        wait_for("the window hidden", lambda: not x.windows(), 5)
        check(s.app.alive(), "the program ended when its window was closed")
        wait_for("both tasks answered after the close", lambda: len(coordinator.results()) == 2, 20)
        check([r["taskId"] for r in coordinator.results()] == ["t-slow", "t-next"],
              "results %r" % coordinator.results())
        notes = wait_for("the notice", notifications, 10)
        check(len(notes) == 1 and notes[0][0] == "ORVIK Quiltane is still earning", "notices %r" % notes)
        check("--quit" in notes[0][1], "the notice does not say how to stop: %r" % (notes[0],))

        # A click on the notice shows the window: the daemon reports it as the
        # notice's "default" action (the first notice has id 1).
        subprocess.run(["gdbus", "call", "--session", "--dest", "org.freedesktop.Notifications", "--object-path",
                        "/org/freedesktop/Notifications", "--method", "org.freedesktop.DBus.Mock.EmitSignal",
                        "org.freedesktop.Notifications", "ActionInvoked", "us", "[<uint32 1>, <'default'>]"],
                       check=True, capture_output=True)
        win = wait_for("the window shown by a click on the notice",
                       lambda: (x.windows(pid=s.app.pid) or [None])[0], 10)
        x.close(win)
        wait_for("the window hidden again", lambda: not x.windows(), 5)
        check(len(notifications()) == 1, "a second notice: %r" % notifications())

        expect([], 0)
        win = wait_for("the window shown again", lambda: (x.windows(pid=s.app.pid) or [None])[0], 10)
        x.focus(win)
        xdotool("key", "--clearmodifiers", "ctrl+q")
        status = s.app.wait_exit(15)
        check(status == 0, "Ctrl+Q: status %d" % status)
    finally:
        s.app.kill()
        coordinator.stop()
        stub.stop()
        daemon.terminate()
        daemon.wait()


def close_while_waiting():
    """Closing the window while the worker waits for the coordinator: the notice says what it does, not that
    it earns."""
    daemon = subprocess.Popen(["/usr/bin/python3", "-m", "dbusmock", "--session", "--template",
                               "notification_daemon"], stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
    coordinator = Coordinator(COORDINATOR, WORLD, [])
    stub = StubModel(STUB_MODEL, WORLD, {"models": MODELS})
    x = XSession()
    s = Session(x, "waiting")
    try:
        wait_for("the stand-in notification daemon", lambda: notifications() == [], 15)
        wait_found_models(s.page, 1)
        expect(["--start"], 0)
        wait_for("a registration", lambda: registrations(coordinator), 15)
        wait_for("the status earning", lambda: status_json()["state"] == "earning", 10)
        coordinator.stop()
        wait_for("the status waiting", lambda: status_json()["state"] == "waiting", 20)
        x.close(s.win)
        wait_for("the window hidden", lambda: not x.windows(), 5)
        check(s.app.alive(), "the program ended when its window was closed")
        notes = wait_for("the notice", notifications, 10)
        check([n[0] for n in notes] == ["ORVIK Quiltane is still running: waiting for the coordinator"],
              "notices %r" % notes)
        check("earning" not in notes[0][1] and "--quit" in notes[0][1], "the notice's body: %r" % (notes[0],))
        expect(["--quit"], 0)
        check(s.app.wait_exit(15) == 0, "the program's status after --quit")
    finally:
        s.app.kill()
        coordinator.stop()
        stub.stop()
        daemon.terminate()
        daemon.wait()


def quitting():
    """Quit posts an answer that comes within 5 s, and a second --quit joins the first; SIGTERM keeps what was typed a moment before;
    with the box off, closing quits."""
    data_home = os.environ["XDG_DATA_HOME"]
    coordinator = Coordinator(COORDINATOR, WORLD, [
        {"taskId": "t-quit", "modality": "text", "ask": "Take it slow, please."},
        {"taskId": "t-never", "modality": "text", "ask": "You should never see this."},
    ])
    stub = StubModel(STUB_MODEL, WORLD, {"models": MODELS, "rules": [
        {"match": {"user_contains": "slow"}, "delay_ms": 3500, "content": "done in time"},
    ]})
    x = XSession()
    s = Session(x, "quit")
    try:
        wait_found_models(s.page, 1)
        expect(["--start"], 0)
        wait_for("the slow model request", lambda: any("slow" in json.dumps(c) for c in stub.chats()), 15)
        first = []
        quit_thread = threading.Thread(target=lambda: first.append(cli("--quit")))
        quit_thread.start()
        # A second --quit while the first one's quit is under way joins it: it
        # returns, with status 0, once the program has ended. The slow answer
        # (3.5 s, within the 5 s quit limit) keeps the quit under way meanwhile.
        wait_for("the window hidden by the quit", lambda: not x.windows(pid=s.app.pid), 10)
        second = expect(["--quit"], 0)
        check(coordinator.results(), "the second --quit returned before the answer in hand was posted")
        quit_thread.join(30)
        got = first[0]
        check(got[0] == 0, "the first --quit's status %d" % got[0])
        check(s.app.wait_exit(10) == 0, "the program's status after --quit")
        check(not s.app.alive(), "still running")
        check([(r["taskId"], r["answer"]) for r in coordinator.results()] == [("t-quit", "done in time")],
              "results %r" % coordinator.results())
        check(got[3] < 8 and second[3] < 8, "--quit took %.1f s and %.1f s" % (got[3], second[3]))

        s = Session(x, "typed")
        s.page.type_into(PAYOUT, "orvik:typed-before-sigterm")
        os.kill(s.app.pid, signal.SIGTERM)
        check(s.app.wait_exit(10) == 0, "status after SIGTERM")
        check(stored_settings(data_home).get("qn_e-id") == "orvik:typed-before-sigterm",
              "the value typed before SIGTERM was lost: %r" % stored_settings(data_home).get("qn_e-id"))

        # The box off: closing while earning quits, as it did before there was a box.
        s = Session(x, "box-off")
        open_when(s.page)
        box = s.page.wait_node("the %r check box" % KEEP, lambda: s.page.check_box(KEEP))
        check(s.page.checked(box), "the box is not ticked by default")
        s.page.press(box)
        wait_for("the box stored", lambda: stored_settings(data_home).get("qn_e-keep") == "false", 5)
        expect(["--start"], 0)
        x.close(s.win)
        check(s.app.wait_exit(10) == 0, "status after closing with the box off")
    finally:
        s.app.kill()
        coordinator.stop()
        stub.stop()


def no_bus():
    """Without a session bus the program runs on its own and says so once; SIGINT quits it."""
    x = XSession()
    app = App(BINARY, WORLD, name="alone")
    try:
        x.wait_window(app)
        wait_for("the note on stderr", lambda: "no session bus" in app.stderr(), 10)
        check(app.stderr().count("no session bus") == 1, "stderr:\n%s" % app.stderr())
        expect(["--status"], 3, err=NOT_RUNNING + "\n")
        # Ctrl+C in the terminal it runs in quits it as SIGTERM does.
        os.kill(app.pid, signal.SIGINT)
        check(app.wait_exit(10) == 0, "status after SIGINT")
    finally:
        app.kill()


def at_login():
    """An old autostart entry is rewritten; --background earns without the window when the box says so,
    and shows it when not."""
    data_home = os.environ["XDG_DATA_HOME"]
    entry = os.path.join(os.environ["XDG_CONFIG_HOME"], "autostart", APP_ID + ".desktop")
    os.makedirs(os.path.dirname(entry), exist_ok=True)
    with open(entry, "w") as f:
        f.write("[Desktop Entry]\nType=Application\nName=ORVIK Quiltane\nExec=orvik-quiltane\n")
    coordinator = Coordinator(COORDINATOR, WORLD, [
        {"taskId": "login-1", "modality": "text", "ask": "Earning while you were away."},
    ])
    stub = StubModel(STUB_MODEL, WORLD, {"models": MODELS})
    x = XSession()
    try:
        # Without "Start earning when the program starts", --background shows the window.
        app = App(BINARY, WORLD, args=["--background"], name="background-no-autorun")
        x.wait_window(app)
        with open(entry) as f:
            text = f.read()
        check(re.search(r"^Exec=\S+ --background$", text, re.M), "the entry was not renewed:\n%s" % text)
        page = Page(app.pid)
        wait_found_models(page, 1)
        open_when(page)
        page.press(page.wait_node("the autorun box", lambda: page.check_box(AUTORUN)))
        wait_for("the box stored", lambda: stored_settings(data_home).get("qn_e-autorun") == "true", 5)
        expect(["--quit"], 0)
        app.wait_exit(10)

        app = App(BINARY, WORLD, args=["--background"], name="background")
        wait_for("the task answered", lambda: coordinator.results(), 30)
        check(app.alive() and not x.windows(), "the window showed, or the program ended")
        expect(["--quit"], 0)
        check(app.wait_exit(10) == 0, "status")
    finally:
        for pid in our_processes():
            os.kill(pid, signal.SIGKILL)
        coordinator.stop()
        stub.stop()


# ---------------------------------------------------------------- the tray icon

WATCHER = "org.kde.StatusNotifierWatcher"
ITEM = "org.kde.StatusNotifierItem"
DBUSMENU = "com.canonical.dbusmenu"
SEPARATOR = "---"
ICON = APP_ID + "-%s"
WATCHER_XML = """<node>
  <interface name="org.kde.StatusNotifierWatcher">
    <method name="RegisterStatusNotifierItem"><arg name="service" type="s" direction="in"/></method>
    <method name="RegisterStatusNotifierHost"><arg name="service" type="s" direction="in"/></method>
    <property name="RegisteredStatusNotifierItems" type="as" access="read"/>
    <property name="IsStatusNotifierHostRegistered" type="b" access="read"/>
    <property name="ProtocolVersion" type="i" access="read"/>
    <signal name="StatusNotifierItemRegistered"><arg type="s"/></signal>
    <signal name="StatusNotifierItemUnregistered"><arg type="s"/></signal>
    <signal name="StatusNotifierHostRegistered"/>
  </interface>
</node>"""


class StandInWatcher:
    """A StatusNotifierWatcher on the test's session bus, as a desktop's panel runs one.

    It answers on a connection and a main loop of its own, in a thread, so the
    test's waits (which sleep) never hold it up. Each RegisterStatusNotifierItem
    is kept as (sender's bus name, argument): the argument is a bus name, or an
    object path on the sender's connection.
    """

    def __init__(self):
        from gi.repository import Gio, GLib
        self.Gio, self.GLib = Gio, GLib
        self.lock = threading.Lock()
        self.calls = []
        self.context = GLib.MainContext.new()
        self.loop = GLib.MainLoop.new(self.context, False)
        self.ready = threading.Event()
        self.failure = None
        self.bus = None
        self.thread = threading.Thread(target=self._run, name="stand-in watcher", daemon=True)
        self.thread.start()
        check(self.ready.wait(10), "the stand-in watcher did not start")
        check(self.failure is None, "the stand-in watcher: %s" % self.failure)
        log("stand-in watcher on the session bus as", self.bus.get_unique_name())

    def _run(self):
        Gio, GLib = self.Gio, self.GLib
        self.context.push_thread_default()
        try:
            address = Gio.dbus_address_get_for_bus_sync(Gio.BusType.SESSION, None)
            self.bus = Gio.DBusConnection.new_for_address_sync(
                address, Gio.DBusConnectionFlags.AUTHENTICATION_CLIENT |
                Gio.DBusConnectionFlags.MESSAGE_BUS_CONNECTION, None, None)
            interface = Gio.DBusNodeInfo.new_for_xml(WATCHER_XML).interfaces[0]
            # No property closure: GDBus hands Properties calls to the method closure.
            self.bus.register_object("/StatusNotifierWatcher", interface, self._on_call, None, None)
            owned = self.bus.call_sync("org.freedesktop.DBus", "/org/freedesktop/DBus", "org.freedesktop.DBus",
                                       "RequestName", GLib.Variant("(su)", (WATCHER, 4)), GLib.VariantType("(u)"),
                                       Gio.DBusCallFlags.NONE, 5000, None).unpack()[0]
            if owned != 1:
                raise RuntimeError("could not own %s (RequestName answered %d)" % (WATCHER, owned))
        except Exception as err:  # reported by the constructor
            self.failure = err
            self.ready.set()
            return
        self.ready.set()
        self.loop.run()
        self.bus.close_sync(None)
        self.context.pop_thread_default()

    def _properties(self):
        GLib = self.GLib
        return {"RegisteredStatusNotifierItems": GLib.Variant("as", ["%s%s" % r for r in self.items()]),
                "IsStatusNotifierHostRegistered": GLib.Variant("b", True),
                "ProtocolVersion": GLib.Variant("i", 0)}

    def _on_call(self, connection, sender, path, interface, method, parameters, invocation):
        GLib = self.GLib
        if interface == "org.freedesktop.DBus.Properties":
            if method == "Get" and parameters.unpack()[1] in self._properties():
                invocation.return_value(GLib.Variant("(v)", (self._properties()[parameters.unpack()[1]],)))
            elif method == "GetAll":
                invocation.return_value(GLib.Variant("(a{sv})", (self._properties(),)))
            else:
                invocation.return_dbus_error("org.freedesktop.DBus.Error.InvalidArgs", "no such property")
            return
        if method == "RegisterStatusNotifierItem":
            argument = parameters.unpack()[0]
            with self.lock:
                self.calls.append((sender, argument))
            log("the watcher was told of the item %r by %s" % (argument, sender))
            connection.emit_signal(None, path, WATCHER, "StatusNotifierItemRegistered",
                                   GLib.Variant("(s)", ("%s%s" % self.items()[-1],)))
        invocation.return_value(None)

    def registrations(self):
        """(sender, argument) of each RegisterStatusNotifierItem, in order."""
        with self.lock:
            return list(self.calls)

    def items(self):
        """(bus name, object path) of each item registered: an argument that is a path is on the sender."""
        return [(sender, argument) if argument.startswith("/") else (argument, "/StatusNotifierItem")
                for sender, argument in self.registrations()]

    def stop(self):
        self.loop.quit()
        self.thread.join(10)


class Panel:
    """What a panel reads of one item, and its clicks on the item's menu, over D-Bus."""

    def __init__(self, name, path):
        from gi.repository import Gio, GLib
        self.Gio, self.GLib = Gio, GLib
        self.bus = Gio.bus_get_sync(Gio.BusType.SESSION, None)
        self.name, self.path = name, path

    def call(self, path, interface, method, parameters=None, reply_type=None):
        Gio = self.Gio
        return self.bus.call_sync(self.name, path, interface, method, parameters,
                                  None if reply_type is None else self.GLib.VariantType(reply_type),
                                  Gio.DBusCallFlags.NO_AUTO_START, 5000, None).unpack()

    def property(self, name):
        return self.call(self.path, "org.freedesktop.DBus.Properties", "Get",
                         self.GLib.Variant("(ss)", (ITEM, name)), "(v)")[0]

    def pid(self):
        return self.bus.call_sync("org.freedesktop.DBus", "/org/freedesktop/DBus", "org.freedesktop.DBus",
                                  "GetConnectionUnixProcessID", self.GLib.Variant("(s)", (self.name,)),
                                  self.GLib.VariantType("(u)"), self.Gio.DBusCallFlags.NONE, 5000,
                                  None).unpack()[0]

    def menu(self):
        """The visible entries of the item's menu as GetLayout has them: (id, label), SEPARATOR for a separator."""
        _, (_, _, children) = self.call(self.property("Menu"), DBUSMENU, "GetLayout",
                                        self.GLib.Variant("(iias)", (0, -1, [])), "(u(ia{sv}av))")
        return [(child_id, SEPARATOR if props.get("type") == "separator" else props.get("label", ""))
                for child_id, props, _ in children if props.get("visible", True)]

    def labels(self):
        return [label for _, label in self.menu()]

    def click(self, label):
        """A panel's click on the entry with this label."""
        found = [entry_id for entry_id, text in self.menu() if text == label]
        check(found, "no menu entry %r; the menu reads %r" % (label, self.labels()))
        log("clicking %r in the tray menu" % label)
        self.call(self.property("Menu"), DBUSMENU, "Event",
                  self.GLib.Variant("(isvu)", (found[0], "clicked", self.GLib.Variant("i", 0),
                                               int(time.time()) & 0xFFFFFFFF)))

    def wait_look(self, look, what, title=None, timeout=5):
        """IconName is the look's within `timeout` s (and Title matches `title`, a pattern, when given)."""
        want = ICON % look
        seen = {}

        def probe():
            seen["icon"], seen["title"] = self.property("IconName"), self.property("Title")
            return seen["icon"] == want and (title is None or re.fullmatch(title, seen["title"]))
        try:
            wait_for("the tray icon %s" % want, probe, timeout)
        except Failure:
            raise Failure("%s: the tray icon is %r titled %r, not %s%s" % (
                what, seen.get("icon"), seen.get("title"), want, "" if title is None else " titled /%s/" % title))
        log("tray: %s, %r" % (seen["icon"], seen["title"]))
        return seen["title"]

    def wait_menu(self, labels, what, timeout=5):
        try:
            wait_for("the tray menu %r" % labels, lambda: self.labels() == labels, timeout)
        except Failure:
            raise Failure("%s: the tray menu reads %r, not %r" % (what, self.labels(), labels))


def wait_state(what, states, timeout=5):
    """--status --json says one of `states` within `timeout` s; gives the status."""
    seen = {}

    def probe():
        seen["status"] = status_json()
        return seen["status"] if seen["status"]["state"] in states else None
    try:
        return wait_for("the state %s" % "/".join(states), probe, timeout)
    except Failure:
        raise Failure("%s: the state is %r, not %s" % (what, seen.get("status", {}).get("state"), "/".join(states)))


def tray():
    """The tray icon of the whole program, as a panel sees it: the item registers with the desktop's
    watcher, its icon and title follow the worker, and each menu entry does what it says."""
    watcher = StandInWatcher()
    coordinator = Coordinator(COORDINATOR, WORLD, [
        {"taskId": "t-1", "modality": "text", "ask": "The first task."},
        {"taskId": "t-2", "modality": "text", "ask": "The second task."},
    ])
    stub = StubModel(STUB_MODEL, WORLD, {"models": MODELS})
    x = XSession()
    s = Session(x, "tray")
    try:
        # The item registers, from the program's own connection.
        wait_for("the item registered with the watcher", watcher.registrations, 15)
        name, path = watcher.items()[0]
        panel = Panel(name, path)
        check(panel.pid() == s.app.pid, "the item %s%s is not the program's (pid %d, not %d)"
              % (name, path, panel.pid(), s.app.pid))
        check(panel.property("Id") == APP_ID, "the item's Id is %r" % panel.property("Id"))

        # Stopped once the page has loaded and said so.
        wait_found_models(s.page, 1)
        wait_for("a stored text model", lambda: stored_settings(os.environ["XDG_DATA_HOME"]).get("qn_e-model"), 10)
        panel.wait_look("stopped", "at start", title=r"Stopped · 0 tasks · \S+ OVK")
        panel.wait_menu(["Show ORVIK Quiltane", "Start earning", "Pause for 1 hour", SEPARATOR, "Quit"], "at start")

        # Earning, with this session's tasks and OVK in the title.
        expect(["--start"], 0)
        panel.wait_look("earning", "after --start")
        wait_for("both tasks answered", lambda: len(coordinator.results()) == 2, 15)
        panel.wait_look("earning", "with two tasks answered", title=r"Earning · 2 tasks · [0-9.,]+ OVK")
        # The title's OVK are --status's, to three significant digits (the page counts them as answers come in).
        seen = {}

        def title_and_status_agree():
            seen["title"], seen["status"] = panel.property("Title"), status_json()
            shown = re.fullmatch(r"Earning · (\d+) tasks? · ([0-9.,]+) OVK", seen["title"])
            earned = seen["status"]["earned"]
            return (shown and int(shown.group(1)) == seen["status"]["tasks"] and earned > 0
                    and abs(float(shown.group(2).replace(",", "")) - earned) <= max(0.001, earned * 0.005))
        try:
            wait_for("the title and --status agreeing", title_and_status_agree, 5)
        except Failure:
            raise Failure("the title %r does not agree with --status %r" % (seen.get("title"), seen.get("status")))
        panel.wait_menu(["Show ORVIK Quiltane", "Stop earning", "Pause for 1 hour", SEPARATOR, "Quit"], "earning")

        expect(["--pause", "30m"], 0)
        panel.wait_look("paused", "after --pause 30m", title=r"Paused · 2 tasks · [0-9.,]+ OVK")
        panel.wait_menu(["Show ORVIK Quiltane", "Stop earning", "Resume", SEPARATOR, "Quit"], "paused")
        expect(["--resume"], 0)
        panel.wait_look("earning", "after --resume")

        # The model server goes away; the next task's model call fails and the worker waits for it.
        stub.stop()
        http_json(coordinator.port, "/_coord/tasks", [{"taskId": "t-3", "modality": "text", "ask": "No one there."}])
        panel.wait_look("problem", "with the model server gone", title=r"Waiting · \d+ tasks? · [0-9.,]+ OVK",
                        timeout=10)
        check(status_json()["state"] == "waiting", "--status does not say waiting")
        stub = StubModel(STUB_MODEL, WORLD, {"models": MODELS})
        panel.wait_look("earning", "with the model server back", timeout=20)

        # The menu, entry by entry, checked from outside.
        panel.click("Stop earning")
        wait_state("after Stop earning", ["stopped"])
        panel.wait_menu(["Show ORVIK Quiltane", "Start earning", "Pause for 1 hour", SEPARATOR, "Quit"],
                        "after Stop earning")
        panel.wait_look("stopped", "after Stop earning")

        panel.click("Start earning")
        wait_state("after Start earning", ["earning"])
        panel.wait_menu(["Show ORVIK Quiltane", "Stop earning", "Pause for 1 hour", SEPARATOR, "Quit"],
                        "after Start earning")
        panel.wait_look("earning", "after Start earning")

        earliest = datetime.datetime.now() + datetime.timedelta(hours=1)
        panel.click("Pause for 1 hour")
        wait_state("after Pause for 1 hour", ["paused"])
        said = expect(["--status"], 0)[1]
        latest = datetime.datetime.now() + datetime.timedelta(hours=1)
        # What follows is "· N tasks, …" in the caller's charset (an ASCII one where the locale is missing).
        until = re.match(r"Paused until (\d\d:\d\d) \(you paused it\) ", said)
        check(until, "--status after Pause for 1 hour printed %r" % said)
        allowed = {(earliest + datetime.timedelta(minutes=m)).strftime("%H:%M")
                   for m in range(int((latest - earliest).total_seconds() // 60) + 1)} | {latest.strftime("%H:%M")}
        check(until.group(1) in allowed,
              "paused until %s, not an hour from now (%s)" % (until.group(1), " or ".join(sorted(allowed))))
        panel.wait_menu(["Show ORVIK Quiltane", "Stop earning", "Resume", SEPARATOR, "Quit"], "after Pause for 1 hour")
        panel.wait_look("paused", "after Pause for 1 hour")

        panel.click("Resume")
        wait_state("after Resume", ["earning"])
        panel.wait_menu(["Show ORVIK Quiltane", "Stop earning", "Pause for 1 hour", SEPARATOR, "Quit"],
                        "after Resume")
        panel.wait_look("earning", "after Resume")

        # Hidden while it earns, the window comes back from the menu.
        x.close(s.win)
        wait_for("the window hidden", lambda: not x.windows(), 5)
        panel.click("Show ORVIK Quiltane")
        wait_for("the window shown by Show ORVIK Quiltane", lambda: x.windows(pid=s.app.pid), 5)

        panel.click("Quit")
        try:
            status = s.app.wait_exit(15)
        except Failure as err:
            raise Failure("after Quit: %s" % err)
        check(status == 0, "the program's status after Quit: %d" % status)
        check(our_processes() == [], "still running after Quit: %r" % our_processes())
        check(len({r[0] for r in watcher.registrations()}) == 1,
              "the item registered from several connections: %r" % watcher.registrations())
    finally:
        s.app.kill()
        coordinator.stop()
        stub.stop()
        watcher.stop()


if __name__ == "__main__":
    scenario = {f.__name__: f for f in (one_instance, commands, close_keeps_earning, close_while_waiting, quitting,
                                        no_bus, at_login, tray)}
    main([scenario[name] for name in sys.argv[1:]])
