"""Pieces shared by the stand-in servers: loopback checks, request bodies, the request log,
waiting on a client without spinning, and a clean stop on a signal or when the parent goes away."""

import ipaddress
import json
import os
import select
import signal
import socket
import sys
import threading
import time


def require_loopback(host):
    """Refuses to listen anywhere but on this machine's loopback addresses."""
    try:
        infos = socket.getaddrinfo(host, None, proto=socket.IPPROTO_TCP)
    except socket.gaierror as err:
        raise SystemExit(f"cannot resolve {host}: {err}")
    for info in infos:
        if not ipaddress.ip_address(info[4][0]).is_loopback:
            raise SystemExit(f"refusing to listen on {host}: not a loopback address")


def parse_host_port(text, default_host="127.0.0.1", default_port=11434):
    """Reads an OLLAMA_HOST style value: "host:port", "http://host:port", ":port" or "host"."""
    text = (text or "").strip()
    for scheme in ("http://", "https://"):
        if text.startswith(scheme):
            text = text[len(scheme):]
    text = text.split("/", 1)[0]
    if not text:
        return default_host, default_port
    if text.startswith("["):  # [::1]:port
        host, _, rest = text[1:].partition("]")
        port = rest[1:] if rest.startswith(":") else ""
    elif text.count(":") == 1:
        host, port = text.split(":")
    else:
        host, port = text, ""
    return host or default_host, int(port) if port else default_port


def read_request_body(handler):
    """Reads the whole request body: by Content-Length, or by chunked transfer coding."""
    if "chunked" in handler.headers.get("Transfer-Encoding", "").lower():
        parts = []
        while True:
            size_line = handler.rfile.readline(1024)
            if not size_line:
                break
            size = int(size_line.split(b";", 1)[0].strip() or b"0", 16)
            if size == 0:
                # Trailer lines up to the blank line.
                while handler.rfile.readline(1024) not in (b"\r\n", b"\n", b""):
                    pass
                break
            parts.append(handler.rfile.read(size))
            handler.rfile.readline(16)
        return b"".join(parts)
    length = int(handler.headers.get("Content-Length") or 0)
    return handler.rfile.read(length) if length > 0 else b""


def wait_until_client_gone(sock, stop_event, seconds=None):
    """Holds a connection open until the client closes it or the server stops, or for at most
    `seconds` when given. True when the client went away or the server stops, False when the time
    ran out.

    Sleeps in select(); data the client sends meanwhile is read and dropped."""
    deadline = None if seconds is None else time.monotonic() + seconds
    while not stop_event.is_set():
        wait = 0.25
        if deadline is not None:
            left = deadline - time.monotonic()
            if left <= 0:
                return False
            wait = min(wait, left)
        try:
            readable, _, _ = select.select([sock], [], [], wait)
        except (OSError, ValueError):
            return True
        if not readable:
            continue
        try:
            if not sock.recv(4096):
                return True
        except (OSError, ValueError):
            return True
    return True


class RequestLog:
    """Requests seen by a server, kept in memory for GET /__log and appended to a file if asked."""

    def __init__(self, path=None):
        self._lock = threading.Lock()
        self._entries = []
        self._path = path

    def add(self, entry):
        with self._lock:
            entry["seq"] = len(self._entries) + 1
            self._entries.append(entry)
            if self._path:
                with open(self._path, "a", encoding="utf-8") as out:
                    out.write(json.dumps(entry) + "\n")

    def entries(self):
        with self._lock:
            return list(self._entries)

    def clear(self):
        with self._lock:
            self._entries.clear()


def describe_request(handler, body=None, scheme="http"):
    """The log record of one request: method, path, headers (lower-case names), connection."""
    headers = {}
    for name, value in handler.headers.items():
        headers[name.lower()] = value
    entry = {
        "time": time.time(),
        "scheme": scheme,
        "method": handler.command,
        "path": handler.path,
        "headers": headers,
        "raw_headers": [[name, value] for name, value in handler.headers.items()],
        "connection": getattr(handler, "connection_id", 0),
        "client_port": handler.client_address[1] if handler.client_address else 0,
    }
    if body is not None:
        entry["body"] = body[:65536].decode("utf-8", "replace")
        entry["body_length"] = len(body)
    return entry


STOP_SIGNALS = {signal.SIGTERM, signal.SIGINT}


def start_daemon_thread(target, name, **kwargs):
    """Starts a helper thread that never receives the stop signals.

    A signal delivered to a helper thread would not wake the main thread, which waits for it in
    wait_for_stop(); the mask is inherited by every thread the helper starts in turn."""
    previous = signal.pthread_sigmask(signal.SIG_BLOCK, STOP_SIGNALS)
    try:
        thread = threading.Thread(target=target, name=name, kwargs=kwargs, daemon=True)
        thread.start()
    finally:
        signal.pthread_sigmask(signal.SIG_SETMASK, previous)
    return thread


def install_stop_handlers(stop_event, watch_stdin):
    """SIGTERM and SIGINT stop the server; with watch_stdin, so does the end of standard input,
    which happens when the process that started us goes away."""

    def on_signal(_signum, _frame):
        stop_event.set()

    signal.signal(signal.SIGTERM, on_signal)
    signal.signal(signal.SIGINT, on_signal)
    if watch_stdin:

        def watch():
            try:
                while sys.stdin.buffer.read(4096):
                    pass
            except (OSError, ValueError):
                pass
            stop_event.set()

        start_daemon_thread(watch, "stdin-watch")


def serve_in_background(server):
    """Runs the accept loop on a daemon thread.

    A stop never waits for that loop: the process just ends, which closes every socket at once,
    so the loop can sleep long between its checks."""
    start_daemon_thread(server.serve_forever, "accept", poll_interval=30)


def wait_for_stop(stop_event):
    """Blocks the main thread until a stop is asked for; the caller then returns and exits."""
    while not stop_event.wait(3600):
        pass


def announce(payload):
    """Prints the one JSON line by which a starter learns our ports."""
    sys.stdout.write(json.dumps(payload) + "\n")
    sys.stdout.flush()


def set_nodelay(sock):
    try:
        sock.setsockopt(socket.IPPROTO_TCP, socket.TCP_NODELAY, 1)
    except OSError:
        pass


def env_or(name, default):
    value = os.environ.get(name)
    return value if value not in (None, "") else default
