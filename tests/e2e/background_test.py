#!/usr/bin/python3
"""The program without its window: one instance per person, the command line,
closing to the background, quitting, and what a session's log-out sends.

usage: background_test.py SCENARIO
       (one_instance | commands | close_keeps_earning | quitting | no_bus | at_login)
env:   QUILTANE_APP, QUILTANE_COORDINATOR_BIN, QUILTANE_STUB_MODEL_BIN
"""

import datetime
import json
import os
import re
import signal
import subprocess
import sys
import time

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from quiltane_e2e import (APP_ID, App, Coordinator, Page, StubModel, XSession, check, log, main,  # noqa: E402
                          pid_gone, wait_for, xdotool)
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

        expect([], 0)  # a plain launch shows the window again
        win = wait_for("the window shown again", lambda: (x.windows(pid=s.app.pid) or [None])[0], 10)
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


def quitting():
    """Quit posts an answer that comes within 5 s; SIGTERM keeps what was typed a moment before;
    with the box off, closing quits."""
    data_home = os.environ["XDG_DATA_HOME"]
    coordinator = Coordinator(COORDINATOR, WORLD, [
        {"taskId": "t-quit", "modality": "text", "ask": "Take it slow, please."},
        {"taskId": "t-never", "modality": "text", "ask": "You should never see this."},
    ])
    stub = StubModel(STUB_MODEL, WORLD, {"models": MODELS, "rules": [
        {"match": {"user_contains": "slow"}, "delay_ms": 2000, "content": "done in time"},
    ]})
    x = XSession()
    s = Session(x, "quit")
    try:
        wait_found_models(s.page, 1)
        expect(["--start"], 0)
        wait_for("the slow model request", lambda: any("slow" in json.dumps(c) for c in stub.chats()), 15)
        got = expect(["--quit"], 0)
        check(s.app.wait_exit(10) == 0, "the program's status after --quit")
        check(not s.app.alive(), "still running")
        check([(r["taskId"], r["answer"]) for r in coordinator.results()] == [("t-quit", "done in time")],
              "results %r" % coordinator.results())
        check(got[3] < 8, "--quit took %.1f s" % got[3])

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
    """Without a session bus the program runs on its own and says so once."""
    x = XSession()
    app = App(BINARY, WORLD, name="alone")
    try:
        x.wait_window(app)
        wait_for("the note on stderr", lambda: "no session bus" in app.stderr(), 10)
        check(app.stderr().count("no session bus") == 1, "stderr:\n%s" % app.stderr())
        expect(["--status"], 3, err=NOT_RUNNING + "\n")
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


if __name__ == "__main__":
    scenario = {f.__name__: f for f in (one_instance, commands, close_keeps_earning, quitting, no_bus, at_login)}
    main([scenario[name] for name in sys.argv[1:]])
