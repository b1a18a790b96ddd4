"""Behaviour of the outside-program stand-ins: the resource server, the model server emulator, the
compiled programs, installers, release archive and AppImage, and the peers.py helper.

Run: python3 -m unittest discover -s tools/peers/tests
The compiled stand-ins are taken from $PELORIN_PEERS_BIN (else the newest build*/peers-bin).
"""

import base64
import configparser
import hashlib
import http.client
import io
import json
import os
import shutil
import socket
import ssl
import subprocess
import sys
import tarfile
import tempfile
import time
import unittest
import urllib.request

HERE = os.path.dirname(os.path.abspath(__file__))
PEERS_DIR = os.path.dirname(HERE)
sys.path.insert(0, PEERS_DIR)

import make_test_ca  # noqa: E402
import peers  # noqa: E402

# Everything these tests start carries this marker, so that nothing outlives the run even when
# a test fails half-way.
RUN_MARKER = ("PELORIN_PEERS_TEST_RUN", f"{os.getpid()}-{time.time_ns()}")
os.environ[RUN_MARKER[0]] = RUN_MARKER[1]
# The run's temporary files, and so every stand-in it places, lie in one folder of its own, to
# which stops by program name are confined (the stand-ins refuse to run without one).
RUN_FOLDER = tempfile.mkdtemp(prefix="pelorin-run-")
tempfile.tempdir = RUN_FOLDER
os.environ["PELORIN_KILL_SCOPE"] = RUN_FOLDER

PULL_HEADERS = {"Content-Type": "application/octet-stream", "User-Agent": "Mozilla/4.0"}
MODEL = "deepseek-r1:1.5b"
MARKER = os.path.join("manifests", "registry.ollama.ai", "library", "deepseek-r1", "1.5b")


def wait_until(predicate, timeout=5.0, step=0.05):
    deadline = time.monotonic() + timeout
    while time.monotonic() < deadline:
        if predicate():
            return True
        time.sleep(step)
    return predicate()


def answers(port, path="/"):
    connection = http.client.HTTPConnection("127.0.0.1", port, timeout=1)
    try:
        connection.request("GET", path)
        reply = connection.getresponse()
        reply.read()
        return reply.status == 200
    except (OSError, http.client.HTTPException):
        return False
    finally:
        connection.close()


def isolated_env(home, **extra):
    """Environment for a stand-in program: its own home and config folders, nothing inherited
    that points at the real user's files."""
    env = {key: value for key, value in os.environ.items()
           if not key.startswith(("PELORIN_FAKE_", "OLLAMA_"))}
    env.update(HOME=home, XDG_CONFIG_HOME=os.path.join(home, ".config"),
               XDG_CACHE_HOME=os.path.join(home, ".cache"),
               XDG_RUNTIME_DIR=os.path.join(home, "run"), PELORIN_PEERS_DIR=PEERS_DIR)
    env.pop("PELORIN_PEERS_BIN", None)
    env.update(extra)
    return env


def tearDownModule():
    leaked = peers.kill_processes_with_env(*RUN_MARKER)
    shutil.rmtree(RUN_FOLDER, ignore_errors=True)
    if leaked:
        raise AssertionError(f"processes outlived their tests: {leaked}")


# ---------------------------------------------------------------------------------------------
# Resource server


class ResourceServerTest(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        cls.work = tempfile.mkdtemp(prefix="peers-resource-")
        cls.root = os.path.join(cls.work, "root")
        os.makedirs(os.path.join(cls.root, "client", "pelor", "pkg"))
        cls.small = b"hello from the resource server\n"
        cls.medium = os.urandom(200_000)
        cls._write("small.txt", cls.small)
        cls._write("client/pelor/pkg/OllamaSetup.exe", cls.medium)
        cls.tls = make_test_ca.make_test_ca(os.path.join(cls.work, "tls"))
        cls.process, ports = peers.start_server(
            "resource_server.py",
            ["--root", cls.root, "--cert", cls.tls["server_cert"], "--key", cls.tls["server_key"]],
            "resource server")
        cls.port, cls.tls_port = ports["http"], ports["https"]

    @classmethod
    def tearDownClass(cls):
        peers._stop_process(cls.process)
        cls.process.stdout.close()
        shutil.rmtree(cls.work, ignore_errors=True)

    @classmethod
    def _write(cls, name, data):
        path = os.path.join(cls.root, name)
        os.makedirs(os.path.dirname(path), exist_ok=True)
        with open(path, "wb") as out:
            out.write(data)
        return path

    def setUp(self):
        self.control({"clear": True, "clear_log": True, "receiver_mode": "ok",
                      "clear_receiver": True})

    def connection(self, timeout=5):
        return http.client.HTTPConnection("127.0.0.1", self.port, timeout=timeout)

    def get(self, path, headers=None, method="GET"):
        connection = self.connection()
        connection.request(method, path, headers=headers or {})
        reply = connection.getresponse()
        body = reply.read()
        connection.close()
        return reply, body

    def control(self, command, expect=200):
        connection = self.connection()
        connection.request("POST", "/__control", body=json.dumps(command),
                           headers={"Content-Type": "application/json"})
        reply = connection.getresponse()
        body = json.loads(reply.read())
        connection.close()
        self.assertEqual(reply.status, expect, body)
        return body

    def log(self):
        return json.loads(self.get("/__log")[1])["requests"]

    def test_file_has_length_and_strong_etag_from_content(self):
        reply, body = self.get("/small.txt")
        self.assertEqual(reply.status, 200)
        self.assertEqual(body, self.small)
        self.assertEqual(reply.getheader("Content-Length"), str(len(self.small)))
        etag = reply.getheader("ETag")
        self.assertRegex(etag, r'^"[0-9a-f]{32}"$')
        self.assertEqual(etag, '"' + hashlib.sha256(self.small).hexdigest()[:32] + '"')

    def test_head_answers_headers_only(self):
        reply, body = self.get("/client/pelor/pkg/OllamaSetup.exe", method="HEAD")
        self.assertEqual(reply.status, 200)
        self.assertEqual(body, b"")
        self.assertEqual(reply.getheader("Content-Length"), str(len(self.medium)))

    def test_if_none_match_answers_304_only_for_a_matching_etag(self):
        etag = self.get("/small.txt")[0].getheader("ETag")
        cases = [
            (etag, 304),
            ('"other", ' + etag, 304),
            ("W/" + etag, 304),
            ("*", 304),
            ('"0000"', 200),
        ]
        for header, status in cases:
            with self.subTest(header=header):
                reply, body = self.get("/small.txt", {"If-None-Match": header})
                self.assertEqual(reply.status, status)
                self.assertEqual(body, b"" if status == 304 else self.small)
                self.assertEqual(reply.getheader("ETag"), etag)

    def test_etag_follows_the_content(self):
        self._write("changing.txt", b"first")
        first = self.get("/changing.txt")[0].getheader("ETag")
        self._write("changing.txt", b"second version")
        reply, body = self.get("/changing.txt", {"If-None-Match": first})
        self.assertEqual((reply.status, body), (200, b"second version"))
        self.assertNotEqual(reply.getheader("ETag"), first)

    def test_bodies_without_content_length(self):
        # Chosen through the control endpoint or through query parameters.
        for how, length in (("control", "chunked"), ("control", "close"),
                            ("query", "chunked"), ("query", "close")):
            with self.subTest(how=how, length=length):
                path = "/client/pelor/pkg/OllamaSetup.exe"
                if how == "control":
                    self.control({"path": path, "behaviour": {"length": length}})
                else:
                    path += "?length=" + length
                for method in ("HEAD", "GET"):
                    reply, body = self.get(path, method=method)
                    self.assertEqual(reply.status, 200)
                    self.assertIsNone(reply.getheader("Content-Length"))
                    if length == "chunked":
                        self.assertEqual(reply.getheader("Transfer-Encoding"), "chunked")
                    else:
                        self.assertEqual(reply.getheader("Connection"), "close")
                    self.assertEqual(body, self.medium if method == "GET" else b"")
                self.control({"clear": True})

    def test_missing_file_answers_404_with_a_body(self):
        reply, body = self.get("/client/pelor/config/pelor_config.dat")
        self.assertEqual(reply.status, 404)
        self.assertIn(b"404 Not Found", body)
        self.assertEqual(reply.getheader("Content-Length"), str(len(body)))

    def test_paths_outside_the_root_are_not_served(self):
        outside = os.path.join(self.work, "secret.txt")
        with open(outside, "w") as out:
            out.write("secret")
        for path in ("/../secret.txt", "/%2e%2e/secret.txt", "/client/../../secret.txt"):
            with self.subTest(path=path):
                reply, body = self.get(path)
                self.assertEqual(reply.status, 404)
                self.assertNotIn(b"secret\n", body)

    def test_status_and_redirect_behaviours(self):
        self.control({"set": {"/small.txt": {"redirect": "/elsewhere.txt"},
                              "/broken": {"status": 500, "body": "server trouble"}}})
        reply, _ = self.get("/small.txt")
        self.assertEqual(reply.status, 302)  # http.client does not follow redirects
        self.assertEqual(reply.getheader("Location"), "/elsewhere.txt")
        reply, body = self.get("/broken")
        self.assertEqual((reply.status, body), (500, b"server trouble"))

    def test_ranges_continue_a_body_while_its_etag_holds(self):
        path = "/client/pelor/pkg/OllamaSetup.exe"
        whole, _ = self.get(path)
        etag = whole.getheader("ETag")
        self.assertEqual(whole.getheader("Accept-Ranges"), "bytes")
        size = len(self.medium)
        cases = [
            # (request headers, status, expected body, Content-Range)
            ({"Range": "bytes=150000-"}, 206, self.medium[150000:],
             f"bytes 150000-{size - 1}/{size}"),
            ({"Range": "bytes=10-19"}, 206, self.medium[10:20], f"bytes 10-19/{size}"),
            ({"Range": "bytes=150000-", "If-Range": etag}, 206, self.medium[150000:],
             f"bytes 150000-{size - 1}/{size}"),
            ({"Range": "bytes=150000-", "If-Range": '"changed"'}, 200, self.medium, None),
            ({"Range": "bytes=150000-", "If-Range": "W/" + etag}, 200, self.medium, None),
            ({"Range": "bytes=0-1,5-6"}, 200, self.medium, None),
            ({"Range": f"bytes={size}-"}, 416, None, f"bytes */{size}"),
        ]
        for headers, status, body, content_range in cases:
            with self.subTest(headers=headers):
                reply, got = self.get(path, headers)
                self.assertEqual(reply.status, status)
                if body is not None:
                    self.assertEqual(got, body)
                    self.assertEqual(reply.getheader("Content-Length"), str(len(body)))
                self.assertEqual(reply.getheader("Content-Range"), content_range)

    def test_ranges_can_be_switched_off_and_count_in_the_stats(self):
        path = "/client/pelor/pkg/OllamaSetup.exe"
        self.control({"set": {path: {"ranges": False}}, "clear_stats": True})
        reply, got = self.get(path, {"Range": "bytes=100-"})
        self.assertEqual(reply.status, 200)
        self.assertEqual(got, self.medium)
        self.assertIsNone(reply.getheader("Accept-Ranges"))
        self.control({"clear": True})
        reply, got = self.get(path, {"Range": "bytes=150000-"})
        self.assertEqual(reply.status, 206)
        # The server counts a block once it is written, which may be just after the client has
        # read it: the figure settles a moment later.
        expected = len(self.medium) + len(self.medium) - 150000
        deadline = time.monotonic() + 5
        while True:
            sent = json.loads(self.get("/__stats")[1])["body_bytes"]
            if sent == expected or time.monotonic() > deadline:
                break
            time.sleep(0.02)
        self.assertEqual(sent, expected)

    def test_dropped_range_counts_from_the_range_start(self):
        path = "/client/pelor/pkg/OllamaSetup.exe"
        self.control({"set": {path: {"drop_after": 1000}}})
        connection = self.connection()
        connection.request("GET", path, headers={"Range": "bytes=5000-"})
        reply = connection.getresponse()
        self.assertEqual(reply.status, 206)
        with self.assertRaises(http.client.IncompleteRead) as caught:
            reply.read()
        connection.close()
        self.assertEqual(caught.exception.partial, self.medium[5000:6000])

    def test_dropped_connection_mid_body(self):
        self.control({"path": "/client/pelor/pkg/OllamaSetup.exe",
                      "behaviour": {"drop_after": 1000}})
        connection = self.connection()
        connection.request("GET", "/client/pelor/pkg/OllamaSetup.exe")
        reply = connection.getresponse()
        self.assertEqual(reply.getheader("Content-Length"), str(len(self.medium)))
        with self.assertRaises(http.client.IncompleteRead) as caught:
            reply.read()
        self.assertEqual(caught.exception.partial, self.medium[:1000])
        connection.close()

    def test_stalled_body_sends_n_bytes_then_nothing(self):
        self.control({"path": "/small.txt", "behaviour": {"stall_after": 5}})
        connection = self.connection(timeout=0.3)
        connection.request("GET", "/small.txt")
        reply = connection.getresponse()
        self.assertEqual(reply.read(5), self.small[:5])
        with self.assertRaises(socket.timeout):
            reply.read(1)
        connection.close()

    def test_slow_body_is_paced(self):
        started = time.monotonic()
        reply, body = self.get("/small.txt?rate=60")  # 31 bytes at 60 bytes/s
        self.assertEqual(body, self.small)
        self.assertGreaterEqual(time.monotonic() - started, 0.4)

    def test_behaviour_with_times_applies_that_often(self):
        self.control({"path": "/small.txt", "behaviour": {"status": 503, "times": 2}})
        statuses = [self.get("/small.txt")[0].status for _ in range(3)]
        self.assertEqual(statuses, [503, 503, 200])

    def test_control_rejects_unknown_behaviour(self):
        reply = self.control({"path": "/x", "behaviour": {"lenght": "close"}}, expect=400)
        self.assertIn("lenght", reply["error"])

    def test_keep_alive_serves_several_requests_on_one_connection(self):
        connection = self.connection()
        etag = None
        for headers in ({}, {}, {"If-None-Match": "*"}, {}):
            connection.request("GET", "/small.txt", headers=headers)
            reply = connection.getresponse()
            body = reply.read()
            etag = etag or reply.getheader("ETag")
            self.assertIn(reply.status, (200, 304))
            self.assertEqual(body, b"" if reply.status == 304 else self.small)
        connection.close()
        connections = {entry["connection"] for entry in self.log()}
        self.assertEqual(len(connections), 1)

    def test_request_log_records_method_path_and_headers(self):
        self.get("/small.txt?x=1", {"If-None-Match": '"abc"', "User-Agent": "probe/1"})
        entry = self.log()[-1]
        self.assertEqual(entry["method"], "GET")
        self.assertEqual(entry["path"], "/small.txt?x=1")
        self.assertEqual(entry["headers"]["if-none-match"], '"abc"')
        self.assertEqual(entry["headers"]["user-agent"], "probe/1")

    def test_https_is_verified_against_the_test_ca(self):
        good = ssl.create_default_context(cafile=self.tls["cacert"])
        for host in ("127.0.0.1", "localhost"):
            with self.subTest(host=host):
                url = f"https://{host}:{self.tls_port}/small.txt"
                with urllib.request.urlopen(url, context=good, timeout=5) as reply:
                    self.assertEqual(reply.read(), self.small)
        wrong = ssl.create_default_context(cafile=self.tls["other_ca"])
        with self.assertRaises(urllib.error.URLError) as caught:
            urllib.request.urlopen(f"https://127.0.0.1:{self.tls_port}/small.txt", context=wrong,
                                   timeout=5)
        self.assertIsInstance(caught.exception.reason, ssl.SSLCertVerificationError)

    def test_https_body_without_length_ends_cleanly(self):
        context = ssl.create_default_context(cafile=self.tls["cacert"])
        url = f"https://127.0.0.1:{self.tls_port}/client/pelor/pkg/OllamaSetup.exe?length=close"
        with urllib.request.urlopen(url, context=context, timeout=5) as reply:
            self.assertIsNone(reply.getheader("Content-Length"))
            self.assertEqual(reply.read(), self.medium)

    def test_receiver_stores_bodies_and_follows_its_mode(self):
        event = {"event": "pelor_main_page", "properties": {"action2": 20}}
        for mode, status in (("ok", 200), ("500", 500)):
            with self.subTest(mode=mode):
                self.control({"receiver_mode": mode})
                connection = self.connection()
                connection.request("POST", "/receiver/sync", body=json.dumps(event),
                                   headers={"Content-Type": "application/json"})
                reply = connection.getresponse()
                reply.read()
                connection.close()
                self.assertEqual(reply.status, status)
        self.control({"receiver_mode": "hang"})
        connection = self.connection(timeout=0.3)
        connection.request("POST", "/receiver/sync", body=json.dumps(event))
        with self.assertRaises(socket.timeout):
            connection.getresponse()
        connection.close()
        bodies = json.loads(self.get("/__receiver")[1])["bodies"]
        self.assertEqual([body["answered"] for body in bodies], ["ok", "500", "hang"])
        self.assertTrue(all(body["json"] == event for body in bodies))

    def test_large_file_is_streamed_not_loaded(self):
        size = 160 * 1024 * 1024
        path = os.path.join(self.root, "large.bin")
        with open(path, "wb") as out:
            out.truncate(size)  # sparse: no disk use, reads as zeros
        try:
            with socket.create_connection(("127.0.0.1", self.port), timeout=10) as sock:
                sock.sendall(b"GET /large.bin?etag=0 HTTP/1.1\r\nHost: x\r\n"
                             b"Connection: close\r\n\r\n")
                received = 0
                head = b""
                while b"\r\n\r\n" not in head:
                    head += sock.recv(4096)
                header, _, rest = head.partition(b"\r\n\r\n")
                received = len(rest)
                while True:
                    block = sock.recv(1 << 20)
                    if not block:
                        break
                    received += len(block)
            self.assertIn(b"Content-Length: %d" % size, header)
            self.assertEqual(received, size)
            with open(f"/proc/{self.process.pid}/status") as status:
                peak_kib = next(int(line.split()[1]) for line in status
                                if line.startswith("VmHWM:"))
            self.assertLess(peak_kib, 64 * 1024)
        finally:
            os.remove(path)


# ---------------------------------------------------------------------------------------------
# Model server emulator


def pull(port, name=MODEL, timeout=5, body=None):
    """Posts a pull the way the program does; returns (status, parsed lines)."""
    connection = http.client.HTTPConnection("127.0.0.1", port, timeout=timeout)
    payload = body if body is not None else '{"name":"%s","stream":true}' % name
    try:
        connection.request("POST", "/api/pull", body=payload.encode(), headers=PULL_HEADERS)
        reply = connection.getresponse()
        data = reply.read()
    finally:
        connection.close()
    lines = [json.loads(line) for line in data.decode().splitlines() if line.strip()]
    return reply.status, lines


class ModelServerTest(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        cls.work = tempfile.mkdtemp(prefix="peers-model-")
        cls.models = os.path.join(cls.work, "models")
        cls.process, info = peers.start_server(
            "model_server.py", ["--port", "0", "--models", cls.models, "--line-delay", "0"],
            "model server")
        cls.port = info["port"]

    @classmethod
    def tearDownClass(cls):
        peers._stop_process(cls.process)
        cls.process.stdout.close()
        shutil.rmtree(cls.work, ignore_errors=True)

    def setUp(self):
        shutil.rmtree(os.path.join(self.models, "manifests"), ignore_errors=True)
        self.control({"reset": True, "clear_log": True})

    def control(self, command):
        connection = http.client.HTTPConnection("127.0.0.1", self.port, timeout=5)
        connection.request("POST", "/__control", body=json.dumps(command))
        reply = connection.getresponse()
        reply.read()
        connection.close()
        self.assertEqual(reply.status, 200)

    def marker(self):
        return os.path.join(self.models, MARKER)

    def test_root_and_version_answer(self):
        with urllib.request.urlopen(f"http://127.0.0.1:{self.port}/", timeout=5) as reply:
            self.assertEqual(reply.read(), b"Ollama is running")
        with urllib.request.urlopen(f"http://127.0.0.1:{self.port}/api/version") as reply:
            self.assertIn("version", json.load(reply))

    def test_successful_pull_streams_progress_and_writes_the_marker(self):
        status, lines = pull(self.port)
        self.assertEqual(status, 200)
        statuses = [line.get("status") for line in lines]
        self.assertEqual(statuses[0], "pulling manifest")
        self.assertEqual(statuses[-3:], ["verifying sha256 digest", "writing manifest", "success"])
        progress = [line for line in lines if "completed" in line and "total" in line]
        self.assertGreater(len(progress), 4)
        for line in progress:
            self.assertLessEqual(line["completed"], line["total"])
            self.assertTrue(line["digest"].startswith("sha256:"))
            self.assertEqual(line["status"], "pulling " + line["digest"][7:19])
        self.assertTrue(os.path.isfile(self.marker()))
        with open(self.marker()) as source:
            self.assertEqual(json.load(source)["schemaVersion"], 2)
        with urllib.request.urlopen(f"http://127.0.0.1:{self.port}/api/tags") as reply:
            names = [model["name"] for model in json.load(reply)["models"]]
        self.assertEqual(names, [MODEL])

    def test_pull_request_is_logged_with_body_and_headers(self):
        pull(self.port)
        with urllib.request.urlopen(f"http://127.0.0.1:{self.port}/__log") as reply:
            entry = json.load(reply)["requests"][-1]
        self.assertEqual(entry["path"], "/api/pull")
        self.assertEqual(entry["body"], '{"name":"deepseek-r1:1.5b","stream":true}')
        self.assertEqual(entry["headers"]["content-type"], "application/octet-stream")
        self.assertEqual(entry["headers"]["user-agent"], "Mozilla/4.0")

    def test_failing_modes_leave_no_marker(self):
        for mode in ("error", "nomarker", "http500"):
            with self.subTest(mode=mode):
                self.control({"mode": mode})
                status, lines = pull(self.port)
                self.assertEqual(status, 500 if mode == "http500" else 200)
                has_error = any("error" in line for line in lines)
                self.assertEqual(has_error, mode != "nomarker")
                if mode == "nomarker":
                    self.assertEqual(lines[-1], {"status": "success"})
                self.assertFalse(os.path.exists(self.marker()))

    def test_split_mode_sends_every_byte_as_its_own_chunk(self):
        self.control({"mode": "split"})
        reference_lines = None
        with socket.create_connection(("127.0.0.1", self.port), timeout=5) as sock:
            body = '{"name":"%s","stream":true}' % MODEL
            sock.sendall(("POST /api/pull HTTP/1.1\r\nHost: x\r\nConnection: close\r\n"
                          "Content-Length: %d\r\n\r\n%s" % (len(body), body)).encode())
            data = b""
            while True:
                block = sock.recv(65536)
                if not block:
                    break
                data += block
        head, _, rest = data.partition(b"\r\n\r\n")
        self.assertIn(b"Transfer-Encoding: chunked", head)
        sizes, payload = [], b""
        while True:
            size_line, _, rest = rest.partition(b"\r\n")
            size = int(size_line, 16)
            sizes.append(size)
            if size == 0:
                break
            payload += rest[:size]
            rest = rest[size + 2:]
        self.assertEqual(set(sizes[:-1]), {1})
        reference_lines = [json.loads(line) for line in payload.decode().splitlines()]
        self.assertEqual(reference_lines[-1], {"status": "success"})
        self.assertTrue(os.path.isfile(self.marker()))

    def test_stall_and_hang_keep_the_client_waiting(self):
        for mode in ("stall", "hang"):
            with self.subTest(mode=mode):
                self.control({"mode": mode})
                connection = http.client.HTTPConnection("127.0.0.1", self.port, timeout=0.3)
                connection.request("POST", "/api/pull", body='{"name":"%s"}' % MODEL)
                with self.assertRaises(socket.timeout):
                    connection.getresponse().read()
                connection.close()
                self.assertFalse(os.path.exists(self.marker()))

    def test_verify_modes_go_silent_after_verifying(self):
        self.control({"mode": "verifyslow", "verify_delay": 0.3, "layers": [100]})
        started = time.monotonic()
        status, lines = pull(self.port)
        self.assertEqual(status, 200)
        self.assertGreaterEqual(time.monotonic() - started, 0.3)
        statuses = [line.get("status") for line in lines]
        self.assertEqual(statuses[-3:], ["verifying sha256 digest", "writing manifest", "success"])
        self.assertTrue(os.path.isfile(self.marker()))
        os.remove(self.marker())

        self.control({"mode": "verifyhang"})
        connection = http.client.HTTPConnection("127.0.0.1", self.port, timeout=0.5)
        connection.request("POST", "/api/pull", body='{"name":"%s"}' % MODEL)
        reply = connection.getresponse()
        received = b""
        with self.assertRaises(socket.timeout):
            while True:
                block = reply.read1(65536)
                if not block:
                    break
                received += block
        connection.close()
        self.assertTrue(received.rstrip().endswith(b'{"status":"verifying sha256 digest"}'))
        self.assertFalse(os.path.exists(self.marker()))

    def test_drop_mode_breaks_the_reply(self):
        self.control({"mode": "drop"})
        with self.assertRaises(http.client.IncompleteRead):
            pull(self.port)
        self.assertFalse(os.path.exists(self.marker()))

    def test_slow_mode_spaces_the_lines(self):
        self.control({"mode": "slow", "slow_delay": 0.05, "layers": [100], "steps": 2})
        started = time.monotonic()
        status, lines = pull(self.port)
        self.assertEqual(status, 200)
        self.assertGreaterEqual(time.monotonic() - started, 0.05 * (len(lines) - 1))

    def test_mode_with_times_fails_that_often_then_succeeds(self):
        self.control({"mode": "error", "times": 1})
        self.assertTrue(any("error" in line for line in pull(self.port)[1]))
        self.assertFalse(os.path.exists(self.marker()))
        self.assertEqual(pull(self.port)[1][-1], {"status": "success"})
        self.assertTrue(os.path.isfile(self.marker()))

    def test_unsafe_model_names_are_refused(self):
        for name in ("../../escape:x", "a/b/c/d:e", "", "deepseek-r1:../x"):
            with self.subTest(name=name):
                status, lines = pull(self.port, name=name)
                self.assertEqual(status, 400)
                self.assertIn("error", lines[0])
        self.assertFalse(os.path.exists(os.path.join(self.work, "escape")))


class ModelServerStartupTest(unittest.TestCase):
    def setUp(self):
        self.work = tempfile.mkdtemp(prefix="peers-model-start-")
        self.processes = []

    def tearDown(self):
        for process in self.processes:
            peers._stop_process(process)
            process.stdout.close()
        shutil.rmtree(self.work, ignore_errors=True)

    def start(self, args, env):
        process, info = peers.start_server("model_server.py", args, "model server", env=env)
        self.processes.append(process)
        return process, info

    def test_address_and_store_come_from_the_environment(self):
        port = peers.free_port()
        models = os.path.join(self.work, "store")
        env = isolated_env(self.work, OLLAMA_HOST=f"127.0.0.1:{port}", OLLAMA_MODELS=models)
        _, info = self.start([], env)
        self.assertEqual(info["port"], port)
        self.assertEqual(pull(port)[0], 200)
        self.assertTrue(os.path.isfile(os.path.join(models, MARKER)))

    def test_failure_count_survives_a_restart_with_a_counter_file(self):
        models = os.path.join(self.work, "store")
        args = ["--port", "0", "--models", models, "--mode", "error", "--times", "1",
                "--counter", os.path.join(self.work, "count"), "--line-delay", "0"]
        env = isolated_env(self.work)
        first, info = self.start(args, env)
        self.assertIn("error", pull(info["port"])[1][-1])
        peers._stop_process(first)
        _, info = self.start(args, env)
        self.assertEqual(pull(info["port"])[1][-1], {"status": "success"})


# ---------------------------------------------------------------------------------------------
# Compiled stand-ins


PEERS_BIN = peers.find_peers_bin()


ARCHIVE = "ollama-linux-amd64.tar.zst"
APPIMAGE = "Chatbox-1.18.4-x86_64.AppImage"
NOT_BUILT = ("compiled stand-ins not built (cmake --build BUILD --target peers, then set "
             "PELORIN_PEERS_BIN=BUILD/peers-bin)")


def built(*names):
    return bool(PEERS_BIN) and all(os.path.isfile(os.path.join(PEERS_BIN, name)) for name in names)


def open_release_archive(path):
    """The model server's release archive as an open tarfile (python's has no zstd)."""
    if path.endswith(".tar.zst"):
        data = subprocess.run(["zstd", "-d", "-c", path], stdout=subprocess.PIPE,
                              check=True).stdout
        return tarfile.open(fileobj=io.BytesIO(data))
    return tarfile.open(path)


class StandInProgramsCase(unittest.TestCase):
    """Runs compiled stand-ins in a work folder; whatever they leave running is killed."""

    def setUp(self):
        self.work = tempfile.mkdtemp(prefix="peers-programs-")
        self.home = os.path.join(self.work, "home")
        os.makedirs(self.home)
        self.install = os.path.join(self.work, "Voro DSAi")  # a space, as users have
        self.started = []

    def tearDown(self):
        for process in self.started:
            if process.poll() is None:
                process.kill()
            process.wait()
        peers.kill_processes_under(self.work)
        shutil.rmtree(self.work, ignore_errors=True)

    def bin(self, name):
        return os.path.join(PEERS_BIN, name)

    def run_program(self, argv, env, timeout=10, cwd=None):
        return subprocess.run(argv, env=env, timeout=timeout, stdout=subprocess.PIPE,
                              stderr=subprocess.PIPE, cwd=cwd)

    def start_program(self, argv, env):
        process = subprocess.Popen(argv, env=env, stdout=subprocess.DEVNULL,
                                   stderr=subprocess.DEVNULL)
        self.started.append(process)
        return process

    def read_log(self, path):
        with open(path) as source:
            return [json.loads(line) for line in source]


@unittest.skipUnless(built("OllamaSetup.run"), NOT_BUILT)
class ProgramsTest(StandInProgramsCase):

    def test_model_server_installer_places_programs_and_starts_the_tray(self):
        port = peers.free_port()
        models = os.path.join(self.install, "ollama_models")
        folder = os.path.join(self.install, "Ollama")
        setup_log = os.path.join(self.work, "setup.log")
        env = isolated_env(self.home, OLLAMA_HOST=f"127.0.0.1:{port}", OLLAMA_MODELS=models,
                           PELORIN_FAKE_SETUP_LOG=setup_log)
        # The program splits `"<setup>" /verysilent /dir="<folder>"` into these arguments.
        result = self.run_program([self.bin("OllamaSetup.run"), "/verysilent", f"/dir={folder}"],
                                  env)
        self.assertEqual(result.returncode, 0, result.stderr)
        for name in ("ollama", "ollama-app"):
            self.assertTrue(os.access(os.path.join(folder, name), os.X_OK), name)
        self.assertEqual(self.read_log(setup_log)[0]["dir"], folder)

        # The tray program runs from the install folder and brings up the server, which stores
        # models where OLLAMA_MODELS points.
        self.assertTrue(wait_until(lambda: answers(port)), "tray program started no server")
        tray = os.path.realpath(os.path.join(folder, "ollama-app"))
        running = [pid for pid in os.listdir("/proc") if pid.isdigit()
                   and self._exe(pid) == tray]
        self.assertEqual(len(running), 1)
        self.assertEqual(pull(port)[0], 200)
        self.assertTrue(os.path.isfile(os.path.join(models, MARKER)))

        # Killing the tray program alone takes its server down too.
        os.kill(int(running[0]), 9)
        self.assertTrue(wait_until(lambda: not answers(port)), "server outlived the tray")

    @staticmethod
    def _exe(pid):
        try:
            return os.readlink(f"/proc/{pid}/exe")
        except OSError:
            return None

    def test_chat_client_installer_takes_the_rest_of_the_line_as_folder(self):
        folder = os.path.join(self.install, "Chatbox")
        # `/S /D="<folder>"` arrives as "/S" and "/D=<folder>"; an unquoted folder with a space
        # arrives in two pieces, which the installer joins again.
        for argv in ([f"/D={folder}"], f"/D={folder}".split(" ")):
            with self.subTest(argv=argv):
                shutil.rmtree(self.install, ignore_errors=True)
                result = self.run_program([self.bin("ChatboxSetup.run"), "/S", *argv],
                                          isolated_env(self.home))
                self.assertEqual(result.returncode, 0, result.stderr)
                self.assertTrue(os.access(os.path.join(folder, "chatbox"), os.X_OK))

    def test_installer_modes_and_refusals(self):
        folder = os.path.join(self.install, "Ollama")
        silent = [self.bin("OllamaSetup.run"), "/VERYSILENT", f"/DIR={folder}"]
        cases = [
            ("no silent switch", [self.bin("OllamaSetup.run"), f"/dir={folder}"], {}, 3, []),
            ("no folder", [self.bin("OllamaSetup.run"), "/verysilent"], {}, 2, []),
            ("wrong switch style", [self.bin("ChatboxSetup.run"), "/s", f"/D={folder}"], {}, 3,
             []),
            ("empty", silent, {"PELORIN_FAKE_SETUP_MODE": "empty"}, 0, []),
            ("product mode wins", silent, {"PELORIN_FAKE_SETUP_MODE": "hang",
                                           "PELORIN_FAKE_OLLAMASETUP_MODE": "empty"}, 0, []),
            ("skip tray", silent, {"PELORIN_FAKE_OLLAMASETUP_SKIP": "ollama-app"}, 0, ["ollama"]),
            ("case-insensitive switches", silent, {"PELORIN_FAKE_SETUP_START_APP": "0"}, 0,
             ["ollama", "ollama-app"]),
        ]
        for name, argv, extra, code, placed in cases:
            with self.subTest(case=name):
                shutil.rmtree(self.install, ignore_errors=True)
                result = self.run_program(argv, isolated_env(self.home, **extra))
                self.assertEqual(result.returncode, code, result.stderr)
                present = sorted(os.listdir(folder)) if os.path.isdir(folder) else []
                self.assertEqual(present, placed)

    def test_hanging_installer_runs_until_killed(self):
        env = isolated_env(self.home, PELORIN_FAKE_SETUP_MODE="hang")
        process = self.start_program(
            [self.bin("ChatboxSetup.run"), "/S", f"/D={self.install}/Chatbox"], env)
        with self.assertRaises(subprocess.TimeoutExpired):
            process.wait(0.3)
        process.kill()
        self.assertEqual(process.wait(5), -9)
        self.assertFalse(os.path.exists(os.path.join(self.install, "Chatbox")))

    def test_slow_installer_places_programs_after_its_delay(self):
        env = isolated_env(self.home, PELORIN_FAKE_CHATBOXSETUP_DELAY_MS="300")
        started = time.monotonic()
        result = self.run_program(
            [self.bin("ChatboxSetup.run"), "/S", f"/D={self.install}/Chatbox"], env)
        self.assertEqual(result.returncode, 0)
        self.assertGreaterEqual(time.monotonic() - started, 0.3)
        self.assertTrue(os.path.isfile(os.path.join(self.install, "Chatbox", "chatbox")))

    def test_chat_client_reads_its_settings_file(self):
        settings = {"settings": {"providers": {"ollama": {"apiHost": "http://127.0.0.1:11434"}},
                                 "defaultChatModel": {"provider": "ollama", "model": MODEL}}}
        folder = os.path.join(self.home, ".config", "Chatbox Test")
        os.makedirs(folder)
        with open(os.path.join(folder, "config.json"), "w") as out:
            json.dump(settings, out)
        log = os.path.join(self.work, "chatbox.log")
        env = isolated_env(self.home, PELORIN_CHATBOX_SETTINGS_DIR="Chatbox Test",
                           PELORIN_FAKE_CHATBOX_LOG=log, PELORIN_FAKE_CHATBOX_MODE="exit")
        self.assertEqual(self.run_program([self.bin("chatbox")], env).returncode, 0)
        env["PELORIN_CHATBOX_SETTINGS_DIR"] = "absent"
        self.assertEqual(self.run_program([self.bin("chatbox")], env).returncode, 0)
        found, missing = self.read_log(log)
        self.assertTrue(found["found"])
        self.assertEqual(found["config"], os.path.join(folder, "config.json"))
        self.assertEqual(json.loads(found["content"]), settings)
        self.assertFalse(missing["found"])
        self.assertIsNone(missing["content"])

    def test_chat_client_stays_by_default(self):
        process = self.start_program([self.bin("chatbox")], isolated_env(self.home))
        with self.assertRaises(subprocess.TimeoutExpired):
            process.wait(0.3)

    def test_model_server_program_serves_in_the_foreground(self):
        port = peers.free_port()
        env = isolated_env(self.home, OLLAMA_HOST=f"127.0.0.1:{port}")
        self.assertEqual(self.run_program([self.bin("ollama"), "--version"], env).returncode, 0)
        self.assertEqual(self.run_program([self.bin("ollama"), "list"], env).returncode, 0)
        serve = self.start_program([self.bin("ollama"), "serve"], env)
        self.assertTrue(wait_until(lambda: answers(port)))
        serve.kill()
        serve.wait()
        self.assertTrue(wait_until(lambda: not answers(port)), "server outlived ollama serve")

    def test_tray_program_leaves_an_answering_server_alone(self):
        port = peers.free_port()
        log = os.path.join(self.work, "app.log")
        env = isolated_env(self.home, OLLAMA_HOST=f"127.0.0.1:{port}",
                           PELORIN_FAKE_OLLAMA_APP_LOG=log)
        first = self.start_program([self.bin("ollama-app")], env)
        self.assertTrue(wait_until(lambda: answers(port)))
        second = self.start_program([self.bin("ollama-app")], env)
        self.assertTrue(wait_until(lambda: os.path.isfile(log) and len(self.read_log(log)) == 2))
        servers = [entry["server"] for entry in self.read_log(log)]
        self.assertEqual(servers, ["ollama serve" if os.path.isfile(self.bin("ollama"))
                                   else "model_server.py", "already running"])
        self.assertIsNone(second.poll())
        first.kill()
        first.wait()
        self.assertTrue(wait_until(lambda: not answers(port)))

    def test_tray_program_without_server_mode(self):
        port = peers.free_port()
        env = isolated_env(self.home, OLLAMA_HOST=f"127.0.0.1:{port}",
                           PELORIN_FAKE_OLLAMA_APP_MODE="noserver")
        process = self.start_program([self.bin("ollama-app")], env)
        with self.assertRaises(subprocess.TimeoutExpired):
            process.wait(0.5)
        self.assertFalse(answers(port))


@unittest.skipUnless(built(ARCHIVE, "ollama-linux-amd64.tgz", APPIMAGE), NOT_BUILT)
class LinuxPackagesTest(StandInProgramsCase):
    """The model server's release archive and the chat client's AppImage."""

    def test_release_archives_hold_the_server_program_and_its_libraries(self):
        listings = []
        for name in (ARCHIVE, "ollama-linux-amd64.tgz"):
            with self.subTest(archive=name), open_release_archive(self.bin(name)) as tar:
                members = {member.name.removeprefix("./"): member for member in tar.getmembers()}
                program = members["bin/ollama"]
                self.assertTrue(program.isfile())
                self.assertEqual(program.mode, 0o755)
                libraries = [path for path, member in members.items()
                             if path.startswith("lib/ollama/") and member.isfile()]
                self.assertIn("lib/ollama/libggml-base.so", libraries)
                self.assertIn("lib/ollama/cuda_v12/libggml-cuda.so", libraries)
                self.assertEqual({members[path].mode for path in libraries}, {0o644})
                for folder in ("bin", "lib", "lib/ollama", "lib/ollama/cuda_v12"):
                    self.assertTrue(members[folder].isdir(), folder)
                self.assertEqual({(m.uid, m.gid, m.uname) for m in members.values()},
                                 {(0, 0, "root")})
                with open(self.bin("ollama"), "rb") as source:
                    self.assertEqual(tar.extractfile(program).read(), source.read())
                listings.append(sorted(members))
        self.assertEqual(listings[0], listings[1])

    def test_server_unpacked_from_the_archive_serves_its_address_and_store(self):
        folder = os.path.join(self.install, "Ollama")
        with open_release_archive(self.bin(ARCHIVE)) as tar:
            safe = {"filter": "data"} if hasattr(tarfile, "data_filter") else {}
            tar.extractall(folder, **safe)
        port = peers.free_port()
        models = os.path.join(self.install, "ollama_models")
        env = isolated_env(self.home, OLLAMA_HOST=f"127.0.0.1:{port}", OLLAMA_MODELS=models,
                           OLLAMA_NOPRUNE="1")
        server = self.start_program([os.path.join(folder, "bin", "ollama"), "serve"], env)
        self.assertTrue(wait_until(lambda: answers(port)), "unpacked server does not answer")
        self.assertEqual(pull(port)[0], 200)
        self.assertTrue(os.path.isfile(os.path.join(models, MARKER)))
        # A polite stop reaches the emulator behind the program.
        server.terminate()
        server.wait(10)
        self.assertTrue(wait_until(lambda: not answers(port)), "server outlived its program")

    def test_appimage_without_fuse_does_not_start(self):
        log = os.path.join(self.work, "appimage.log")
        client_log = os.path.join(self.work, "chatbox.log")
        env = isolated_env(self.home, PELORIN_FAKE_APPIMAGE_LOG=log,
                           PELORIN_FAKE_CHATBOX_LOG=client_log)
        for argv in ([], ["--no-sandbox"]):
            with self.subTest(argv=argv):
                result = self.run_program([self.bin(APPIMAGE), *argv], env, cwd=self.home)
                self.assertNotEqual(result.returncode, 0)
                self.assertIn(b"dlopen(): error loading libfuse.so.2", result.stderr)
                self.assertIn(b"AppImages require FUSE to run.", result.stderr)
        self.assertEqual(os.listdir(self.home), [])
        self.assertFalse(os.path.exists(client_log))
        runs = self.read_log(log)
        self.assertEqual([run["argv"][1:] for run in runs], [[], ["--no-sandbox"]])
        self.assertEqual({(run["cwd"], run["mode"], run["extract_and_run"]) for run in runs},
                         {(self.home, "normal", False)})

    def test_appimage_extracts_into_squashfs_root_of_the_current_folder(self):
        cwd = os.path.join(self.install, "Chatbox")
        root = os.path.join(cwd, "squashfs-root")
        os.makedirs(cwd)
        with open(self.bin("chatbox"), "rb") as source:
            client = source.read()
        icons = ("xyz.chatboxapp.app.png",
                 "usr/share/icons/hicolor/512x512/apps/xyz.chatboxapp.app.png")
        # The second run writes over what the first left, a stale AppRun included.
        for attempt in ("into a new folder", "over an earlier extraction"):
            with self.subTest(attempt=attempt):
                if attempt != "into a new folder":
                    with open(os.path.join(root, "AppRun"), "wb") as out:
                        out.write(b"stale")
                    os.chmod(os.path.join(root, "AppRun"), 0o644)
                result = self.run_program([self.bin(APPIMAGE), "--appimage-extract"],
                                          isolated_env(self.home), cwd=cwd)
                self.assertEqual(result.returncode, 0, result.stderr)
                self.assertIn(b"squashfs-root/AppRun\n", result.stdout)
                apprun = os.path.join(root, "AppRun")
                self.assertTrue(os.access(apprun, os.X_OK))
                with open(apprun, "rb") as source:
                    self.assertEqual(source.read(), client)
                for icon in icons:
                    with open(os.path.join(root, icon), "rb") as source:
                        self.assertEqual(source.read(8), b"\x89PNG\r\n\x1a\n", icon)
                    self.assertEqual(os.stat(os.path.join(root, icon)).st_mode & 0o777, 0o644)
                entry = configparser.ConfigParser(interpolation=None)
                entry.optionxform = str
                entry.read(os.path.join(root, "xyz.chatboxapp.app.desktop"))
                desktop = entry["Desktop Entry"]
                self.assertEqual((desktop["Name"], desktop["Type"], desktop["Icon"]),
                                 ("Chatbox", "Application", "xyz.chatboxapp.app"))
                self.assertEqual(desktop["Exec"].split()[0], "AppRun")

    def test_broken_appimage_extracts_half_and_fails(self):
        env = isolated_env(self.home, PELORIN_FAKE_APPIMAGE_MODE="broken")
        result = self.run_program([self.bin(APPIMAGE), "--appimage-extract"], env, cwd=self.home)
        self.assertEqual(result.returncode, 1)
        root = os.path.join(self.home, "squashfs-root")
        self.assertTrue(os.path.isfile(os.path.join(root, "AppRun")))
        self.assertFalse(os.path.exists(os.path.join(
            root, "usr/share/icons/hicolor/512x512/apps/xyz.chatboxapp.app.png")))

    def test_appimage_extract_and_run_starts_the_client_then_cleans_up(self):
        temporary = os.path.join(self.work, "tmp")
        os.makedirs(temporary)
        settings = os.path.join(self.home, ".config", "xyz.chatboxapp.app", "config.json")
        os.makedirs(os.path.dirname(settings))
        with open(settings, "w") as out:
            out.write("{}")
        log = os.path.join(self.work, "chatbox.log")
        env = isolated_env(self.home, APPIMAGE_EXTRACT_AND_RUN="1", TMPDIR=temporary,
                           PELORIN_FAKE_CHATBOX_LOG=log, PELORIN_FAKE_CHATBOX_MODE="exit")
        result = self.run_program([self.bin(APPIMAGE), "--flag", "two words"], env,
                                  cwd=self.home)
        self.assertEqual(result.returncode, 0, result.stderr)
        [client] = self.read_log(log)
        self.assertEqual(client["args"], ["--flag", "two words"])
        self.assertEqual((client["config"], client["found"]), (settings, True))
        self.assertEqual(client["appimage"], os.path.realpath(self.bin(APPIMAGE)))
        self.assertEqual(os.path.dirname(client["appdir"]), temporary)
        self.assertEqual(os.listdir(temporary), [])

        # A client that stays ends when the AppImage is asked to stop; its folder goes too.
        os.remove(log)
        env["PELORIN_FAKE_CHATBOX_MODE"] = "stay"
        process = self.start_program([self.bin(APPIMAGE)], env)
        self.assertTrue(wait_until(lambda: os.path.isfile(log)), "client did not start")
        [client] = self.read_log(log)
        process.terminate()
        process.wait(10)
        self.assertTrue(wait_until(lambda: not os.path.exists(f"/proc/{client['pid']}")))
        self.assertEqual(os.listdir(temporary), [])


# ---------------------------------------------------------------------------------------------
# peers.py


def recording_datpack(folder):
    """A packer with datpack's command line that writes "PACKED:" and the text it was given."""
    packer = os.path.join(folder, "datpack")
    with open(packer, "w") as out:
        out.write("#!/bin/sh\n"
                  "[ \"$1\" = --header ] && shift 2\n"
                  "{ printf 'PACKED:'; cat \"$1\"; } > \"$2\"\n")
    os.chmod(packer, 0o755)
    return packer


def fetch(url):
    with urllib.request.urlopen(url, timeout=10) as reply:
        return reply.read()


class PeersHelperTest(unittest.TestCase):
    def test_start_publishes_content_and_stop_leaves_nothing_running(self):
        with peers.Peers() as started:
            pids = [started.resource_process.pid, started.model_process.pid]
            workdir = started.workdir
            context = ssl.create_default_context(cafile=started.cacert)
            with urllib.request.urlopen(started.base_url + "/" + peers.QR_REMOTE,
                                        context=context, timeout=5) as reply:
                self.assertEqual(reply.read(8), b"\x89PNG\r\n\x1a\n")
            with urllib.request.urlopen(started.model_server + "/", timeout=5) as reply:
                self.assertEqual(reply.read(), b"Ollama is running")
            env = started.environment()
            self.assertEqual(env["PELORIN_RESOURCE_SERVER"], started.resource_https)
            self.assertEqual(env["OLLAMA_HOST"], "127.0.0.1:%d" % started.model_port)
            expected = {peers.QR_REMOTE, peers.HELP_REMOTE}
            have_installers = peers.OLLAMA_SETUP_REMOTE not in started.missing
            if have_installers:
                expected |= {peers.OLLAMA_SETUP_REMOTE, peers.CHATBOX_SETUP_REMOTE}
            if started.datpack:
                expected |= {peers.PACKAGE_CONFIG_REMOTE, peers.LINUX_PACKAGE_CONFIG_REMOTE,
                             peers.SWITCH_CONFIG_REMOTE}
            else:
                self.assertIn(peers.PACKAGE_CONFIG_REMOTE, started.missing)
            self.assertLessEqual(expected, set(started.describe()["published"]))
            for remote, digest in started.digests.items():
                with open(os.path.join(started.root, remote), "rb") as source:
                    self.assertEqual(hashlib.sha256(source.read()).hexdigest(), digest)
            if have_installers:
                self._downloaded_installer_installs(started, context)
        for pid in pids:
            self.assertFalse(os.path.exists(f"/proc/{pid}"), pid)
        self.assertFalse(os.path.exists(workdir))

    def _downloaded_installer_installs(self, started, context):
        """The served installer is a complete program: download, mark executable, run."""
        work = tempfile.mkdtemp(prefix="peers-download-")
        try:
            setup = os.path.join(work, "OllamaSetup.run")
            with urllib.request.urlopen(started.base_url + "/" + peers.OLLAMA_SETUP_REMOTE,
                                        context=context, timeout=10) as reply, \
                    open(setup, "wb") as out:
                shutil.copyfileobj(reply, out)
            os.chmod(setup, 0o755)
            folder = os.path.join(work, "Ollama")
            env = isolated_env(work, PELORIN_FAKE_SETUP_START_APP="0")
            result = subprocess.run([setup, "/verysilent", f"/dir={folder}"], env=env,
                                    timeout=10)
            self.assertEqual(result.returncode, 0)
            self.assertTrue(os.access(os.path.join(folder, "ollama-app"), os.X_OK))
        finally:
            peers.kill_processes_under(work)
            shutil.rmtree(work, ignore_errors=True)

    def test_model_server_left_to_the_tray_program_gets_a_reserved_port(self):
        with tempfile.TemporaryDirectory() as tools:
            packer = recording_datpack(tools)
            with peers.Peers(model_server=False, tls=False, datpack=packer) as started:
                self.assertIsNone(started.model_process)
                self.assertFalse(answers(started.model_port))
                self.assertEqual(started.base_url, started.resource_http)
                self.assertNotIn(peers.PACKAGE_CONFIG_REMOTE, started.missing)
                with urllib.request.urlopen(
                        started.base_url + "/" + peers.PACKAGE_CONFIG_REMOTE) as reply:
                    text = reply.read().decode()
                self.assertTrue(text.startswith("PACKED:[ollama]\n"))
                self.assertIn(f"pkg_url={started.base_url}/{peers.OLLAMA_SETUP_REMOTE}\n", text)
                self.assertIn('install_cmd=/S /D="%s"\n', text)
                if started.digests:
                    self.assertIn("pkg_sha256=" + started.digests[peers.CHATBOX_SETUP_REMOTE],
                                  text)

    @unittest.skipUnless(built(ARCHIVE, APPIMAGE), NOT_BUILT)
    def test_linux_package_configuration_names_the_published_packages(self):
        with tempfile.TemporaryDirectory() as tools:
            packer = recording_datpack(tools)
            with peers.Peers(model_server=False, tls=False, datpack=packer) as started:
                base = started.base_url
                text = fetch(f"{base}/{peers.LINUX_PACKAGE_CONFIG_REMOTE}").decode()
                self.assertTrue(text.startswith("PACKED:[ollama]\n"))
                config = configparser.ConfigParser(interpolation=None)
                config.read_string(text.removeprefix("PACKED:"))
                ollama, chatbox = config["ollama"], config["chatbox"]
                self.assertEqual((ollama["kind"], chatbox["kind"]), ("archive", "appimage"))

                archive = fetch(ollama["pkg_url"])
                self.assertEqual(len(archive), int(ollama["pkg_size"]))
                lines = fetch(ollama["pkg_sha256_list"]).decode().splitlines()
                self.assertGreater(len(lines), 1)
                listed = {}
                for line in lines:
                    self.assertRegex(line, r"^[0-9a-f]{64}  \./\S+$")
                    digest, name = line.split("  ")
                    listed[name] = digest
                self.assertEqual(listed["./" + ARCHIVE], hashlib.sha256(archive).hexdigest())
                tgz = fetch(f"{base}/{peers.OLLAMA_TGZ_REMOTE}")
                self.assertEqual(listed["./ollama-linux-amd64.tgz"],
                                 hashlib.sha256(tgz).hexdigest())

                appimage = fetch(chatbox["pkg_url"])
                self.assertTrue(chatbox["pkg_url"].endswith("/" + APPIMAGE))
                self.assertEqual(appimage[:4], b"\x7fELF")
                self.assertEqual(len(appimage), int(chatbox["pkg_size"]))
                self.assertEqual(hashlib.sha256(appimage).hexdigest(), chatbox["pkg_sha256"])

            # The installer form, for tests of that kind in a build that reads the Linux path.
            with peers.Peers(model_server=False, tls=False, datpack=packer,
                             package_kinds="setup") as started:
                linux = fetch(f"{started.base_url}/{peers.LINUX_PACKAGE_CONFIG_REMOTE}")
                setup = fetch(f"{started.base_url}/{peers.PACKAGE_CONFIG_REMOTE}")
                self.assertEqual(linux, setup)
                self.assertIn(b"install_cmd=/verysilent", linux)



class ProxyServerTest(unittest.TestCase):
    """The forward proxy stand-in in front of a resource server."""

    @classmethod
    def setUpClass(cls):
        cls.work = tempfile.mkdtemp(prefix="peers-proxy-")
        cls.root = os.path.join(cls.work, "root")
        os.makedirs(cls.root)
        with open(os.path.join(cls.root, "small.txt"), "wb") as out:
            out.write(b"through the proxy\n")
        cls.tls = make_test_ca.make_test_ca(os.path.join(cls.work, "tls"))
        cls.resource, ports = peers.start_server(
            "resource_server.py",
            ["--root", cls.root, "--cert", cls.tls["server_cert"], "--key", cls.tls["server_key"]],
            "resource server")
        cls.http_port, cls.tls_port = ports["http"], ports["https"]
        cls.proxy, info = peers.start_server("proxy_server.py", [], "forward proxy")
        cls.proxy_port = info["port"]
        cls.guarded, info = peers.start_server("proxy_server.py", ["--auth", "ann:s3cret"],
                                               "forward proxy with a password")
        cls.guarded_port = info["port"]

    @classmethod
    def tearDownClass(cls):
        for process in (cls.proxy, cls.guarded, cls.resource):
            peers._stop_process(process)
            process.stdout.close()
        shutil.rmtree(cls.work, ignore_errors=True)

    def setUp(self):
        for port in (self.proxy_port, self.guarded_port):
            self.control(port, {"mode": "forward", "clear_log": True})
        self.resource_control({"clear_log": True})

    def call(self, port, method, path, body=None, headers=None):
        connection = http.client.HTTPConnection("127.0.0.1", port, timeout=5)
        try:
            connection.request(method, path, body=body, headers=headers or {})
            reply = connection.getresponse()
            return reply.status, reply.read(), dict(reply.getheaders())
        finally:
            connection.close()

    def control(self, port, command, expect=200):
        status, body, _ = self.call(port, "POST", "/__control", json.dumps(command))
        self.assertEqual(status, expect, body)

    def resource_control(self, command):
        status, body, _ = self.call(self.http_port, "POST", "/__control", json.dumps(command))
        self.assertEqual(status, 200, body)

    def proxy_log(self, port=None):
        return json.loads(self.call(port or self.proxy_port, "GET", "/__log")[1])["requests"]

    def resource_paths(self):
        log = json.loads(self.call(self.http_port, "GET", "/__log")[1])["requests"]
        return [entry["path"] for entry in log]

    def tunnel_get(self, path, port=None, headers=None):
        context = ssl.create_default_context(cafile=self.tls["cacert"])
        connection = http.client.HTTPSConnection("127.0.0.1", port or self.proxy_port,
                                                 timeout=5, context=context)
        connection.set_tunnel("127.0.0.1", self.tls_port, headers=headers)
        try:
            connection.request("GET", path)
            reply = connection.getresponse()
            return reply.status, reply.read()
        finally:
            connection.close()

    def test_plain_http_is_forwarded_in_origin_form(self):
        target = f"http://127.0.0.1:{self.http_port}/small.txt"
        status, body, _ = self.call(self.proxy_port, "GET", target,
                                    headers={"Proxy-Connection": "keep-alive"})
        self.assertEqual((status, body), (200, b"through the proxy\n"))
        [entry] = self.proxy_log()
        self.assertEqual((entry["method"], entry["path"], entry["scheme"], entry["outcome"]),
                         ("GET", target, "http", "forwarded"))
        self.assertEqual((entry["host"], entry["port"]), ("127.0.0.1", self.http_port))
        self.assertIn("/small.txt", self.resource_paths())

    def test_connect_tunnels_verified_https(self):
        self.assertEqual(self.tunnel_get("/small.txt"), (200, b"through the proxy\n"))
        [entry] = self.proxy_log()
        self.assertEqual((entry["method"], entry["path"], entry["scheme"], entry["outcome"]),
                         ("CONNECT", f"127.0.0.1:{self.tls_port}", "connect", "tunnelled"))

    def test_refuse_and_close_modes_reach_nothing(self):
        self.control(self.proxy_port, {"mode": "refuse"})
        target = f"http://127.0.0.1:{self.http_port}/small.txt"
        self.assertEqual(self.call(self.proxy_port, "GET", target)[0], 403)
        with self.assertRaises(OSError):
            self.tunnel_get("/small.txt")
        self.control(self.proxy_port, {"mode": "close"})
        with self.assertRaises((OSError, http.client.HTTPException)):
            self.call(self.proxy_port, "GET", target)
        self.assertEqual([entry["outcome"] for entry in self.proxy_log()],
                         ["refused", "refused", "closed"])
        self.assertEqual(self.resource_paths(), [])

    def test_targets_beyond_loopback_are_refused_without_a_connection(self):
        for method, target in (("GET", "http://192.0.2.1/x"), ("CONNECT", "192.0.2.1:443"),
                               ("GET", "http://example.invalid/x")):
            self.assertEqual(self.call(self.proxy_port, method, target)[0], 403, target)
        self.assertEqual({entry["outcome"] for entry in self.proxy_log()}, {"not loopback"})

    def test_unknown_mode_is_rejected(self):
        self.control(self.proxy_port, {"mode": "sometimes"}, expect=400)

    def test_password_is_checked_and_never_logged(self):
        target = f"http://127.0.0.1:{self.http_port}/small.txt"
        status, _, headers = self.call(self.guarded_port, "GET", target)
        self.assertEqual(status, 407)
        self.assertIn("Basic", headers.get("Proxy-Authenticate", ""))
        wrong = "Basic " + base64.b64encode(b"ann:wrong").decode()
        self.assertEqual(self.call(self.guarded_port, "GET", target,
                                   headers={"Proxy-Authorization": wrong})[0], 407)
        right = "Basic " + base64.b64encode(b"ann:s3cret").decode()
        self.assertEqual(self.call(self.guarded_port, "GET", target,
                                   headers={"Proxy-Authorization": right})[0], 200)
        self.assertEqual(self.tunnel_get("/small.txt", self.guarded_port,
                                         {"Proxy-Authorization": right})[0], 200)
        log = self.proxy_log(self.guarded_port)
        self.assertEqual([entry["outcome"] for entry in log],
                         ["unauthorized", "unauthorized", "forwarded", "tunnelled"])
        self.assertEqual(log[2]["authorized_user"], "ann")
        self.assertNotIn("s3cret", json.dumps(log))


if __name__ == "__main__":
    unittest.main()
