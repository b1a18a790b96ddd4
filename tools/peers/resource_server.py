#!/usr/bin/env python3
"""Stand-in for the maker's resource server, for tests and the demo.

Serves the files of --root over HTTP and, with --cert/--key, over HTTPS, on 127.0.0.1 only. Prints
the chosen ports as one JSON line, e.g. {"http": 41234, "https": 41235}.

Per-path behaviours (set with --config FILE, POST /__control, or query parameters of the request):
  status        answer with this status (and `body`) instead of the file
  body          inline body instead of a file
  content_type  Content-Type of the answer
  redirect      answer 302 with this Location
  length        "length" (Content-Length, default), "chunked", or "close" (no length, body ends
                when the connection closes)
  rate          bytes per second of the body
  stall_after   send this many body bytes, then hold the connection without sending more
  drop_after    send this many body bytes, then close the connection (with length "close" the
                client cannot tell this from the end of the body)
  delay         seconds to wait before answering
  hang          read the request and never answer
  etag          false: no ETag; a string: this ETag; absent: strong ETag from the content hash
  headers       extra response headers {name: value}
  times         apply the behaviour to this many requests only, then drop it
  ranges        false: ignore Range requests and announce no Accept-Ranges (default true)

Files and inline bodies answered with 200 announce "Accept-Ranges: bytes" and honour one
"Range: bytes=N-" or "bytes=N-M" with 206 and Content-Range (416 past the end). With If-Range the
range is sent only while the ETag still matches exactly; otherwise the whole body comes with 200.
stall_after and drop_after count the bytes of the body actually sent (of the range).

Other endpoints:
  GET  /__log                 {"requests": [...]}: method, path, headers of every request
  POST /__control             JSON: {"set": {path: behaviour}}, {"path": p, "behaviour": b},
                              {"unset": [paths]}, {"clear": true}, {"clear_log": true},
                              {"receiver_mode": "ok"|"500"|"hang"}, {"clear_receiver": true}
  POST /receiver/...          analytics receiver: stores the body, answers 200 (or 500, or hangs)
  GET  /__receiver            {"bodies": [...]}: what the receiver stored
  GET  /__stats               {"body_bytes": N}: body bytes sent since the start or the last
                              {"clear_stats": true} control command
"""

import argparse
import email.utils
import gzip
import hashlib
import itertools
import json
import mimetypes
import os
import posixpath
import socket
import ssl
import sys
import threading
import time
import urllib.parse
from http import HTTPStatus
from http.server import BaseHTTPRequestHandler, ThreadingHTTPServer

import peerlib

BEHAVIOUR_TYPES = {
    "status": int,
    "body": str,
    "content_type": str,
    "redirect": str,
    "length": str,
    "rate": int,
    "stall_after": int,
    "drop_after": int,
    "delay": float,
    "hang": bool,
    "etag": (bool, str),
    "headers": dict,
    "times": int,
    "ranges": bool,
}
LENGTH_MODES = ("length", "chunked", "close")
RECEIVER_MODES = ("ok", "500", "hang")
CHUNK = 64 * 1024


class BehaviourError(ValueError):
    pass


def check_behaviour(behaviour):
    if not isinstance(behaviour, dict):
        raise BehaviourError("a behaviour is a JSON object")
    for key, value in behaviour.items():
        if key not in BEHAVIOUR_TYPES:
            raise BehaviourError(f"unknown behaviour key {key!r}")
        wanted = BEHAVIOUR_TYPES[key]
        if wanted is float and isinstance(value, int) and not isinstance(value, bool):
            continue
        if wanted is int and isinstance(value, bool):
            raise BehaviourError(f"{key} must be an integer")
        if not isinstance(value, wanted):
            raise BehaviourError(f"{key} has the wrong type")
    if behaviour.get("length", "length") not in LENGTH_MODES:
        raise BehaviourError(f"length must be one of {LENGTH_MODES}")
    return behaviour


def behaviour_from_query(query):
    """Query parameters named like behaviour keys override the stored behaviour of the path."""
    found = {}
    for key, values in urllib.parse.parse_qs(query, keep_blank_values=True).items():
        if key not in BEHAVIOUR_TYPES or key in ("headers", "times"):
            continue
        raw = values[-1]
        wanted = BEHAVIOUR_TYPES[key]
        try:
            if wanted is bool:
                found[key] = raw.lower() in ("1", "true", "yes", "")
            elif wanted is int:
                found[key] = int(raw)
            elif wanted is float:
                found[key] = float(raw)
            elif key == "etag":
                found[key] = False if raw.lower() in ("0", "false", "no") else raw
            else:
                found[key] = raw
        except ValueError:
            continue
    return found


class State:
    """Everything the handler threads share, behind one lock."""

    def __init__(self, root, log_path):
        self.root = os.path.realpath(root)
        self.lock = threading.Lock()
        self.behaviours = {}
        self.receiver_mode = "ok"
        self.receiver_bodies = []
        self.log = peerlib.RequestLog(log_path)
        self.stop = threading.Event()
        self.etags = {}
        self.connections = itertools.count(1)
        self.body_bytes = 0

    def count_body(self, count):
        with self.lock:
            self.body_bytes += count

    def apply_control(self, command):
        if not isinstance(command, dict):
            raise BehaviourError("the control body is a JSON object")
        with self.lock:
            if command.get("clear"):
                self.behaviours.clear()
            for path in command.get("unset", []):
                self.behaviours.pop(path, None)
            for path, behaviour in (command.get("set") or {}).items():
                self.behaviours[path] = dict(check_behaviour(behaviour))
            if "path" in command:
                self.behaviours[command["path"]] = dict(
                    check_behaviour(command.get("behaviour", {})))
            if command.get("clear_log"):
                self.log.clear()
            if command.get("clear_stats"):
                self.body_bytes = 0
            if "receiver_mode" in command:
                mode = str(command["receiver_mode"])
                if mode not in RECEIVER_MODES:
                    raise BehaviourError(f"receiver_mode must be one of {RECEIVER_MODES}")
                self.receiver_mode = mode
            if command.get("clear_receiver"):
                self.receiver_bodies.clear()

    def take_behaviour(self, path):
        """The behaviour for a request of this path; counts down `times`."""
        with self.lock:
            key = path if path in self.behaviours else "*"
            behaviour = self.behaviours.get(key)
            if behaviour is None:
                return {}
            result = dict(behaviour)
            if "times" in behaviour:
                behaviour["times"] -= 1
                if behaviour["times"] <= 0:
                    del self.behaviours[key]
            return result

    def etag_of(self, path, info):
        """Strong ETag from the SHA-256 of the content, computed once per file version."""
        key = (path, info.st_dev, info.st_ino, info.st_size, info.st_mtime_ns)
        with self.lock:
            cached = self.etags.get(key)
        if cached:
            return cached
        digest = hashlib.sha256()
        with open(path, "rb") as source:
            while True:
                block = source.read(1024 * 1024)
                if not block:
                    break
                digest.update(block)
        etag = '"' + digest.hexdigest()[:32] + '"'
        with self.lock:
            self.etags[key] = etag
        return etag


def parse_range(header, size):
    """(start, end) inclusive for one "bytes=N-" / "bytes=N-M" range; "unsatisfiable" when it
    starts past the end; None for anything else (which is answered with the whole body)."""
    header = header.strip()
    if not header.startswith("bytes=") or "," in header:
        return None
    first, _, last = header[len("bytes="):].partition("-")
    if not first.strip().isdigit() or (last.strip() and not last.strip().isdigit()):
        return None
    start = int(first)
    end = int(last) if last.strip() else size - 1
    if start >= size:
        return "unsatisfiable"
    if end < start:
        return None
    return start, min(end, size - 1)


def etag_matches(header, etag):
    """If-None-Match uses the weak comparison: W/ prefixes are ignored."""
    if header.strip() == "*":
        return True
    plain = etag[2:] if etag.startswith("W/") else etag
    for candidate in header.split(","):
        candidate = candidate.strip()
        if candidate.startswith("W/"):
            candidate = candidate[2:]
        if candidate == plain:
            return True
    return False


class Handler(BaseHTTPRequestHandler):
    protocol_version = "HTTP/1.1"
    server_version = "PelorinResourcePeer/1.0"
    timeout = 120  # idle keep-alive connections and stuck sends end after this

    def setup(self):
        super().setup()
        self.connection_id = next(self.server.state.connections)
        peerlib.set_nodelay(self.connection)

    @property
    def state(self):
        return self.server.state

    def log_message(self, fmt, *args):  # quiet; the request log is the record
        pass

    # ---- dispatch

    def do_GET(self):
        self._dispatch(send_body=True)

    def do_HEAD(self):
        self._dispatch(send_body=False)

    def do_POST(self):
        body = peerlib.read_request_body(self)
        path = urllib.parse.urlsplit(self.path).path
        if path == "/__control":
            return self._control(body)
        self.state.log.add(peerlib.describe_request(self, body, self.server.scheme))
        if path.startswith("/receiver/") or path == "/receiver":
            return self._receiver(path, body)
        self._send_simple(HTTPStatus.METHOD_NOT_ALLOWED, "method not allowed\n")

    def do_PUT(self):
        peerlib.read_request_body(self)
        self._send_simple(HTTPStatus.METHOD_NOT_ALLOWED, "method not allowed\n")

    do_DELETE = do_PUT

    def _dispatch(self, send_body):
        parts = urllib.parse.urlsplit(self.path)
        path = urllib.parse.unquote(parts.path)
        if path == "/__log":
            return self._send_json({"requests": self.state.log.entries()}, send_body)
        if path == "/__receiver":
            with self.state.lock:
                bodies = list(self.state.receiver_bodies)
            return self._send_json({"bodies": bodies}, send_body)
        if path == "/__stats":
            with self.state.lock:
                stats = {"body_bytes": self.state.body_bytes}
            return self._send_json(stats, send_body)
        if path == "/__health":
            return self._send_simple(HTTPStatus.OK, "ok\n", send_body)
        self.state.log.add(peerlib.describe_request(self, None, self.server.scheme))
        behaviour = self.state.take_behaviour(path)
        behaviour.update(behaviour_from_query(parts.query))
        try:
            self._serve(path, behaviour, send_body)
        except (BrokenPipeError, ConnectionResetError, ssl.SSLError, socket.timeout):
            self.close_connection = True

    # ---- control and receiver

    def _control(self, body):
        try:
            self.state.apply_control(json.loads(body.decode("utf-8") or "{}"))
        except (ValueError, BehaviourError) as err:
            return self._send_json({"ok": False, "error": str(err)}, True, HTTPStatus.BAD_REQUEST)
        self._send_json({"ok": True}, True)

    def _receiver(self, path, body):
        raw = body
        if "gzip" in self.headers.get("Content-Encoding", "").lower():
            try:
                raw = gzip.decompress(body)
            except OSError:
                pass
        text = raw.decode("utf-8", "replace")
        try:
            parsed = json.loads(text)
        except ValueError:
            parsed = None
        with self.state.lock:
            mode = self.state.receiver_mode
            self.state.receiver_bodies.append({
                "time": time.time(),
                "path": path,
                "headers": {k.lower(): v for k, v in self.headers.items()},
                "json": parsed,
                "text": text if parsed is None else None,
                "answered": mode,
            })
        if mode == "hang":
            peerlib.wait_until_client_gone(self.connection, self.state.stop)
            self.close_connection = True
            return
        if mode == "500":
            return self._send_json({"code": -1, "msg": "receiver failure"}, True,
                                   HTTPStatus.INTERNAL_SERVER_ERROR)
        self._send_json({"code": 0, "msg": "ok"}, True)

    # ---- files and behaviours

    def _serve(self, path, behaviour, send_body):
        if behaviour.get("hang"):
            peerlib.wait_until_client_gone(self.connection, self.state.stop)
            self.close_connection = True
            return
        delay = behaviour.get("delay", 0)
        if delay > 0 and self.state.stop.wait(delay):
            self.close_connection = True
            return
        if "redirect" in behaviour:
            target = behaviour["redirect"]
            note = f"moved to {target}\n".encode()
            return self._send_payload(HTTPStatus.FOUND, [("Location", target)], note, None,
                                      behaviour, send_body)
        status = behaviour.get("status", 200)
        if status != 200:
            text = behaviour.get("body")
            if text is None:
                text = (f"<html><body><h1>{status} {self._phrase(status)}</h1>"
                        f"<p>{path}</p></body></html>\n")
            return self._send_payload(status, [], text.encode("utf-8"), None, behaviour,
                                      send_body, content_type="text/html; charset=utf-8")
        if "body" in behaviour:
            data = behaviour["body"].encode("utf-8")
            etag = '"' + hashlib.sha256(data).hexdigest()[:32] + '"'
            return self._send_with_etag(etag, data, None, behaviour, send_body)
        file_path = self._resolve(path)
        if file_path is None:
            text = f"<html><body><h1>404 Not Found</h1><p>{path}</p></body></html>\n"
            return self._send_payload(HTTPStatus.NOT_FOUND, [], text.encode("utf-8"), None,
                                      behaviour, send_body,
                                      content_type="text/html; charset=utf-8")
        info = os.stat(file_path)
        etag = None
        if behaviour.get("etag", True) is True:
            etag = self.state.etag_of(file_path, info)
        self._send_with_etag(etag, None, (file_path, info), behaviour, send_body)

    def _send_with_etag(self, etag, data, file_info, behaviour, send_body):
        fixed = behaviour.get("etag", True)
        if isinstance(fixed, str):
            etag = fixed
        elif fixed is False:
            etag = None
        headers = []
        if etag:
            headers.append(("ETag", etag))
            wanted = self.headers.get("If-None-Match")
            if wanted is not None and etag_matches(wanted, etag):
                self.send_response(HTTPStatus.NOT_MODIFIED)
                self.send_header("ETag", etag)
                self._extra_headers(behaviour)
                self.end_headers()
                return
        content_type = behaviour.get("content_type")
        if file_info is not None:
            path, info = file_info
            headers.append(("Last-Modified", email.utils.formatdate(info.st_mtime, usegmt=True)))
            if content_type is None:
                content_type = mimetypes.guess_type(path)[0] or "application/octet-stream"
        content_type = content_type or "application/octet-stream"
        status = HTTPStatus.OK
        span = None
        if behaviour.get("ranges", True):
            headers.append(("Accept-Ranges", "bytes"))
            size = len(data) if data is not None else file_info[1].st_size
            wanted = self.headers.get("Range")
            condition = self.headers.get("If-Range")
            # If-Range asks for the strong comparison: only the very same ETag keeps the range.
            if wanted is not None and (condition is None or (etag and condition.strip() == etag
                                                            and not etag.startswith("W/"))):
                span = parse_range(wanted, size)
            if span == "unsatisfiable":
                note = b"range not satisfiable\n"
                return self._send_payload(HTTPStatus.REQUESTED_RANGE_NOT_SATISFIABLE,
                                          [("Content-Range", f"bytes */{size}")], note, None,
                                          behaviour, send_body, content_type="text/plain")
            if span is not None:
                status = HTTPStatus.PARTIAL_CONTENT
                headers.append(("Content-Range", f"bytes {span[0]}-{span[1]}/{size}"))
        self._send_payload(status, headers, data, file_info, behaviour, send_body,
                           content_type=content_type, span=span)

    def _resolve(self, path):
        """The file under the root for a URL path; None for anything outside it or not a file."""
        clean = posixpath.normpath("/" + path.lstrip("/"))
        candidate = os.path.realpath(os.path.join(self.state.root, clean.lstrip("/")))
        if os.path.commonpath([candidate, self.state.root]) != self.state.root:
            return None
        return candidate if os.path.isfile(candidate) else None

    def _send_payload(self, status, headers, data, file_info, behaviour, send_body,
                      content_type=None, span=None):
        size = len(data) if data is not None else file_info[1].st_size
        offset = 0
        if span is not None:
            offset, size = span[0], span[1] - span[0] + 1
        mode = behaviour.get("length", "length")
        self.send_response(status)
        if content_type:
            self.send_header("Content-Type", content_type)
        for name, value in headers:
            self.send_header(name, value)
        if mode == "length":
            self.send_header("Content-Length", str(size))
        elif mode == "chunked":
            self.send_header("Transfer-Encoding", "chunked")
        else:
            self.send_header("Connection", "close")
            self.close_connection = True
        self._extra_headers(behaviour)
        self.end_headers()
        if not send_body:
            return
        self._send_body(data, file_info, size, mode, behaviour, offset)

    def _extra_headers(self, behaviour):
        for name, value in (behaviour.get("headers") or {}).items():
            self.send_header(name, str(value))

    def _send_body(self, data, file_info, size, mode, behaviour, offset=0):
        rate = behaviour.get("rate", 0)
        limit = size
        cut = None
        if "stall_after" in behaviour:
            limit, cut = min(size, max(0, behaviour["stall_after"])), "stall"
        if "drop_after" in behaviour:
            limit, cut = min(size, max(0, behaviour["drop_after"])), "drop"
        source = None
        try:
            if data is None:
                source = open(file_info[0], "rb")
                source.seek(offset)
                if mode == "length" and rate <= 0:
                    # The common case, large files included: straight from the page cache.
                    sent = self.connection.sendfile(source, offset, limit) if limit else 0
                    self.state.count_body(sent)
                    if sent < limit:
                        raise BrokenPipeError("short sendfile")
                    limit = 0
            else:
                data = data[offset:offset + size]
            self._stream(data, source, limit, mode, rate)
            if cut is None and mode == "chunked":
                self.wfile.write(b"0\r\n\r\n")
        finally:
            if source:
                source.close()
        if cut == "stall":
            peerlib.wait_until_client_gone(self.connection, self.state.stop)
            self.close_connection = True
        elif cut == "drop":
            self.close_connection = True
            try:
                self.connection.shutdown(socket.SHUT_RDWR)
            except OSError:
                pass

    def _stream(self, data, source, count, mode, rate):
        offset = 0
        started = time.monotonic()
        piece = CHUNK if rate <= 0 else max(1, min(CHUNK, rate // 20))
        while offset < count:
            want = min(piece, count - offset)
            block = data[offset:offset + want] if data is not None else source.read(want)
            if not block:
                raise BrokenPipeError("file shrank while sending")
            if mode == "chunked":
                self.wfile.write(b"%x\r\n%s\r\n" % (len(block), block))
            else:
                self.wfile.write(block)
            self.state.count_body(len(block))
            offset += len(block)
            if rate > 0:
                due = started + offset / rate
                pause = due - time.monotonic()
                if pause > 0 and self.state.stop.wait(pause):
                    raise BrokenPipeError("server stopping")

    # ---- small answers

    @staticmethod
    def _phrase(status):
        try:
            return HTTPStatus(status).phrase
        except ValueError:
            return "Status"

    def _send_simple(self, status, text, send_body=True):
        data = text.encode("utf-8")
        self.send_response(status)
        self.send_header("Content-Type", "text/plain; charset=utf-8")
        self.send_header("Content-Length", str(len(data)))
        self.end_headers()
        if send_body:
            self.wfile.write(data)

    def _send_json(self, payload, send_body, status=HTTPStatus.OK):
        data = json.dumps(payload).encode("utf-8")
        self.send_response(status)
        self.send_header("Content-Type", "application/json")
        self.send_header("Content-Length", str(len(data)))
        self.end_headers()
        if send_body:
            self.wfile.write(data)


class Server(ThreadingHTTPServer):
    daemon_threads = True
    block_on_close = False  # idle keep-alive connections must not delay a stop
    allow_reuse_address = True

    def __init__(self, address, state, scheme, tls_context=None):
        self.state = state
        self.scheme = scheme
        self.tls_context = tls_context
        super().__init__(address, Handler)

    def finish_request(self, request, client_address):
        # The TLS handshake runs on the connection's own thread, so a slow or failing client
        # never holds up the accept loop.
        if self.tls_context is None:
            super().finish_request(request, client_address)
            return
        request.settimeout(Handler.timeout)
        try:
            tls = self.tls_context.wrap_socket(request, server_side=True)
        except (ssl.SSLError, OSError):
            request.close()
            return
        try:
            super().finish_request(tls, client_address)
        finally:
            # close_notify tells the client that a body without a length really ended here.
            try:
                tls.settimeout(2)
                tls.unwrap()
            except (ssl.SSLError, OSError, ValueError):
                pass
            tls.close()


def main():
    parser = argparse.ArgumentParser(description=__doc__,
                                     formatter_class=argparse.RawDescriptionHelpFormatter)
    parser.add_argument("--root", required=True, help="folder whose files are served")
    parser.add_argument("--host", default="127.0.0.1")
    parser.add_argument("--http-port", type=int, default=0)
    parser.add_argument("--https-port", type=int, default=0)
    parser.add_argument("--cert", help="server certificate (PEM); enables HTTPS")
    parser.add_argument("--key", help="private key of the certificate (PEM)")
    parser.add_argument("--config", help="JSON file in the format of POST /__control")
    parser.add_argument("--log", help="also append every request as a JSON line to this file")
    parser.add_argument("--no-http", action="store_true", help="serve HTTPS only")
    parser.add_argument("--watch-stdin", action="store_true",
                        help="stop when standard input reaches its end")
    args = parser.parse_args()

    peerlib.require_loopback(args.host)
    if not os.path.isdir(args.root):
        raise SystemExit(f"--root {args.root} is not a folder")
    state = State(args.root, args.log)
    if args.config:
        with open(args.config, encoding="utf-8") as source:
            state.apply_control(json.load(source))

    servers = {}
    if not args.no_http:
        servers["http"] = Server((args.host, args.http_port), state, "http")
    if args.cert:
        context = ssl.SSLContext(ssl.PROTOCOL_TLS_SERVER)
        context.load_cert_chain(args.cert, args.key)
        servers["https"] = Server((args.host, args.https_port), state, "https", context)
    if not servers:
        raise SystemExit("nothing to serve: --no-http without --cert")

    peerlib.install_stop_handlers(state.stop, args.watch_stdin)
    for server in servers.values():
        peerlib.serve_in_background(server)
    peerlib.announce({name: server.server_address[1] for name, server in servers.items()})
    peerlib.wait_for_stop(state.stop)
    return 0


if __name__ == "__main__":
    sys.exit(main())
