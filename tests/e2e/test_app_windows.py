#!/usr/bin/env python3
"""The real program on a real X server, driven as a person drives it: clicks at the places the
layouts give, a system tray, a second start. Each test has its own X server, home folder and
stand-ins, and leaves nothing running.

Run: test_app_windows.py BUILD_DIR [unittest arguments]
"""

import json
import os
import shutil
import subprocess
import sys
import tempfile
import time
import unittest

HERE = os.path.dirname(os.path.abspath(__file__))
REPO = os.path.dirname(os.path.dirname(HERE))
sys.path.insert(0, os.path.join(REPO, "tools", "desktop"))

from desktop_session import (DesktopSession, SessionError, deployment_present,  # noqa: E402
                             wait_until)

BUILD = None

# View ids of the deploy window.
PAGE_START, PAGE_DONE = 2000, 3000
START = 2006
START_USING, MORE_MODELS, CLOSE = 3002, 3009, 102

# A deployment against the stand-ins takes a few seconds; generous bounds for a loaded machine.
DEPLOY_TIMEOUT = 90


class AppWindowTest(unittest.TestCase):
    model_mode = None
    extra_env = {}
    package_kinds = "linux"

    def setUp(self):
        self.work = tempfile.mkdtemp(prefix="pelorin-e2e-")
        self.session = DesktopSession(BUILD, self.work, model_mode=self.model_mode,
                                      extra_env=self.extra_env,
                                      package_kinds=self.package_kinds)
        self.session.__enter__()
        self.session.enable_log()
        self.shots = os.path.join(self.work, "shots")
        os.makedirs(self.shots)

    def tearDown(self):
        self.session.stop()
        if os.environ.get("PELORIN_E2E_KEEP") == "1":
            print(f"\nkept {self.work}", file=sys.stderr)
        else:
            shutil.rmtree(self.work, ignore_errors=True)

    def shot(self, name, window=None):
        return self.session.screenshot(os.path.join(self.shots, name + ".png"), window)

    def settled_shot(self, name, window, timeout=15):
        """A screenshot of the window once it has stopped changing, with the pointer away from
        it: a window just mapped may not have painted everything yet (on a busy machine that
        takes a while), and a later comparison against a half-painted picture never matches."""
        self.session.park_pointer()
        path = os.path.join(self.shots, name + ".png")
        previous = self.session.screenshot(os.path.join(self.shots, name + ".before.png"), window)
        deadline = time.monotonic() + timeout
        while True:
            time.sleep(0.3)
            self.session.screenshot(path, window)
            same = subprocess.run(["compare", "-metric", "AE", previous, path, "null:"],
                                  capture_output=True, text=True)
            if same.returncode == 0 or time.monotonic() > deadline:
                return path
            shutil.copyfile(path, previous)

    def open_deploy_window(self, process=None):
        s = self.session
        s.wait_window("loading", process=process)
        return s.wait_window("deploy", process=process)

    def wait_exit(self, process, timeout=15):
        try:
            return process.wait(timeout)
        except Exception as error:  # noqa: BLE001  (TimeoutExpired; the message says enough)
            self.fail(f"the program did not end: {error}\n{self.session.log_text()[-2000:]}")


def processes_running(program):
    """Ids of the processes whose program file is `program`."""
    found = []
    for entry in os.listdir("/proc"):
        if entry.isdigit():
            try:
                if os.readlink(f"/proc/{entry}/exe") == program:
                    found.append(int(entry))
            except OSError:
                pass
    return found


def server_environment(pid):
    with open(f"/proc/{pid}/environ", "rb") as environ:
        pairs = [item.split(b"=", 1) for item in environ.read().split(b"\0") if b"=" in item]
    return {key.decode(): value.decode() for key, value in pairs}


class DeploymentTest(AppWindowTest):
    def test_a_click_deploys_and_start_using_launches_the_chat_client(self):
        s = self.session
        program = s.start_program()
        loading = s.wait_window("loading")
        started = time.monotonic()
        deploy = s.wait_window("deploy")
        # The loading window stays for at least one and a half seconds.
        self.assertGreaterEqual(time.monotonic() - started, 1.2)
        s.wait_no_window("loading")
        self.assertEqual(loading.kind, "loading")
        # The window says whose it is: the program's class, which the menu entry's
        # StartupWMClass names, and the program's icon at 1x and 2x.
        identity = subprocess.run(
            ["xprop", "-id", str(deploy.id), "WM_CLASS", "_NET_WM_ICON"],
            env={**os.environ, "DISPLAY": s.display}, capture_output=True, text=True,
            check=True).stdout
        self.assertIn('"pelorin"', identity.split("\n")[0])
        self.assertIn("64 x 64", identity)
        self.assertIn("128 x 128", identity)
        idle = self.shot("idle", deploy)

        s.click(deploy, START, hidden=(PAGE_DONE,))
        wait_until(lambda: deployment_present(s.install_dir), DEPLOY_TIMEOUT, "the deployment")
        # The model server unpacked from the publisher's archive runs from the install folder,
        # with its model store there.
        server = os.path.join(s.install_dir, "Ollama", "bin", "ollama")
        environments = [server_environment(pid) for pid in processes_running(server)]
        self.assertEqual(len(environments), 1, "one model server of ours")
        self.assertEqual(environments[0].get("OLLAMA_MODELS"),
                         os.path.join(s.install_dir, "ollama_models"))
        # Page 3000 shows: its start-using button is where the click lands.
        time.sleep(0.5)
        self.shot("done", deploy)
        self.assertEqual(s.regions_changed(
            deploy, idle, [s.view_rect(deploy, START_USING, hidden=(PAGE_START,))]), [True])
        s.click(deploy, START_USING, hidden=(PAGE_START,))
        starts = wait_until(s.chatbox_starts, 20, "the chat client to start")
        self.assertTrue(starts[0]["found"], starts[0])
        settings = json.loads(starts[0]["content"])
        text = json.dumps(settings)
        self.assertIn(s.peers.model_server.split("//")[1], text)
        self.assertIn("deepseek-r1", text)

        # The model catalogue opens over the window, which takes no clicks until it closes.
        s.click(deploy, MORE_MODELS, hidden=(PAGE_START,))
        models = s.wait_window("models")
        self.shot("models", models)
        s.click(deploy, START_USING, hidden=(PAGE_START,))
        time.sleep(1.0)
        self.assertEqual(len(s.chatbox_starts()), 1, "the deploy window is disabled meanwhile")
        # A desktop close request (the panel's close, Alt+F4) on the disabled window is refused:
        # it stays, and closing the catalogue gives it back working.
        s.close_request(deploy)
        time.sleep(1.0)
        self.assertIsNone(program.poll(), "the program survives the close request")
        self.assertTrue(any(w.id == deploy.id for w in s.windows()), "the deploy window stays")
        s.click(models, CLOSE)
        s.wait_no_window("models")
        s.click(deploy, START_USING, hidden=(PAGE_START,))
        wait_until(lambda: len(s.chatbox_starts()) == 2, 20, "a second start of the chat client")
        self.assertIsNone(program.poll(), "the program keeps running")


class FailedDeploymentTest(AppWindowTest):
    # What is under test is the window's failure look; the setup programs' form keeps the model
    # server under the stand-ins' own control, as the publishers' packages are tested by the
    # engine's tests and by the deployment above.
    package_kinds = "setup"
    model_mode = "error"

    def test_a_failed_pull_shows_the_code_and_gives_the_start_button_back(self):
        s = self.session
        s.start_program()
        deploy = self.open_deploy_window()
        idle = self.settled_shot("idle", deploy)
        s.click(deploy, START, hidden=(PAGE_DONE,))
        try:
            s.wait_failure_look(deploy, idle, DEPLOY_TIMEOUT)
        except SessionError as error:
            self.fail(f"{error}\n{s.log_text()[-3000:]}")
        self.shot("failed", deploy)
        self.assertFalse(deployment_present(s.install_dir))
        # The log says which failure the line shows.
        wait_until(lambda: "下载失败(1004)，请重试！" in s.log_text(), 10, "the failure in the log")
        # The start button is back: a second click starts a second attempt, which fetches the
        # package configuration again.
        fetches = self.config_fetches()
        s.click(deploy, START, hidden=(PAGE_DONE,))
        wait_until(lambda: self.config_fetches() > fetches, 20, "a second attempt")

    def config_fetches(self):
        return sum(1 for r in self.session.peers.requests() if r["path"].endswith("pelor_config.dat"))


class SlowInstallerTest(AppWindowTest):
    # The setup programs' form: a model server installer that takes six seconds.
    package_kinds = "setup"
    extra_env = {"PELORIN_FAKE_OLLAMASETUP_DELAY_MS": "6000"}

    def test_closing_while_an_installer_runs_is_ignored(self):
        s = self.session
        s.start_program()
        deploy = self.open_deploy_window()
        s.click(deploy, START, hidden=(PAGE_DONE,))
        setup_log = os.path.join(s.install_dir, "Ollama")
        wait_until(lambda: "installer" in s.log_text().lower() or os.path.isdir(setup_log), 60,
                   "the model server installer to run")
        wait_until(lambda: os.path.exists(os.path.join(s.install_dir, "package",
                                                       "OllamaSetup.run")), 60, "the installers")
        time.sleep(1.0)  # inside the installer's six seconds
        s.click(deploy, CLOSE)
        time.sleep(1.0)
        self.assertTrue([w for w in s.windows() if w.kind == "deploy"],
                        "the window stays while an installer runs")
        wait_until(lambda: deployment_present(s.install_dir), DEPLOY_TIMEOUT, "the deployment")


# The model download window: its list and where a row's views lie in it (list 1000 at 30,84;
# rows 95 high; the remove link 1014 at 394,74,474,92 of its row).
MODELS_WIDTH = 584
MODEL_LIST = (30, 84)
MODEL_ROW_HEIGHT = 95
ROW_REMOVE = (394, 74, 474, 92)


class ModelRemovalTest(AppWindowTest):
    def test_remove_takes_clicks_on_its_whole_place_and_a_close_during_it_never_freezes(self):
        s = self.session
        program = s.start_program()
        deploy = self.open_deploy_window()
        s.click(deploy, START, hidden=(PAGE_DONE,))
        wait_until(lambda: deployment_present(s.install_dir), DEPLOY_TIMEOUT, "the deployment")
        time.sleep(0.5)
        s.click(deploy, MORE_MODELS, hidden=(PAGE_START,))
        models = s.wait_window("models")

        # The first model is there, so its row offers "删除". A click low in its drawn place (below
        # the card's block) asks for the confirmation: the link's text changes.
        scale = models.width / MODELS_WIDTH
        left, top, right, bottom = ROW_REMOVE
        link = tuple(round(v * scale) for v in (
            MODEL_LIST[0] + left, MODEL_LIST[1] + top, MODEL_LIST[0] + right,
            MODEL_LIST[1] + bottom))
        link = (models.x + link[0], models.y + link[1], models.x + link[2], models.y + link[3])
        low = ((link[0] + link[2]) // 2, link[3] - round(4 * scale))
        shown = self.settled_shot("models", models)
        s.click_at(*low)
        self.session.park_pointer()
        wait_until(lambda: s.regions_changed(models, shown, [link]) == [True], 10,
                   "the remove link to ask for a confirmation")
        self.shot("confirm", models)

        # The second click removes, and the server never answers. Closing the window then leaves
        # the deploy window working at once, not after the removal's own time limit.
        s.peers.model_control({"delete_mode": "hang", "clear_log": True})
        s.click_at(*low)
        wait_until(lambda: any(r["method"] == "DELETE" for r in s.peers.model_requests()), 20,
                   "the removal request")
        s.click(models, CLOSE)
        s.wait_no_window("models")
        s.click(deploy, START_USING, hidden=(PAGE_START,))
        wait_until(s.chatbox_starts, 10, "the deploy window to answer a click")
        self.assertTrue(deployment_present(s.install_dir), "the model stays: its removal was "
                        "cancelled")
        # Without a tray, closing the deploy window ends the program, and it ends cleanly.
        s.click(deploy, CLOSE)
        self.assertEqual(self.wait_exit(program), 0)


class InstanceAndTrayTest(AppWindowTest):
    def test_a_second_start_forwards_and_the_first_instance_comes_forward(self):
        s = self.session
        s.start_tray()
        first = s.start_program()
        deploy = self.open_deploy_window(first)
        wait_until(lambda: self._icon_point(), 10, "the tray icon")
        s.click(deploy, CLOSE)
        s.wait_no_window("deploy", process=first)
        self.assertIsNone(first.poll(), "closing the window leaves the program in the tray")

        second = s.start_program("/open:1")
        self.assertEqual(self.wait_exit(second), 0)
        self.assertEqual(s.windows(second), [])
        # The first instance shows its loading window and then the deploy window again.
        self.open_deploy_window(first)
        self.assertIn("KApp::ParseCmdLine :", s.log_text())
        self.assertIn("/open:1", s.log_text())

    def test_the_tray_icon_brings_the_window_back_and_its_menu_ends_the_program(self):
        s = self.session
        s.start_tray()
        program = s.start_program()
        deploy = self.open_deploy_window(program)
        s.click(deploy, CLOSE)
        s.wait_no_window("deploy", process=program)

        x, y = wait_until(lambda: self._icon_point(), 10, "the tray icon")
        s.click_at(x, y)
        self.open_deploy_window(program)

        s.click_at(x, y, button=3)
        time.sleep(0.5)
        self.shot("tray-menu")
        # The menu's second item, "退出".
        s.xdotool("key", "Down", "Down", "Return")
        self.assertEqual(self.wait_exit(program), 0)

    def test_without_a_tray_closing_the_window_ends_the_program(self):
        # No notification area: a closed window would leave a program nobody can reach.
        s = self.session
        program = s.start_program()
        deploy = self.open_deploy_window(program)
        s.click(deploy, CLOSE)
        self.assertEqual(self.wait_exit(program), 0)
        self.assertIn("no tray shows our icon", s.log_text())

    def _icon_point(self):
        try:
            return self.session.tray_icon_point()
        except SessionError:
            return None


def main():
    global BUILD
    if len(sys.argv) < 2:
        sys.exit(__doc__)
    BUILD = sys.argv.pop(1)
    for tool in ("Xvfb", "xdotool", "import", "compare", "trayer"):
        if not shutil.which(tool):
            print(f"skipped: {tool} is missing")
            return 77
    program = unittest.main(verbosity=2, exit=False)
    return 0 if program.result.wasSuccessful() else 1


if __name__ == "__main__":
    sys.exit(main())
