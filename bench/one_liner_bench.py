"""The one-liners side by side: torvex.winding_number(V, F, Q) against libigl's
igl.fast_winding_number(V, F, Q), same mesh, same queries, interleaved runs,
medians. Also the engine's build alone and its queries once built, and the
accuracy of both against libigl's exact float64 igl.winding_number on a sample.

    pip install libigl          # a benchmark peer only, never needed to run torvex
    python bench/one_liner_bench.py --mesh ../shared/meshes/stanford-bunny.obj --queries 100000

Each torvex construction prints its factory line ("CreateFromMesh!") to stdout;
run with | grep -v ^Create to see only the table.
"""

import argparse
import os
import statistics
import sys
import time

import numpy as np

import torvex


def main(argv=None):
    here = os.path.dirname(os.path.abspath(__file__))
    parser = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    parser.add_argument("--mesh", default=os.path.join(here, "..", "..", "shared", "meshes", "stanford-bunny.obj"))
    parser.add_argument("--queries", type=int, default=100000)
    parser.add_argument("--repeats", type=int, default=5)
    parser.add_argument("--sample", type=int, default=2000, help="queries checked against exact float64 sums")
    parser.add_argument("--seed", type=int, default=0)
    args = parser.parse_args(argv)
    try:
        import igl
    except ImportError:
        print("libigl is not installed: pip install libigl", file=sys.stderr)
        return 2

    vertices, faces = torvex.load_mesh(args.mesh)
    lo, hi = vertices.min(0), vertices.max(0)
    pad = 0.1 * np.linalg.norm(hi - lo)
    queries = np.random.default_rng(args.seed).uniform(lo - pad, hi + pad, (args.queries, 3))
    v64, f64 = np.ascontiguousarray(vertices), np.ascontiguousarray(faces)

    def torvex_one_liner():
        return torvex.winding_number(vertices, faces, queries, progress=False)

    def igl_one_liner():
        return igl.fast_winding_number(v64, f64, queries)

    engine = torvex.Engine(vertices, faces)

    def torvex_engine_query():
        return engine.compute(queries, progress=False)

    def torvex_build():
        return torvex.Engine(vertices, faces)

    runs = {"torvex.winding_number": torvex_one_liner, "igl.fast_winding_number": igl_one_liner,
            "torvex Engine.compute (built once)": torvex_engine_query, "torvex Engine(V, F) (build only)": torvex_build}
    times = {name: [] for name in runs}
    results = {}
    for _ in range(args.repeats):
        for name, run in runs.items():  # interleaved: load changes hit every contender alike
            started = time.perf_counter()
            results[name] = run()
            times[name].append(time.perf_counter() - started)

    sample = queries[:args.sample]
    exact = igl.winding_number(v64, f64, sample)
    print(f"mesh {args.mesh}: {len(vertices)} vertices, {len(faces)} triangles; {len(queries)} queries; "
          f"{args.repeats} interleaved runs; {os.cpu_count()} cores; torvex built for the "
          f"{torvex._convert.build_device()} device")
    reference = statistics.median(times["igl.fast_winding_number"])
    for name in runs:
        median = statistics.median(times[name])
        if isinstance(results[name], torvex.Engine):
            print(f"  {name:36s} median {median:8.3f} s  ({median / reference:5.2f} x libigl's one-liner)")
            continue
        error = np.abs(np.asarray(results[name][:args.sample], np.float64) - exact)
        print(f"  {name:36s} median {median:8.3f} s  ({len(queries) / median:12,.0f} queries/s, "
              f"{median / reference:5.2f} x libigl)  |w - exact| mean {error.mean():.1e} max {error.max():.1e}")
    return 0


if __name__ == "__main__":
    sys.exit(main())
