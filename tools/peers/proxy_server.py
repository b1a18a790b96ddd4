#!/usr/bin/env python3
"""Stand-in for a user's forward proxy, for tests and the demo.

Listens on 127.0.0.1 only and prints its port as one JSON line, e.g. {"port": 41236}. It forwards
plain HTTP requests in absolute form ("GET http://127.0.0.1:8080/x HTTP/1.1") and tunnels CONNECT
requests ("CONNECT 127.0.0.1:8443 HTTP/1.1", for HTTPS), and logs each request. It only ever
connects to loopback addresses: any other target is answered 403 without a connection.

Modes (--mode or POST /__control):
  forward   forward and tunnel (default)
  refuse    answer every proxy request 403, as a proxy that does not let the user out
  close     close every proxy connection without an answer

With --auth USER:PASSWORD, a request without matching Basic Proxy-Authorization gets 407.

Own endpoints (origin-form requests to the proxy itself):
  GET  /__health              200
  GET  /__log                 {"requests": [...]}: method, path (the request target), scheme
                              ("http" for forwarding, "connect" for a tunnel), headers, target
                              host and port, the outcome ("forwarded", "tunnelled", "refused",
                              "closed", "unauthorized", "not loopback", "unreachable")
  POST /__control             JSON: {"mode": "forward"|"refuse"|"close"}, {"clear_log": true}
"""

import argparse
import base64
import ipaddress
import json
import select
import socket
import socketserver
import sys
import threading
import time
import urllib.parse

import peerlib

HEAD_LIMIT = 65536
MODES = ("forward", "refuse", "close")
HOP_BY_HOP = {"connection", "keep-alive", "proxy-connection", "proxy-authorization",
              "proxy-authenticate", "te", "trailer", "upgrade"}


class State:
    def __init__(self, mode, auth, log_path):
        self.lock = threading.Lock()
        self.mode = mode
        self.auth = auth
        self.log = peerlib.RequestLog(log_path)
        self.stop = threading.Event()


def is_loopback_target(host):
    """Only literal loopback addresses and "localhost": a name is never resolved elsewhere."""
    if host.lower() == "localhost":
        return True
    try:
        return ipaddress.ip_address(host.strip("[]")).is_loopback
    except ValueError:
        return False


def split_host_port(text, default_port):
    if text.startswith("["):
        host, _, rest = text[1:].partition("]")
        return host, int(rest[1:]) if rest.startswith(":") else default_port
    host, _, port = text.rpartition(":")
    if not host:
        return text, default_port
    return host, int(port)


def relay(a, b, stop):
    """Copies bytes both ways until either side closes or the server stops."""
    sockets = [a, b]
    while not stop.is_set():
        try:
            readable, _, _ = select.select(sockets, [], [], 0.25)
        except (OSError, ValueError):
            return
        for source in readable:
            try:
                data = source.recv(65536)
            except OSError:
                return
            if not data:
                return
            try:
                (b if source is a else a).sendall(data)
            except OSError:
                return


class Handler(socketserver.BaseRequestHandler):
    def setup(self):
        peerlib.set_nodelay(self.request)
        self.state = self.server.state

    def handle(self):
        head, rest = self.read_head()
        if head is None:
            return
        lines = head.decode("iso-8859-1").split("\r\n")
        try:
            method, target, version = lines[0].split(" ", 2)
        except ValueError:
            self.answer(400, "bad request line")
            return
        headers = []
        for line in lines[1:]:
            name, sep, value = line.partition(":")
            if sep:
                headers.append((name.strip(), value.strip()))
        lowered = {name.lower(): value for name, value in headers}
        if target.startswith("/"):
            self.own_endpoint(method, target, lowered, rest)
            return

        entry = {"time": time.time(), "method": method, "path": target,
                 "scheme": "connect" if method == "CONNECT" else "http",
                 "headers": {k: v for k, v in lowered.items() if k != "proxy-authorization"},
                 "authorized_user": self.authorized_user(lowered)}
        try:
            if method == "CONNECT":
                host, port = split_host_port(target, 443)
            else:
                parts = urllib.parse.urlsplit(target)
                if parts.scheme != "http" or not parts.hostname:
                    raise ValueError(target)
                host, port = parts.hostname, parts.port or 80
        except ValueError:
            entry["outcome"] = "bad target"
            self.state.log.add(entry)
            self.answer(400, "bad target")
            return
        entry["host"], entry["port"] = host, port

        with self.state.lock:
            mode, auth = self.state.mode, self.state.auth
        if mode == "close":
            entry["outcome"] = "closed"
            self.state.log.add(entry)
            return
        if mode == "refuse":
            entry["outcome"] = "refused"
            self.state.log.add(entry)
            self.answer(403, "the proxy refuses this request")
            return
        if auth and entry["authorized_user"] is None:
            entry["outcome"] = "unauthorized"
            self.state.log.add(entry)
            self.answer(407, "proxy authentication required",
                        [("Proxy-Authenticate", 'Basic realm="stand-in"')])
            return
        if not is_loopback_target(host):
            entry["outcome"] = "not loopback"
            self.state.log.add(entry)
            self.answer(403, "this stand-in only reaches loopback addresses")
            return
        try:
            upstream = socket.create_connection((host.strip("[]"), port), timeout=5)
        except OSError as err:
            entry["outcome"] = "unreachable"
            self.state.log.add(entry)
            self.answer(502, f"cannot reach {host}:{port}: {err}")
            return
        upstream.settimeout(None)
        with upstream:
            if method == "CONNECT":
                entry["outcome"] = "tunnelled"
                self.state.log.add(entry)
                self.request.sendall(b"HTTP/1.1 200 Connection established\r\n\r\n")
                if rest:
                    upstream.sendall(rest)
            else:
                entry["outcome"] = "forwarded"
                self.state.log.add(entry)
                path = urllib.parse.urlsplit(target)._replace(scheme="", netloc="").geturl()
                out = [f"{method} {path or '/'} {version}"]
                out += [f"{name}: {value}" for name, value in headers
                        if name.lower() not in HOP_BY_HOP]
                out.append("Connection: close")
                upstream.sendall(("\r\n".join(out) + "\r\n\r\n").encode("iso-8859-1") + rest)
            relay(self.request, upstream, self.state.stop)

    def read_head(self):
        data = b""
        while b"\r\n\r\n" not in data:
            if len(data) > HEAD_LIMIT:
                return None, b""
            try:
                chunk = self.request.recv(4096)
            except OSError:
                return None, b""
            if not chunk:
                return None, b""
            data += chunk
        head, _, rest = data.partition(b"\r\n\r\n")
        return head, rest

    def authorized_user(self, headers):
        """The user name of matching Basic credentials, "" without --auth, None when refused."""
        with self.state.lock:
            auth = self.state.auth
        if not auth:
            return ""
        scheme, _, token = headers.get("proxy-authorization", "").partition(" ")
        if scheme.lower() != "basic":
            return None
        try:
            given = base64.b64decode(token.strip(), validate=True).decode("utf-8")
        except ValueError:
            return None
        return given.partition(":")[0] if given == auth else None

    def answer(self, status, text, extra=()):
        body = (text + "\n").encode("utf-8")
        reason = {200: "OK", 400: "Bad Request", 403: "Forbidden", 404: "Not Found",
                  407: "Proxy Authentication Required", 502: "Bad Gateway"}.get(status, "Error")
        head = [f"HTTP/1.1 {status} {reason}", "Content-Type: text/plain; charset=utf-8",
                f"Content-Length: {len(body)}", "Connection: close"]
        head += [f"{name}: {value}" for name, value in extra]
        try:
            self.request.sendall(("\r\n".join(head) + "\r\n\r\n").encode("utf-8") + body)
        except OSError:
            pass

    def answer_json(self, payload, status=200):
        body = json.dumps(payload).encode("utf-8")
        head = (f"HTTP/1.1 {status} {'OK' if status == 200 else 'Bad Request'}\r\n"
                f"Content-Type: application/json\r\nContent-Length: {len(body)}\r\n"
                "Connection: close\r\n\r\n")
        self.request.sendall(head.encode("ascii") + body)

    def own_endpoint(self, method, path, headers, rest):
        if method == "GET" and path == "/__health":
            self.answer(200, "ok")
        elif method == "GET" and path == "/__log":
            self.answer_json({"requests": self.state.log.entries()})
        elif method == "POST" and path == "/__control":
            length = int(headers.get("content-length") or 0)
            body = rest
            while len(body) < length:
                chunk = self.request.recv(length - len(body))
                if not chunk:
                    break
                body += chunk
            try:
                command = json.loads(body or b"{}")
                mode = command.get("mode")
                if mode is not None and mode not in MODES:
                    raise ValueError(f"unknown mode {mode!r}")
            except ValueError as err:
                self.answer_json({"error": str(err)}, 400)
                return
            with self.state.lock:
                if mode is not None:
                    self.state.mode = mode
            if command.get("clear_log"):
                self.state.log.clear()
            self.answer_json({"mode": self.state.mode})
        else:
            self.answer(404, "no such endpoint")


class Server(socketserver.ThreadingTCPServer):
    daemon_threads = True
    allow_reuse_address = True

    def __init__(self, address, state):
        self.state = state
        super().__init__(address, Handler)


def main():
    parser = argparse.ArgumentParser(description=__doc__,
                                     formatter_class=argparse.RawDescriptionHelpFormatter)
    parser.add_argument("--host", default="127.0.0.1")
    parser.add_argument("--port", type=int, default=0)
    parser.add_argument("--mode", choices=MODES, default="forward")
    parser.add_argument("--auth", help="USER:PASSWORD that clients must send (Basic)")
    parser.add_argument("--log", help="also append every request as a JSON line to this file")
    parser.add_argument("--watch-stdin", action="store_true",
                        help="stop when standard input reaches its end")
    args = parser.parse_args()

    peerlib.require_loopback(args.host)
    state = State(args.mode, args.auth, args.log)
    server = Server((args.host, args.port), state)
    peerlib.install_stop_handlers(state.stop, args.watch_stdin)
    peerlib.serve_in_background(server)
    peerlib.announce({"port": server.server_address[1]})
    peerlib.wait_for_stop(state.stop)
    return 0


if __name__ == "__main__":
    sys.exit(main())
