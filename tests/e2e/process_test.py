#!/usr/bin/python3
"""Process-level checks of the real orvik-quiltane binary on a real X display.

usage: process_test.py SCENARIO   (window | arguments | no_display | data_dir)
env:   QUILTANE_APP = path of orvik-quiltane
"""

import os
import stat
import sys
import time

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from quiltane_e2e import (APP_ID, APP_TITLE, App, XSession, artifacts_dir, check,  # noqa: E402
                          close_and_expect_exit, log, main, screenshot, wait_for)

BINARY = os.environ["QUILTANE_APP"]
WORLD = os.environ["QUILTANE_WORLD"]


def window():
    """One window, its title and sizes, the page drawn, a second launch handing over, closing."""
    shots = artifacts_dir("process-window")
    x = XSession()
    first = App(BINARY, WORLD, name="first")
    try:
        win = x.wait_window(first)
        check(x.title(win) == APP_TITLE, "title %r" % x.title(win))
        check(len(x.windows()) == 1, "expected one window, found %d" % len(x.windows()))
        check(x.size(win) == (1180, 820), "initial inner size %s, not 1180x820" % (x.size(win),))

        hints = win.get_wm_normal_hints()
        from Xlib import Xutil
        check(hints.flags & Xutil.PMinSize, "WM_NORMAL_HINTS carries no minimum size")
        check((hints.min_width, hints.min_height) == (900, 640),
              "minimum size %dx%d, not 900x640" % (hints.min_width, hints.min_height))
        check(not (hints.flags & Xutil.PMaxSize) or (hints.max_width, hints.max_height) == (0, 0)
              or hints.max_width >= 10000, "a maximum size is set: %dx%d" % (hints.max_width, hints.max_height))

        drawn = wait_for("the page drawn in the window", lambda: x.page_drawn(win), 20, interval=0.2)
        log("page drawn: %d distinct colours, %.0f%% dark" % (drawn[0], drawn[1] * 100))
        screenshot(shots, "01-first-window")

        # A resize request below the minimum ends at the minimum or above.
        x.request_size(win, 500, 400)
        size = wait_for("the window to settle at 900x640 or more after a 500x400 request",
                        lambda: (lambda s: s if s[0] >= 900 and s[1] >= 640 else None)(x.size(win)), 5)
        log("after a 500x400 request the window is %dx%d" % size)
        x.request_size(win, 1300, 900)
        wait_for("the window to grow to 1300x900", lambda: x.size(win) == (1300, 900), 5)

        # A second launch hands over to the first and ends: one program, one window.
        second = App(BINARY, WORLD, name="second")
        check(second.wait_exit(10) == 0, "the second launch: status %s; stderr:\n%s"
              % (second.proc.returncode, second.stderr()))
        check(first.alive(), "the first instance ended when the second was launched")
        check(len(x.windows()) == 1, "expected one window, found %d" % len(x.windows()))
        check(x.size(win) == (1300, 900), "the first window changed when the second launch handed over")

        close_and_expect_exit(x, first, win, "the first instance")
        wait_for("no window left", lambda: not x.windows(), 5)
    finally:
        first.kill()


def arguments():
    """GTK's own options are GTK's; anything else is a usage error, and no window opens."""
    x = XSession()
    bad = App(BINARY, WORLD, args=["--not-a-gtk-option", "notes.txt"], name="bad-args")
    try:
        rc = bad.wait_exit(15)
        check(rc == 2, "exit status %d, not 2, for an unknown option" % rc)
        check("\norvik-quiltane: unknown option '--not-a-gtk-option'\n" in "\n" + bad.stderr(),
              "stderr:\n" + bad.stderr())
        check(not x.windows(), "a window opened for a usage error")
    finally:
        bad.kill()
    app = App(BINARY, WORLD, args=["--class=QuiltaneTest"], name="gtk-option")
    try:
        win = x.wait_window(app)
        check(x.size(win) == (1180, 820), "size %s with a GTK option" % (x.size(win),))
        check((win.get_wm_class() or ("", ""))[1] == "QuiltaneTest", "WM_CLASS %r" % (win.get_wm_class(),))
        wait_for("the page drawn", lambda: x.page_drawn(win), 20, interval=0.2)
        check(os.path.isdir(os.path.join(WORLD, "data", APP_ID)), "no data directory")
        close_and_expect_exit(x, app, win, "the instance with a GTK option")
    finally:
        app.kill()


def no_display():
    """Without a display: status 101 and the GTK report, at once."""
    check("DISPLAY" not in os.environ, "this scenario needs to run without a display")
    app = App(BINARY, WORLD, name="nodisplay")
    rc = app.wait_exit(15)
    err = app.stderr()
    log("exit status", rc, "stderr:", err.strip())
    check(rc == 101, "exit status %d, not 101" % rc)
    check("Failed to initialize gtk backend!" in err, "stderr lacks the GTK report:\n" + err)
    check(not os.path.exists(os.path.join(WORLD, "data", APP_ID)),
          "a data directory was made although start-up failed")


def data_dir():
    """Where the web view's data goes, and a data directory that cannot be made."""
    x = XSession()
    home = os.environ["HOME"]
    under_home = os.path.join(home, ".local", "share", APP_ID)

    # A relative XDG_DATA_HOME is ignored: the data goes below $HOME/.local/share.
    os.makedirs(os.path.join(WORLD, "cwd"))
    app = App(BINARY, os.path.join(WORLD, "cwd"), env={"XDG_DATA_HOME": "rel/data"}, name="relative")
    try:
        win = x.wait_window(app)
        check(os.path.isdir(under_home), "no %s with a relative XDG_DATA_HOME" % under_home)
        check(not os.path.exists(os.path.join(WORLD, "cwd", "rel")),
              "a relative XDG_DATA_HOME was used below the working directory")
        close_and_expect_exit(x, app, win, "the relative-XDG instance")
    finally:
        app.kill()

    # An absolute path that does not exist yet is made, with every missing parent.
    base = os.path.join(WORLD, "fresh", "deeper", "data")
    made = [os.path.join(WORLD, "fresh"), os.path.join(WORLD, "fresh", "deeper"), base,
            os.path.join(base, APP_ID)]
    app = App(BINARY, WORLD, env={"XDG_DATA_HOME": base}, name="absolute")
    try:
        win = x.wait_window(app)
        for path in made:
            check(os.path.isdir(path), "%s was not created" % path)
            mode = stat.S_IMODE(os.stat(path).st_mode)
            log("created %s mode %o" % (path, mode))
            check(mode == 0o700, "%s has mode %o, not 700" % (path, mode))
        close_and_expect_exit(x, app, win, "the absolute-XDG instance")
    finally:
        app.kill()

    # Below a regular file no directory can be made: status 101, a report, no window.
    blocker = os.path.join(WORLD, "a-file")
    with open(blocker, "w") as f:
        f.write("not a directory\n")
    app = App(BINARY, WORLD, env={"XDG_DATA_HOME": os.path.join(blocker, "data")}, name="blocked")
    try:
        deadline = time.monotonic() + 15
        while app.alive() and time.monotonic() < deadline:
            check(not x.windows(pid=app.pid), "a window opened although the data directory is unusable")
            time.sleep(0.02)
        rc = app.wait_exit(1)
        err = app.stderr()
        log("exit status", rc, "stderr:", err.strip())
        check(rc == 101, "exit status %d, not 101, with an unusable data directory" % rc)
        check(err.strip() and ("a-file" in err or "director" in err),
              "no report naming the data directory on stderr:\n" + err)
        check(not x.windows(), "a window is left")
    finally:
        app.kill()


if __name__ == "__main__":
    scenario = {f.__name__: f for f in (window, arguments, no_display, data_dir)}
    main([scenario[name] for name in sys.argv[1:]])
