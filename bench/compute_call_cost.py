"""The cost of one `compute` call from Python to the returned NumPy array.

For each mesh and query count: the median and min seconds of
`torvex_arrays.to_numpy(engine.compute(queries, beta))` as the libigl
benchmark times it, over many calls, and the nanoseconds per query; the
queries are those of bench/compute_vs_libigl.py (half uniform in the box
grown by 10% per side, half within 1% of the diagonal of the surface). What
a call costs beyond the walk shows at small counts, where the ns per query
rise.

With `--against DIR` the same measurement runs in child processes, the
installed module and the one in DIR (a build folder holding torvex_module,
for example a build of another commit) alternating for `--rounds` rounds;
the table gives the median over the rounds of each one's median, and the
ratio against / this (above 1: this one is faster). Pin the cores with
taskset (e.g. `taskset -c 3` for one core): the children inherit them.

    python bench/compute_call_cost.py
    python bench/compute_call_cost.py --against /tmp/base_build --rounds 5
    taskset -c 3 python bench/compute_call_cost.py --queries 1000 10000 --against /tmp/base_build
"""
import argparse
import json
import os
import statistics
import subprocess
import sys
import time

import numpy as np

HERE = os.path.dirname(os.path.abspath(__file__))
MESH_DIR = os.environ.get("TORVEX_MESH_DIR", os.path.join(HERE, "..", "..", "shared", "meshes"))


def measure(meshes, counts, beta, seconds, seed):
    """{(mesh, count): (median s, min s, calls)} of the call as the benchmarks time it."""
    from torvex import torvex_arrays
    import torvex_module
    from compute_vs_libigl import load, make_queries

    results = {}
    for name in meshes:
        vertices, faces = load(name)
        soup = np.ascontiguousarray(vertices[faces].astype(np.float32))
        engine = torvex_module.TorvexEngine(torvex_arrays.to_device(soup))
        for count in counts:
            queries = torvex_arrays.to_device(
                np.ascontiguousarray(make_queries(vertices, faces, count, seed), np.float32))
            torvex_arrays.to_numpy(engine.compute(queries, beta=beta))  # the walk choice, caches
            times = []
            end = time.perf_counter() + seconds
            while time.perf_counter() < end or len(times) < 5:
                start = time.perf_counter()
                torvex_arrays.to_numpy(engine.compute(queries, beta=beta))
                times.append(time.perf_counter() - start)
            results[(name, count)] = (statistics.median(times), min(times), len(times))
        del engine
    return results


def child(args, path):
    """The measurement in a child process importing torvex_module from `path` (None: as installed)."""
    env = dict(os.environ)
    if path is not None:
        env["PYTHONPATH"] = os.pathsep.join([path] + ([env["PYTHONPATH"]] if env.get("PYTHONPATH") else []))
    command = [sys.executable, os.path.abspath(__file__), "--json", "--beta", str(args.beta), "--seconds",
               str(args.seconds), "--seed", str(args.seed), "--meshes", *args.meshes, "--queries",
               *map(str, args.queries)]
    out = subprocess.run(command, env=env, check=True, capture_output=True, text=True).stdout
    return {(m, c): tuple(v) for m, c, v in json.loads(out.strip().splitlines()[-1])}


def main():
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--meshes", nargs="*", default=["fandisk.obj", "stanford-bunny.obj"])
    parser.add_argument("--queries", nargs="*", type=int, default=[1000, 10_000, 100_000])
    parser.add_argument("--beta", type=float, default=1.8, help="torvex beta (default 1.8, libigl's accuracy)")
    parser.add_argument("--seconds", type=float, default=1.0, help="time spent calling per mesh and count")
    parser.add_argument("--seed", type=int, default=1)
    parser.add_argument("--against", default=None, help="a build folder holding another torvex_module")
    parser.add_argument("--rounds", type=int, default=3, help="alternating rounds with --against (default 3)")
    parser.add_argument("--json", action="store_true", help=argparse.SUPPRESS)
    args = parser.parse_args()
    sys.path.insert(0, HERE)
    if not os.path.isdir(MESH_DIR):
        sys.exit(f"mesh folder {MESH_DIR} not found (set TORVEX_MESH_DIR)")

    if args.json:
        results = measure(args.meshes, args.queries, args.beta, args.seconds, args.seed)
        print(json.dumps([[m, c, v] for (m, c), v in results.items()]))
        return

    print(f"cores available: {len(os.sched_getaffinity(0))}; load average {os.getloadavg()[0]:.1f}; "
          f"beta {args.beta}")
    if args.against is None:
        results = measure(args.meshes, args.queries, args.beta, args.seconds, args.seed)
        print(f"{'mesh':<22} {'queries':>8} | {'median us':>10} {'min us':>10} {'ns/query':>9} {'calls':>6}")
        for (name, count), (median, low, calls) in results.items():
            print(f"{name:<22} {count:>8} | {median * 1e6:>10.1f} {low * 1e6:>10.1f} "
                  f"{median / count * 1e9:>9.1f} {calls:>6}")
        return

    rounds = {"this": [], "against": []}
    for r in range(args.rounds):
        # Alternate which one goes first, so that neither always meets the same load.
        for which in (("this", "against") if r % 2 == 0 else ("against", "this")):
            rounds[which].append(child(args, None if which == "this" else os.path.abspath(args.against)))
    print(f"{args.rounds} alternating rounds; against = {args.against}")
    print(f"{'mesh':<22} {'queries':>8} | {'this us':>10} {'against us':>10} | {'this ns/q':>9} "
          f"{'against ns/q':>12} | {'ratio':>6}")
    for key in rounds["this"][0]:
        name, count = key
        mine = statistics.median(run[key][0] for run in rounds["this"])
        theirs = statistics.median(run[key][0] for run in rounds["against"])
        print(f"{name:<22} {count:>8} | {mine * 1e6:>10.1f} {theirs * 1e6:>10.1f} | {mine / count * 1e9:>9.1f} "
              f"{theirs / count * 1e9:>12.1f} | {theirs / mine:>6.2f}")


if __name__ == "__main__":
    main()
