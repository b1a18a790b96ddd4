#!/usr/bin/env python3
"""The demo: the real program against the local stand-ins, in a throw-away home.

    demo.py BUILD_DIR --watch      on the person's display: they click; ends when the program does
    demo.py BUILD_DIR --shots DIR  on a private X server: clicks through a whole deployment, starts
                                   the chat client, and saves a screenshot of every step into DIR

Either way it ends by stopping everything it started.
"""

import argparse
import os
import shutil
import subprocess
import sys
import tempfile
import time

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, HERE)

from desktop_session import DesktopSession, deployment_present, wait_until  # noqa: E402

PAGE_START, PAGE_DONE = 2000, 3000
START, START_USING, SETTINGS, SERVICE, CLOSE = 2006, 3002, 100, 104, 102
WEBSITE = 10  # the settings popup's one button
MORE_MODELS = 3009


# Stand-ins that take their time, as the real ones do: a pull that reports for a while and a
# model server installer that runs for a few seconds.
DEMO_ENV = {"PELORIN_FAKE_OLLAMA_MODE": "slow", "PELORIN_FAKE_OLLAMASETUP_DELAY_MS": "4000"}

# What the program's setup would record as the installed version.
VERSION = "1.0.0"


def say(text):
    print(f"demo: {text}", flush=True)


def install_tree(folder):
    if not os.path.isdir(folder):
        return "  (not created)"
    lines = []
    for root, dirs, files in os.walk(folder):
        dirs.sort()
        depth = os.path.relpath(root, folder).count(os.sep) + (root != folder)
        if root != folder:
            lines.append("  " * depth + os.path.basename(root) + "/")
        for name in sorted(files):
            if not name.endswith(".tmp"):
                lines.append("  " * (depth + 1) + name)
    return "\n".join(lines)


def slow_down(session, seconds=6.0):
    """Installer downloads that take a few seconds, so the progress look can be seen."""
    root = session.peers.root
    behaviours = {}
    for name in ("OllamaSetup.exe", "ChatboxSetup.exe"):
        path = "client/pelor/pkg/" + name
        size = os.path.getsize(os.path.join(root, path))
        behaviours["/" + path] = {"rate": max(1, int(size / (seconds / 2)))}
    session.peers.control({"set": behaviours})


def watch(session):
    program = session.start_program()
    say("Pelorin is running on your display. Click the blue button to deploy; the tray icon's menu "
        "(\"退出\") ends it, as does Ctrl-C here.")
    try:
        return program.wait()
    except KeyboardInterrupt:
        return 130


def click_through(session, shots, numbered=True):
    os.makedirs(shots, exist_ok=True)
    count = [0]

    def shot(label, window=None):
        count[0] += 1
        name = f"{count[0]:02d}-{label}.png" if numbered else f"{label}.png"
        path = os.path.join(shots, name)
        session.screenshot(path, window)
        say(f"screenshot {path}")

    session.start_compositor()
    session.start_tray()
    slow_down(session)
    program = session.start_program()
    loading = session.wait_window("loading")
    time.sleep(0.4)
    shot("loading", loading)
    deploy = session.wait_window("deploy")
    session.wait_no_window("loading")
    time.sleep(0.3)
    shot("deploy-start", deploy)
    session.hover(deploy, SERVICE)
    time.sleep(0.5)
    shot("customer-service", deploy)

    say("clicking the start button")
    session.click(deploy, START, hidden=(PAGE_DONE,))
    time.sleep(2.0)
    shot("deploy-progress", deploy)
    # The model server is placed once both packages are downloaded (the publishers' archive and
    # AppImage, or the setup programs).
    package = os.path.join(session.install_dir, "package")
    kinds = (("ollama-linux-amd64.tar.zst", "Chatbox-1.18.4-x86_64.AppImage"),
             ("OllamaSetup.run", "ChatboxSetup.run"))
    wait_until(lambda: any(all(os.path.exists(os.path.join(package, name)) for name in names)
                           for names in kinds), 60, "the packages")
    time.sleep(0.3 if session.package_kinds == "linux" else 1.5)
    shot("deploy-installing", deploy)
    wait_until(lambda: deployment_present(session.install_dir), 120, "the deployment")
    time.sleep(0.8)
    shot("deploy-done", deploy)

    say("clicking 开始使用")
    session.click(deploy, START_USING, hidden=(PAGE_START,))
    starts = wait_until(session.chatbox_starts, 20, "the chat client")
    say(f"the chat client started and read its settings ({'found' if starts[0]['found'] else 'missing'})")

    session.click(deploy, MORE_MODELS, hidden=(PAGE_START,))
    models = session.wait_window("models")
    time.sleep(0.8)
    shot("models", models)
    session.click(models, CLOSE)
    session.wait_no_window("models")

    session.click(deploy, SETTINGS)
    popup = session.wait_window("popup")
    session.hover(popup, WEBSITE)  # off the settings button, whose tip would cover the popup
    time.sleep(0.6)
    shot("settings-popup", deploy)

    say("ending through the tray menu (退出)")
    x, y = session.tray_icon_point()
    session.click_at(x, y, button=3)
    time.sleep(0.6)
    shot("tray-menu")
    session.xdotool("key", "Down", "Down", "Return")
    try:
        status = program.wait(20)
    except subprocess.TimeoutExpired:
        say("the program did not end")
        return 1
    say(f"pelorin exited with {status}")
    return status


def failure_look(session, shots):
    """The failure text after a model pull the model server refuses."""
    session.start_compositor()
    session.start_program()
    deploy = session.wait_window("deploy")
    session.wait_no_window("loading")
    time.sleep(0.5)
    idle = session.screenshot(os.path.join(session.work, "idle.png"), deploy)
    session.click(deploy, START, hidden=(PAGE_DONE,))
    session.wait_failure_look(deploy, idle, 120)
    path = session.screenshot(os.path.join(shots, "deploy-failed.png"), deploy)
    say(f"screenshot {path}")
    return 0


def docs(build, shots):
    """The screenshots the README shows, under stable names."""
    os.makedirs(shots, exist_ok=True)
    work = tempfile.mkdtemp(prefix="pelorin-screens-")
    try:
        with DesktopSession(build, os.path.join(work, "ok"), extra_env=DEMO_ENV) as session:
            session.set_installed_version(VERSION)
            status = click_through(session, shots, numbered=False)
        with DesktopSession(build, os.path.join(work, "failed"),
                            extra_env={"PELORIN_FAKE_OLLAMA_MODE": "error"}) as session:
            session.set_installed_version(VERSION)
            status = failure_look(session, shots) or status
    finally:
        shutil.rmtree(work, ignore_errors=True)
    return status


def main():
    parser = argparse.ArgumentParser(description=__doc__,
                                     formatter_class=argparse.RawDescriptionHelpFormatter)
    parser.add_argument("build")
    mode = parser.add_mutually_exclusive_group(required=True)
    mode.add_argument("--watch", action="store_true")
    mode.add_argument("--shots")
    mode.add_argument("--docs", help="write the README's screenshots into this folder")
    parser.add_argument("--keep", action="store_true", help="keep the temporary home")
    args = parser.parse_args()

    if args.docs:
        return docs(args.build, args.docs)
    work = tempfile.mkdtemp(prefix="pelorin-demo-")
    status = 1
    try:
        with DesktopSession(args.build, work,
                            display=os.environ.get("DISPLAY") if args.watch else None,
                            extra_env=DEMO_ENV) as session:
            say(f"resource server {session.peers.base_url}, model server "
                f"{session.peers.model_server} (started by the installed tray program)")
            say(f"home {session.home}")
            session.set_installed_version(VERSION)
            status = watch(session) if args.watch else click_through(session, args.shots)
            print(f"\n== the install folder ({session.install_dir})")
            print(install_tree(session.install_dir))
            settings = os.path.join(session.home, ".config", "xyz.chatboxapp.app", "config.json")
            print(f"\n== the chat client's settings ({settings})")
            print(open(settings, encoding="utf-8").read() if os.path.exists(settings)
                  else "  (not written yet)")
    finally:
        if args.keep:
            say(f"kept {work}")
        else:
            shutil.rmtree(work, ignore_errors=True)
    return status


if __name__ == "__main__":
    sys.exit(main())
