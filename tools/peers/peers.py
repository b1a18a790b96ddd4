#!/usr/bin/env python3
"""Starts and stops the outside-program stand-ins for tests and the demo.

As a module:

    with peers.Peers() as p:            # resource server (HTTP + HTTPS) and model server
        p.resource_https                # "https://127.0.0.1:PORT", the resource_server setting
        p.model_server                  # "http://127.0.0.1:PORT", the model_server setting
        p.cacert                        # CA file the program gets as data/cacert.pem
        p.control({"set": {...}})       # per-path behaviours of the resource server
        p.environment()                 # PELORIN_* and OLLAMA_HOST values for the program
    with peers.Peers(proxy=True) as p:  # also a forward proxy (proxy_server.py)
        p.proxy                         # "http://127.0.0.1:PORT", for http_proxy / https_proxy
    with peers.Peers(package_kinds="setup") as p:  # the Linux package configuration names the
        ...                                        # installers instead of archive + AppImage
    with peers.Peers(package_kinds="windows", peers_bin=WINDOWS_TREE + "/peers-bin") as p:
        ...   # for the Windows program: the .exe installers of a Windows build's peers-bin and
              # their configuration (kind=setup) at client/pelor/config/pelor_config.dat
    # both servers are stopped here; nothing is left running

As a command (the demo):

    peers.py serve [--dir DIR] [--json-out FILE] [--no-model-server] [--models-dir DIR] [--proxy]
                   [--package-kinds linux|setup|windows] ...
        starts everything, prints one JSON object with the addresses, and stays until
        SIGINT/SIGTERM; then stops every server it started.
    peers.py kill-under FOLDER
        kills every process of this user whose program file lies under FOLDER (the stand-in
        programs an installer placed there, for example).

The resource server's root holds what the program fetches:
  client/pelor/pkg/OllamaSetup.exe, client/pelor/pkg/ChatboxSetup.exe     (the stand-in installers,
      each with a ".sha256" file beside it)
  client/pelor/config/pelor_config.dat                                    (packed by datpack)
  client/pelor/pkg/linux/ollama-linux-amd64.tar.zst, ollama-linux-amd64.tgz   (the model server's
      release archive stand-in) and client/pelor/pkg/linux/sha256sum.txt, the publisher's
      checksum list naming them ("HEX  ./NAME" lines, with one for a file not published)
  client/pelor/pkg/linux/Chatbox-1.18.4-x86_64.AppImage                   (the chat client's)
  client/pelor/config/linux/pelor_config.dat    (packed by datpack; the Linux program's package
      configuration: kind=archive and kind=appimage sections, or with package_kinds="setup" the
      installer form of pelor_config.dat)
  client/pc-pelor/cloud-config/switch_config.dat                          (packed by datpack)
  client/pelor/kf/customer_qr_0.png, client/pelor/tutorial/help.html

With package_kinds="windows" the root holds only what the Windows program fetches: the two .exe
installers of the Windows build (each with its ".sha256"), client/pelor/config/pelor_config.dat
naming them with kind=setup and their digests, the switch configuration, the picture and the page.

Where things are found:
  peers-bin (compiled stand-ins): argument, $PELORIN_PEERS_BIN, else the newest build*/peers-bin
      of this repository (one with OllamaSetup.exe for the Windows form)
  datpack: argument, $PELORIN_DATPACK, "datpack" of peers-bin/peers.json, datpack on PATH. When
      none is there the two .dat files are not published and `missing` names them.
"""

import argparse
import glob
import hashlib
import json
import os
import select
import shutil
import signal
import socket
import struct
import subprocess
import sys
import tempfile
import threading
import time
import urllib.error
import urllib.request
import zlib

HERE = os.path.dirname(os.path.abspath(__file__))
REPO = os.path.dirname(os.path.dirname(HERE))
sys.path.insert(0, HERE)

import make_test_ca  # noqa: E402  (the folder is put on the path just above)

START_TIMEOUT = 10.0

OLLAMA_SETUP_REMOTE = "client/pelor/pkg/OllamaSetup.exe"
CHATBOX_SETUP_REMOTE = "client/pelor/pkg/ChatboxSetup.exe"
PACKAGE_CONFIG_REMOTE = "client/pelor/config/pelor_config.dat"
OLLAMA_ARCHIVE_REMOTE = "client/pelor/pkg/linux/ollama-linux-amd64.tar.zst"
OLLAMA_TGZ_REMOTE = "client/pelor/pkg/linux/ollama-linux-amd64.tgz"
OLLAMA_SHA256_LIST_REMOTE = "client/pelor/pkg/linux/sha256sum.txt"
CHATBOX_APPIMAGE_REMOTE = "client/pelor/pkg/linux/Chatbox-1.18.4-x86_64.AppImage"
LINUX_PACKAGE_CONFIG_REMOTE = "client/pelor/config/linux/pelor_config.dat"
SWITCH_CONFIG_REMOTE = "client/pc-pelor/cloud-config/switch_config.dat"
QR_REMOTE = "client/pelor/kf/customer_qr_0.png"
HELP_REMOTE = "client/pelor/tutorial/help.html"

SWITCH_XML = """<?xml version="1.0" encoding="utf-8"?>
<config>
  <group name="report">
    <switch id="1" name="main_page_detail_report_switch" on="0" percent="100"/>
  </group>
</config>
"""

HELP_HTML = """<!DOCTYPE html>
<html><head><meta charset="utf-8"><title>Pelorin</title></head>
<body><h1>Pelorin</h1><p>Test tutorial page served by the stand-in resource server.</p></body>
</html>
"""


# ---- locating the built pieces


def find_peers_bin(explicit=None, installer="OllamaSetup.run"):
    """Folder of the compiled stand-ins, or None. Without an explicit folder, the newest build
    tree's that holds `installer` (OllamaSetup.exe for a Windows build's)."""
    for candidate in (explicit, os.environ.get("PELORIN_PEERS_BIN")):
        if candidate:
            return os.path.abspath(candidate)
    found = [path for path in glob.glob(os.path.join(REPO, "build*", "peers-bin"))
             if os.path.isfile(os.path.join(path, installer))]
    if not found:
        return None
    return max(found, key=lambda path: os.path.getmtime(os.path.join(path, installer)))


def find_datpack(explicit=None, peers_bin=None):
    """The .dat packer (usage: datpack [--header tmp|cf] INPUT OUTPUT), or None."""
    for candidate in (explicit, os.environ.get("PELORIN_DATPACK")):
        if candidate:
            return candidate
    if peers_bin:
        try:
            with open(os.path.join(peers_bin, "peers.json"), encoding="utf-8") as source:
                listed = json.load(source).get("datpack")
            if listed and os.access(listed, os.X_OK):
                return listed
        except (OSError, ValueError):
            pass
    return shutil.which("datpack")


def free_port():
    """A port that was free a moment ago, for a server that someone else starts later (the tray
    program stand-in's)."""
    with socket.socket() as probe:
        probe.bind(("127.0.0.1", 0))
        return probe.getsockname()[1]


# ---- processes


def kill_processes_under(folder, timeout=5.0):
    """SIGKILLs every process of this user whose program file lies under folder.

    Returns the pids. Refuses an empty, relative or top-level folder: those would match
    programs that are not ours (the system's, or this very shell's)."""
    if not folder or not os.path.isabs(folder):
        raise ValueError(f"kill_processes_under needs an absolute folder, not {folder!r}")
    folder = os.path.realpath(folder)
    if folder.count(os.sep) < 2:
        raise ValueError(f"kill_processes_under refuses a top-level folder: {folder!r}")
    folder += os.sep
    killed = []
    for entry in os.listdir("/proc"):
        if not entry.isdigit() or int(entry) == os.getpid():
            continue
        try:
            exe = os.readlink(f"/proc/{entry}/exe")
        except OSError:
            continue
        if exe.endswith(" (deleted)"):
            exe = exe[:-len(" (deleted)")]
        if exe.startswith(folder):
            try:
                os.kill(int(entry), signal.SIGKILL)
                killed.append(int(entry))
            except OSError:
                pass
    deadline = time.monotonic() + timeout
    # A zombie has ended already; its parent reaps it.
    while killed and time.monotonic() < deadline and any(
            os.path.exists(f"/proc/{pid}") and not _is_zombie(pid) for pid in killed):
        time.sleep(0.02)
    return killed


def kill_processes_with_env(name, value, timeout=5.0):
    """SIGKILLs every process of this user whose environment holds name=value (a marker that a
    test run puts into everything it starts). Returns the pids."""
    marker = f"{name}={value}".encode()
    killed = []
    for entry in os.listdir("/proc"):
        if not entry.isdigit() or int(entry) == os.getpid():
            continue
        try:
            with open(f"/proc/{entry}/environ", "rb") as source:
                if marker not in source.read().split(b"\0"):
                    continue
            os.kill(int(entry), signal.SIGKILL)
            killed.append(int(entry))
        except OSError:
            continue
    deadline = time.monotonic() + timeout
    while killed and time.monotonic() < deadline and any(
            os.path.exists(f"/proc/{pid}") and not _is_zombie(pid) for pid in killed):
        time.sleep(0.02)
    return killed


def _is_zombie(pid):
    try:
        with open(f"/proc/{pid}/stat", encoding="ascii") as source:
            return source.read().rsplit(")", 1)[1].split()[0] == "Z"
    except (OSError, IndexError):
        return True


def _read_announcement(process, what, timeout=START_TIMEOUT):
    """The JSON line a server prints once it listens."""
    deadline = time.monotonic() + timeout
    line = b""
    while not line.endswith(b"\n"):
        left = deadline - time.monotonic()
        if left <= 0:
            raise RuntimeError(f"{what} did not start within {timeout} s")
        ready, _, _ = select.select([process.stdout], [], [], left)
        if not ready:
            continue
        byte = os.read(process.stdout.fileno(), 1)
        if not byte:
            raise RuntimeError(f"{what} ended before it listened (status {process.wait()})")
        line += byte
    return json.loads(line)


def _open_direct(request, timeout, context=None):
    """urlopen that never takes a proxy from the environment: the stand-ins are local, and a
    test may have pointed http_proxy at the proxy stand-in."""
    handlers = [urllib.request.ProxyHandler({})]
    if context is not None:
        handlers.append(urllib.request.HTTPSHandler(context=context))
    return urllib.request.build_opener(*handlers).open(request, timeout=timeout)


def _wait_answering(url, context=None, timeout=START_TIMEOUT):
    deadline = time.monotonic() + timeout
    while True:
        try:
            with _open_direct(url, 2, context) as reply:
                reply.read()
                return
        except (urllib.error.URLError, OSError):
            if time.monotonic() > deadline:
                raise RuntimeError(f"{url} does not answer")
            time.sleep(0.05)


def _stop_process(process, timeout=5.0):
    if process is None or process.poll() is not None:
        return
    try:
        process.stdin.close()  # the server stops when its standard input ends
    except OSError:
        pass
    try:
        process.wait(timeout)
        return
    except subprocess.TimeoutExpired:
        pass
    process.terminate()
    try:
        process.wait(timeout)
    except subprocess.TimeoutExpired:
        process.kill()
        process.wait()


def start_server(script, args, what, env=None, log_path=None):
    """Starts one of the python servers; returns (process, announced JSON)."""
    stderr = open(log_path, "ab") if log_path else subprocess.DEVNULL
    try:
        process = subprocess.Popen(
            [sys.executable, os.path.join(HERE, script), *args, "--watch-stdin"],
            stdin=subprocess.PIPE, stdout=subprocess.PIPE, stderr=stderr, env=env,
            start_new_session=True)
    finally:
        if log_path:
            stderr.close()
    try:
        return process, _read_announcement(process, what)
    except BaseException:
        _stop_process(process)
        raise


# ---- content of the resource server


def make_png(size=116, seed=b"pelorin"):
    """A grey-scale PNG that looks like a QR code: three finder squares and a hashed pattern."""
    modules, scale = 29, 4
    quiet = (size - modules * scale) // 2
    bits = []
    digest = b""
    while len(bits) < modules * modules:
        digest = zlib.crc32(digest + seed).to_bytes(4, "little") + digest[:28]
        for byte in digest[:4]:
            bits.extend((byte >> shift) & 1 for shift in range(8))

    def dark(row, col):
        for top, left in ((0, 0), (0, modules - 7), (modules - 7, 0)):
            if top <= row < top + 7 and left <= col < left + 7:
                r, c = row - top, col - left
                return r in (0, 6) or c in (0, 6) or (2 <= r <= 4 and 2 <= c <= 4)
        return bits[row * modules + col] == 1

    raw = bytearray()
    for y in range(size):
        raw.append(0)  # filter: none
        for x in range(size):
            row, col = (y - quiet) // scale, (x - quiet) // scale
            inside = 0 <= y - quiet < modules * scale and 0 <= x - quiet < modules * scale
            raw.append(0 if inside and dark(row, col) else 255)

    def chunk(kind, data):
        body = kind + data
        return struct.pack(">I", len(data)) + body + struct.pack(">I", zlib.crc32(body))

    header = struct.pack(">IIBBBBB", size, size, 8, 0, 0, 0, 0)
    return (b"\x89PNG\r\n\x1a\n" + chunk(b"IHDR", header) +
            chunk(b"IDAT", zlib.compress(bytes(raw), 9)) + chunk(b"IEND", b""))


def package_config_text(base_url, digests=None, kind=None):
    """The package configuration: where each installer is and how it runs silently. When the
    installers' SHA-256 digests are known they are added as "pkg_sha256", so that a client can
    check a download before running it (a reader that does not know the key ignores it). A kind
    given is written as each section's "kind" (the Windows form says kind=setup)."""
    digests = digests or {}
    text = ""
    for section, remote, template in (("ollama", OLLAMA_SETUP_REMOTE, '/verysilent /dir="%s"'),
                                      ("chatbox", CHATBOX_SETUP_REMOTE, '/S /D="%s"')):
        text += f"[{section}]\n"
        if kind:
            text += f"kind={kind}\n"
        text += f"pkg_url={base_url}/{remote}\ninstall_cmd={template}\n"
        if remote in digests:
            text += f"pkg_sha256={digests[remote]}\n"
    return text


def linux_package_config_text(base_url, digests=None, sizes=None,
                              archive_remote=OLLAMA_ARCHIVE_REMOTE):
    """The Linux program's package configuration: the model server as a release archive checked
    against the publisher's checksum list, the chat client as an AppImage with its own digest.
    A size or digest that is not known is left out."""
    digests, sizes = digests or {}, sizes or {}
    text = (f"[ollama]\nkind=archive\npkg_url={base_url}/{archive_remote}\n"
            f"pkg_sha256_list={base_url}/{OLLAMA_SHA256_LIST_REMOTE}\n")
    if archive_remote in sizes:
        text += f"pkg_size={sizes[archive_remote]}\n"
    text += f"[chatbox]\nkind=appimage\npkg_url={base_url}/{CHATBOX_APPIMAGE_REMOTE}\n"
    if CHATBOX_APPIMAGE_REMOTE in digests:
        text += f"pkg_sha256={digests[CHATBOX_APPIMAGE_REMOTE]}\n"
    if CHATBOX_APPIMAGE_REMOTE in sizes:
        text += f"pkg_size={sizes[CHATBOX_APPIMAGE_REMOTE]}\n"
    return text


def sha256_list_text(digests):
    """The publisher's checksum list (sha256sum's format) for the archives in digests, with a
    line for a sibling archive that is not published, as the real list names many files. Sorted
    by name like the real one; that sibling's name starts like ours and sorts before it."""
    lines = {"ollama-linux-amd64-rocm.tar.zst": hashlib.sha256(b"rocm").hexdigest()}
    for remote in (OLLAMA_ARCHIVE_REMOTE, OLLAMA_TGZ_REMOTE):
        if remote in digests:
            lines[os.path.basename(remote)] = digests[remote]
    return "".join(f"{digest}  ./{name}\n" for name, digest in sorted(lines.items()))


def pack_dat(datpack, text, output, header=None):
    """Packs UTF-8 text into a .dat container with the datpack tool."""
    os.makedirs(os.path.dirname(output), exist_ok=True)
    with tempfile.NamedTemporaryFile("w", encoding="utf-8", suffix=".txt", delete=False) as src:
        src.write(text)
    try:
        command = [datpack] + (["--header", header] if header else []) + [src.name, output]
        result = subprocess.run(command, stdout=subprocess.PIPE, stderr=subprocess.PIPE,
                                text=True, check=False)
        if result.returncode != 0:
            raise RuntimeError(f"datpack failed (status {result.returncode}): "
                               f"{result.stderr.strip()}")
    finally:
        os.unlink(src.name)


# ---- the set of servers

# What the package configurations name: "linux" the publishers' Linux packages, "setup" the
# installers for the Linux program, "windows" the Windows build's installers for the Windows one.
PACKAGE_KINDS = ("linux", "setup", "windows")


class Peers:
    """The resource server and (optionally) the model server on free loopback ports."""

    def __init__(self, workdir=None, peers_bin=None, datpack=None, model_server=True,
                 model_mode=None, models_dir=None, model_env=None, tls=True, proxy=False,
                 package_kinds="linux"):
        if package_kinds not in PACKAGE_KINDS:
            raise ValueError(f"package_kinds is one of {PACKAGE_KINDS}, not {package_kinds!r}")
        self.package_kinds = package_kinds
        self._own_workdir = workdir is None
        self.workdir = workdir or tempfile.mkdtemp(prefix="pelorin-peers-")
        self.peers_bin = find_peers_bin(
            peers_bin, "OllamaSetup.exe" if package_kinds == "windows" else "OllamaSetup.run")
        self.datpack = find_datpack(datpack, self.peers_bin)
        self._want_model_server = model_server
        self._model_mode = model_mode
        self._model_env = dict(model_env or {})
        self._tls = tls
        self._want_proxy = proxy
        self.proxy_process = None
        self.proxy = None
        self.root = os.path.join(self.workdir, "root")
        self.models_dir = models_dir or os.path.join(self.workdir, "models")
        self.tls_files = {}
        self.missing = []
        self.digests = {}
        self.resource_process = None
        self.model_process = None
        self.resource_http = self.resource_https = None
        self.model_server = self.model_port = None

    # -- life cycle

    def __enter__(self):
        self.start()
        return self

    def __exit__(self, *_exc):
        self.stop()

    def start(self):
        try:
            self._start()
        except BaseException:
            self.stop()
            raise
        return self

    def _start(self):
        os.makedirs(self.root, exist_ok=True)
        args = ["--root", self.root, "--log", os.path.join(self.workdir, "resource-requests.log")]
        if self._tls:
            self.tls_files = make_test_ca.make_test_ca(os.path.join(self.workdir, "tls"))
            args += ["--cert", self.tls_files["server_cert"], "--key", self.tls_files["server_key"]]
        self.resource_process, ports = start_server(
            "resource_server.py", args, "resource server",
            log_path=os.path.join(self.workdir, "resource-server.err"))
        self.resource_http = f"http://127.0.0.1:{ports['http']}"
        if "https" in ports:
            self.resource_https = f"https://127.0.0.1:{ports['https']}"
        _wait_answering(self.resource_http + "/__health")

        if self._want_model_server:
            env = dict(os.environ)
            env.update(self._model_env)
            env["OLLAMA_MODELS"] = self.models_dir
            args = ["--port", "0", "--models", self.models_dir]
            if self._model_mode:
                args += ["--mode", self._model_mode]
            self.model_process, info = start_server(
                "model_server.py", args, "model server", env=env,
                log_path=os.path.join(self.workdir, "model-server.err"))
            self.model_port = info["port"]
            self.model_server = f"http://127.0.0.1:{self.model_port}"
            _wait_answering(self.model_server + "/")
        else:
            # Someone else (the tray program stand-in) starts it; agree on a port beforehand.
            self.model_port = free_port()
            self.model_server = f"http://127.0.0.1:{self.model_port}"
        if self._want_proxy:
            self.proxy_process, info = start_server(
                "proxy_server.py", ["--log", os.path.join(self.workdir, "proxy-requests.log")],
                "forward proxy", log_path=os.path.join(self.workdir, "proxy-server.err"))
            self.proxy = f"http://127.0.0.1:{info['port']}"
            _wait_answering(self.proxy + "/__health")
        self.populate()

    def stop(self):
        """Stops every server started here and removes the work folder if it was ours."""
        processes = (self.proxy_process, self.model_process, self.resource_process)
        for process in processes:
            _stop_process(process)
        for process in processes:
            if process is not None and process.stdout:
                process.stdout.close()
        self.proxy_process = self.model_process = self.resource_process = None
        if self._own_workdir and os.path.isdir(self.workdir):
            shutil.rmtree(self.workdir, ignore_errors=True)

    # -- content

    @property
    def base_url(self):
        """What the program gets as its resource_server setting (HTTPS when available).

        The Windows form names the HTTPS server "localhost": libcurl's Schannel back end checks
        a server against a CA file by DNS names only, so an address by number never verifies
        there (the certificate names both)."""
        if self.package_kinds == "windows" and self.resource_https:
            return self.resource_https.replace("//127.0.0.1:", "//localhost:")
        return self.resource_https or self.resource_http

    @property
    def cacert(self):
        return self.tls_files.get("cacert")

    def publish(self, remote_path, data):
        """Puts bytes (or text) on the resource server under remote_path."""
        target = os.path.join(self.root, remote_path.lstrip("/"))
        os.makedirs(os.path.dirname(target), exist_ok=True)
        if isinstance(data, str):
            data = data.encode("utf-8")
        temporary = target + ".publishing"
        with open(temporary, "wb") as out:
            out.write(data)
        os.replace(temporary, target)
        return target

    def publish_dat(self, remote_path, text, header=None):
        """Packs text with datpack and publishes it.

        False, and the path noted in `missing`, when there is no datpack."""
        if not self.datpack:
            if remote_path not in self.missing:
                self.missing.append(remote_path)
            return False
        pack_dat(self.datpack, text, os.path.join(self.root, remote_path), header)
        if remote_path in self.missing:
            self.missing.remove(remote_path)
        return True

    def populate(self):
        """Fills the root with everything the program fetches from the maker's server."""
        self.missing = []
        self.digests = {}
        sizes = {}
        if self.package_kinds == "windows":
            packages = (("OllamaSetup.exe", OLLAMA_SETUP_REMOTE),
                        ("ChatboxSetup.exe", CHATBOX_SETUP_REMOTE))
        else:
            packages = (("OllamaSetup.run", OLLAMA_SETUP_REMOTE),
                        ("ChatboxSetup.run", CHATBOX_SETUP_REMOTE),
                        (os.path.basename(OLLAMA_ARCHIVE_REMOTE), OLLAMA_ARCHIVE_REMOTE),
                        (os.path.basename(OLLAMA_TGZ_REMOTE), OLLAMA_TGZ_REMOTE),
                        (os.path.basename(CHATBOX_APPIMAGE_REMOTE), CHATBOX_APPIMAGE_REMOTE))
        for name, remote in packages:
            source = os.path.join(self.peers_bin, name) if self.peers_bin else None
            if not (source and os.path.isfile(source)):
                self.missing.append(remote)
                continue
            with open(source, "rb") as package:
                data = package.read()
            self.publish(remote, data)
            self.digests[remote] = hashlib.sha256(data).hexdigest()
            sizes[remote] = len(data)
            if remote in (OLLAMA_SETUP_REMOTE, CHATBOX_SETUP_REMOTE):
                self.publish(remote + ".sha256",
                             f"{self.digests[remote]}  {os.path.basename(remote)}\n")
        if self.package_kinds == "windows":
            # The Windows program reads the configuration at the root of the folder, and nothing
            # of the Linux forms.
            self.config_text = package_config_text(self.base_url, self.digests, kind="setup")
            self.publish_dat(PACKAGE_CONFIG_REMOTE, self.config_text)
        else:
            self.publish(OLLAMA_SHA256_LIST_REMOTE, sha256_list_text(self.digests))
            setup_form = package_config_text(self.base_url, self.digests)
            self.publish_dat(PACKAGE_CONFIG_REMOTE, setup_form)
            # Kept, so that a program can be given the same text as its shipped copy: then
            # nothing it falls back on names an address beyond this machine.
            self.linux_config_text = (
                setup_form if self.package_kinds == "setup"
                else linux_package_config_text(self.base_url, self.digests, sizes))
            self.config_text = self.linux_config_text
            self.publish_dat(LINUX_PACKAGE_CONFIG_REMOTE, self.linux_config_text)
        self.publish_dat(SWITCH_CONFIG_REMOTE, SWITCH_XML)
        self.publish(QR_REMOTE, make_png())
        self.publish(HELP_REMOTE, HELP_HTML)

    # -- run-time control

    def _post(self, url, payload):
        request = urllib.request.Request(url, data=json.dumps(payload).encode(),
                                         headers={"Content-Type": "application/json"})
        with _open_direct(request, 5) as reply:
            return json.load(reply)

    def _get(self, url):
        with _open_direct(url, 5) as reply:
            return json.load(reply)

    def control(self, command):
        """POST /__control of the resource server (see resource_server.py)."""
        return self._post(self.resource_http + "/__control", command)

    def model_control(self, command):
        """POST /__control of the model server (see model_server.py)."""
        return self._post(self.model_server + "/__control", command)

    def requests(self):
        return self._get(self.resource_http + "/__log")["requests"]

    def model_requests(self):
        return self._get(self.model_server + "/__log")["requests"]

    def proxy_control(self, command):
        """POST /__control of the forward proxy (see proxy_server.py)."""
        return self._post(self.proxy + "/__control", command)

    def proxy_requests(self):
        return self._get(self.proxy + "/__log")["requests"]

    def receiver_bodies(self):
        return self._get(self.resource_http + "/__receiver")["bodies"]

    # -- what the program and the stand-ins need to know

    def environment(self):
        """Settings overrides for the program and the variables its stand-ins read."""
        env = {
            "PELORIN_RESOURCE_SERVER": self.base_url,
            "PELORIN_MODEL_SERVER": self.model_server,
            "PELORIN_ANALYTICS_RECEIVER": self.base_url + "/receiver",
            "OLLAMA_HOST": f"127.0.0.1:{self.model_port}",
            "PELORIN_PEERS_DIR": HERE,
        }
        if self.peers_bin:
            env["PELORIN_PEERS_BIN"] = self.peers_bin
        return env

    def published(self):
        """Remote paths of every file on the resource server, sorted."""
        found = []
        for folder, _, names in os.walk(self.root):
            for name in names:
                if not name.endswith(".publishing"):
                    found.append(os.path.relpath(os.path.join(folder, name), self.root))
        return sorted(found)

    def describe(self):
        return {
            "resource_http": self.resource_http,
            "resource_https": self.resource_https,
            "base_url": self.base_url,
            "model_server": self.model_server,
            "model_server_started": self.model_process is not None,
            "proxy": self.proxy,
            "models_dir": self.models_dir,
            "root": self.root,
            "workdir": self.workdir,
            "cacert": self.cacert,
            "peers_bin": self.peers_bin,
            "datpack": self.datpack,
            "package_kinds": self.package_kinds,
            "published": self.published(),
            "missing": self.missing,
            "env": self.environment(),
        }


def _serve(args):
    stop = threading.Event()

    def on_signal(_signum, _frame):
        stop.set()

    signal.signal(signal.SIGTERM, on_signal)
    signal.signal(signal.SIGINT, on_signal)
    peers = Peers(workdir=args.dir, peers_bin=args.peers_bin, datpack=args.datpack,
                  model_server=not args.no_model_server, model_mode=args.model_mode,
                  models_dir=args.models_dir, proxy=args.proxy, package_kinds=args.package_kinds)
    if args.dir:
        os.makedirs(args.dir, exist_ok=True)
    with peers:
        text = json.dumps(peers.describe(), indent=2)
        if args.json_out:
            temporary = args.json_out + ".tmp"
            with open(temporary, "w", encoding="utf-8") as out:
                out.write(text + "\n")
            os.replace(temporary, args.json_out)
        print(text, flush=True)
        if peers.missing:
            print("peers: not published: " + ", ".join(peers.missing), file=sys.stderr)
        while not stop.wait(3600):
            pass
    return 0


def main():
    parser = argparse.ArgumentParser(description=__doc__,
                                     formatter_class=argparse.RawDescriptionHelpFormatter)
    commands = parser.add_subparsers(dest="command", required=True)
    serve = commands.add_parser("serve", help="start the servers and stay until a signal")
    serve.add_argument("--dir", help="work folder (kept afterwards); default: a temporary one")
    serve.add_argument("--peers-bin")
    serve.add_argument("--datpack")
    serve.add_argument("--no-model-server", action="store_true",
                       help="only reserve a port; the tray program stand-in starts the server")
    serve.add_argument("--model-mode")
    serve.add_argument("--models-dir",
                       help="the model server's model store (default: models/ in the work folder)")
    serve.add_argument("--proxy", action="store_true",
                       help="also start a forward proxy (HTTP forwarding and CONNECT)")
    serve.add_argument("--package-kinds", choices=PACKAGE_KINDS, default="linux",
                       help="what the Linux package configuration names: the release archive "
                            "and the AppImage (default), or the installers; windows: only the "
                            "Windows program's configuration and the .exe installers of "
                            "--peers-bin (a Windows build's peers-bin)")
    serve.add_argument("--json-out", help="also write the addresses to this file")
    kill = commands.add_parser("kill-under", help="kill processes whose program is under FOLDER")
    kill.add_argument("folder")
    args = parser.parse_args()
    if args.command == "serve":
        return _serve(args)
    print(json.dumps({"killed": kill_processes_under(args.folder)}))
    return 0


if __name__ == "__main__":
    sys.exit(main())
