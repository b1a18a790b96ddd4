#!/usr/bin/env python3
"""Stand-in for the local model server (Ollama's HTTP interface), for tests and the demo.

  GET  /              "Ollama is running"
  GET  /api/version   {"version": ...}
  GET  /api/tags      the models whose manifests are in the model store
  DELETE /api/delete  {"model": name}: removes the model's manifest (404 when it has none); with
                      "delete_mode": "hang" (/__control) it answers nothing until the client goes
  POST /api/pull      {"name": "<model>[:tag]", "stream": true}: NDJSON progress lines, then the
                      manifest under <store>/manifests/registry.ollama.ai/library/<model>/<tag>
  GET  /__log         {"requests": [...]}: every request with headers and body
  POST /__control     {"mode": m, "times": n, "line_delay": s, "slow_delay": s, "steps": n,
                       "verify_delay": s, "layers": [sizes], "error": text,
                       "delete_mode": "answer" | "hang", "clear_log": true, "reset": true}
                      (reset: back to the settings of the command line)

The model store is --models, else $OLLAMA_MODELS, else ~/.ollama/models, read at start like the
real server does. The address is --port (on 127.0.0.1), else $OLLAMA_HOST, else 127.0.0.1:11434.
Port 0 picks a free port; the port is printed as one JSON line: {"port": N, "url": "http://..."}.

Pull modes (--mode, $PELORIN_FAKE_OLLAMA_MODE, or /__control):
  success   all lines, the manifest is written, then {"status":"success"}
  error     some progress, then {"error": "..."}; status 200; no manifest
  nomarker  every line including success, status 200, but no manifest is written
  stall     some progress, then nothing more until the client goes away
  hang      no answer at all
  split     like success, but every byte of the reply is a chunk of its own
  slow      like success with --slow-delay seconds between lines
  drop      some progress, then the connection is closed in the middle of the reply
  http500   status 500 with {"error": "..."}
  verifyslow  like success, but after "verifying sha256 digest" nothing for --verify-delay
            seconds (the real server re-hashing what it fetched); a client that goes away then
            leaves the model without a manifest
  verifyhang  "verifying sha256 digest", then nothing more until the client goes away
With `times` N (--times, $PELORIN_FAKE_OLLAMA_MODE_TIMES) the mode applies to the first N pulls
only, later pulls succeed; --counter FILE ($PELORIN_FAKE_OLLAMA_COUNTER) keeps that count across
server restarts. $PELORIN_FAKE_OLLAMA_SLOW_DELAY, $PELORIN_FAKE_OLLAMA_VERIFY_DELAY and
$PELORIN_FAKE_OLLAMA_STEPS set --slow-delay, --verify-delay and --steps for a server that someone
else starts (the tray program stand-in).
"""

import argparse
import hashlib
import json
import os
import re
import sys
import threading
import time
import urllib.parse
from http import HTTPStatus
from http.server import BaseHTTPRequestHandler, ThreadingHTTPServer

import peerlib

MODES = ("success", "error", "nomarker", "stall", "hang", "split", "slow", "drop", "http500",
         "verifyslow", "verifyhang")
DELETE_MODES = ("answer", "hang")
REGISTRY = "registry.ollama.ai"
NAME_PART = re.compile(r"^[A-Za-z0-9][A-Za-z0-9._-]{0,127}$")
DEFAULT_ERROR = "max retries exceeded: unexpected EOF"


class ModelName:
    """A model reference split the way the real server lays out its manifests."""

    def __init__(self, text):
        text = (text or "").strip()
        if not text:
            raise ValueError("model name is empty")
        base, _, tag = text.rpartition(":") if ":" in text.split("/")[-1] else (text, "", "")
        tag = tag or "latest"
        parts = base.split("/")
        if len(parts) == 1:
            host, namespace, model = REGISTRY, "library", parts[0]
        elif len(parts) == 2:
            host, namespace, model = REGISTRY, parts[0], parts[1]
        elif len(parts) == 3:
            host, namespace, model = parts
        else:
            raise ValueError(f"invalid model name {text!r}")
        for part in (host, namespace, model, tag):
            if not NAME_PART.match(part) or part in (".", ".."):
                raise ValueError(f"invalid model name {text!r}")
        self.host, self.namespace, self.model, self.tag = host, namespace, model, tag

    def manifest_path(self, store):
        return os.path.join(store, "manifests", self.host, self.namespace, self.model, self.tag)

    def display(self):
        short = self.model if (self.host, self.namespace) == (REGISTRY, "library") else \
            f"{self.namespace}/{self.model}" if self.host == REGISTRY else \
            f"{self.host}/{self.namespace}/{self.model}"
        return f"{short}:{self.tag}"


def layers_for(name, sizes):
    """Stable digests and sizes of a model's parts: the weights first, then small parts."""
    if not sizes:
        seed = int.from_bytes(hashlib.sha256(name.encode()).digest()[:4], "little")
        sizes = [200_000_000 + seed % 900_000_000, 387, 1_065, 148, 487]
    result = []
    for index, size in enumerate(sizes):
        digest = hashlib.sha256(f"{name}/{index}/{size}".encode()).hexdigest()
        result.append(("sha256:" + digest, int(size)))
    return result


class State:
    def __init__(self, args):
        self.lock = threading.Lock()
        self.stop = threading.Event()
        self.store = args.models
        self.log = peerlib.RequestLog(args.log)
        self.args = args
        self._defaults()

    def _defaults(self):
        args = self.args
        self.mode = args.mode
        self.times = args.times
        self.counter_path = args.counter
        self.pulls = 0
        self.line_delay = args.line_delay
        self.slow_delay = args.slow_delay
        self.steps = args.steps
        self.verify_delay = args.verify_delay
        self.layers = []
        self.error = DEFAULT_ERROR
        self.delete_mode = "answer"

    def control(self, command):
        if not isinstance(command, dict):
            raise ValueError("the control body is a JSON object")
        with self.lock:
            if command.get("reset"):
                self._defaults()
            if "mode" in command:
                if command["mode"] not in MODES:
                    raise ValueError(f"mode must be one of {MODES}")
                self.mode = command["mode"]
                self.pulls = 0
                self.times = None
            if "times" in command:
                self.times = None if command["times"] is None else int(command["times"])
                self.pulls = 0
                if self.counter_path:
                    self._write_counter(0)
            if "line_delay" in command:
                self.line_delay = float(command["line_delay"])
            if "slow_delay" in command:
                self.slow_delay = float(command["slow_delay"])
            if "steps" in command:
                self.steps = max(1, int(command["steps"]))
            if "verify_delay" in command:
                self.verify_delay = float(command["verify_delay"])
            if "layers" in command:
                self.layers = [int(size) for size in command["layers"]]
            if "error" in command:
                self.error = str(command["error"])
            if "delete_mode" in command:
                if command["delete_mode"] not in DELETE_MODES:
                    raise ValueError(f"delete_mode must be one of {DELETE_MODES}")
                self.delete_mode = command["delete_mode"]
            if command.get("clear_log"):
                self.log.clear()

    def _read_counter(self):
        try:
            with open(self.counter_path, encoding="utf-8") as source:
                return int(source.read().strip() or 0)
        except (OSError, ValueError):
            return 0

    def _write_counter(self, value):
        temporary = self.counter_path + ".tmp"
        with open(temporary, "w", encoding="utf-8") as out:
            out.write(str(value))
        os.replace(temporary, self.counter_path)

    def take_mode(self):
        """The mode of the pull that starts now, counting it against `times`."""
        with self.lock:
            if self.counter_path:
                done = self._read_counter()
                self._write_counter(done + 1)
            else:
                done = self.pulls
                self.pulls += 1
            if self.times is not None and done >= self.times:
                return "success"
            return self.mode


class Handler(BaseHTTPRequestHandler):
    protocol_version = "HTTP/1.1"
    server_version = "PelorinModelPeer/1.0"
    timeout = 120

    def setup(self):
        super().setup()
        self.connection_id = 0
        peerlib.set_nodelay(self.connection)

    @property
    def state(self):
        return self.server.state

    def log_message(self, fmt, *args):
        pass

    def do_HEAD(self):
        self._get(send_body=False)

    def do_GET(self):
        self._get(send_body=True)

    def _get(self, send_body):
        path = urllib.parse.urlsplit(self.path).path
        if path == "/__log":
            return self._json({"requests": self.state.log.entries()}, send_body=send_body)
        self.state.log.add(peerlib.describe_request(self))
        if path == "/":
            return self._text("Ollama is running", send_body)
        if path == "/api/version":
            return self._json({"version": "0.5.7"}, send_body=send_body)
        if path == "/api/tags":
            return self._json({"models": self._installed()}, send_body=send_body)
        self._text("404 page not found", send_body, HTTPStatus.NOT_FOUND)

    def do_POST(self):
        body = peerlib.read_request_body(self)
        path = urllib.parse.urlsplit(self.path).path
        if path == "/__control":
            try:
                self.state.control(json.loads(body.decode("utf-8") or "{}"))
            except (ValueError, TypeError) as err:
                return self._json({"ok": False, "error": str(err)}, HTTPStatus.BAD_REQUEST)
            return self._json({"ok": True})
        self.state.log.add(peerlib.describe_request(self, body))
        if path == "/api/pull":
            try:
                return self._pull(body)
            except (BrokenPipeError, ConnectionResetError, TimeoutError):
                self.close_connection = True
                return
        self._text("404 page not found", True, HTTPStatus.NOT_FOUND)

    def do_DELETE(self):
        body = peerlib.read_request_body(self)
        path = urllib.parse.urlsplit(self.path).path
        self.state.log.add(peerlib.describe_request(self, body))
        if path != "/api/delete":
            return self._text("404 page not found", True, HTTPStatus.NOT_FOUND)
        try:
            request = json.loads(body.decode("utf-8"))
            if not isinstance(request, dict):
                raise ValueError("the request is not a JSON object")
            name = ModelName(request.get("model") or request.get("name"))
        except (ValueError, UnicodeDecodeError) as err:
            return self._json({"error": str(err)}, HTTPStatus.BAD_REQUEST)
        with self.state.lock:
            hang = self.state.delete_mode == "hang"
        if hang:
            peerlib.wait_until_client_gone(self.connection, self.state.stop)
            self.close_connection = True
            return
        manifest = name.manifest_path(self.state.store)
        if not os.path.isfile(manifest):
            return self._json({"error": f"model '{name.display()}' not found"},
                              HTTPStatus.NOT_FOUND)
        os.remove(manifest)
        return self._json({})

    # ---- pull

    def _pull(self, body):
        try:
            request = json.loads(body.decode("utf-8"))
            if not isinstance(request, dict):
                raise ValueError("the request is not a JSON object")
            name = ModelName(request.get("model") or request.get("name"))
        except (ValueError, UnicodeDecodeError) as err:
            return self._json({"error": str(err)}, HTTPStatus.BAD_REQUEST)
        stream = request.get("stream", True) is not False
        mode = self.state.take_mode()
        with self.state.lock:
            steps, sizes, error = self.state.steps, list(self.state.layers), self.state.error
            verify_delay = self.state.verify_delay
            delay = self.state.slow_delay if mode == "slow" else self.state.line_delay

        if mode == "hang":
            peerlib.wait_until_client_gone(self.connection, self.state.stop)
            self.close_connection = True
            return
        if mode == "http500":
            return self._json({"error": error}, HTTPStatus.INTERNAL_SERVER_ERROR)

        layers = layers_for(name.display(), sizes)
        if not stream:
            if mode in ("error", "stall", "drop", "verifyhang"):
                return self._json({"error": error}, HTTPStatus.INTERNAL_SERVER_ERROR)
            if mode != "nomarker":
                self._write_manifest(name, layers)
            return self._json({"status": "success"})

        self.send_response(HTTPStatus.OK)
        self.send_header("Content-Type", "application/x-ndjson")
        self.send_header("Transfer-Encoding", "chunked")
        self.end_headers()
        split = mode == "split"

        def emit(obj):
            data = (json.dumps(obj, separators=(",", ":")) + "\n").encode()
            if split:
                for i in range(len(data)):
                    self.wfile.write(b"1\r\n%s\r\n" % data[i:i + 1])
            else:
                self.wfile.write(b"%x\r\n%s\r\n" % (len(data), data))
            if delay > 0 and self.state.stop.wait(delay):
                raise BrokenPipeError("server stopping")

        emit({"status": "pulling manifest"})
        for index, (digest, size) in enumerate(layers):
            status = "pulling " + digest[7:19]
            # The server leaves out a zero "completed", as the real one does.
            emit({"status": status, "digest": digest, "total": size})
            for step in range(1, steps + 1):
                emit({"status": status, "digest": digest, "total": size,
                      "completed": size * step // steps})
                if index == 0 and step == max(1, steps // 2):
                    if mode == "error":
                        emit({"error": error})
                        return self._end_chunks()
                    if mode == "stall":
                        peerlib.wait_until_client_gone(self.connection, self.state.stop)
                        self.close_connection = True
                        return
                    if mode == "drop":
                        self.close_connection = True
                        return
        emit({"status": "verifying sha256 digest"})
        if mode in ("verifyslow", "verifyhang"):
            self.wfile.flush()
            seconds = verify_delay if mode == "verifyslow" else None
            if peerlib.wait_until_client_gone(self.connection, self.state.stop, seconds):
                self.close_connection = True
                return
        emit({"status": "writing manifest"})
        if mode != "nomarker":
            self._write_manifest(name, layers)
        emit({"status": "success"})
        self._end_chunks()

    def _end_chunks(self):
        self.wfile.write(b"0\r\n\r\n")

    def _write_manifest(self, name, layers):
        path = name.manifest_path(self.state.store)
        os.makedirs(os.path.dirname(path), exist_ok=True)
        config_digest = "sha256:" + hashlib.sha256(name.display().encode()).hexdigest()
        kinds = ["model", "license", "template", "params", "system"]
        manifest = {
            "schemaVersion": 2,
            "mediaType": "application/vnd.docker.distribution.manifest.v2+json",
            "config": {"mediaType": "application/vnd.docker.container.image.v1+json",
                       "digest": config_digest, "size": 487},
            "layers": [{"mediaType": "application/vnd.ollama.image." + kinds[i % len(kinds)],
                        "digest": digest, "size": size}
                       for i, (digest, size) in enumerate(layers)],
        }
        temporary = f"{path}.{os.getpid()}.{threading.get_ident()}.tmp"
        with open(temporary, "w", encoding="utf-8") as out:
            json.dump(manifest, out)
        os.replace(temporary, path)

    def _installed(self):
        models = []
        root = os.path.join(self.state.store, "manifests")
        for folder, _, files in os.walk(root):
            for tag in files:
                if tag.endswith(".tmp"):
                    continue
                parts = os.path.relpath(os.path.join(folder, tag), root).split(os.sep)
                if len(parts) != 4:
                    continue
                try:
                    name = ModelName("/".join(parts[:3]) + ":" + parts[3])
                except ValueError:
                    continue
                path = os.path.join(folder, tag)
                try:
                    with open(path, encoding="utf-8") as source:
                        size = sum(layer.get("size", 0) for layer in json.load(source)["layers"])
                except (OSError, ValueError, KeyError, TypeError):
                    size = 0
                models.append({
                    "name": name.display(),
                    "model": name.display(),
                    "modified_at": time.strftime("%Y-%m-%dT%H:%M:%SZ",
                                                 time.gmtime(os.path.getmtime(path))),
                    "size": size,
                })
        return sorted(models, key=lambda item: item["name"])

    # ---- small answers

    def _text(self, text, send_body=True, status=HTTPStatus.OK):
        data = text.encode("utf-8")
        self.send_response(status)
        self.send_header("Content-Type", "text/plain; charset=utf-8")
        self.send_header("Content-Length", str(len(data)))
        self.end_headers()
        if send_body:
            self.wfile.write(data)

    def _json(self, payload, status=HTTPStatus.OK, send_body=True):
        data = json.dumps(payload).encode("utf-8")
        self.send_response(status)
        self.send_header("Content-Type", "application/json; charset=utf-8")
        self.send_header("Content-Length", str(len(data)))
        self.end_headers()
        if send_body:
            self.wfile.write(data)


class Server(ThreadingHTTPServer):
    daemon_threads = True
    block_on_close = False  # idle keep-alive connections must not delay a stop
    allow_reuse_address = True

    def __init__(self, address, state):
        self.state = state
        super().__init__(address, Handler)


def main():
    parser = argparse.ArgumentParser(description=__doc__,
                                     formatter_class=argparse.RawDescriptionHelpFormatter)
    parser.add_argument("--port", type=int, help="port on 127.0.0.1 (0: a free one)")
    parser.add_argument("--models", help="model store (default $OLLAMA_MODELS)")
    parser.add_argument("--mode", choices=MODES,
                        default=peerlib.env_or("PELORIN_FAKE_OLLAMA_MODE", "success"))
    parser.add_argument("--times", type=int,
                        default=peerlib.env_or("PELORIN_FAKE_OLLAMA_MODE_TIMES", None))
    parser.add_argument("--counter", default=peerlib.env_or("PELORIN_FAKE_OLLAMA_COUNTER", None))
    parser.add_argument("--line-delay", type=float,
                        default=float(peerlib.env_or("PELORIN_FAKE_OLLAMA_LINE_DELAY", "0.005")))
    parser.add_argument("--slow-delay", type=float,
                        default=float(peerlib.env_or("PELORIN_FAKE_OLLAMA_SLOW_DELAY", "0.2")))
    parser.add_argument("--steps", type=int,
                        default=int(peerlib.env_or("PELORIN_FAKE_OLLAMA_STEPS", "4")),
                        help="progress lines per layer")
    parser.add_argument("--verify-delay", type=float,
                        default=float(peerlib.env_or("PELORIN_FAKE_OLLAMA_VERIFY_DELAY", "3")),
                        help="silence after \"verifying sha256 digest\" in verifyslow mode")
    parser.add_argument("--log", default=peerlib.env_or("PELORIN_FAKE_OLLAMA_LOG", None))
    parser.add_argument("--watch-stdin", action="store_true",
                        help="stop when standard input reaches its end")
    args = parser.parse_args()
    if args.times is not None:
        args.times = int(args.times)

    if args.port is not None:
        host, port = "127.0.0.1", args.port
    else:
        host, port = peerlib.parse_host_port(os.environ.get("OLLAMA_HOST"))
    peerlib.require_loopback(host)
    if not args.models:
        args.models = peerlib.env_or("OLLAMA_MODELS",
                                     os.path.join(os.path.expanduser("~"), ".ollama", "models"))
    os.makedirs(args.models, exist_ok=True)

    state = State(args)
    try:
        server = Server((host, port), state)
    except OSError as err:
        print(f"cannot listen on {host}:{port}: {err}", file=sys.stderr)
        return 1
    peerlib.install_stop_handlers(state.stop, args.watch_stdin)
    peerlib.serve_in_background(server)
    bound = server.server_address[1]
    peerlib.announce({"port": bound, "url": f"http://{host}:{bound}", "models": args.models})
    peerlib.wait_for_stop(state.stop)
    return 0


if __name__ == "__main__":
    sys.exit(main())
