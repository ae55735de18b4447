"""compute against libigl's fast winding number, side by side in one process.

For each mesh (the shared meshes and the bunny subdivided to about 1.1M
triangles) and each query count, the two methods run interleaved: torvex's
`compute` at its default beta and libigl's `FastWindingNumberBVH.winding_number`
at its recommended accuracy 2.0, the same queries each time. Queries: half
uniform in the box grown by 10% per side, half within 1% of the box diagonal
of the surface. Reported per row: min and median seconds of both, throughput
(queries per second at the median) and the ratio torvex / libigl, and the
mean absolute error of both against libigl's exact `winding_number` (float64)
on a sample of the queries. Construction (engine against `init`) is timed the
same way. Each query set runs at torvex's default beta and, beside it, at the
smallest beta of a ladder whose mean error on the sample is no worse than
libigl's (equal accuracy). A short pause precedes every timed call: both
libraries keep their worker threads spinning for a while after a call, and
back to back each would run on cores the other's workers still hold. Needs
`pip install libigl` (an optional benchmark dependency).

    python bench/compute_vs_libigl.py                  # every mesh, 1e4 1e5 1e6 queries
    python bench/compute_vs_libigl.py --queries 40000 --repeats 7 --meshes spot.obj
"""
import argparse
import os
import statistics
import sys

import numpy as np

from torvex import torvex_arrays
import torvex_module
from torvex import load_mesh  # the project's one mesh reader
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


def main():
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--meshes", nargs="*", default=None,
                        help="OBJ files in the mesh folder (default: all, and the subdivided bunny)")
    parser.add_argument("--queries", nargs="*", type=int, default=[10_000, 100_000, 1_000_000])
    parser.add_argument("--repeats", type=int, default=5, help="interleaved runs per method (default 5)")
    parser.add_argument("--pause", type=float, default=0.02,
                        help="seconds before each timed call, so that the other method's idle workers no longer "
                             "spin (default 0.02)")
    parser.add_argument("--error-queries", type=int, default=2000,
                        help="queries of each set compared with the exact winding number (default 2000)")
    parser.add_argument("--beta", type=float, default=-1.0, help="torvex beta (default: its own default)")
    parser.add_argument("--match-betas", type=float, nargs="*", default=[round(0.5 + 0.05 * k, 2) for k in range(51)],
                        help="also time torvex at the smallest of these betas whose mean error on the sample "
                             "is no worse than libigl's (none: skip)")
    parser.add_argument("--igl-beta", type=float, default=2.0, help="libigl accuracy (default 2.0)")
    parser.add_argument("--seed", type=int, default=1)
    args = parser.parse_args()
    if igl is None:
        sys.exit("this benchmark needs libigl: pip install libigl")
    if not os.path.isdir(MESH_DIR):
        sys.exit(f"mesh folder {MESH_DIR} not found (set TORVEX_MESH_DIR)")
    meshes = args.meshes or sorted(f for f in os.listdir(MESH_DIR) if f.endswith(".obj")) + [SUBDIVIDED]

    print(f"cores available: {len(os.sched_getaffinity(0))}; load average {os.getloadavg()[0]:.1f}")
    header = (f"{'mesh':<22} {'triangles':>9} {'queries':>8} {'beta':>7} | {'torvex min/med s':>17} "
              f"{'libigl min/med s':>17} | {'torvex q/s':>11} {'libigl q/s':>11} {'ratio':>6} | "
              f"{'err torvex':>10} {'err libigl':>10}")
    rows = []
    for name in meshes:
        vertices, faces = load(name)
        soup32 = np.ascontiguousarray(vertices[faces].astype(np.float32))
        v64, f64 = np.ascontiguousarray(vertices, np.float64), np.ascontiguousarray(faces, np.int64)
        device_soup = torvex_arrays.to_device(soup32)

        def build_torvex():
            engine = torvex_module.TorvexEngine(device_soup)
            # The build may still run when the constructor returns: wait for it
            # with a query of one point.
            torvex_arrays.to_numpy(engine.compute(torvex_arrays.to_device(soup32[0, :1].copy())))
            return engine

        def build_igl():
            bvh = igl.FastWindingNumberBVH()
            bvh.init(v64, f64, 2)
            return bvh

        build_seconds, (engine, bvh) = interleaved([build_torvex, build_igl], max(3, args.repeats), args.pause)
        print(f"{name}: {len(faces)} triangles; construction min/median torvex "
              f"{min(build_seconds[0]):.4f}/{statistics.median(build_seconds[0]):.4f} s, libigl init "
              f"{min(build_seconds[1]):.4f}/{statistics.median(build_seconds[1]):.4f} s, ratio "
              f"{statistics.median(build_seconds[1]) / statistics.median(build_seconds[0]):.2f}", flush=True)
        for count in args.queries:
            queries = make_queries(vertices, faces, count, args.seed)
            q32 = np.ascontiguousarray(queries, np.float32)
            q64 = np.ascontiguousarray(q32, np.float64)  # both methods see the same points
            device_queries = torvex_arrays.to_device(q32)
            sample = np.random.default_rng(args.seed + 1).choice(count, min(count, args.error_queries), replace=False)
            exact = igl.winding_number(v64, f64, q64[sample])
            sample_queries = torvex_arrays.to_device(np.ascontiguousarray(q32[sample]))

            def sample_error(values):
                return float(np.mean(np.abs(np.asarray(values, np.float64)[sample] - exact)))

            err_i = sample_error(bvh.winding_number(q64, args.igl_beta))
            # The smallest beta of the ladder at which torvex is no less accurate than libigl.
            matched = None
            for beta in sorted(args.match_betas):
                w = torvex_arrays.to_numpy(engine.compute(sample_queries, beta=beta))
                if float(np.mean(np.abs(w.astype(np.float64) - exact))) <= err_i:
                    matched = beta
                    break
            runs = [lambda: torvex_arrays.to_numpy(engine.compute(device_queries, beta=args.beta)),
                    lambda: bvh.winding_number(q64, args.igl_beta)]
            if matched is not None:
                runs.append(lambda: torvex_arrays.to_numpy(engine.compute(device_queries, beta=matched)))
            seconds, results = interleaved(runs, args.repeats, args.pause)
            med_i = statistics.median(seconds[1])
            labels = [f"{'default' if args.beta < 0 else args.beta}", None, f"{matched}"]
            for k in ([0, 2] if matched is not None else [0]):
                med_t = statistics.median(seconds[k])
                row = (f"{name:<22} {len(faces):>9} {count:>8} {labels[k]:>7} | {min(seconds[k]):>8.4f}/{med_t:<8.4f} "
                       f"{min(seconds[1]):>8.4f}/{med_i:<8.4f} | {count / med_t:>11.4g} {count / med_i:>11.4g} "
                       f"{med_i / med_t:>6.2f} | {sample_error(results[k]):>10.3g} {err_i:>10.3g}")
                rows.append(row)
                print(row, flush=True)
        del engine, bvh
    print()
    print(header)
    for row in rows:
        print(row)


if __name__ == "__main__":
    main()
