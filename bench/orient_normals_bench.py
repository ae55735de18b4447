"""Normal orientation: torvex.orient_normals against Open3D's
orient_normals_consistent_tangent_plane on point samples of the shared meshes.

Each cloud is a uniform sample of a mesh's surface (10^4 and 10^5 points),
clean or with Gaussian noise of 0.5% of the diagonal on every coordinate;
both methods get the same unit normals from a local PCA (16 neighbours) with
random signs, and the share of normals within 90 degrees of the true normal
of the face the point was sampled from is counted. Open3D is given the same
16 neighbours (its k). For torvex the oriented cloud's winding numbers are
also compared with the mesh's (its compute) at
queries in the box at least 1% of the diagonal from the surface: the share
on the same side of 0.5. Interleaved runs, medians of the times.
Needs open3d (pip install open3d); without it only torvex is run.

Writes bench/results/orient_normals.md.

    python bench/orient_normals_bench.py [--sizes 10000 100000] [--repeats 3] [--meshes spot cow ...]
"""
import argparse
import os
import sys
import time

import numpy as np

HERE = os.path.dirname(os.path.abspath(__file__))
MESH_DIR = os.environ.get("TORVEX_MESH_DIR", os.path.join(HERE, "..", "..", "shared", "meshes"))
sys.path.insert(0, HERE)
from results import write_results  # noqa: E402
from timing import interleaved  # noqa: E402

MESHES = ["spot", "cow", "fandisk", "teapot", "stanford-bunny"]
NOISE = [0.0, 0.005]


def missed_targets(share, noise, open3d_share, agreement, size, seconds):
    """The targets a row misses: a share of at least 99% clean and 95% noisy,
    above Open3D's (both at 100% counts as met), winding agreement of at
    least 99.5%, and 10^5 points in under a minute."""
    missed = []
    if share < (0.99 if noise == 0 else 0.95):
        missed.append("share")
    if open3d_share is not None and not (share > open3d_share or share == open3d_share == 1.0):
        missed.append("Open3D")
    if agreement < 0.995:
        missed.append("winding")
    if size >= 100_000 and seconds >= 60:
        missed.append("time")
    return missed


def main():
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--sizes", type=int, nargs="+", default=[10_000, 100_000])
    parser.add_argument("--repeats", type=int, default=3)
    parser.add_argument("--queries", type=int, default=4000)
    parser.add_argument("--seed", type=int, default=7)
    parser.add_argument("--meshes", nargs="+", default=MESHES)
    parser.add_argument("--results", default="orient_normals.md", help="file name in bench/results/")
    args = parser.parse_args()
    import trimesh
    from scipy.spatial import cKDTree

    import torvex

    try:
        import open3d as o3d
    except ImportError:
        o3d = None
        print("open3d is not installed: torvex only")
    rng = np.random.default_rng(args.seed)
    rows = ["| mesh | points | noise | torvex share | torvex s | Open3D share | Open3D s | winding agreement | targets |",
            "|---|---|---|---|---|---|---|---|---|"]
    for name in args.meshes:
        path = os.path.join(MESH_DIR, f"{name}.obj")
        if not os.path.exists(path):
            print(f"skipping {name}: {path} is absent")
            continue
        vertices, faces = torvex.load_mesh(path)
        mesh = trimesh.Trimesh(vertices, faces, process=False)
        diagonal = float(np.linalg.norm(vertices.max(0) - vertices.min(0)))
        mesh_engine = torvex.Engine(vertices, faces)
        lo, hi = vertices.min(0) - 0.1 * diagonal, vertices.max(0) + 0.1 * diagonal
        for size in args.sizes:
            clean, face = trimesh.sample.sample_surface(mesh, size, seed=args.seed)
            truth = mesh.face_normals[face]
            # queries away from the surface, and the mesh's side of 0.5 there
            dense = trimesh.sample.sample_surface(mesh, 200_000, seed=args.seed + 1)[0]
            q = rng.uniform(lo, hi, (4 * args.queries, 3))
            q = q[cKDTree(dense).query(q)[0] >= 0.01 * diagonal][:args.queries]
            inside = mesh_engine.compute(q, progress=False) > 0.5
            for noise in NOISE:
                points = clean + rng.normal(0, noise * diagonal, clean.shape)
                pca = torvex.pca_normals(points) * rng.choice([-1.0, 1.0], (size, 1))

                def run_torvex():
                    return torvex.orient_normals(points, pca)

                runs = [run_torvex]
                if o3d is not None:
                    def run_open3d():
                        cloud = o3d.geometry.PointCloud(o3d.utility.Vector3dVector(points))
                        cloud.normals = o3d.utility.Vector3dVector(pca)
                        cloud.orient_normals_consistent_tangent_plane(16)
                        return np.asarray(cloud.normals)
                    runs.append(run_open3d)
                seconds, results = interleaved(runs, args.repeats)
                unit, scaled = results[0]
                share = np.mean(np.sum(unit * truth, axis=1) > 0)
                w = torvex.Engine(points, normals=scaled).compute(q, progress=False)
                agreement = np.mean((w > 0.5) == inside)
                # Open3D's orientation has no global sign: the better of the two is counted.
                open3d_share = None
                if o3d is not None:
                    o = np.mean(np.sum(results[1] * truth, axis=1) > 0)
                    open3d_share = max(o, 1 - o)
                    o3 = f"{open3d_share:.4f} | {np.median(seconds[1]):.2f}"
                else:
                    o3 = "- | -"
                missed = missed_targets(share, noise, open3d_share, agreement, size, np.median(seconds[0]))
                rows.append(f"| {name} | {size:,} | {noise:g} | {share:.4f} | {np.median(seconds[0]):.2f} | {o3} | "
                            f"{agreement:.4f} | {'met' if not missed else 'missed: ' + ', '.join(missed)} |")
                print(rows[-1], flush=True)
    note = (__doc__.split("\n\n")[1].replace("\n", " ") + " Open3D's share is the better of its result and its "
            "flip (its propagation fixes no global side); torvex's is taken as it comes. Targets: " +
            " ".join(missed_targets.__doc__.split()[5:]))
    write_results(args.results, "Normal orientation against Open3D", note, rows)


if __name__ == "__main__":
    main()
