#!/usr/bin/env python3
"""Runs the real `pelorin` program on an X display, against the local stand-ins, the way a person
would: it finds the program's windows, clicks into them where the layouts put the views, and
takes screenshots. The demo and the window tests share it.

    with DesktopSession(build_dir, work_dir) as s:     # own Xvfb unless a display is given
        s.start_tray()                                 # a system tray (trayer) on that display
        app = s.start_program()
        deploy = s.wait_window("deploy")
        s.click(deploy, 2006)                          # the view's centre, from res/101.xml
        s.screenshot(deploy, "page.png")
    # everything started here is stopped: program, tray, stand-ins, X server

Nothing leaves 127.0.0.1: the settings point at the stand-ins, the analytics receiver included,
and the program gets a private home, registry store, runtime folder and no session bus of the
person running this.
"""

import ctypes
import ctypes.util
import json
import os
import re
import shutil
import signal
import subprocess
import sys
import time
import xml.etree.ElementTree as ElementTree

HERE = os.path.dirname(os.path.abspath(__file__))
REPO = os.path.dirname(os.path.dirname(HERE))
sys.path.insert(0, os.path.join(REPO, "tools", "peers"))

import peers  # noqa: E402  (the folder is put on the path just above)

# The windows by their layout; the program's windows are told apart by their size.
LAYOUTS = {
    "loading": os.path.join(REPO, "res", "102.xml"),
    "deploy": os.path.join(REPO, "res", "101.xml"),
    "models": os.path.join(REPO, "res", "108.xml"),
    "popup": os.path.join(REPO, "res", "109.xml"),
}


class SessionError(RuntimeError):
    pass


def wait_until(predicate, timeout, what, interval=0.05):
    """The predicate's first true value; raises SessionError after timeout seconds."""
    deadline = time.monotonic() + timeout
    while True:
        value = predicate()
        if value:
            return value
        if time.monotonic() >= deadline:
            raise SessionError(f"timed out after {timeout:.0f} s waiting for {what}")
        time.sleep(interval)


def layer_size(layout):
    root = ElementTree.parse(layout).getroot()
    return int(root.get("width", "0")), int(root.get("height", "0"))


class Window:
    def __init__(self, wid, x, y, width, height, kind):
        self.id, self.x, self.y, self.width, self.height, self.kind = wid, x, y, width, height, kind

    def __repr__(self):
        return f"<{self.kind} window {self.id} {self.width}x{self.height}+{self.x}+{self.y}>"


class DesktopSession:
    def __init__(self, build_dir, work_dir, display=None, model_mode=None, extra_env=None,
                 screen="1280x1024x24", package_kinds="linux"):
        self.build = os.path.abspath(build_dir)
        self.work = os.path.abspath(work_dir)
        self.display = display
        self.screen = screen
        self.model_mode = model_mode
        self.extra_env = dict(extra_env or {})
        # "linux": the publishers' packages (archive, AppImage); "setup": setup programs.
        self.package_kinds = package_kinds
        self.xvfb = None
        self.tray = None
        self.compositor = None
        self.programs = []
        self.peers = None
        self.preview = os.path.join(self.build, "bin", "pelorin-layout-preview")
        self.home = os.path.join(self.work, "home")
        self.program_dir = os.path.join(self.work, "program")
        self.chatbox_log = os.path.join(self.work, "chatbox-starts.jsonl")
        self._rects = {}
        self._logs = []
        self._machine_values = {}

    # ---- set-up and tear-down

    def __enter__(self):
        try:
            self._start()
        except BaseException:
            self.stop()
            raise
        return self

    def __exit__(self, *_exc):
        self.stop()

    def _start(self):
        os.makedirs(self.work, exist_ok=True)
        if not self.display:
            self._start_xvfb()
        self.peers = peers.Peers(workdir=os.path.join(self.work, "peers"), model_server=False,
                                 peers_bin=os.path.join(self.build, "peers-bin"),
                                 datpack=os.path.join(self.build, "bin", "datpack"),
                                 package_kinds=self.package_kinds)
        self.peers.__enter__()
        if self.peers.missing:
            raise SessionError("the stand-ins could not publish " + ", ".join(self.peers.missing))
        self._make_program_dir()
        for folder in (".config", ".cache"):
            os.makedirs(os.path.join(self.home, folder), exist_ok=True)
        os.makedirs(os.path.join(self.work, "registry"), exist_ok=True)
        os.makedirs(os.path.join(self.work, "run"), mode=0o700, exist_ok=True)

    def _start_xvfb(self):
        read_end, write_end = os.pipe()
        self.xvfb = subprocess.Popen(
            # -noreset: the server must not start afresh whenever its last client goes (a probe
            # of ours), or the program's connection can land in the middle of that reset.
            ["Xvfb", "-displayfd", str(write_end), "-screen", "0", self.screen, "-nolisten", "tcp",
             "-dpi", "96", "-noreset"], pass_fds=(write_end,), stdout=subprocess.DEVNULL,
            stderr=self._log_file("xvfb.err"))
        os.close(write_end)
        with os.fdopen(read_end) as announced:
            number = announced.readline().strip()
        if not number:
            raise SessionError("Xvfb did not start")
        self.display = ":" + number

    def _make_program_dir(self):
        """The shipped data files beside the program, the stand-ins' CA as certificate bundle."""
        if os.path.exists(self.program_dir):
            shutil.rmtree(self.program_dir)
        shutil.copytree(os.path.join(self.build, "bin", "data"),
                        os.path.join(self.program_dir, "data"))
        ressrc = os.path.join(self.build, "bin", "ressrc")
        if os.path.isdir(ressrc):
            shutil.copytree(ressrc, os.path.join(self.program_dir, "ressrc"))
        shutil.copy(self.peers.cacert, os.path.join(self.program_dir, "data", "cacert.pem"))
        # The program loads its unpacker from its own folder.
        unpacker = os.path.join(self.build, "bin", "libpelorin-unpack.so")
        if os.path.exists(unpacker):
            os.symlink(unpacker, os.path.join(self.program_dir, "libpelorin-unpack.so"))
        # The shipped package configuration names the publishers' own addresses; the program
        # here starts from the stand-ins' copy instead, so no fallback ever leaves this machine.
        peers.pack_dat(self.peers.datpack, self.peers.linux_config_text,
                       os.path.join(self.program_dir, "data", "pelor_config.dat"))

    def _log_file(self, name):
        log = open(os.path.join(self.work, name), "ab")
        self._logs.append(log)
        return log

    def stop(self):
        for process in self.programs:
            _end(process)
        self.programs = []
        for helper in (self.tray, self.compositor):
            if helper:
                _end(helper)
        self.tray = self.compositor = None
        # The tray program and model server a deployment started stay, as for a user.
        if os.path.isdir(self.home):
            peers.kill_processes_under(self.home)
        peers.kill_processes_with_env("PELORIN_SESSION", self.work)
        if self.peers:
            self.peers.__exit__(None, None, None)
            self.peers = None
        if self.xvfb:
            _end(self.xvfb)
            self.xvfb = None
        for log in self._logs:
            log.close()
        self._logs = []

    # ---- what runs on the display

    def environment(self):
        env = {k: v for k, v in os.environ.items()
               if not k.startswith(("PELORIN_", "XDG_", "DBUS_", "OLLAMA_", "WAYLAND_"))
               and k not in ("http_proxy", "https_proxy", "all_proxy", "no_proxy",
                             "HTTP_PROXY", "HTTPS_PROXY", "ALL_PROXY", "NO_PROXY")}
        env.update(self.peers.environment())
        env.update({
            "DISPLAY": self.display,
            "GDK_BACKEND": "x11",
            "NO_AT_BRIDGE": "1",
            "HOME": self.home,
            "XDG_CONFIG_HOME": os.path.join(self.home, ".config"),
            "XDG_CACHE_HOME": os.path.join(self.home, ".cache"),
            "XDG_DATA_HOME": os.path.join(self.home, ".local", "share"),
            "XDG_RUNTIME_DIR": os.path.join(self.work, "run"),
            # No session bus: the person's own desktop never sees a test run.
            "DBUS_SESSION_BUS_ADDRESS": "unix:path=" + os.path.join(self.work, "run", "no-bus"),
            "PELORIN_REGISTRY_DIR": os.path.join(self.work, "registry"),
            "PELORIN_PROGRAM_DIR": self.program_dir + "/",
            "PELORIN_FAKE_CHATBOX_LOG": self.chatbox_log,
            "PELORIN_SESSION": self.work,
            # The stand-ins carry the outside programs' names, and the program stops them by
            # name: only its own, in this session's folder, never a real one of the user's.
            "PELORIN_KILL_SCOPE": self.work,
        })
        if self.model_mode:
            env["PELORIN_FAKE_OLLAMA_MODE"] = self.model_mode
        env.update(self.extra_env)
        return env

    def start_compositor(self, background="#dfe3ea"):
        """A desktop background and a compositing manager, so windows with see-through edges
        (rounded corners, shadows) look on screenshots as they do on a desktop."""
        env = {**os.environ, "DISPLAY": self.display}
        # A one-colour pattern rather than -solid: it leaves a root pixmap the compositor paints.
        subprocess.run(["xsetroot", "-mod", "1", "1", "-fg", background, "-bg", background],
                       env=env, check=True)
        self.compositor = subprocess.Popen(["xcompmgr"], env=env, stdout=subprocess.DEVNULL,
                                           stderr=self._log_file("xcompmgr.err"))
        time.sleep(0.3)  # it has to own the screen before the first window maps

    def start_tray(self):
        """A system tray in the top right corner for the program's icon."""
        self.tray = subprocess.Popen(
            ["trayer", "--edge", "top", "--align", "right", "--widthtype", "request",
             "--height", "32", "--SetDockType", "true", "--transparent", "false"],
            env=self.environment(), stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
        wait_until(lambda: self._search(["--class", "trayer"]), 10, "the tray")

    def start_program(self, *args):
        log = self._log_file("pelorin.out")
        process = subprocess.Popen([os.path.join(self.build, "bin", "pelorin"), *args],
                                   env=self.environment(), stdout=log, stderr=log)
        self.programs.append(process)
        return process

    def enable_log(self):
        """Switches the program's log on (the machine-wide switch in the registry store)."""
        self._machine_values["enableLog"] = True
        self._write_machine_store()

    def set_installed_version(self, version):
        """What the program's setup records, so the window shows a version."""
        self._machine_values["DisplayVersion"] = version
        self._write_machine_store()

    def _write_machine_store(self):
        lines = ["Windows Registry Editor Version 5.00", ""]
        if self._machine_values.get("enableLog"):
            lines += ["[HKEY_LOCAL_MACHINE\\software\\quillmoor]", '"enableLog"=dword:00000001', ""]
        if "DisplayVersion" in self._machine_values:
            lines += ["[HKEY_LOCAL_MACHINE\\Software\\Microsoft\\Windows\\CurrentVersion\\Uninstall\\Pelorin]",
                      f'"DisplayVersion"="{self._machine_values["DisplayVersion"]}"', ""]
        path = os.path.join(self.work, "registry", "HKEY_LOCAL_MACHINE.reg")
        with open(path, "w", encoding="utf-8") as out:
            out.write("\n".join(lines))

    def regions_changed(self, window, reference, rects):
        """For each rect (screen pixels), whether the screen inside it differs from the same
        part of `reference`, an earlier screenshot of `window`."""
        now = self.screenshot(os.path.join(self.work, "probe.png"), window)
        answers = []
        for left, top, right, bottom in rects:
            crop = f"{right - left}x{bottom - top}+{left - window.x}+{top - window.y}"
            result = subprocess.run(["compare", "-metric", "AE", "-extract", crop, reference,
                                     now, "null:"], capture_output=True, text=True)
            try:
                answers.append(float(result.stderr.split()[0]) > 0)
            except (ValueError, IndexError):
                answers.append(result.returncode == 1)
        return answers

    def wait_failure_look(self, window, idle, timeout):
        """Until the failure line shows and the start button is back as it was when idle."""
        failure = self.view_rect(window, 2009, hidden=(3000,))
        start = self.view_rect(window, 2006, hidden=(3000,))
        self.park_pointer()  # a button under the pointer looks hovered
        wait_until(lambda: self.regions_changed(window, idle, [failure, start]) == [True, False],
                   timeout, "the failure look", interval=0.5)

    def log_text(self):
        path = os.path.join(self.home, ".config", "quillmoor", "log", "Pelorin.log.txt")
        try:
            with open(path, encoding="utf-8-sig", errors="replace") as source:
                return source.read()
        except OSError:
            return ""

    # ---- windows

    def _search(self, args):
        result = subprocess.run(["xdotool", "search", "--onlyvisible", *args],
                                env={**os.environ, "DISPLAY": self.display},
                                capture_output=True, text=True)
        return [int(w) for w in result.stdout.split()]

    def _geometry(self, wid):
        result = subprocess.run(["xdotool", "getwindowgeometry", "--shell", str(wid)],
                                env={**os.environ, "DISPLAY": self.display},
                                capture_output=True, text=True)
        values = dict(line.split("=", 1) for line in result.stdout.split() if "=" in line)
        try:
            return tuple(int(values[k]) for k in ("X", "Y", "WIDTH", "HEIGHT"))
        except KeyError:
            return None

    def windows(self, process=None):
        """The visible windows of the program (of `process`, else of every start)."""
        found = []
        pids = [process.pid] if process else [p.pid for p in self.programs]
        for pid in pids:
            for wid in self._search(["--pid", str(pid)]):
                geometry = self._geometry(wid)
                if geometry:
                    found.append(Window(wid, *geometry, self._kind(geometry[2], geometry[3])))
        return found

    def _kind(self, width, height):
        for kind, layout in LAYOUTS.items():
            if not os.path.exists(layout):
                continue
            w, h = layer_size(layout)
            if not (w and h):
                continue
            scale = width / w
            # Same shape at a scale a desktop uses (tool tips are small and of any shape).
            if 0.9 <= scale <= 4 and abs(scale - height / h) < 0.02:
                return kind
        return "other"

    def wait_window(self, kind, timeout=20, process=None):
        def find():
            matches = [w for w in self.windows(process) if w.kind == kind]
            return matches[0] if matches else None
        return wait_until(find, timeout, f"the {kind} window")

    def wait_no_window(self, kind, timeout=20, process=None):
        wait_until(lambda: not [w for w in self.windows(process) if w.kind == kind], timeout,
                   f"the {kind} window to go")

    def view_rect(self, window, view_id, hidden=()):
        """The view's rectangle in screen pixels, with the views in `hidden` hidden."""
        key = (window.kind, view_id, tuple(hidden))
        if key not in self._rects:
            args = [self.preview, LAYOUTS[window.kind], "--rect", str(view_id)]
            for other in hidden:
                args += ["--state", f"{other}=hidden"]
            result = subprocess.run(args, capture_output=True, text=True,
                                    env={**os.environ, "PELORIN_HEADLESS": "1"})
            if result.returncode != 0:
                raise SessionError(f"view {view_id} of {window.kind}: {result.stderr.strip()}")
            self._rects[key] = [int(v) for v in result.stdout.split()[1:5]]
        left, top, right, bottom = self._rects[key]
        scale = window.width / layer_size(LAYOUTS[window.kind])[0]
        return (window.x + round(left * scale), window.y + round(top * scale),
                window.x + round(right * scale), window.y + round(bottom * scale))

    def xdotool(self, *args):
        subprocess.run(["xdotool", *args], env={**os.environ, "DISPLAY": self.display},
                       check=True, capture_output=True)

    def click(self, window, view_id, hidden=(), button=1):
        left, top, right, bottom = self.view_rect(window, view_id, hidden)
        self.click_at((left + right) // 2, (top + bottom) // 2, button)

    def click_at(self, x, y, button=1):
        # No --sync: it can wait many seconds when the pointer is already there.
        self.xdotool("mousemove", str(x), str(y))
        time.sleep(0.1)  # the window sees the pointer arrive before the press
        self.xdotool("click", str(button))

    def close_request(self, window):
        """Asks the window to close the way a panel's close button or Alt+F4 does: a
        WM_DELETE_WINDOW message (there is no window manager on our display to send it)."""
        send_delete_window(self.display, window.id)

    def park_pointer(self):
        self.xdotool("mousemove", "0", str(int(self.screen.split("x")[1]) - 1))
        time.sleep(0.1)

    def hover(self, window, view_id, hidden=()):
        left, top, right, bottom = self.view_rect(window, view_id, hidden)
        self.xdotool("mousemove", str((left + right) // 2), str((top + bottom) // 2))

    def screenshot(self, path, window=None):
        """The whole screen, or one window's rectangle of it, as a PNG."""
        args = ["import", "-display", self.display, "-window", "root"]
        if window:
            args += ["-crop", f"{window.width}x{window.height}+{window.x}+{window.y}", "+repage"]
        subprocess.run([*args, path], check=True, capture_output=True)
        return path

    def tray_icon_point(self):
        """The centre of our icon in the tray (the only icon there)."""
        trays = self._search(["--class", "trayer"])
        if not trays:
            raise SessionError("no tray")
        x, y, width, height = self._geometry(trays[0])
        return x + width - height // 2, y + height // 2

    # ---- what the deployment left

    @property
    def install_dir(self):
        return os.path.join(self.home, "VoroDSAi")

    def chatbox_starts(self):
        try:
            with open(self.chatbox_log, encoding="utf-8") as source:
                return [json.loads(line) for line in source if line.strip()]
        except OSError:
            return []


class _ClientMessage(ctypes.Structure):
    _fields_ = [("type", ctypes.c_int), ("serial", ctypes.c_ulong), ("send_event", ctypes.c_int),
                ("display", ctypes.c_void_p), ("window", ctypes.c_ulong),
                ("message_type", ctypes.c_ulong), ("format", ctypes.c_int),
                ("data", ctypes.c_long * 5)]


class _Event(ctypes.Union):
    _fields_ = [("client", _ClientMessage), ("pad", ctypes.c_long * 24)]


def send_delete_window(display_name, window_id):
    """Sends WM_PROTOCOLS/WM_DELETE_WINDOW to an X window, through libX11."""
    x11 = ctypes.CDLL(ctypes.util.find_library("X11") or "libX11.so.6")
    x11.XOpenDisplay.restype = ctypes.c_void_p
    x11.XOpenDisplay.argtypes = [ctypes.c_char_p]
    x11.XInternAtom.restype = ctypes.c_ulong
    x11.XInternAtom.argtypes = [ctypes.c_void_p, ctypes.c_char_p, ctypes.c_int]
    x11.XSendEvent.argtypes = [ctypes.c_void_p, ctypes.c_ulong, ctypes.c_int, ctypes.c_long,
                               ctypes.POINTER(_Event)]
    x11.XFlush.argtypes = [ctypes.c_void_p]
    x11.XCloseDisplay.argtypes = [ctypes.c_void_p]
    display = x11.XOpenDisplay(display_name.encode())
    if not display:
        raise SessionError(f"cannot open display {display_name}")
    try:
        event = _Event()
        event.client.type = 33  # ClientMessage
        event.client.window = window_id
        event.client.message_type = x11.XInternAtom(display, b"WM_PROTOCOLS", 0)
        event.client.format = 32
        event.client.data[0] = x11.XInternAtom(display, b"WM_DELETE_WINDOW", 0)
        event.client.data[1] = 0  # CurrentTime
        if not x11.XSendEvent(display, window_id, 0, 0, ctypes.byref(event)):
            raise SessionError("the close request could not be sent")
        x11.XFlush(display)
    finally:
        x11.XCloseDisplay(display)


def _end(process, timeout=5.0):
    if process.poll() is not None:
        return
    process.send_signal(signal.SIGTERM)
    try:
        process.wait(timeout)
    except subprocess.TimeoutExpired:
        process.kill()
        process.wait()


def deployment_present(install_dir):
    """What a finished deployment leaves: both programs and the first model's marker, from the
    publishers' Linux packages (the archive's bin/ollama, the unpacked AppImage) or from the
    setup programs."""
    def there(path):
        return os.path.exists(os.path.join(install_dir, path))

    server = there("Ollama/bin/ollama") or (there("Ollama/ollama") and there("Ollama/ollama-app"))
    chat = there("Chatbox/app/AppRun") or there("Chatbox/chatbox")
    manifests = os.path.join(install_dir, "ollama_models", "manifests")
    have_model = os.path.isdir(manifests) and any(files for _r, _d, files in os.walk(manifests))
    return server and chat and have_model


_SAFE = re.compile(r"[^A-Za-z0-9._-]")


def shot_name(index, label):
    return f"{index:02d}-{_SAFE.sub('-', label)}.png"
