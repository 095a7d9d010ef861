#!/usr/bin/python3
"""End-to-end scenarios through the accessibility tree and real key presses.

A person's view of the program: buttons pressed, fields typed into with real X
key events, texts read back from the accessibility tree; the substitute
coordinator and the stub model server, both on loopback, are the world it
works against.

usage: earn_test.py SCENARIO   (first_task | restart | close_while_running | set_and_forget | found_server)
env:   QUILTANE_APP, QUILTANE_COORDINATOR_BIN, QUILTANE_STUB_MODEL_BIN
"""

import glob
import json
import os
import sqlite3
import subprocess
import sys

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from quiltane_e2e import (APP_ID, CLOSE_WITHIN, App, Coordinator, Page, StubModel, XSession,  # noqa: E402
                          artifacts_dir, check, close_and_expect_exit, log, main, pid_gone, screenshot, wait_for,
                          xdotool)

BINARY = os.environ["QUILTANE_APP"]
COORDINATOR = os.environ["QUILTANE_COORDINATOR_BIN"]
STUB_MODEL = os.environ["QUILTANE_STUB_MODEL_BIN"]
WORLD = os.environ["QUILTANE_WORLD"]

RUNNING_TEXT = "Earning. Waiting for tasks and running them on your model."
IDLE_TEXT = "Idle. Set a model and press Start."
MODELS = ["llama3.2:latest", "qwen2.5:7b", "llava:7b"]
DETAILS = "Vision and image creation (optional)"

PAYOUT = "Payout address or worker name"
ENDPOINT = "Local model endpoint"
VISION = "Vision model (reads images)"
IMAGE_ENDPOINT = "Image endpoint (creates images)"
IMAGE_MODEL = "Image model"
IMAGE_KEY = "Image key"

WHEN = "When to earn"
AUTORUN = "Start earning when the program starts"
SESSION = "Start with my session"
ON_BATTERY = "Pause on battery power"
IN_USE = "Pause while I use the computer"
KEEP = "Keep earning when the window is closed"
QUIT_WAIT = 5.0  # seconds a quit waits for an answer in hand
AUTOSTART_ENTRY = os.path.join(os.environ.get("XDG_CONFIG_HOME", ""), "autostart", APP_ID + ".desktop")


class Session:
    """One launch of the program, with its window and its page in the tree."""

    def __init__(self, x, name, env=None):
        self.x = x
        self.name = name
        self.app = App(BINARY, WORLD, env=env, name=name)
        self.win = x.wait_window(self.app)
        self.page = Page(self.app.pid)
        x.focus(self.win)  # typed keys go to the focused X window

    def shot(self, directory, name):
        # Software GL under load can take several seconds to paint the first frame.
        wait_for("the page painted", lambda: self.x.page_drawn(self.win), 40, interval=0.2)
        return screenshot(directory, name)

    def close(self):
        close_and_expect_exit(self.x, self.app, self.win, "the %s session" % self.name)


def wait_found_models(page, count):
    """Waits for the count-th successful detection in the Activity log."""
    wait_for("%d detection(s) in the log" % count,
             lambda: len([l for l in page.log_lines() if "found %d model(s)" % len(MODELS) in l]) >= count,
             15)


def stored_settings(data_home):
    """The page's settings as the web view keeps them in the data directory."""
    found = {}
    pattern = os.path.join(data_home, APP_ID, "localstorage", "*.localstorage")
    for path in glob.glob(pattern):
        con = sqlite3.connect("file:%s?mode=ro" % path, uri=True, timeout=2)
        try:
            for key, value in con.execute("SELECT key, value FROM ItemTable"):
                found[key] = bytes(value).decode("utf-16-le")
        finally:
            con.close()
    return found


def choose_model(page, data_home, index):
    """Chooses MODELS[index] in the text model list with the arrow keys.

    WebKitGTK drops the list's entries from the accessibility tree once the page
    has replaced them (each detection does), so the choice is read back where
    the page saves it at once: its local storage in the data directory.
    """
    wanted = MODELS[index]
    combo = page.wait_node("the text model list", lambda: page.by_id("e-model"))
    current = wait_for("a stored text model", lambda: stored_settings(data_home).get("qn_e-model"), 10)
    check(current in MODELS, "stored text model %r" % current)
    page.focus(combo, "the text model list")
    steps = index - MODELS.index(current)
    for _ in range(abs(steps)):
        xdotool("key", "--clearmodifiers", "Down" if steps > 0 else "Up")
    wait_for("%r chosen and saved" % wanted, lambda: stored_settings(data_home).get("qn_e-model") == wanted, 10)


def open_details(page):
    if page.entry(VISION) is not None:
        return
    summary = page.wait_node("the %r summary" % DETAILS,
                             lambda: [n for n in page._matches() if (n.get_name() or "") == DETAILS][:1])[0]
    page.focus(summary, "the optional section's summary")
    xdotool("key", "--clearmodifiers", "Return")
    page.wait_node("the vision model field", lambda: page.entry(VISION), 5)


def open_when(page):
    """Opens the "When to earn" section the way a keyboard user does."""
    if page.check_box(AUTORUN) is not None:
        return
    summary = page.wait_node("the %r summary" % WHEN,
                             lambda: [n for n in page._matches() if (n.get_name() or "") == WHEN][:1])[0]
    page.focus(summary, "the When to earn summary")
    xdotool("key", "--clearmodifiers", "Return")
    page.wait_node("the %r check box" % AUTORUN, lambda: page.check_box(AUTORUN), 5)


def earned_text(page):
    A = page.Atspi
    for node in page.by_role(A.Role.SECTION):
        text = page.text(node)
        if text.endswith("OVK"):
            return text
    return None


def start_earning(page):
    page.press_button("Start earning")
    page.wait_node("the Stop earning button", lambda: page.button("Stop earning"), 5)
    wait_for("the running status text", lambda: page.text_of("run-t") == RUNNING_TEXT, 5)


def stop_earning(page):
    page.press_button("Stop earning")
    page.wait_node("the Start earning button", lambda: page.button("Start earning"), 5)
    wait_for("the idle status text", lambda: page.text_of("run-t") == IDLE_TEXT, 5)
    page.wait_log("stopped")


def worker_paths(coordinator):
    return [r["path"] for r in coordinator.worker_requests() if r["method"] != "OPTIONS"]


def registrations(coordinator):
    return [json.loads(r["body"]) for r in coordinator.worker_requests() if r["path"] == "/v1/worker/register" and r["method"] == "POST"]


def first_task():
    """From a first start to answered tasks, then stop and the three tabs."""
    shots = artifacts_dir("earn-first-task")
    coordinator = Coordinator(COORDINATOR, WORLD, [
        {"taskId": "t-free", "modality": "text", "ask": "What is the capital of France?"},
        {"taskId": 7, "modality": "text", "ask": "Is this message spam?",
         "input": "Win a free cruise now, send your bank details!", "labels": ["spam", "ham"]},
    ])
    stub = StubModel(STUB_MODEL, WORLD, {"models": MODELS, "rules": [
        {"match": {"user_contains": "capital of France"}, "content": "  Paris\n"},
        {"match": {"system_contains": "classifier"}, "content": "Ham."},
    ]})
    x = XSession()
    s = Session(x, "first")
    page = s.page
    try:
        wait_found_models(page, 1)  # the detection a moment after start
        s.shot(shots, "01-first-start")
        check(coordinator.worker_requests() == [], "the worker spoke to the coordinator before Start")

        page.press_button("Detect")
        wait_found_models(page, 2)
        tags = [r for r in stub.requests() if r["path"] == "/api/tags"]
        check(len(tags) >= 2, "Detect did not ask the model server (%d /api/tags requests)" % len(tags))

        choose_model(page, os.environ["XDG_DATA_HOME"], 1)
        page.type_into(PAYOUT, "orvik:e2e-person")
        open_details(page)
        page.type_into(VISION, "llava:7b")
        s.shot(shots, "02-configured")

        start_earning(page)
        results = wait_for("two results at the coordinator",
                           lambda: (lambda r: r if len(r) >= 2 else None)(coordinator.results()), 30)
        answers = {json.dumps(r["taskId"]): r["answer"] for r in results}
        log("results:", answers)
        check(answers == {'"t-free"': "Paris", "7": "ham"}, "answers posted: %r" % answers)
        check(all(r["status"] == "accepted" for r in results), "results not accepted: %r" % results)

        regs = registrations(coordinator)
        check(len(regs) == 1, "%d registrations" % len(regs))
        check(regs[0]["id"] == "orvik:e2e-person", "registered id %r" % regs[0]["id"])
        check(regs[0]["capabilities"] == ["text", "image"], "capabilities %r" % regs[0]["capabilities"])
        chats = stub.chats()
        check([c["model"] for c in chats] == ["qwen2.5:7b", "qwen2.5:7b"],
              "models used: %r" % [c["model"] for c in chats])

        wait_for("Tasks done 2", lambda: page.text_of("s-tasks") == "2", 10)
        page.wait_log("registered as orvik:e2e-person [text, image]")
        page.wait_log("task t-free (text)")
        page.wait_log("answered: Paris")
        page.wait_log("task 7 (text)")
        page.wait_log("answered: ham")
        earned = wait_for("Earned 0.5 OVK", lambda: earned_text(page) == "0.5 OVK" and earned_text(page), 20)
        log("Earned card:", earned, "| Tasks done:", page.text_of("s-tasks"))
        for line in page.log_lines():
            log("  activity:", line)
        s.shot(shots, "03-earning")

        stop_earning(page)
        nexts_at_stop = worker_paths(coordinator).count("/v1/worker/next")

        # The tabs: the two web-app views hide the Earn view, and Earn brings it back as it was.
        for tab in ("Ask", "Wallet"):
            page.press_button(tab)
            wait_for("the Earn view hidden behind %s" % tab, lambda: page.heading("Earn") is None, 5)
            # The web app's own view lies over the page: a second document shown.
            docs = wait_for("the %s view's document" % tab,
                            lambda: len(page.shown_documents()) >= 2 and page.shown_documents(), 10)
            log("%s: the window shows %d documents" % (tab, len(docs)))
            check(page.by_id("s-tasks") is None, "the statistics are still shown on the %s tab" % tab)
            screenshot(shots, "04-tab-" + tab.lower())
        page.press_button("Earn")
        page.wait_node("the Earn heading back", lambda: page.heading("Earn"), 5)
        wait_for("Tasks done still 2", lambda: page.text_of("s-tasks") == "2", 5)
        check(page.button("Start earning") is not None, "the worker restarted on a tab switch")
        s.shot(shots, "05-back-to-earn")

        nexts = worker_paths(coordinator).count("/v1/worker/next")
        check(nexts <= nexts_at_stop + 1, "the worker kept asking for tasks after Stop (%d -> %d)"
              % (nexts_at_stop, nexts))
        check(len(coordinator.results()) == 2, "more results after Stop")
        s.close()
    finally:
        s.app.kill()
        coordinator.stop()
        stub.stop()


def restart():
    """Every setting typed in one run is back in the next one, and is used."""
    shots = artifacts_dir("earn-restart")
    profile = os.path.join(WORLD, "profile", "share")  # does not exist yet
    env = {"XDG_DATA_HOME": profile}
    stub = StubModel(STUB_MODEL, WORLD, {"models": MODELS})
    x = XSession()
    settings = {
        PAYOUT: "orvik:restart-e2e",
        ENDPOINT: "http://localhost:11434",
        VISION: "llava-vision:13b",
        IMAGE_ENDPOINT: "http://127.0.0.1:11434/v1",
        IMAGE_MODEL: "sdxl-e2e",
        IMAGE_KEY: "sk-e2e-secret",
    }
    s = Session(x, "before-restart", env=env)
    try:
        page = s.page
        wait_found_models(page, 1)
        page.type_into(PAYOUT, settings[PAYOUT])
        page.type_into(ENDPOINT, settings[ENDPOINT])
        page.press_button("Detect")
        wait_for("a detection at localhost", lambda: any(
            "localhost" in r["headers"].get("host", "") for r in stub.requests() if r["path"] == "/api/tags"), 10)
        wait_found_models(page, 2)
        choose_model(page, profile, 2)
        open_details(page)
        for label in (VISION, IMAGE_ENDPOINT, IMAGE_MODEL, IMAGE_KEY):
            page.type_into(label, settings[label])
        key_field = page.entry(IMAGE_KEY)
        wait_for("the typed key in its field", lambda: key_field.get_text_iface().get_character_count()
                 == len(settings[IMAGE_KEY]), 5)
        s.shot(shots, "01-before-restart")
        s.close()
    finally:
        s.app.kill()
    check(os.path.isdir(os.path.join(profile, "network.orvik.quiltane", "localstorage")),
          "no local storage in the data directory below the fresh XDG_DATA_HOME")

    coordinator = Coordinator(COORDINATOR, WORLD, [
        {"taskId": "r-text", "modality": "text", "ask": "Say hello."},
        {"taskId": "r-image", "modality": "image", "ask": "What is shown?",
         "input": "data:image/png;base64,iVBORw0KGgoAAAANSUhEUgAAAAEAAAABCAYAAAAfFcSJAAAADUlEQVR42mNk"
                  "+M9QDwADhgGAWjR9awAAAABJRU5ErkJggg=="},
        {"taskId": "r-gen", "modality": "image-gen", "ask": "A blue square"},
    ])
    s = Session(x, "after-restart", env=env)
    try:
        page = s.page
        open_details(page)
        for label, value in settings.items():
            node = page.wait_node("the %r field" % label, lambda: page.entry(label))
            if label == IMAGE_KEY:  # a password field shows no text; its length is visible
                wait_for("the restored key", lambda: node.get_text_iface().get_character_count() == len(value), 10)
            else:
                wait_for("%r restored in %r" % (value, label), lambda: page.text(node) == value, 10)
            log("restored %s" % label)
        wait_found_models(page, 1)
        s.shot(shots, "02-after-restart")

        # The restored settings are the ones the worker uses.
        start_earning(page)
        results = wait_for("three results at the coordinator",
                           lambda: (lambda r: r if len(r) >= 3 else None)(coordinator.results()), 30)
        answers = {r["taskId"]: r["answer"] for r in results}
        log("results:", {k: v[:40] for k, v in answers.items()})
        check(answers["r-text"] == "Say hello.", "text answer %r" % answers["r-text"])
        check(answers["r-image"] == "A small test image.", "image answer %r" % answers["r-image"])
        check(answers["r-gen"].startswith("data:image/png;base64,"), "image-gen answer %r" % answers["r-gen"][:60])
        regs = registrations(coordinator)
        check(regs and regs[0]["id"] == settings[PAYOUT], "registered as %r" % (regs and regs[0]["id"]))
        check(regs[0]["capabilities"] == ["text", "image", "image-gen"], "capabilities %r" % regs[0]["capabilities"])

        calls = [r for r in stub.requests() if r["method"] == "POST"]
        by_model = {json.loads(r["body"]).get("model"): r for r in calls}
        check(set(by_model) == {MODELS[2], settings[VISION], "sdxl-e2e"}, "models used: %r" % sorted(by_model))
        check(by_model[MODELS[2]]["headers"].get("host", "").startswith("localhost"),
              "the text task did not go to the restored endpoint: %r" % by_model[MODELS[2]]["headers"])
        gen = by_model["sdxl-e2e"]
        check(gen["path"] == "/v1/images/generations", "image request path %r" % gen["path"])
        check(gen["headers"].get("authorization") == "Bearer " + settings[IMAGE_KEY],
              "image request authorization %r" % gen["headers"].get("authorization"))
        wait_for("Tasks done 3", lambda: page.text_of("s-tasks") == "3", 10)
        s.shot(shots, "03-restored-and-earning")
        stop_earning(page)
        s.close()
    finally:
        s.app.kill()
        coordinator.stop()
        stub.stop()


def close_while_running():
    """With "Keep earning when the window is closed" unticked, closing the window while a model
    request runs quits: status 0 once the 5 s for an answer in hand are over, nothing more sent."""
    shots = artifacts_dir("earn-close-while-running")
    coordinator = Coordinator(COORDINATOR, WORLD, [
        {"taskId": "t-slow", "modality": "text", "ask": "Take it slow, please."},
        {"taskId": "t-never", "modality": "text", "ask": "You should never see this."},
    ])
    stub = StubModel(STUB_MODEL, WORLD, {"models": MODELS, "rules": [
        {"match": {"user_contains": "slow"}, "delay_ms": 60000, "content": "too late"},
    ]})
    x = XSession()
    s = Session(x, "closing")
    try:
        page = s.page
        wait_found_models(page, 1)
        page.type_into(PAYOUT, "orvik:closer")
        open_when(page)
        keep = page.wait_node("the keep-earning box", lambda: page.check_box(KEEP))
        page.press(keep)
        wait_for("the keep-earning box unticked", lambda: not page.checked(keep), 5)
        start_earning(page)
        page.wait_log("task t-slow (text)")
        wait_for("the slow model request at the model server",
                 lambda: any("slow" in json.dumps(c) for c in stub.chats()), 10)
        s.shot(shots, "01-task-in-flight")

        helpers = s.app.descendants()
        sent_before = coordinator.worker_requests()
        chats_before = len(stub.chats())
        log("%d worker requests so far; helper processes %s" % (len(sent_before), helpers))
        # Quitting waits up to 5 s for the answer in hand; this one takes a minute.
        close_and_expect_exit(x, s.app, s.win, "the closing session", within=QUIT_WAIT + CLOSE_WITHIN)
        # Once the program and its web processes are gone, nothing can arrive any more.
        wait_for("WebKit's helper processes gone", lambda: all(pid_gone(p) for p in helpers), 10)
        check(not x.windows(), "a window is left after the close")

        sent_after = coordinator.worker_requests()
        check(len(sent_after) == len(sent_before), "requests reached the coordinator after the close: %r"
              % [r["path"] for r in sent_after[len(sent_before):]])
        check(coordinator.results() == [], "the task in progress was answered: %r" % coordinator.results())
        stats = coordinator.stats()
        check(stats["handed_out"] == 1 and stats["answered"] == 0, "coordinator stats %r" % stats)
        check(len(stub.chats()) == chats_before, "more model requests after the close")
    finally:
        s.app.kill()
        coordinator.stop()
        stub.stop()


def set_and_forget():
    """The four "When to earn" controls through the accessibility tree; then the
    desktop session starts the program from its autostart entry, and it earns
    without a click."""
    shots = artifacts_dir("earn-set-and-forget")
    data_home = os.environ["XDG_DATA_HOME"]
    coordinator = Coordinator(COORDINATOR, WORLD, [
        {"taskId": "sf-1", "modality": "text", "ask": "Earning while you were away."},
    ])
    stub = StubModel(STUB_MODEL, WORLD, {"models": MODELS})
    x = XSession()
    s = Session(x, "setting-up")
    try:
        page = s.page
        wait_found_models(page, 1)
        open_when(page)
        boxes = {label: page.wait_node("the %r check box" % label, lambda: page.check_box(label))
                 for label in (AUTORUN, SESSION, ON_BATTERY, IN_USE)}
        check({label: page.checked(box) for label, box in boxes.items()}
              == {AUTORUN: False, SESSION: False, ON_BATTERY: True, IN_USE: False},
              "the boxes at a first start: %r" % {label: page.checked(box) for label, box in boxes.items()})
        minutes = page.wait_node("the idle minutes", lambda: page.by_id("e-idlemin"))
        log("idle minutes field: role %s, name %r" % (minutes.get_role_name(), minutes.get_name()))
        check(page.text(minutes) == "3", "idle minutes %r" % page.text(minutes))

        # Each box as a person ticks it; the page saves it at once.
        expected = {"qn_e-autorun": "true", "qn_e-onbattery": "false", "qn_e-inuse": "true"}
        for label in (AUTORUN, ON_BATTERY, IN_USE):
            page.press(boxes[label])
            wait_for("%r toggled" % label, lambda: page.checked(boxes[label]) != (label == ON_BATTERY), 5)
        wait_for("the section's settings saved", lambda: all(
            stored_settings(data_home).get(k) == v for k, v in expected.items()), 10)
        page.focus(minutes, "the idle minutes")
        xdotool("key", "--clearmodifiers", "ctrl+a")
        xdotool("type", "--delay", "8", "12")
        xdotool("key", "--clearmodifiers", "Tab")
        wait_for("12 minutes saved", lambda: stored_settings(data_home).get("qn_e-idlemin") == "12", 10)
        # Back as they were, but for starting on its own.
        for label in (ON_BATTERY, IN_USE):
            page.press(boxes[label])
        wait_for("battery and in-use back", lambda: stored_settings(data_home).get("qn_e-onbattery") == "true"
                 and stored_settings(data_home).get("qn_e-inuse") == "false", 10)

        check(not os.path.exists(AUTOSTART_ENTRY), "an autostart entry before the box was ticked")
        page.press(boxes[SESSION])
        wait_for("the autostart entry", lambda: os.path.exists(AUTOSTART_ENTRY), 10)
        wait_for("the session box ticked", lambda: page.checked(boxes[SESSION]), 5)
        validated = subprocess.run(["desktop-file-validate", AUTOSTART_ENTRY], capture_output=True, text=True)
        check(validated.returncode == 0 and not validated.stdout.strip(),
              "desktop-file-validate: %s%s" % (validated.stdout, validated.stderr))
        with open(AUTOSTART_ENTRY) as f:
            entry = f.read()
        log("autostart entry:\n" + entry)
        check("\nExec=%s --background\n" % BINARY in entry, "the entry does not start this program in the background")
        s.shot(shots, "01-when-to-earn")
        check(coordinator.worker_requests() == [], "the worker spoke to the coordinator before any start")
        s.close()
    finally:
        s.app.kill()

    # The desktop session starts the program from its autostart entry.
    # (The program inherits gio's output, so gio's own output goes to a file.)
    launched_log = os.path.join(WORLD, "session-launch.stderr")
    with open(launched_log, "wb") as err:
        launcher = subprocess.run(["gio", "launch", AUTOSTART_ENTRY], stdin=subprocess.DEVNULL,
                                  stdout=subprocess.DEVNULL, stderr=err, timeout=30)
    check(launcher.returncode == 0, "gio launch failed: %s" % open(launched_log).read())
    # It earns without showing its window.
    results = wait_for("a result at the coordinator without a click", lambda: coordinator.results() or None, 30)
    check(results[0]["taskId"] == "sf-1" and results[0]["answer"] == "Earning while you were away.",
          "result %r" % results[0])
    check(not x.windows(), "the window showed at login although the program earns on its own")
    # Launched again, it shows the window of the program that runs.
    subprocess.run([BINARY], stdin=subprocess.DEVNULL, stdout=subprocess.DEVNULL, timeout=30, check=True)
    win = wait_for("the window of the program started from the autostart entry",
                   lambda: (x.windows() or [None])[0], 30)
    pid = x.pid_of(win)
    log("started by the session: window 0x%x, pid %s" % (win.id, pid))
    try:
        page = Page(pid)
        page.wait_log('started on its own: "Start earning when the program starts" is ticked')
        page.wait_log("answered: Earning while you were away.")
        wait_for("Tasks done 1", lambda: page.text_of("s-tasks") == "1", 10)
        check(page.button("Stop earning") is not None, "the worker is not running")
        screenshot(shots, "02-started-by-the-session")

        # Unticked, the session will not start it any more.
        x.focus(win)
        open_when(page)
        session_box = page.wait_node("the %r check box" % SESSION, lambda: page.check_box(SESSION))
        check(page.checked(session_box), "the session box does not show the entry")
        page.press(session_box)
        wait_for("the autostart entry gone", lambda: not os.path.exists(AUTOSTART_ENTRY), 10)
        page.press_button("Stop earning")
        page.wait_log("stopped")
        x.close(win)
        wait_for("the program's exit", lambda: pid_gone(pid), 10)
    finally:
        if not pid_gone(pid):
            os.kill(pid, 9)
def found_server():
    """A model server on LM Studio's port only: found at the first start, and the day's figures."""
    shots = artifacts_dir("earn-found-server")
    coordinator = Coordinator(COORDINATOR, WORLD, [
        {"taskId": "f-text", "modality": "text", "ask": "Name a colour."},
        {"taskId": "f-broken", "modality": "text", "ask": "A broken answer, please."},
    ])
    # LM Studio lists its models on /v1/models only. The second task's answer
    # comes back cut off, so it fails.
    stub = StubModel(STUB_MODEL, WORLD, {"models": MODELS, "disabled": ["/api/tags"], "rules": [
        {"match": {"user_contains": "broken"}, "raw": "{\"choices\":["},
        {"match": {"path": "/v1/chat/completions"}, "echo": True},
    ]}, port=1234)
    x = XSession()
    s = Session(x, "found")
    try:
        page = s.page
        found = page.wait_log("found %d model(s) at http://127.0.0.1:1234" % len(MODELS))
        log("detection:", found[0])
        endpoint = page.wait_node("the endpoint field", lambda: page.entry(ENDPOINT))
        wait_for("the endpoint found in its field", lambda: page.text(endpoint) == "http://127.0.0.1:1234", 5)
        wait_for("the first model chosen and saved",
                 lambda: stored_settings(os.environ["XDG_DATA_HOME"]).get("qn_e-model") == MODELS[0], 10)

        start_earning(page)
        wait_for("two results at the coordinator", lambda: len(coordinator.results()) >= 2, 30)
        page.wait_log("answered: Name a colour.")
        page.wait_log("model error: ")
        # The chart is an image whose accessible name states its figures.
        chart = wait_for("the chart's name with both tasks", lambda: (lambda n: n if n is not None and n.get_name() ==
                         "Tasks per 10 minutes, last 24 hours: 1 answered, 1 failed" else None)(page.by_id("s-chart")), 5)
        check(chart.get_role() == page.Atspi.Role.IMAGE, "the chart's role is %s" % chart.get_role_name())
        rates = wait_for("the task rate line", lambda: (lambda t: t if t and "50% answered" in t else None)(
            page.text_of("s-task-rate")), 5)
        log("chart:", chart.get_name(), "| tasks:", rates, "| model:", page.text_of("s-model"))
        check(page.text_of("s-model").startswith("model: "), "model line %r" % page.text_of("s-model"))
        s.shot(shots, "01-found-and-earning")
        stop_earning(page)
        s.close()
    finally:
        s.app.kill()
        coordinator.stop()
        stub.stop()


if __name__ == "__main__":
    scenario = {f.__name__: f for f in (first_task, restart, close_while_running, set_and_forget, found_server)}
    main([scenario[name] for name in sys.argv[1:]])
