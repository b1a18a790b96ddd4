#!/usr/bin/env python3
"""pelorin-deploy.exe under Wine against the stand-ins of the outside programs.

The resource server and the model server run natively (tools/peers/peers.py serve, Windows form);
the Windows program reaches them on 127.0.0.1. Everything of the run lives in one temporary
folder: a fresh Wine prefix (its registry, its C: drive and the user's folders), the peers' work
folder and the program folder with data/ (settings, catalogue, package configuration and our CA,
so that the download is checked against it and not taken on Schannel's word).

Run by CTest in a Windows build tree; the paths come from the environment:
  PELORIN_DEPLOY_EXE, PELORIN_WINE_RUN, PELORIN_PEERS_SCRIPT, PELORIN_PEERS_BIN,
  PELORIN_PROGRAM_DATA (the build's bin/data), PELORIN_SOURCE_DATA (data/ of the sources)
"""

import contextlib
import glob
import json
import os
import shutil
import signal
import subprocess
import sys
import tempfile
import time
import unittest

MODEL = "deepseek-r1:1.5b"
MARKER = os.path.join("manifests", "registry.ollama.ai", "library", "deepseek-r1", "1.5b")
# Only a bound against a hang: a deployment under Wine takes seconds.
RUN_BOUND = 300
# The package configuration the program folder starts from names no address at all: the run
# takes the resource server's copy.
LOCAL_PACKAGE_CONFIG = ('[chatbox]\ninstall_cmd=/S /D="%s"\n'
                        '[ollama]\ninstall_cmd=/verysilent /dir="%s"\n')

# Exit statuses of pelorin-deploy (engine/cli/deploy_commands.h).
EXIT_DONE = 0
EXIT_DOWNLOAD_FAILED = 11
EXIT_INTERRUPTED = 130


def setting(name):
    value = os.environ.get(name)
    if not value:
        raise unittest.SkipTest(f"{name} is not set (run through ctest in a Windows build tree)")
    return value


def windows_path(path):
    """The Windows program's name for a host path: Wine's Z: drive is the host's root."""
    return "Z:" + os.path.abspath(path).replace("/", "\\")


def read_registry_section(reg_file, key):
    """Values of one key of a Wine registry file (user.reg, system.reg) as {name: text}; None
    when the key is absent. Key names compare case-insensitively, as the registry's do."""
    try:
        with open(reg_file, encoding="utf-8", errors="replace") as source:
            lines = source.read().splitlines()
    except OSError:
        return None
    wanted = "[" + key.replace("\\", "\\\\").lower() + "]"
    values = None
    for line in lines:
        if line.startswith("["):
            if values is not None:
                break
            if line.split(" ")[0].lower() == wanted:
                values = {}
            continue
        if values is None or not line.startswith('"'):
            continue
        name, _, data = line.partition("\"=")
        name = name[1:].replace("\\\\", "\\")
        if data.startswith("str(2):"):  # expandable text
            data = data[len("str(2):"):]
        if data.startswith('"') and data.endswith('"'):
            data = data[1:-1].replace('\\"', '"').replace("\\\\", "\\")
        values[name.lower()] = data
    return values


class WineDeployment(unittest.TestCase):
    """One Wine prefix and one set of servers for the cases; each case deploys into a folder
    of its own. test_1 runs on the fresh prefix, where nothing names an install folder yet."""

    @classmethod
    def setUpClass(cls):
        cls.deploy_exe = setting("PELORIN_DEPLOY_EXE")
        cls.wine_run = setting("PELORIN_WINE_RUN")
        cls.peers_script = setting("PELORIN_PEERS_SCRIPT")
        cls.peers_bin = setting("PELORIN_PEERS_BIN")
        cls.program_data = setting("PELORIN_PROGRAM_DATA")
        cls.source_data = setting("PELORIN_SOURCE_DATA")
        cls.timings = {}
        cls.tmp = tempfile.mkdtemp(prefix="pelorin-wine-deploy-")
        cls.peers_process = None
        try:
            cls._set_up()
        except BaseException:
            cls.tearDownClass()
            raise

    @classmethod
    def _set_up(cls):
        cls.prefix = os.path.join(cls.tmp, "prefix")
        cls.base_env = {k: v for k, v in os.environ.items()
                        if not k.lower().endswith("_proxy") and not k.startswith("PELORIN_FAKE_")}
        cls.base_env["PELORIN_WINEPREFIX"] = cls.prefix
        started = time.monotonic()
        subprocess.run([cls.wine_run, "cmd.exe", "/c", "exit", "0"], env=cls.base_env,
                       stdin=subprocess.DEVNULL, stdout=subprocess.DEVNULL,
                       stderr=subprocess.DEVNULL, timeout=RUN_BOUND, check=True)
        cls.timings["wine prefix"] = time.monotonic() - started
        cls.drive_c = os.path.join(cls.prefix, "drive_c")
        cls.install = os.path.join(cls.drive_c, "VoroDSAi")

        # The emulator keeps its models where the deployment looks for them.
        started = time.monotonic()
        addresses = os.path.join(cls.tmp, "peers.json")
        cls.peers_log = open(os.path.join(cls.tmp, "peers.err"), "wb")
        cls.peers_process = subprocess.Popen(
            [sys.executable, cls.peers_script, "serve", "--dir", os.path.join(cls.tmp, "peers"),
             "--package-kinds", "windows", "--peers-bin", cls.peers_bin,
             "--models-dir", os.path.join(cls.install, "ollama_models"),
             "--json-out", addresses],
            env=cls.base_env, stdin=subprocess.DEVNULL, stdout=subprocess.DEVNULL,
            stderr=cls.peers_log, start_new_session=True)
        deadline = time.monotonic() + RUN_BOUND
        while not os.path.exists(addresses):
            if cls.peers_process.poll() is not None or time.monotonic() > deadline:
                raise RuntimeError("peers.py serve did not start; see " + cls.peers_log.name)
            time.sleep(0.1)
        with open(addresses, encoding="utf-8") as source:
            cls.peers = json.load(source)
        if cls.peers["missing"]:
            raise RuntimeError(f"not published: {cls.peers['missing']}")
        cls.timings["servers"] = time.monotonic() - started

        # A program folder whose name the ANSI code page cannot spell, with a space: everything
        # the program reads from it (settings, catalogue, our CA) must be opened by wide name.
        cls.program = os.path.join(cls.tmp, "程序 Pelorin")
        data = os.path.join(cls.program, "data")
        os.makedirs(data)
        for name in ("model_config.dat", "chatbox_config.json"):
            shutil.copy(os.path.join(cls.program_data, name), data)
        shutil.copy(cls.peers["cacert"], os.path.join(data, "cacert.pem"))
        with open(os.path.join(cls.source_data, "settings.ini"), encoding="utf-8-sig") as source:
            settings = source.read()
        settings += (f"\nresource_server={cls.peers['base_url']}"
                     f"\nmodel_server={cls.peers['model_server']}\n")
        with open(os.path.join(data, "settings.ini"), "w", encoding="utf-8") as out:
            out.write(settings)
        plain = os.path.join(cls.tmp, "pelor_config.ini")
        with open(plain, "w", encoding="utf-8") as out:
            out.write(LOCAL_PACKAGE_CONFIG)
        subprocess.run([cls.peers["datpack"], "--header", "cf", plain,
                        os.path.join(data, "pelor_config.dat")], env=cls.base_env,
                       stdin=subprocess.DEVNULL, stdout=subprocess.DEVNULL,
                       stderr=subprocess.DEVNULL, timeout=RUN_BOUND, check=True)

    @classmethod
    def tearDownClass(cls):
        if cls.peers_process is not None:
            if cls.peers_process.poll() is None:
                cls.peers_process.send_signal(signal.SIGTERM)
                try:
                    cls.peers_process.wait(15)
                except subprocess.TimeoutExpired:
                    os.killpg(cls.peers_process.pid, signal.SIGKILL)
                    cls.peers_process.wait()
            cls.peers_log.close()
        if cls.timings:
            print("\nwine deployment timings: " +
                  ", ".join(f"{k} {v:.1f} s" for k, v in cls.timings.items()), file=sys.stderr)
        shutil.rmtree(cls.tmp, ignore_errors=True)

    # -- helpers

    def deploy_environment(self, extra_env=None):
        """The deployer's environment: the stand-ins, the program folder, the stand-ins' logs
        (in a folder per case)."""
        logs = os.path.join(self.tmp, "logs-" + self._testMethodName)
        os.makedirs(logs, exist_ok=True)
        env = dict(self.base_env)
        env.update(self.peers["env"])
        env.pop("PELORIN_PEERS_BIN", None)  # the Windows installers carry their programs
        env.update({
            "PELORIN_PROGRAM_DIR": windows_path(self.program),
            "PELORIN_FAKE_SETUP_LOG": windows_path(os.path.join(logs, "setup.jsonl")),
            "PELORIN_FAKE_OLLAMA_APP_LOG": windows_path(os.path.join(logs, "tray.jsonl")),
            "PELORIN_FAKE_CHATBOX_LOG": windows_path(os.path.join(logs, "chatbox.jsonl")),
        })
        env.update(extra_env or {})
        self.logs = logs
        return env

    def deploy(self, *args, extra_env=None, what="deploy"):
        """Runs the deployer to its end; (exit status, its output)."""
        env = self.deploy_environment(extra_env)
        started = time.monotonic()
        with self.output_file() as out:
            status = subprocess.run([self.wine_run, self.deploy_exe, *args], env=env,
                                    stdin=subprocess.DEVNULL, stdout=out,
                                    stderr=subprocess.STDOUT, timeout=RUN_BOUND).returncode
        self.timings[what] = time.monotonic() - started
        return status, self.output()

    # The deployer's output goes to a file, not a pipe: Wine's own processes started on its
    # behalf inherit the handle and may hold a pipe open after it ended.
    def output_file(self):
        return open(os.path.join(self.logs, "output.txt"), "wb")

    def output(self):
        with open(os.path.join(self.logs, "output.txt"), "rb") as source:
            return source.read().decode("utf-8", "replace")

    def logged(self, name):
        try:
            with open(os.path.join(self.logs, name), encoding="utf-8") as source:
                return [json.loads(line) for line in source if line.strip()]
        except FileNotFoundError:
            return []

    def share_model_store(self, install):
        """The emulator keeps its models in one store: a deployment into another folder gets
        that store as its own."""
        os.makedirs(install)
        os.symlink(os.path.join(self.install, "ollama_models"),
                   os.path.join(install, "ollama_models"))

    def user_reg(self, key):
        return read_registry_section(os.path.join(self.prefix, "user.reg"), key)

    def roaming_app_data(self):
        found = glob.glob(os.path.join(self.drive_c, "users", "*", "AppData", "Roaming"))
        found = [path for path in found if not path.split(os.sep)[-3] == "Public"]
        self.assertEqual(len(found), 1, found)
        return found[0]

    def resource_requests(self):
        import urllib.request
        opener = urllib.request.build_opener(urllib.request.ProxyHandler({}))
        with opener.open(self.peers["resource_http"] + "/__log", timeout=5) as reply:
            return json.load(reply)["requests"]

    def model_requests(self):
        import urllib.request
        opener = urllib.request.build_opener(urllib.request.ProxyHandler({}))
        with opener.open(self.peers["model_server"] + "/__log", timeout=5) as reply:
            return json.load(reply)["requests"]

    def control(self, command):
        import urllib.request
        request = urllib.request.Request(self.peers["resource_http"] + "/__control",
                                         data=json.dumps(command).encode(),
                                         headers={"Content-Type": "application/json"})
        opener = urllib.request.build_opener(urllib.request.ProxyHandler({}))
        with opener.open(request, timeout=5) as reply:
            return json.load(reply)

    # -- cases

    def test_1_whole_deployment_into_the_default_folder(self):
        status, out = self.deploy(what="deployment")
        self.assertEqual(status, EXIT_DONE, out)
        self.assertEqual(out.strip().splitlines()[-1], "done", out)
        self.assertIn("C:\\VoroDSAi", out)

        # The programs, placed by the setup programs with their silent switches.
        for program in (("Ollama", "ollama.exe"), ("Ollama", "ollama app.exe"),
                        ("Chatbox", "Chatbox.exe")):
            self.assertTrue(os.path.isfile(os.path.join(self.install, *program)), program)
        setups = {run["installer"]: run for run in self.logged("setup.jsonl")}
        self.assertEqual(set(setups), {"OllamaSetup", "ChatboxSetup"})
        self.assertEqual(setups["OllamaSetup"]["dir"], "C:\\VoroDSAi\\Ollama")
        self.assertEqual(setups["ChatboxSetup"]["dir"], "C:\\VoroDSAi\\Chatbox")
        self.assertTrue(all(run["silent"] for run in setups.values()), setups)
        # The downloads came from the published configuration over HTTPS.
        fetched = [r["path"] for r in self.resource_requests() if r["method"] == "GET"]
        for remote in ("/client/pelor/config/pelor_config.dat",
                       "/client/pelor/pkg/OllamaSetup.exe", "/client/pelor/pkg/ChatboxSetup.exe"):
            self.assertIn(remote, fetched)
        self.assertTrue(all(r["scheme"] == "https" for r in self.resource_requests()
                            if r["path"].startswith("/client/")))

        # The tray program runs and found the model server; the model was pulled through it.
        trays = self.logged("tray.jsonl")
        self.assertTrue(trays, "the tray program did not start")
        self.assertEqual(trays[0]["server"], "already running")
        pulls = [r for r in self.model_requests() if r["path"] == "/api/pull"]
        self.assertEqual(len(pulls), 1, pulls)
        self.assertIn(MODEL, pulls[0]["body"])
        self.assertTrue(os.path.isfile(os.path.join(self.install, "ollama_models", MARKER)))

        # The model store is the user's OLLAMA_MODELS; the default folder is not written back.
        environment = self.user_reg("Environment")
        self.assertIsNotNone(environment)
        self.assertEqual(environment.get("ollama_models"), "C:\\VoroDSAi\\ollama_models")
        saved = self.user_reg("Software\\Pelorin") or {}
        self.assertNotIn("key_ds_install_dir", saved)

        # The chat client's settings name the local model server and the model.
        config = os.path.join(self.roaming_app_data(), "xyz.chatboxapp.app", "config.json")
        with open(config, encoding="utf-8") as source:
            settings = json.load(source)["settings"]
        self.assertEqual(settings["providers"]["ollama"]["apiHost"], self.peers["model_server"])
        self.assertEqual(settings["defaultChatModel"], {"provider": "ollama", "model": MODEL})

    def test_2_refused_setup_program_fails_the_download_and_installs_nothing(self):
        parent = os.path.join(self.drive_c, "Refused")
        folder = os.path.join(parent, "VoroDSAi")
        self.control({"set": {"/client/pelor/pkg/ChatboxSetup.exe": {"status": 404}}})
        try:
            status, out = self.deploy("--dir", "C:\\Refused", what="refused deployment")
        finally:
            self.control({"unset": ["/client/pelor/pkg/ChatboxSetup.exe"]})
        self.assertEqual(status, EXIT_DOWNLOAD_FAILED, out)
        self.assertIn("failed (1001): installer download", out)
        # The folder below the parent is remembered as given, with one backslash.
        saved = self.user_reg("Software\\Pelorin") or {}
        self.assertEqual(saved.get("key_ds_install_dir"), "C:\\Refused\\VoroDSAi")
        # No setup program ran, so no program is half in place; the refused one was never
        # taken for a download (only its partial file stays, for the next run to continue).
        self.assertEqual(self.logged("setup.jsonl"), [])
        for program in (("Ollama", "ollama.exe"), ("Ollama", "ollama app.exe"),
                        ("Chatbox", "Chatbox.exe")):
            self.assertFalse(os.path.exists(os.path.join(folder, *program)), program)
        package = os.path.join(folder, "package")
        self.assertFalse(os.path.exists(os.path.join(package, "ChatboxSetup.exe")))
        self.assertEqual(self.logged("tray.jsonl"), [])

    def test_3_ctrl_c_during_the_install_stops_the_setup_program_and_exits_130(self):
        # Wine turns SIGINT into a Ctrl-C console event for the program (wine-run passes it on).
        with self.wine_kept_up() as keeper:
            self.interrupt_during_install(keeper)

    @contextlib.contextmanager
    def wine_kept_up(self):
        """A second program in the prefix keeps its Wine running after the deployer ends (the
        last run of a prefix ends its Wine), so what the deployer left running stays to be seen.
        """
        keeper = subprocess.Popen([self.wine_run, os.path.join(self.peers_bin, "ollama.exe"),
                                   "serve"], env=self.base_env, stdin=subprocess.DEVNULL,
                                  stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
        try:
            deadline = time.monotonic() + RUN_BOUND
            while not self.wine_processes("ollama.exe"):
                self.assertIsNone(keeper.poll(), "the program keeping Wine up ended")
                self.assertLess(time.monotonic(), deadline)
                time.sleep(0.1)
            yield keeper
        finally:
            keeper.send_signal(signal.SIGTERM)
            keeper.wait(RUN_BOUND)

    def interrupt_during_install(self, keeper):
        env = self.deploy_environment({"PELORIN_FAKE_OLLAMASETUP_MODE": "hang"})
        with self.output_file() as out:
            deploy = subprocess.Popen(
                [self.wine_run, self.deploy_exe, "--dir", "C:\\Interrupted"], env=env,
                stdin=subprocess.DEVNULL, stdout=out, stderr=subprocess.STDOUT)
        try:
            deadline = time.monotonic() + RUN_BOUND
            while not self.logged("setup.jsonl") and deploy.poll() is None:
                self.assertLess(time.monotonic(), deadline, self.output())
                time.sleep(0.1)
            self.assertTrue(self.wine_processes("OllamaSetup.exe"), self.output())
            deploy.send_signal(signal.SIGINT)
            status = deploy.wait(RUN_BOUND)
        finally:
            if deploy.poll() is None:
                deploy.kill()
                deploy.wait()
        text = self.output()
        self.assertEqual(status, EXIT_INTERRUPTED, text)
        self.assertEqual(text.strip().splitlines()[-1], "interrupted", text)
        self.assertIsNone(keeper.poll(), "the prefix's Wine ended with the deployer")
        self.assertEqual(self.wine_processes("OllamaSetup.exe"), [])
        folder = os.path.join(self.drive_c, "Interrupted", "VoroDSAi")
        self.assertFalse(os.path.exists(os.path.join(folder, "Ollama", "ollama.exe")))

    def test_4_a_folder_with_spaces_reaches_both_setup_programs_whole(self):
        # NSIS takes everything after " /D=" as the folder, quotes included, and does not see a
        # "/D=" that a quote opens; Inno Setup reads "/dir=" by the quoting rules.
        parent = "C:\\My Programs"
        placed = os.path.join(self.drive_c, "My Programs", "VoroDSAi")
        self.share_model_store(placed)
        status, out = self.deploy("--dir", parent, what="deployment with spaces")
        folder = parent + "\\VoroDSAi"
        setups = {run["installer"]: run for run in self.logged("setup.jsonl")}
        self.assertEqual(set(setups), {"OllamaSetup", "ChatboxSetup"}, out)
        self.assertEqual(setups["OllamaSetup"]["dir"], folder + "\\Ollama")
        self.assertEqual(setups["ChatboxSetup"]["dir"], folder + "\\Chatbox")
        self.assertTrue(setups["ChatboxSetup"]["command_line"].endswith(
            " /S /D=" + folder + "\\Chatbox"), setups["ChatboxSetup"])
        self.assertTrue(os.path.isfile(os.path.join(placed, "Chatbox", "Chatbox.exe")), out)
        self.assertTrue(os.path.isfile(os.path.join(placed, "Ollama", "ollama.exe")), out)
        self.assertEqual(status, EXIT_DONE, out)

    def test_5_remove_ends_the_programs_and_takes_back_what_the_deployment_made(self):
        # Removes the last deployment (the saved folder) while its tray program runs.
        folder = os.path.join(self.drive_c, "Removed", "VoroDSAi")
        self.share_model_store(folder)
        mine = os.path.join(folder, "notes.txt")
        with open(mine, "w", encoding="utf-8") as note:
            note.write("a file of the user's own\n")
        with self.wine_kept_up():
            status, out = self.deploy("--dir", "C:\\Removed", what="deployment to remove")
            self.assertEqual(status, EXIT_DONE, out)
            self.assertTrue(self.wine_processes("Removed"), "the tray program is not running")
            status, out = self.deploy("--remove", "--keep-models", "--yes", what="removal")
            self.assertEqual(status, EXIT_DONE, out)
            self.assertEqual(out.strip().splitlines()[-1], "done", out)
            # The folder stays for the user's file, and the report says so.
            self.assertIn("Kept C:\\Removed\\VoroDSAi (model store kept): it holds what the "
                          "deployment did not make (notes.txt)", out)
            # No program of the removed folder runs on.
            self.assertEqual(self.wine_processes("Removed"), [], out)
        for made in ("Ollama", "Chatbox", "package"):
            self.assertFalse(os.path.exists(os.path.join(folder, made)), (made, out))
        self.assertTrue(os.path.isdir(os.path.join(folder, "ollama_models")), out)
        self.assertTrue(os.path.isfile(mine), out)
        # Wine writes the registry out once its server ends, with the keeper.
        self.assertNotIn("ollama_models", self.user_reg("Environment") or {}, out)

    def wine_processes(self, program):
        """Host pids of this prefix's Wine processes whose command line names the program."""
        marker = ("WINEPREFIX=" + self.prefix).encode()
        found = []
        for entry in os.listdir("/proc"):
            if not entry.isdigit():
                continue
            try:
                with open(f"/proc/{entry}/environ", "rb") as source:
                    if marker not in source.read().split(b"\0"):
                        continue
                with open(f"/proc/{entry}/cmdline", "rb") as source:
                    command = source.read()
            except OSError:
                continue
            if program.encode() in command:
                found.append(int(entry))
        return found


if __name__ == "__main__":
    unittest.main()
