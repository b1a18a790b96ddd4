#!/usr/bin/env python3
"""Runs a Windows test program under Wine with the stand-in servers at its call.

A program under Wine cannot start the (native) stand-in servers itself, so this wrapper starts
them on its behalf: it listens on a free loopback port, names it in PELORIN_PEERS_LAUNCHER, runs
the program and answers two requests (JSON in, JSON out) until the program ends:

  POST /start  {"dir": WORK FOLDER (host path), "args": [more `peers.py serve` options]}
               -> {"id": N, "peers": what peers.py printed}, or {"error": why, with the
                  servers' error output}
  POST /stop   {"id": N} -> {"stopped": true}: SIGTERM to its process group, at most 10 s for
               it to end, then SIGKILL; then anything still running from its work folder.

Whatever the program leaves running is stopped when it ends.

  run_with_peers.py --peers-script tools/peers/peers.py --peers-bin BUILD/peers-bin \
      -- scripts/wine-run PROGRAM.exe ARGS...

Python standard library only.
"""

import argparse
import http.server
import json
import os
import shutil
import signal
import subprocess
import sys
import tempfile
import threading
import time

START_LIMIT = 60  # s; peers.py packs its containers through Wine, which is slower than natively
STOP_LIMIT = 10


def processes_mentioning(needle):
    """Ids of this user's processes whose command line holds needle (servers of a work folder)."""
    found = []
    encoded = needle.encode()
    for entry in os.listdir("/proc"):
        if not entry.isdigit() or int(entry) == os.getpid():
            continue
        try:
            with open(f"/proc/{entry}/cmdline", "rb") as source:
                if encoded in source.read():
                    found.append(int(entry))
        except OSError:
            continue
    return found


def is_gone(pid):
    try:
        with open(f"/proc/{pid}/stat", encoding="ascii") as source:
            return source.read().rsplit(")", 1)[1].split()[0] == "Z"
    except (OSError, IndexError):
        return True


class Launcher:
    def __init__(self, peers_script, peers_bin, tls_cache):
        self.peers_script = peers_script
        self.peers_bin = peers_bin
        self.tls_cache = tls_cache
        self.lock = threading.Lock()
        self.running = {}  # id -> (process, work folder)
        self.next_id = 1

    def start(self, workdir, extra_args):
        if not workdir or not os.path.isabs(workdir) or workdir.count("/") < 3:
            return {"error": f"a work folder of its own is needed, not {workdir!r}"}
        os.makedirs(workdir, exist_ok=True)
        json_out = os.path.join(workdir, "peers.json")
        err_path = os.path.join(workdir, "peers.err")
        argv = [sys.executable, self.peers_script, "serve", "--dir", workdir,
                "--json-out", json_out, "--peers-bin", self.peers_bin,
                "--package-kinds", "windows", *extra_args]
        # One certificate authority for the whole run, made at the first start (see
        # make_test_ca.py): a fresh one per start costs time, and under load Schannel under Wine
        # now and then refused a certificate made a moment before.
        env = dict(os.environ, PELORIN_PEERS_TLS_CACHE=self.tls_cache)
        with open(err_path, "ab") as err:
            process = subprocess.Popen(argv, stdin=subprocess.DEVNULL, stdout=subprocess.DEVNULL,
                                       stderr=err, start_new_session=True, env=env)
        with self.lock:
            ident = self.next_id
            self.next_id += 1
            self.running[ident] = (process, workdir)
        deadline = time.monotonic() + START_LIMIT
        while not os.path.exists(json_out):
            if process.poll() is not None or time.monotonic() > deadline:
                why = (f"ended with status {process.returncode}" if process.poll() is not None
                       else f"no addresses within {START_LIMIT} s")
                self.stop(ident)
                tails = "".join(tail(os.path.join(workdir, name)) for name in
                                ("peers.err", "resource-server.err", "model-server.err"))
                return {"error": f"{' '.join(argv)}: {why}\n--- error output:\n{tails}"}
            time.sleep(0.05)
        with open(json_out, encoding="utf-8") as source:
            return {"id": ident, "peers": json.load(source)}

    def stop(self, ident):
        with self.lock:
            entry = self.running.pop(ident, None)
        if entry is None:
            return False
        process, workdir = entry
        if process.poll() is None:
            # A polite stop lets peers.py stop its servers; a group kill is the fallback.
            try:
                os.killpg(process.pid, signal.SIGTERM)
            except OSError:
                pass
            try:
                process.wait(STOP_LIMIT)
            except subprocess.TimeoutExpired:
                try:
                    os.killpg(process.pid, signal.SIGKILL)
                except OSError:
                    pass
                process.wait()
        # The servers run in sessions of their own and end when peers.py does; make sure of it.
        left = processes_mentioning(workdir)
        for pid in left:
            try:
                os.kill(pid, signal.SIGKILL)
            except OSError:
                pass
        deadline = time.monotonic() + 5
        while any(not is_gone(pid) for pid in left) and time.monotonic() < deadline:
            time.sleep(0.02)
        return True

    def stop_all(self):
        with self.lock:
            idents = list(self.running)
        for ident in idents:
            self.stop(ident)


def tail(path, size=2000):
    try:
        with open(path, "rb") as source:
            data = source.read()
    except OSError:
        return ""
    return data[-size:].decode("utf-8", "replace")


def make_handler(launcher):
    class Handler(http.server.BaseHTTPRequestHandler):
        def do_POST(self):
            length = int(self.headers.get("Content-Length") or 0)
            try:
                request = json.loads(self.rfile.read(length) or b"{}")
            except ValueError:
                return self.reply(400, {"error": "the request is no JSON"})
            if self.path == "/start":
                args = request.get("args", [])
                if not isinstance(args, list) or not all(isinstance(a, str) for a in args):
                    return self.reply(400, {"error": "args is a list of texts"})
                answer = launcher.start(request.get("dir", ""), args)
                return self.reply(500 if "error" in answer else 200, answer)
            if self.path == "/stop":
                return self.reply(200, {"stopped": launcher.stop(request.get("id"))})
            return self.reply(404, {"error": f"no such request: {self.path}"})

        def reply(self, status, answer):
            body = json.dumps(answer).encode()
            self.send_response(status)
            self.send_header("Content-Type", "application/json")
            self.send_header("Content-Length", str(len(body)))
            self.end_headers()
            self.wfile.write(body)

        def log_message(self, *_args):
            pass

    return Handler


def main():
    parser = argparse.ArgumentParser(description=__doc__,
                                     formatter_class=argparse.RawDescriptionHelpFormatter)
    parser.add_argument("--peers-script", required=True)
    parser.add_argument("--peers-bin", required=True)
    parser.add_argument("command", nargs=argparse.REMAINDER)
    args = parser.parse_args()
    command = args.command[1:] if args.command[:1] == ["--"] else args.command
    if not command:
        parser.error("no program to run")

    tls_cache = tempfile.mkdtemp(prefix="pelorin-peers-tls-")
    launcher = Launcher(os.path.abspath(args.peers_script), os.path.abspath(args.peers_bin),
                        tls_cache)
    server = http.server.ThreadingHTTPServer(("127.0.0.1", 0), make_handler(launcher))
    server.daemon_threads = True
    threading.Thread(target=server.serve_forever, daemon=True).start()
    env = dict(os.environ)
    env["PELORIN_PEERS_LAUNCHER"] = f"http://127.0.0.1:{server.server_address[1]}"

    program = subprocess.Popen(command, env=env)
    # CTest ends a test that ran too long with SIGTERM: pass it on, then clean up as usual.
    for signum in (signal.SIGTERM, signal.SIGINT, signal.SIGHUP):
        signal.signal(signum, lambda number, _frame: program.send_signal(number))
    try:
        status = program.wait()
    finally:
        server.shutdown()
        launcher.stop_all()
        shutil.rmtree(tls_cache, ignore_errors=True)
    return 128 - status if status < 0 else status


if __name__ == "__main__":
    sys.exit(main())
