"""Helpers for the end-to-end tests of orvik-quiltane.

Everything here drives real processes: the program itself, the substitute
coordinator and the stub model server, on the X display and the session bus
that tests/isolated provides. The program is looked at the way a person (or a
window manager) would: X windows and their properties, the screen, and the
accessibility tree that WebKitGTK exposes over AT-SPI.
"""

import json
import os
import signal
import subprocess
import sys
import time
import urllib.parse
import urllib.request

APP_TITLE = "ORVIK Quiltane"
APP_ID = "network.orvik.quiltane"
# The coordinator address the test build compiled into the page (CMake passes
# it in); the substitute coordinator listens on its port.
COORD_PORT = urllib.parse.urlsplit(os.environ.get("QUILTANE_COORD", "")).port
MODEL_PORT = 11434
CLOSE_WITHIN = 5.0  # seconds from the close request to the process's exit


class Failure(AssertionError):
    pass


def log(*parts):
    print("[%7.2f]" % (time.monotonic() - _T0), *parts, flush=True)


_T0 = time.monotonic()


def check(cond, message):
    if not cond:
        raise Failure(message)


def wait_for(what, probe, timeout=15.0, interval=0.05):
    """Polls probe() until it returns something truthy; returns that value."""
    deadline = time.monotonic() + timeout
    last_error = None
    while True:
        try:
            value = probe()
            if value:
                return value
        except Failure:
            raise
        except Exception as err:  # the thing looked at may be half-built
            last_error = err
        if time.monotonic() > deadline:
            extra = " (last error: %r)" % (last_error,) if last_error else ""
            raise Failure("timed out after %.1f s waiting for %s%s" % (timeout, what, extra))
        time.sleep(interval)


def close_and_expect_exit(x, app, win, what, within=CLOSE_WITHIN):
    """Closes the window as a desktop does; the process must exit with status 0 in time."""
    x.close(win)
    sent = time.monotonic()
    rc = app.wait_exit(within + 5)
    took = time.monotonic() - sent
    log("%s exited with %d %.2f s after the close request" % (what, rc, took))
    check(rc == 0, "%s: exit status %d after closing the window; stderr:\n%s" % (what, rc, app.stderr()))
    check(took <= within, "%s: took %.2f s to exit after the close request" % (what, took))


def artifacts_dir(name):
    base = os.environ.get("QUILTANE_E2E_ARTIFACTS") or os.path.join(os.environ["QUILTANE_WORLD"], "artifacts")
    path = os.path.join(base, name)
    os.makedirs(path, exist_ok=True)
    return path


def screenshot(directory, name):
    path = os.path.join(directory, name + ".png")
    subprocess.run(["import", "-window", "root", path], check=True,
                   stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
    log("screenshot", path)
    return path


# ---------------------------------------------------------------- processes

class App:
    """One launch of orvik-quiltane."""

    def __init__(self, binary, workdir, args=(), env=None, name="app"):
        self.stderr_path = os.path.join(workdir, name + ".stderr")
        self.stderr_file = open(self.stderr_path, "wb")
        full_env = dict(os.environ)
        if env:
            for key, value in env.items():
                if value is None:
                    full_env.pop(key, None)
                else:
                    full_env[key] = value
        self.proc = subprocess.Popen([binary, *args], env=full_env, cwd=workdir,
                                     stdin=subprocess.DEVNULL, stdout=subprocess.DEVNULL,
                                     stderr=self.stderr_file, start_new_session=True)
        self.pid = self.proc.pid
        log("launched", name, "pid", self.pid, " ".join(args))

    def alive(self):
        return self.proc.poll() is None

    def wait_exit(self, timeout):
        try:
            return self.proc.wait(timeout=timeout)
        except subprocess.TimeoutExpired:
            raise Failure("pid %d still running after %.1f s" % (self.pid, timeout))

    def stderr(self):
        self.stderr_file.flush()
        with open(self.stderr_path, "rb") as f:
            return f.read().decode("utf-8", "replace")

    def descendants(self):
        """Pids of the processes this launch started (WebKit's helpers)."""
        return _descendants(self.pid)

    def kill(self):
        if self.alive():
            try:
                os.killpg(self.pid, signal.SIGKILL)
            except ProcessLookupError:
                pass
            self.proc.wait()


def _descendants(pid):
    children = {}
    for entry in os.listdir("/proc"):
        if not entry.isdigit():
            continue
        try:
            with open("/proc/%s/stat" % entry) as f:
                stat = f.read()
        except OSError:
            continue
        ppid = int(stat.rsplit(")", 1)[1].split()[1])
        children.setdefault(ppid, []).append(int(entry))
    out, todo = [], [pid]
    while todo:
        for child in children.get(todo.pop(), []):
            out.append(child)
            todo.append(child)
    return out


def pid_gone(pid):
    try:
        with open("/proc/%d/stat" % pid) as f:
            state = f.read().rsplit(")", 1)[1].split()[0]
        return state == "Z"
    except OSError:
        return True


class Server:
    """A tool server (coordinator or stub model) started and stopped by a test."""

    def __init__(self, argv, workdir, name):
        self.name = name
        self.stderr_path = os.path.join(workdir, name + ".stderr")
        self.proc = subprocess.Popen(argv, stdout=subprocess.PIPE, stdin=subprocess.DEVNULL,
                                     stderr=open(self.stderr_path, "wb"), text=True)
        line = self.proc.stdout.readline()  # printed once the socket listens
        check(line.startswith("listening on "), "%s did not start: %r" % (name, line))
        self.port = int(line.split()[-1])
        log(name, "listening on", self.port)

    def stop(self):
        if self.proc.poll() is None:
            self.proc.terminate()
            try:
                self.proc.wait(timeout=5)
            except subprocess.TimeoutExpired:
                self.proc.kill()
                self.proc.wait()


_opener = urllib.request.build_opener(urllib.request.ProxyHandler({}))


def http_json(port, path, body=None):
    data = None if body is None else json.dumps(body).encode()
    req = urllib.request.Request("http://127.0.0.1:%d%s" % (port, path), data=data,
                                 method="GET" if body is None else "POST")
    if data is not None:
        req.add_header("Content-Type", "application/json")
    with _opener.open(req, timeout=10) as res:
        return json.loads(res.read().decode())


class Coordinator(Server):
    def __init__(self, binary, workdir, tasks):
        tasks_path = os.path.join(workdir, "tasks.json")
        with open(tasks_path, "w") as f:
            json.dump(tasks, f)
        super().__init__([binary, "--host", "127.0.0.1", "--port", str(COORD_PORT),
                          "--tasks", tasks_path,
                          "--results", os.path.join(workdir, "results.jsonl"),
                          "--requests", os.path.join(workdir, "requests.jsonl")],
                         workdir, "coordinator")

    def requests(self):
        return http_json(self.port, "/_coord/requests")

    def results(self):
        return http_json(self.port, "/_coord/results")

    def stats(self):
        return http_json(self.port, "/_coord/stats")

    def worker_requests(self):
        return [r for r in self.requests() if r["path"].startswith("/v1/worker/")]


class StubModel(Server):
    def __init__(self, binary, workdir, rules, port=MODEL_PORT):
        rules_path = os.path.join(workdir, "rules.json")
        with open(rules_path, "w") as f:
            json.dump(rules, f)
        super().__init__([binary, "--host", "127.0.0.1", "--port", str(port),
                          "--rules", rules_path, "--log", os.path.join(workdir, "model.jsonl")],
                         workdir, "stub-model")

    def requests(self):
        return http_json(self.port, "/_stub/log")

    def chats(self):
        return [json.loads(r["body"]) for r in self.requests() if r["path"] == "/v1/chat/completions"]


# ---------------------------------------------------------------- X11

def _prefer_abstract_x_socket():
    """Makes python-xlib reach the display the way libxcb does: abstract socket first.

    Every test world has a network namespace of its own, and abstract Unix
    sockets belong to the namespace, so each world's Xvfb is reachable there
    and nowhere else. The path /tmp/.X11-unix/X<n> is shared by all worlds
    (parallel tests can all get display :0), so it may lead to another
    world's server. python-xlib tries that path first; the program (through
    libxcb) tries the abstract name first.
    """
    from Xlib.support import unix_connect
    if getattr(unix_connect, "_quiltane_abstract_first", False):
        return
    plain = unix_connect._get_unix_socket

    def connect(address):
        if address.startswith("/tmp/.X11-unix/"):
            try:
                return plain("\0" + address)
            except OSError:
                pass
        return plain(address)

    unix_connect._get_unix_socket = connect
    unix_connect._quiltane_abstract_first = True


class XSession:
    """The X display as a window manager sees it (there is none running)."""

    def __init__(self):
        _prefer_abstract_x_socket()
        from Xlib import display
        self.X = __import__("Xlib.X", fromlist=["X"])
        self.d = display.Display()
        self.root = self.d.screen().root
        self.NET_WM_PID = self.d.intern_atom("_NET_WM_PID")
        self.NET_WM_NAME = self.d.intern_atom("_NET_WM_NAME")
        self.UTF8 = self.d.intern_atom("UTF8_STRING")
        self.WM_PROTOCOLS = self.d.intern_atom("WM_PROTOCOLS")
        self.WM_DELETE = self.d.intern_atom("WM_DELETE_WINDOW")

    def title(self, win):
        prop = win.get_full_property(self.NET_WM_NAME, self.UTF8)
        if prop is not None:
            value = prop.value
            return value.decode("utf-8") if isinstance(value, bytes) else value
        name = win.get_wm_name()
        return name.decode("latin-1") if isinstance(name, bytes) else name

    def pid_of(self, win):
        prop = win.get_full_property(self.NET_WM_PID, self.X.AnyPropertyType)
        return prop.value[0] if prop is not None and len(prop.value) else None

    def windows(self, title=APP_TITLE, pid=None, mapped_only=True):
        """Top-level windows with this title (and owner pid, when given)."""
        from Xlib import error
        found = []
        for win in self.root.query_tree().children:
            try:
                if mapped_only and win.get_attributes().map_state != self.X.IsViewable:
                    continue
                if self.title(win) != title:
                    continue
                if pid is not None and self.pid_of(win) != pid:
                    continue
            except error.XError:
                continue  # gone meanwhile
            found.append(win)
        return found

    def wait_window(self, app, timeout=30.0):
        def probe():
            check(app.alive(), "the program exited (status %s) before showing its window:\n%s"
                  % (app.proc.returncode, app.stderr()))
            wins = self.windows(pid=app.pid)
            return wins[0] if len(wins) == 1 else None
        try:
            win = wait_for("the window of pid %d" % app.pid, probe, timeout)
        except Failure as err:
            if not app.alive():
                raise
            raise Failure("%s; windows: %r; stderr so far:\n%s" % (
                err, [(hex(w.id), self.pid_of(w)) for w in self.windows(mapped_only=False)], app.stderr()))
        log("window 0x%x of pid %d" % (win.id, app.pid))
        return win

    def size(self, win):
        g = win.get_geometry()
        return g.width, g.height

    def request_size(self, win, width, height):
        win.configure(width=width, height=height)
        self.d.sync()

    def close(self, win):
        """Asks the window to close, as a window manager's close button does."""
        from Xlib.protocol import event
        ev = event.ClientMessage(window=win, client_type=self.WM_PROTOCOLS,
                                 data=(32, [self.WM_DELETE, self.X.CurrentTime, 0, 0, 0]))
        win.send_event(ev, event_mask=0)
        self.d.sync()

    def page_pixels(self, win):
        """A grid of pixels over the window's area, as (r, g, b)."""
        width, height = self.size(win)
        image = self.root.get_image(0, 0, width, height, self.X.ZPixmap, 0xFFFFFFFF)
        data = image.data
        stride = len(data) // height
        pixels = []
        for y in range(5, height, 12):
            for x in range(5, width, 12):
                o = y * stride + x * 4
                b, g, r = data[o], data[o + 1], data[o + 2]
                pixels.append((r, g, b))
        return pixels

    def page_drawn(self, win):
        """(distinct colours, dark share) once the page is on screen, else False.

        The page is dark with text and a coloured button on it; a web view that
        has not painted yet (or none) is one flat colour.
        """
        pixels = self.page_pixels(win)
        distinct = len(set(pixels))
        dark = sum(1 for r, g, b in pixels if max(r, g, b) < 48) / len(pixels)
        return distinct >= 30 and dark >= 0.5 and (distinct, dark)

    def focus(self, win):
        subprocess.run(["xdotool", "windowfocus", "--sync", str(win.id)], check=True, timeout=10)


def xdotool(*args):
    subprocess.run(["xdotool", *args], check=True, timeout=30)


# ---------------------------------------------------------------- AT-SPI

class Page:
    """The page of one launch, seen through the accessibility tree."""

    def __init__(self, pid, timeout=45.0):
        import gi
        gi.require_version("Atspi", "2.0")
        from gi.repository import Atspi
        self.Atspi = Atspi
        self.pid = pid
        self.doc = wait_for("the page's document in the accessibility tree", self._find_doc, timeout,
                            interval=0.1)
        self.wait_node("the Earn heading", lambda: self.heading("Earn"), timeout)

    def _windows(self):
        """The program's windows (accessible frames titled APP_TITLE)."""
        desktop = self.Atspi.get_desktop(0)
        for i in range(desktop.get_child_count()):
            app = desktop.get_child_at_index(i)
            if app is None or app.get_process_id() != self.pid:
                continue
            for j in range(app.get_child_count()):
                frame = app.get_child_at_index(j)
                if frame is not None and frame.get_name() == APP_TITLE:
                    yield frame

    def _find_doc(self):
        for frame in self._windows():
            return self._doc_below(frame, 0)
        return None

    def shown_documents(self):
        """The web documents the window shows now: the page's, and a web app's
        over it while its tab is chosen (a web view of its own)."""
        A = self.Atspi
        found = []

        def walk(node, depth):
            if node is None or depth > 12:
                return
            if node.get_role() == A.Role.DOCUMENT_WEB:
                if node.get_state_set().contains(A.StateType.SHOWING):
                    found.append(node)
                return
            for i in range(node.get_child_count()):
                walk(node.get_child_at_index(i), depth + 1)

        for frame in self._windows():
            walk(frame, 0)
        return found

    def _doc_below(self, node, depth):
        if node is None or depth > 12:
            return None
        if node.get_role() == self.Atspi.Role.DOCUMENT_WEB:
            return node
        for i in range(node.get_child_count()):
            found = self._doc_below(node.get_child_at_index(i), depth + 1)
            if found is not None:
                return found
        return None

    def _matches(self, attributes=None, roles=()):
        A = self.Atspi
        rule = A.MatchRule.new(A.StateSet.new([]), A.CollectionMatchType.ALL,
                               attributes or {}, A.CollectionMatchType.ALL,
                               list(roles), A.CollectionMatchType.ANY,
                               [], A.CollectionMatchType.ALL, False)
        # The document node found first can be the one WebKit shows before the
        # page has loaded, which offers no search: find the document again.
        collection = self.doc.get_collection_iface() if self.doc is not None else None
        if collection is None:
            self.doc = self._find_doc()
            collection = self.doc.get_collection_iface() if self.doc is not None else None
            if collection is None:
                return []
        return collection.get_matches(rule, A.CollectionSortOrder.CANONICAL, 0, True)

    def by_id(self, element_id):
        found = self._matches({"id": element_id})
        return found[0] if found else None

    def by_role(self, role, name=None):
        """Nodes of a role, optionally with this accessible name (case-insensitive)."""
        nodes = self._matches(roles=[role])
        if name is None:
            return nodes
        return [n for n in nodes if (n.get_name() or "").casefold() == name.casefold()]

    def button(self, name):
        found = self.by_role(self.Atspi.Role.PUSH_BUTTON, name)
        return found[0] if found else None

    def heading(self, name):
        found = self.by_role(self.Atspi.Role.HEADING, name)
        return found[0] if found else None

    def check_box(self, label):
        found = self.by_role(self.Atspi.Role.CHECK_BOX, label)
        return found[0] if found else None

    def checked(self, node):
        return node.get_state_set().contains(self.Atspi.StateType.CHECKED)

    def entry(self, label):
        A = self.Atspi
        found = self.by_role(A.Role.ENTRY, label) + self.by_role(A.Role.PASSWORD_TEXT, label)
        return found[0] if found else None

    def wait_node(self, what, probe, timeout=10.0):
        return wait_for(what, probe, timeout)

    @staticmethod
    def text(node):
        t = node.get_text_iface()
        if t is None:
            return node.get_name() or ""
        return t.get_text(0, t.get_character_count())

    def text_of(self, element_id):
        node = self.by_id(element_id)
        return None if node is None else self.text(node)

    def press(self, node):
        action = node.get_action_iface()
        names = [action.get_action_name(i) for i in range(action.get_n_actions())]
        index = next((i for i, n in enumerate(names) if n in ("press", "click", "activate")), 0)
        action.do_action(index)

    def press_button(self, name):
        self.press(self.wait_node("the %r button" % name, lambda: self.button(name)))

    def focus(self, node, what):
        node.get_component_iface().grab_focus()
        wait_for("focus on " + what,
                 lambda: node.get_state_set().contains(self.Atspi.StateType.FOCUSED), 5)

    def type_into(self, label, text):
        """Focuses the field named by its label, selects what it holds and types text."""
        node = self.wait_node("the %r field" % label, lambda: self.entry(label))
        self.focus(node, label)
        xdotool("key", "--clearmodifiers", "ctrl+a")
        xdotool("type", "--delay", "8", text)
        if node.get_role() != self.Atspi.Role.PASSWORD_TEXT:
            wait_for("%r in the %r field" % (text, label), lambda: self.text(node) == text, 5)
        return node

    def log_lines(self):
        box = self.by_id("log")
        if box is None:
            return []
        return [self.text(box.get_child_at_index(i)) for i in range(box.get_child_count())]

    def wait_log(self, fragment, timeout=15.0):
        return wait_for("a log line holding %r" % fragment,
                        lambda: [l for l in self.log_lines() if fragment in l], timeout)


# ---------------------------------------------------------------- running

def main(scenarios):
    """Runs the named scenario functions in order; the exit status says how it went."""
    failed = 0
    for fn in scenarios:
        started = time.monotonic()
        log("=== " + fn.__name__)
        try:
            fn()
            log("--- ok %s (%.1f s)" % (fn.__name__, time.monotonic() - started))
        except Exception as err:
            failed += 1
            import traceback
            traceback.print_exc()
            log("--- FAILED %s: %s" % (fn.__name__, err))
    sys.exit(1 if failed else 0)
