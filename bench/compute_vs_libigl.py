"""compute against libigl's fast winding number at scale: both orders, both betas, core counts.

For each mesh (the shared meshes and the bunny subdivided to about 1.1M
triangles) one set of queries (200,000 by default: half uniform in the box
grown by 10% per side, half within 1% of the box diagonal of the surface),
timed twice: as generated and pre-sorted along a fine Morton curve (21 bits
per axis over the queries' box), which is how grids, slices and sampled
points arrive. Methods: libigl's `FastWindingNumberBVH.winding_number` at its
beta 2, torvex's `compute` at the smallest beta of a ladder whose mean error
on a sample is no worse than libigl's (equal error) and at its default beta.
Errors are against libigl's exact `winding_number` (float64); no value
depends on the order or the core count, so they are measured once, on every
core, with the construction of both (torvex's engine until its first result
against libigl's `init`).

Core counts: every count runs in a subprocess of its own, pinned to cores
0 ... k - 1 with `taskset` and with OMP_NUM_THREADS=k. Both libraries size
their worker pools by what they are given: libigl's fast winding number runs
on OpenMP (it starts k threads under either limit), the CPU device starts one
host thread per core of the process's affinity mask. Within a subprocess the
six runs (three methods, two orders) are interleaved, each following each of
the others in turn, with a short pause before every timed call (both keep
their workers spinning for a while after a call); the table gives medians and
the ratio torvex / libigl in queries per second (above 1: torvex faster). The
table is written to bench/results/compute_vs_libigl.md (--out). Needs
`pip install libigl` (an optional benchmark dependency).

    python bench/compute_vs_libigl.py                       # every mesh, cores 1 2 4 8 15
    python bench/compute_vs_libigl.py --meshes spot.obj --cores 1 15 --repeats 3 --no-write
"""
import argparse
import os
import json
import statistics
import subprocess
import sys
import time

import numpy as np

from torvex import torvex_arrays
import torvex_module
from torvex import load_mesh  # the project's one mesh reader
from results import write_results
from timing import interleaved

HERE = os.path.dirname(os.path.abspath(__file__))

try:
    import igl
except ImportError:  # pragma: no cover
    igl = None  # other benchmarks import the mesh and query helpers below without it

MESH_DIR = os.environ.get("TORVEX_MESH_DIR", os.path.join(HERE, "..", "..", "shared", "meshes"))
SUBDIVIDED = "stanford-bunny.obj x16"


def subdivide(vertices, faces):
    """Each triangle into four at its edge midpoints (same surface, 4x the triangles)."""
    a, b, c = (vertices[faces[:, k]] for k in range(3))
    ab, bc, ca = (a + b) / 2, (b + c) / 2, (c + a) / 2
    corners = np.stack([a, b, c, ab, bc, ca], axis=1).reshape(-1, 3)
    base = 6 * np.arange(len(faces))[:, None]
    local = np.array([[0, 3, 5], [3, 1, 4], [5, 4, 2], [3, 4, 5]])
    new_faces = (base[:, None, :] + local[None, :, :]).reshape(-1, 3)
    return corners, new_faces


def load(name):
    if name == SUBDIVIDED:
        v, f = load_mesh(os.path.join(MESH_DIR, "stanford-bunny.obj"))
        for _ in range(2):
            v, f = subdivide(v, f)
        return v, f
    return load_mesh(os.path.join(MESH_DIR, name))


def make_queries(vertices, faces, count, seed):
    rng = np.random.default_rng(seed)
    lo, hi = vertices.min(axis=0), vertices.max(axis=0)
    extent = hi - lo
    diagonal = float(np.linalg.norm(extent))
    uniform = rng.uniform(lo - 0.1 * extent, hi + 0.1 * extent, size=(count // 2, 3))
    near = count - count // 2
    tri = rng.integers(0, len(faces), size=near)
    r1, r2 = rng.random(near), rng.random(near)
    s = np.sqrt(r1)
    corner = vertices[faces[tri]]
    on_surface = ((1 - s)[:, None] * corner[:, 0] + (s * (1 - r2))[:, None] * corner[:, 1]
                  + (s * r2)[:, None] * corner[:, 2])
    direction = rng.normal(size=(near, 3))
    direction /= np.linalg.norm(direction, axis=1)[:, None]
    offset = rng.uniform(0, 0.01 * diagonal, size=near)[:, None] * direction
    queries = np.concatenate([uniform, on_surface + offset])
    return queries[rng.permutation(count)]


def morton_sorted(queries, bits=21):
    """The queries in the order of a Morton curve of 2^bits cells per axis over their own box."""
    lo, hi = queries.min(axis=0), queries.max(axis=0)
    extent = float(np.max(hi - lo)) or 1.0
    cells = np.clip(((queries - lo) / extent * (1 << bits)).astype(np.int64), 0, (1 << bits) - 1)
    codes = np.zeros(len(queries), np.uint64)
    for b in range(bits):
        for axis in range(3):
            codes |= ((cells[:, axis] >> b) & 1).astype(np.uint64) << np.uint64(3 * b + axis)
    return queries[np.argsort(codes, kind="stable")]


def query_set(name, count, seed):
    vertices, faces = load(name)
    return vertices, faces, np.ascontiguousarray(make_queries(vertices, faces, count, seed), np.float32)


def build_engine(soup32):
    engine = torvex_module.TorvexEngine(torvex_arrays.to_device(soup32))
    # The build may still run when the constructor returns: wait for it with a query of one point.
    torvex_arrays.to_numpy(engine.compute(torvex_arrays.to_device(soup32[0, :1].copy())))
    return engine


def match_beta(name, args):
    """Errors and the equal-error beta of one mesh, on every core (values do not depend on them)."""
    vertices, faces, q32 = query_set(name, args.queries, args.seed)
    soup32 = np.ascontiguousarray(vertices[faces].astype(np.float32))
    v64, f64 = np.ascontiguousarray(vertices, np.float64), np.ascontiguousarray(faces, np.int64)
    def build_igl():
        tree = igl.FastWindingNumberBVH()
        tree.init(v64, f64, 2)
        return tree

    # Construction, interleaved the same way: the engine until its first
    # result against libigl's init.
    build_seconds, (engine, bvh) = interleaved([lambda: build_engine(soup32), build_igl], args.repeats, args.pause)
    sample = np.random.default_rng(args.seed + 1).choice(len(q32), min(len(q32), args.error_queries), replace=False)
    sample_queries = np.ascontiguousarray(q32[sample])
    exact = igl.winding_number(v64, f64, sample_queries.astype(np.float64))

    def error(values):
        return float(np.mean(np.abs(np.asarray(values, np.float64) - exact)))

    err_igl = error(bvh.winding_number(sample_queries.astype(np.float64), args.igl_beta))
    device_sample = torvex_arrays.to_device(sample_queries)
    matched = None
    for beta in sorted(args.match_betas):
        if error(torvex_arrays.to_numpy(engine.compute(device_sample, beta=beta))) <= err_igl:
            matched = beta
            break
    if matched is None:
        sys.exit(f"{name}: no beta of the ladder reaches libigl's error {err_igl:.3g}")
    return {"triangles": len(faces), "matched": matched, "err_igl": err_igl,
            "err_matched": error(torvex_arrays.to_numpy(engine.compute(device_sample, beta=matched))),
            "err_default": error(torvex_arrays.to_numpy(engine.compute(device_sample))),
            "build": [statistics.median(b) for b in build_seconds]}


def worker(args):
    """One mesh on the cores this process was given: medians of the six runs, as JSON on stdout."""
    vertices, faces, q32 = query_set(args.worker, args.queries, args.seed)
    soup32 = np.ascontiguousarray(vertices[faces].astype(np.float32))
    engine = build_engine(soup32)
    bvh = igl.FastWindingNumberBVH()
    bvh.init(np.ascontiguousarray(vertices, np.float64), np.ascontiguousarray(faces, np.int64), 2)
    orders = {"generated": q32, "sorted": np.ascontiguousarray(morton_sorted(q32))}
    runs, labels = [], []
    for order, queries in orders.items():
        device_queries = torvex_arrays.to_device(queries)
        q64 = np.ascontiguousarray(queries, np.float64)  # both methods see the same points
        runs += [lambda q=q64: bvh.winding_number(q, args.igl_beta),
                 lambda q=device_queries: torvex_arrays.to_numpy(engine.compute(q, beta=args.worker_beta)),
                 lambda q=device_queries: torvex_arrays.to_numpy(engine.compute(q))]
        labels += [(order, "libigl"), (order, "matched"), (order, "default")]
    # Processor time of the whole process (every thread) per call, beside the
    # wall time: on a busy host it follows the work more closely.
    cpu = [[] for _ in runs]

    def timed(run, store):
        def call():
            start = time.process_time()
            result = run()
            store.append(time.process_time() - start)
            return result
        return call

    seconds, _ = interleaved([timed(run, store) for run, store in zip(runs, cpu)], args.repeats, args.pause)
    medians = {f"{order} {method}": statistics.median(s) for (order, method), s in zip(labels, seconds)}
    cpu_medians = {f"{order} {method}": statistics.median(s) for (order, method), s in zip(labels, cpu)}
    print(json.dumps({"cores": len(os.sched_getaffinity(0)), "medians": medians, "cpu": cpu_medians,
                      "load": os.getloadavg()[0]}))


def run_on_cores(name, cores, beta, args):
    command = [sys.executable, os.path.abspath(__file__), "--worker", name, "--worker-beta", str(beta),
               "--queries", str(args.queries), "--repeats", str(args.repeats), "--pause", str(args.pause),
               "--igl-beta", str(args.igl_beta), "--seed", str(args.seed)]
    env = dict(os.environ, OMP_NUM_THREADS=str(cores))
    cpus = sorted(os.sched_getaffinity(0))[:cores]
    if len(cpus) < cores:
        sys.exit(f"{cores} cores asked for, {len(cpus)} available")
    out = subprocess.run(["taskset", "-c", ",".join(map(str, cpus))] + command, env=env, check=True,
                         capture_output=True, text=True).stdout
    result = json.loads(out.strip().splitlines()[-1])
    assert result["cores"] == cores, result
    return result


def main():
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--meshes", nargs="*", default=None,
                        help="OBJ files in the mesh folder (default: all, and the subdivided bunny)")
    parser.add_argument("--queries", type=int, default=200_000)
    parser.add_argument("--cores", type=int, nargs="*", default=[1, 2, 4, 8, 15])
    parser.add_argument("--repeats", type=int, default=6, help="interleaved runs of each of the six (default 6)")
    parser.add_argument("--pause", type=float, default=0.02,
                        help="seconds before each timed call, so that the other method's idle workers no longer "
                             "spin (default 0.02)")
    parser.add_argument("--error-queries", type=int, default=2000,
                        help="queries compared with the exact winding number (default 2000)")
    parser.add_argument("--match-betas", type=float, nargs="*", default=[round(0.5 + 0.01 * k, 2) for k in range(251)],
                        help="torvex runs at the smallest of these betas whose mean error on the sample is no "
                             "worse than libigl's (default 0.5 to 3 in steps of 0.01: a coarser step leaves "
                             "either build up to a step more accurate, and slower, than libigl)")
    parser.add_argument("--igl-beta", type=float, default=2.0, help="libigl accuracy (default 2.0)")
    parser.add_argument("--seed", type=int, default=1)
    parser.add_argument("--out", default="compute_vs_libigl.md", help="file in bench/results (default %(default)s)")
    parser.add_argument("--title", default="compute against libigl's fast winding number",
                        help="the results file's title")
    parser.add_argument("--measured", default="",
                        help="what build of torvex is measured, when it is not this checkout's (for the note)")
    parser.add_argument("--no-write", action="store_true", help="print the table only")
    parser.add_argument("--worker", help=argparse.SUPPRESS)
    parser.add_argument("--worker-beta", type=float, help=argparse.SUPPRESS)
    args = parser.parse_args()
    if igl is None:
        sys.exit("this benchmark needs libigl: pip install libigl")
    if not os.path.isdir(MESH_DIR):
        sys.exit(f"mesh folder {MESH_DIR} not found (set TORVEX_MESH_DIR)")
    if args.worker:
        worker(args)
        return
    meshes = args.meshes or sorted(f for f in os.listdir(MESH_DIR) if f.endswith(".obj")) + [SUBDIVIDED]
    print(f"cores available: {len(os.sched_getaffinity(0))}; load average {os.getloadavg()[0]:.1f}", flush=True)
    rows = ["| mesh (triangles) | beta at equal error | mean error: libigl / torvex equal / torvex default | "
            "cores | as generated: libigl s, ratio equal / default | "
            "Morton-sorted: libigl s, ratio equal / default | processor-time ratio at equal error: "
            "as generated / sorted | load |",
            "|---|---|---|---|---|---|---|---|"]
    builds = [f"Construction on every core ({args.repeats} interleaved runs, medians): torvex's engine until "
              "its first result against libigl's `FastWindingNumberBVH.init`.", "",
              "| mesh (triangles) | torvex s | libigl s | ratio |", "|---|---|---|---|"]
    for name in meshes:
        m = match_beta(name, args)
        builds.append(f"| {name} ({m['triangles']}) | {m['build'][0]:.4f} | {m['build'][1]:.4f} | "
                      f"{m['build'][1] / m['build'][0]:.2f}x |")
        print(builds[-1], flush=True)
        for cores in args.cores:
            result = run_on_cores(name, cores, m["matched"], args)
            med, cpu = result["medians"], result["cpu"]
            cells = []
            for order in ("generated", "sorted"):
                libigl = med[f"{order} libigl"]
                cells.append(f"{libigl:.4f}, {libigl / med[f'{order} matched']:.2f}x / "
                             f"{libigl / med[f'{order} default']:.2f}x")
            row = (f"| {name} ({m['triangles']}) | {m['matched']} | {m['err_igl']:.2e} / {m['err_matched']:.2e} / "
                   f"{m['err_default']:.2e} | {cores} | {cells[0]} | {cells[1]} | "
                   f"{cpu['generated libigl'] / cpu['generated matched']:.2f}x / "
                   f"{cpu['sorted libigl'] / cpu['sorted matched']:.2f}x | {result['load']:.0f} |")
            rows.append(row)
            print(row, flush=True)
    rows += [""] + builds
    print("\n".join(rows))
    if not args.no_write:
        note = (f"{args.queries} queries (half uniform in the box grown by 10% per side, half within 1% of the "
                f"diagonal of the surface), as generated and pre-sorted along a Morton curve of 2^21 cells per "
                f"axis; libigl at beta {args.igl_beta}; torvex at the smallest beta of its ladder with no more "
                f"mean error than libigl on {args.error_queries} of the queries (exact: libigl's winding_number) "
                f"and at its default. Each core count in a subprocess pinned with taskset to cores 0 ... k - 1, "
                f"OMP_NUM_THREADS=k; the six runs interleaved, {args.repeats} each, medians. Ratio: libigl's "
                f"median seconds over torvex's (above 1: torvex faster); the processor-time ratio is the same for "
                f"the process's processor time per call (every thread), steadier than wall time on a busy host; "
                f"load: the host's load average at the end of the row. "
                f"Written by `bench/compute_vs_libigl.py`."
                + (f" Measured: {args.measured}." if args.measured else ""))
        write_results(args.out, args.title, note, rows)


if __name__ == "__main__":
    main()
