#!/usr/bin/env python3
"""What a person notices of the program's weight, measured from outside on a private X server:

  start     process start -> loading window mapped (median of N starts, each a fresh home)
  rss       resident memory with the deploy window shown and idle, where it goes (anonymous,
            heap, shared, file-backed; the largest mappings by Rss and Pss), and its ratio to a
            bare GTK 3 window with a Chinese label on the same X server (build/bin/bare_window)
  idle      CPU time used while the deploy window sits idle for 30 s (the loading animation is
            over by then)
  pull      CPU used while the model pull reports progress 20 times a second

    bench/app_bench.py BUILD_DIR [--starts N] [--idle SECONDS]

Goals: start < 200 ms, idle RSS at most 1.5 times the bare window's, idle CPU 0 %.
"""

import argparse
import collections
import os
import re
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


def read_kib(path, keys):
    values = {}
    with open(path, encoding="ascii") as source:
        for line in source:
            key, _, rest = line.partition(":")
            if key in keys:
                values[key] = int(rest.split()[0])
    return values


MAPPING = re.compile(r"^[0-9a-f]+-[0-9a-f]+ \S+ \S+ \S+ \d+\s*(.*)$")


def memory_split(pid):
    """Where the resident memory goes, in KiB: the totals of smaps_rollup and status, and per
    mapped name (a file, [heap], [stack], or [anon] for unnamed anonymous memory) its Rss, Pss
    and anonymous part."""
    rollup = read_kib(f"/proc/{pid}/smaps_rollup",
                      ("Rss", "Pss", "Pss_Anon", "Pss_File", "Pss_Shmem", "Anonymous"))
    status = read_kib(f"/proc/{pid}/status", ("VmRSS", "RssAnon", "RssFile", "RssShmem"))
    mappings = collections.defaultdict(collections.Counter)
    name = None
    with open(f"/proc/{pid}/smaps", encoding="utf-8", errors="replace") as source:
        for line in source:
            match = MAPPING.match(line)
            if match:
                name = match.group(1).strip() or "[anon]"
                continue
            key, _, rest = line.partition(":")
            if key in ("Rss", "Pss", "Anonymous") and name is not None:
                mappings[name][key] += int(rest.split()[0])
    return {"rollup": rollup, "status": status, "mappings": mappings}


def describe_split(split, top):
    status, rollup, mappings = split["status"], split["rollup"], split["mappings"]
    mib = lambda kib: kib / 1024  # noqa: E731
    heap = mappings.get("[heap]", collections.Counter())["Rss"]
    lines = [f"RSS {mib(status['VmRSS']):.1f} MiB = anonymous {mib(status['RssAnon']):.1f} "
             f"(heap {mib(heap):.1f}, other {mib(status['RssAnon'] - heap):.1f}) + shared memory "
             f"{mib(status['RssShmem']):.1f} + file pages {mib(status['RssFile']):.1f}; "
             f"PSS {mib(rollup['Pss']):.1f} (anonymous {mib(rollup['Pss_Anon']):.1f}, file "
             f"{mib(rollup['Pss_File']):.1f}, shared memory {mib(rollup['Pss_Shmem']):.1f})"]
    largest = sorted(mappings.items(), key=lambda item: -item[1]["Rss"])[:top]
    for name, sizes in largest:
        lines.append(f"  {mib(sizes['Rss']):5.1f} Rss {mib(sizes['Pss']):5.1f} Pss "
                     f"{mib(sizes['Anonymous']):5.1f} anon  {os.path.basename(name) or name}")
    return lines


def bench_bare_window(build, session):
    """The bare toolkit window's idle memory, on the session's X server."""
    program = os.path.join(build, "bin", "bare_window")
    if not os.path.exists(program):
        return None
    process = subprocess.Popen([program], env=session.environment(), stdout=subprocess.DEVNULL,
                               stderr=subprocess.DEVNULL)
    try:
        wait_until(lambda: session.windows(process), 20, "the bare window")
        time.sleep(2)
        return memory_split(process.pid)
    finally:
        process.terminate()
        process.wait(10)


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
            results["split"] = memory_split(program.pid)
            before = cpu_seconds(program.pid)
            time.sleep(idle_seconds)
            results["idle_cpu_s"] = cpu_seconds(program.pid) - before
            results["idle_s"] = idle_seconds
            results["rss_after_idle"] = memory(program.pid)
            results["bare"] = bench_bare_window(build, session)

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
    parser.add_argument("--top", type=int, default=12, help="largest mappings to list")
    args = parser.parse_args()

    times = bench_start(args.build, args.starts)
    print(f"start -> loading window mapped: median {statistics.median(times):.0f} ms "
          f"(min {min(times):.0f}, max {max(times):.0f}, {len(times)} starts; goal < 200 ms)")
    r = bench_idle_and_pull(args.build, args.idle)
    bare = r["bare"]
    if bare:
        bare_mib = bare["status"]["VmRSS"] / 1024
        goal = f"goal at most 1.5 x the bare window's, {bare_mib * 1.5:.1f} MiB"
    else:
        goal = "no bare_window program to compare with"
    print(f"deploy window idle: RSS {r['rss']['VmRSS']:.1f} MiB, peak {r['rss']['VmHWM']:.1f} MiB "
          f"({goal})")
    if bare:
        ratio = r['rss']['VmRSS'] / bare_mib
        print(f"  {ratio:.2f} x a bare GTK 3 window with a Chinese label on the same X server "
              f"({bare_mib:.1f} MiB); goal at most 1.50 x: {'met' if ratio <= 1.5 else 'not met'}")
    print("  program: " + "\n  ".join(describe_split(r["split"], args.top)))
    if bare:
        print("  bare window: " + "\n  ".join(describe_split(bare, min(args.top, 6))))
    print(f"CPU while idle for {r['idle_s']:.0f} s: {r['idle_cpu_s'] * 1000:.0f} ms "
          f"({r['idle_cpu_s'] / r['idle_s'] * 100:.2f} %; goal 0 %)")
    print(f"CPU while the pull reports progress: {r['pull_cpu_pct']:.1f} % of one core; "
          f"RSS {r['rss_pull']['VmRSS']:.1f} MiB")
    return 0


if __name__ == "__main__":
    sys.exit(main())
