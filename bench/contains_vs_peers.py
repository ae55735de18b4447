"""contains against libigl's fast winding number thresholded at 0.5 and
Open3D's RaycastingScene.compute_occupancy (nsamples 3 and 1), side by side in
one process, interleaved, medians; agreement with torvex's brute_force > 0.5
(queries within 1e-6 of 0.5 excepted) on a sample. The shared meshes and the
bunny subdivided to 1.1M triangles; queries as in compute_vs_libigl.py (half
uniform in the padded box, half within 1% of the diagonal of the surface).
Writes bench/results/contains.md. Needs `pip install libigl open3d`
(optional benchmark dependencies).

    python bench/contains_vs_peers.py [--queries 1000000] [--repeats 3]
"""
import argparse
import os
import statistics
import sys

import numpy as np

import torvex
import compute_vs_libigl as peers
from results import write_results
from timing import interleaved

try:
    import open3d as o3d
except ImportError:  # pragma: no cover
    o3d = None


def main():
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--meshes", nargs="*", default=None)
    parser.add_argument("--queries", type=int, default=1_000_000)
    parser.add_argument("--repeats", type=int, default=3)
    parser.add_argument("--pause", type=float, default=0.02)
    parser.add_argument("--sample", type=int, default=20000, help="queries checked against brute_force")
    parser.add_argument("--seed", type=int, default=1)
    args = parser.parse_args()
    if peers.igl is None or o3d is None:
        sys.exit("this benchmark needs libigl and Open3D: pip install libigl open3d")
    igl = peers.igl
    names = args.meshes or sorted(f for f in os.listdir(peers.MESH_DIR) if f.endswith(".obj")) + [peers.SUBDIVIDED]
    rows = ["| mesh (triangles) | torvex contains q/s | libigl fwn > 0.5 q/s | Open3D occupancy n=3 q/s | "
            "Open3D n=1 q/s | torvex / libigl | torvex / Open3D n=3 | disagreement with brute_force: torvex, "
            "libigl, Open3D n=3, n=1 |", "|---|---|---|---|---|---|---|---|"]
    for name in names:
        v, f = peers.load(name)
        v32, f32 = np.ascontiguousarray(v, np.float32), np.ascontiguousarray(f, np.uint32)
        v64, f64 = np.ascontiguousarray(v, np.float64), np.ascontiguousarray(f, np.int64)
        engine = torvex.Engine(v32, f32)
        bvh = igl.FastWindingNumberBVH()
        bvh.init(v64, f64, 2)
        scene = o3d.t.geometry.RaycastingScene()
        scene.add_triangles(o3d.core.Tensor(v32), o3d.core.Tensor(f32))
        q32 = np.ascontiguousarray(peers.make_queries(v, f, args.queries, args.seed), np.float32)
        q64 = q32.astype(np.float64)
        qo3d = o3d.core.Tensor(q32)
        engine.contains(q32[:10], progress=False)
        runs = [lambda: engine.contains(q32, progress=False),
                lambda: bvh.winding_number(q64, 2.0) > 0.5,
                lambda: scene.compute_occupancy(qo3d, nsamples=3).numpy() > 0.5,
                lambda: scene.compute_occupancy(qo3d, nsamples=1).numpy() > 0.5]
        seconds, results = interleaved(runs, args.repeats, args.pause)
        med = [statistics.median(s) for s in seconds]
        pick = np.random.default_rng(args.seed + 1).choice(len(q32), min(len(q32), args.sample), replace=False)
        w = engine.brute_force(q32[pick], progress=False)
        clear = np.abs(w - 0.5) > 1e-6
        truth = w > 0.5
        wrong = [float(np.mean(np.asarray(r)[pick][clear] != truth[clear])) for r in results]
        row = (f"| {name} ({len(f)}) | " + " | ".join(f"{args.queries / m:.3g}" for m in med) +
               f" | {med[1] / med[0]:.2f} | {med[2] / med[0]:.2f} | " +
               ", ".join(f"{100 * x:.3f}%" for x in wrong) + " |")
        print(row, flush=True)
        rows.append(row)
    note = (f"{args.queries} queries, {args.repeats} interleaved runs each, medians; disagreement on "
            f"{args.sample} sampled queries against torvex brute_force > 0.5.")
    write_results("contains.md", "contains against libigl and Open3D", note, rows)


if __name__ == "__main__":
    main()
