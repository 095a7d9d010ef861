#!/usr/bin/python3
"""Takes a PNG of the real window's Earn view after some minutes of earning.

Run by scripts/screenshot inside tests/isolated (a display, a session bus and
a network namespace of its own). The program starts fresh against the
substitute coordinator (the demo tasks, handed out in a loop) and the stub
model server on LM Studio's port, 1234, which the first detection finds by
itself. The stub answers with the delays and lengths of a small real model,
so the rates are those of a plausible machine; every figure shown is the
page's own, from this run.

usage: earn_screenshot.py APP COORDINATOR STUB_MODEL DEMO_TASKS OUT.png MINUTES
"""

import json
import os
import subprocess
import sys
import time

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "tests", "e2e"))
from quiltane_e2e import (App, Page, Server, XSession, check, log, wait_for,  # noqa: E402
                          xdotool)

COORD_PORT = 8787  # the demo build's coordinator
MODEL_PORT = 1234
DETAILS = "Vision and image creation (optional)"

# About 25 tokens per second for a free answer, a quick label, a slower look at an image.
ANSWER = ("A local language model runs on your own computer, reads the prompt it is given and writes "
          "the most likely continuation one token at a time, so your text never has to leave the "
          "machine and the answer arrives without a round trip to a remote service.")
RULES = {
    "models": ["llama3.2:latest", "qwen2.5:7b", "llava:7b"],
    "disabled": ["/api/tags"],  # LM Studio lists its models on /v1/models only
    "rules": [
        {"match": {"system_contains": "classifier"}, "pick_label": 0, "delay_ms": 700},
        {"match": {"has_image": True}, "content": "A small square picture in two colours.", "delay_ms": 2600},
        {"match": {"path": "/v1/chat/completions"}, "content": ANSWER, "delay_ms": 2200},
    ],
}


def main(app_bin, coordinator_bin, stub_bin, tasks, out, minutes):
    world = os.environ["QUILTANE_WORLD"]
    rules_path = os.path.join(world, "rules.json")
    with open(rules_path, "w") as f:
        json.dump(RULES, f)
    servers = [
        Server([coordinator_bin, "--host", "127.0.0.1", "--port", str(COORD_PORT), "--tasks", tasks, "--loop"],
               world, "coordinator"),
        Server([stub_bin, "--host", "127.0.0.1", "--port", str(MODEL_PORT), "--rules", rules_path],
               world, "stub-model"),
    ]
    x = XSession()
    app = App(app_bin, world, name="screenshot")
    try:
        win = x.wait_window(app)
        page = Page(app.pid)
        x.focus(win)
        page.wait_log("found 3 model(s) at http://127.0.0.1:%d" % MODEL_PORT)

        page.type_into("Payout address or worker name", "orvik:demo-worker")
        summary = page.wait_node("the %r summary" % DETAILS,
                                 lambda: [n for n in page._matches() if (n.get_name() or "") == DETAILS][:1])[0]
        page.focus(summary, "the optional section's summary")
        xdotool("key", "--clearmodifiers", "Return")
        page.type_into("Vision model (reads images)", "llava:7b")
        page.focus(summary, "the optional section's summary")
        xdotool("key", "--clearmodifiers", "Return")
        wait_for("the optional section closed", lambda: page.entry("Vision model (reads images)") is None, 5)

        page.press_button("Start earning")
        page.wait_node("the Stop earning button", lambda: page.button("Stop earning"), 5)
        until = time.monotonic() + minutes * 60
        while time.monotonic() < until:
            time.sleep(min(30, max(0, until - time.monotonic())))
            log("tasks done:", page.text_of("s-tasks"), "|", page.text_of("s-task-rate"), "|",
                page.text_of("s-earn-rate"), "|", page.text_of("s-model"))
        chart = page.by_id("s-chart")
        log("chart:", chart.get_name() if chart is not None else None)
        check(app.alive(), "the program exited while earning:\n" + app.stderr())

        wait_for("the page painted", lambda: x.page_drawn(win), 40, interval=0.2)
        width, height = x.size(win)
        subprocess.run(["import", "-window", "root", "-crop", "%dx%d+0+0" % (width, height), "+repage",
                        "-strip", out], check=True)
        log("saved", out, "(%dx%d)" % (width, height))
        x.close(win)
        app.wait_exit(15)
    finally:
        app.kill()
        for server in servers:
            server.stop()


if __name__ == "__main__":
    if len(sys.argv) != 7:
        sys.exit(__doc__)
    main(*sys.argv[1:6], float(sys.argv[6]))
