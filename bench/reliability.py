"""How the installed torvex behaves under interrupts, threads, repeated builds
and fork: the figures behind the reliability tests.

  python bench/reliability.py [--out bench/results/reliability.md] [--label NAME]

- stop after SIGINT: a child runs `torvex slice stanford-bunny.obj --queries
  30000000`; SIGINT at 4 s; seconds from the signal to the child's exit, its
  exit status and whether anything was printed as "ignored" (median of 3);
- ticks: a thread sleeping 1 ms counts its wake-ups during one
  `Engine.compute` of 2^21 host points on the bunny (about 1 s here);
- RSS: growth of the resident set over 10^4 `torvex.Engine(V, F)` builds of
  spot and over 10^4 refused float64 queries, after 200 of each as warm-up;
- fork: seconds for 10^6 queries in the parent, then in a child forked after.

Run it with the interpreter of the build to measure; `--label` names the row.
Needs the shared meshes (TORVEX_MESH_DIR, default ../shared/meshes).
"""

import argparse
import datetime
import os
import platform
import signal
import statistics
import subprocess
import sys
import threading
import time
from pathlib import Path

import numpy as np

ROOT = Path(__file__).resolve().parents[1]
MESHES = Path(os.environ.get("TORVEX_MESH_DIR", ROOT.parent / "shared" / "meshes"))


def stop_after_sigint(torvex_cli):
    seconds, statuses, ignored = [], [], False
    for _ in range(3):
        child = subprocess.Popen([torvex_cli, "slice", str(MESHES / "stanford-bunny.obj"), "--queries", "30000000",
                                  "--out", os.devnull + ".png"], stdout=subprocess.PIPE, stderr=subprocess.PIPE,
                                 text=True)
        time.sleep(4.0)
        sent = time.perf_counter()
        child.send_signal(signal.SIGINT)
        _, err = child.communicate()
        seconds.append(time.perf_counter() - sent)
        statuses.append(child.returncode)
        ignored |= "ignored" in err
    return statistics.median(seconds), statuses, ignored


def _load(name):
    import trimesh

    mesh = trimesh.load(MESHES / name, force="mesh", process=False)
    return np.asarray(mesh.vertices, np.float32), np.asarray(mesh.faces, np.int64)


def ticks_during_compute():
    import torvex

    vertices, faces = _load("stanford-bunny.obj")
    engine = torvex.Engine(vertices, faces)
    queries = np.random.default_rng(0).uniform(-0.1, 0.2, (1 << 21, 3)).astype(np.float32)
    engine.compute(queries[:1000], progress=False)
    ticks, stop = [], threading.Event()

    def ticker():
        while not stop.is_set():
            ticks.append(time.perf_counter())
            time.sleep(0.001)

    thread = threading.Thread(target=ticker)
    thread.start()
    time.sleep(0.05)
    started = time.perf_counter()
    engine.compute(queries, progress=False)
    ended = time.perf_counter()
    stop.set()
    thread.join()
    return sum(started <= t <= ended for t in ticks), ended - started


def _rss():
    with open("/proc/self/statm") as f:
        return int(f.read().split()[1]) * os.sysconf("SC_PAGE_SIZE")


def rss_growth():
    import contextlib

    import torvex
    import torvex_module

    vertices, faces = _load("spot.obj")
    engine = torvex.Engine(vertices, faces)
    refused = np.random.default_rng(1).random((1000, 3))  # float64: refused by the extension
    device = None
    try:
        from torvex import torvex_arrays

        device = torvex_arrays.to_device(refused)
    except Exception:
        pass

    def build():
        with open(os.devnull, "w") as sink, contextlib.redirect_stdout(sink):
            torvex.Engine(vertices, faces)

    def refuse():
        try:
            engine.raw.compute(device if device is not None else refused.tolist())
        except TypeError:
            pass

    growth = []
    for step in (build, refuse):
        for _ in range(200):
            step()
        before = _rss()
        for _ in range(10_000):
            step()
        growth.append(_rss() - before)
    del torvex_module
    return growth


def fork_times():
    import torvex

    vertices, faces = _load("spot.obj")
    engine = torvex.Engine(vertices, faces)
    queries = np.random.default_rng(2).uniform(-1, 1, (1_000_000, 3)).astype(np.float32)
    engine.compute(queries[:1000], progress=False)
    started = time.perf_counter()
    engine.compute(queries, progress=False)
    parent = time.perf_counter() - started
    read, write = os.pipe()
    pid = os.fork()
    if pid == 0:
        started = time.perf_counter()
        engine.compute(queries, progress=False)
        os.write(write, repr(time.perf_counter() - started).encode())
        os._exit(0)
    os.close(write)
    with os.fdopen(read) as f:
        child = float(f.read())
    os.waitpid(pid, 0)
    return parent, child


def main():
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--out", type=Path)
    parser.add_argument("--label", default="this build")
    args = parser.parse_args()
    cli = str(Path(sys.executable).with_name("torvex"))
    stop, statuses, ignored = stop_after_sigint(cli)
    ticks, seconds = ticks_during_compute()
    builds, refusals = rss_growth()
    parent, child = fork_times()
    row = (f"| {args.label} | {stop:.2f} s, exit {statuses}, ignored printed: {ignored} | {ticks} in {seconds:.2f} s "
           f"| {builds / 2**20:.1f} MB | {refusals / 2**20:.1f} MB | {parent:.2f} s / {child:.2f} s |")
    print(row)
    if args.out:
        commit = subprocess.run(["git", "-C", str(ROOT), "rev-parse", "--short", "HEAD"], capture_output=True,
                                text=True).stdout.strip()
        header = ""
        if not args.out.exists():
            header = ("# Reliability: interrupts, the interpreter lock, memory held, fork\n\n"
                      "Written by `bench/reliability.py` (what each column measures is in its docstring).\n\n"
                      "| build | stop after SIGINT (median of 3) | ticker ticks during compute | RSS after 10^4 builds "
                      "| RSS after 10^4 refused calls | 10^6 queries: parent / forked child |\n"
                      "|---|---|---|---|---|---|\n")
        when = datetime.datetime.now(datetime.timezone.utc).strftime("%Y-%m-%d %H:%M UTC")
        with open(args.out, "a") as f:
            f.write(header + row + f" <!-- {platform.processor() or platform.machine()}, "
                    f"{len(os.sched_getaffinity(0))} cores, commit {commit}, {when} -->\n")


if __name__ == "__main__":
    main()
