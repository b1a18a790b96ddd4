#!/usr/bin/env python3
"""What a person notices of the program's weight, measured from outside on a private X server:

  start     process start -> loading window mapped (median of N starts, each a fresh home)
  rss       peak resident memory with the deploy window shown and idle
  idle      CPU time used while the deploy window sits idle for 30 s (the loading animation is
            over by then)
  pull      CPU used while the model pull reports progress 20 times a second

    bench/app_bench.py BUILD_DIR [--starts N] [--idle SECONDS]

Goals: start < 200 ms, idle RSS < 40 MiB, idle CPU 0 %.
"""

import argparse
import os
import statistics
import subprocess
import sys
import tempfile
import time
import shutil

REPO = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))
sys.path.insert(0, os.path.join(REPO, "tools", "desktop"))

from desktop_session import DesktopSession, wait_until  # noqa: E402

TICKS = os.sysconf("SC_CLK_TCK")


def cpu_seconds(pid):
    """User + system time of the process and its threads so far."""
    with open(f"/proc/{pid}/stat", encoding="ascii") as source:
        fields = source.read().rsplit(")", 1)[1].split()
    return (int(fields[11]) + int(fields[12])) / TICKS


def memory(pid):
    values = {}
    with open(f"/proc/{pid}/status", encoding="ascii") as source:
        for line in source:
            key, _, rest = line.partition(":")
            if key in ("VmRSS", "VmHWM"):
                values[key] = int(rest.split()[0]) / 1024
    return values


def time_to_map(session):
    started = time.monotonic()
    program = session.start_program()
    # xdotool answers in a few milliseconds; the poll adds at most that much.
    wait_until(lambda: [w for w in session.windows(program) if w.kind == "loading"], 20,
               "the loading window", interval=0.002)
    elapsed = time.monotonic() - started
    return program, elapsed


def bench_start(build, starts):
    times = []
    for _ in range(starts):
        work = tempfile.mkdtemp(prefix="pelorin-bench-")
        try:
            with DesktopSession(build, work) as session:
                _program, elapsed = time_to_map(session)
                times.append(elapsed * 1000)
        finally:
            shutil.rmtree(work, ignore_errors=True)
    return times


def bench_idle_and_pull(build, idle_seconds):
    work = tempfile.mkdtemp(prefix="pelorin-bench-")
    results = {}
    try:
        # A pull that reports progress 20 times a second for a while.
        env = {"PELORIN_FAKE_OLLAMA_MODE": "slow", "PELORIN_FAKE_OLLAMA_SLOW_DELAY": "0.05",
               "PELORIN_FAKE_OLLAMA_STEPS": "200"}
        with DesktopSession(build, work, extra_env=env) as session:
            program = session.start_program()
            deploy = session.wait_window("deploy")
            # Settle: fonts, first paint, the loading window gone, and the start's one-time
            # work done (the remote switch file is fetched a few seconds after the start).
            switches = os.path.join(session.home, ".config", "Pelorin", "data",
                                    "switch_config.dat")
            wait_until(lambda: os.path.exists(switches), 30, "the switch file")
            time.sleep(2)
            results["rss"] = memory(program.pid)
            before = cpu_seconds(program.pid)
            time.sleep(idle_seconds)
            results["idle_cpu_s"] = cpu_seconds(program.pid) - before
            results["idle_s"] = idle_seconds
            results["rss_after_idle"] = memory(program.pid)

            # The pull in slow mode sends a progress line every 50 ms.
            session.click(deploy, 2006, hidden=(3000,))
            manifests = os.path.join(session.install_dir, "ollama_models")
            wait_until(lambda: os.path.isdir(manifests), 120, "the model pull")
            time.sleep(1)
            before = cpu_seconds(program.pid)
            window = 5.0
            time.sleep(window)
            results["pull_cpu_pct"] = (cpu_seconds(program.pid) - before) / window * 100
            results["rss_pull"] = memory(program.pid)
    finally:
        shutil.rmtree(work, ignore_errors=True)
    return results


def main():
    parser = argparse.ArgumentParser(description=__doc__,
                                     formatter_class=argparse.RawDescriptionHelpFormatter)
    parser.add_argument("build")
    parser.add_argument("--starts", type=int, default=7)
    parser.add_argument("--idle", type=float, default=30)
    args = parser.parse_args()

    times = bench_start(args.build, args.starts)
    print(f"start -> loading window mapped: median {statistics.median(times):.0f} ms "
          f"(min {min(times):.0f}, max {max(times):.0f}, {len(times)} starts; goal < 200 ms)")
    r = bench_idle_and_pull(args.build, args.idle)
    print(f"deploy window idle: RSS {r['rss']['VmRSS']:.1f} MiB, peak {r['rss']['VmHWM']:.1f} MiB "
          f"(goal < 40 MiB)")
    print(f"CPU while idle for {r['idle_s']:.0f} s: {r['idle_cpu_s'] * 1000:.0f} ms "
          f"({r['idle_cpu_s'] / r['idle_s'] * 100:.2f} %; goal 0 %)")
    print(f"CPU while the pull reports progress: {r['pull_cpu_pct']:.1f} % of one core; "
          f"RSS {r['rss_pull']['VmRSS']:.1f} MiB")
    return 0


if __name__ == "__main__":
    sys.exit(main())
