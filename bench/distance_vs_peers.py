"""Distances against Open3D, libigl and SciPy, side by side in one process.

For each mesh (the shared meshes and the bunny subdivided to about 1.1M
triangles) and each query count, interleaved: torvex's `closest` against
Open3D's `RaycastingScene.compute_distance` (unsigned), and torvex's
`signed_distance` against Open3D's `compute_signed_distance` (ray parity
sign) and libigl's `signed_distance` with its fast-winding-number sign.
Open3D's scene and torvex's engine are built once; libigl's call builds its
own trees every time (its Python binding keeps none), so its time includes
them. Queries: half uniform in the box grown by 10% per side, half within 1%
of the box diagonal of the surface. Reported: medians (and minima) of the
interleaved runs, the ratio of the fastest peer's median to torvex's, the
largest distance difference to Open3D (relative to the diagonal), and the
share of queries whose sign differs from libigl's. Construction is timed the
same way, and the bytes each structure holds are measured as the growth of
the process's resident memory (CPU build: device memory is host memory).

Point clouds: nearest-point distance of torvex's `closest` on a point engine
against SciPy's `cKDTree.query` (all cores) on 10^5 points sampled on the
bunny's surface.

Results go to bench/results/distance.md (and to standard output).
Needs `pip install open3d libigl scipy` (optional benchmark dependencies;
Open3D also needs the system's libusb-1.0).

    python bench/distance_vs_peers.py                          # everything
    python bench/distance_vs_peers.py --meshes spot.obj --queries 100000 --repeats 6
"""
import argparse
import datetime
import gc
import os
import statistics
import subprocess
import sys

import numpy as np

from torvex import torvex_arrays
import torvex_module
from compute_vs_libigl import MESH_DIR, SUBDIVIDED, load, make_queries
from timing import interleaved

HERE = os.path.dirname(os.path.abspath(__file__))
RESULTS = os.path.join(HERE, "results", "distance.md")


def resident_bytes():
    with open("/proc/self/status") as f:
        for line in f:
            if line.startswith("VmRSS:"):
                return int(line.split()[1]) * 1024
    return 0


def measure_memory(which, name):
    """Child process: the resident memory that building `which` for mesh `name`
    adds, printed in bytes. A fresh process, so that no pool of an earlier
    build is reused."""
    vertices, faces = load(name)
    v32, f32 = np.ascontiguousarray(vertices, np.float32), np.ascontiguousarray(faces, np.uint32)
    soup32 = np.ascontiguousarray(v32[f32])
    one = soup32[0, :1].copy()
    if which == "torvex":
        device_soup, device_one = torvex_arrays.to_device(soup32), torvex_arrays.to_device(one)
        gc.collect()
        before = resident_bytes()
        engine = torvex_module.TorvexEngine(device_soup)
        torvex_arrays.to_numpy(engine.closest(device_one)[0])
    else:
        import open3d as o3d

        vt, ft, ot = o3d.core.Tensor(v32), o3d.core.Tensor(f32), o3d.core.Tensor(one)
        gc.collect()
        before = resident_bytes()
        scene = o3d.t.geometry.RaycastingScene()
        scene.add_triangles(vt, ft)
        scene.compute_distance(ot)
    print(resident_bytes() - before)


def grown_by(which, name):
    """Bytes of resident memory a build adds, measured in a child process."""
    out = subprocess.run([sys.executable, os.path.abspath(__file__), "--measure-memory", which, name],
                         capture_output=True, text=True, check=True).stdout
    return int(out.strip().splitlines()[-1])


def median(xs):
    return statistics.median(xs)


def main():
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--meshes", nargs="*", default=None,
                        help="OBJ files in the mesh folder (default: all, and the subdivided bunny)")
    parser.add_argument("--queries", nargs="*", type=int, default=[10_000, 100_000, 1_000_000])
    parser.add_argument("--repeats", type=int, default=6, help="interleaved runs per method (default 6)")
    parser.add_argument("--pause", type=float, default=0.02, help="seconds before each timed call (default 0.02)")
    parser.add_argument("--cloud-points", type=int, default=100_000)
    parser.add_argument("--no-igl-above", type=int, default=1_000_000,
                        help="skip libigl for query sets larger than this (its call rebuilds its trees)")
    parser.add_argument("--seed", type=int, default=1)
    parser.add_argument("--out", default=RESULTS)
    parser.add_argument("--measure-memory", nargs=2, metavar=("WHICH", "MESH"), help=argparse.SUPPRESS)
    args = parser.parse_args()
    if args.measure_memory:
        measure_memory(*args.measure_memory)
        return
    try:
        import igl
        import open3d as o3d
        from scipy.spatial import cKDTree
    except ImportError as error:
        sys.exit(f"this benchmark needs open3d, libigl and scipy: {error}")
    meshes = args.meshes or sorted(f for f in os.listdir(MESH_DIR) if f.endswith(".obj")) + [SUBDIVIDED]

    lines = []

    def say(text=""):
        print(text, flush=True)
        lines.append(text)

    commit = subprocess.run(["git", "-C", HERE, "rev-parse", "--short", "HEAD"], capture_output=True,
                            text=True).stdout.strip()
    say("# Distances: torvex against Open3D, libigl and SciPy")
    say()
    say(f"Machine: {len(os.sched_getaffinity(0))} cores available, load average {os.getloadavg()[0]:.1f} at the "
        f"start. Commit {commit}, {datetime.datetime.now(datetime.timezone.utc):%Y-%m-%d %H:%M} UTC. "
        f"Build: {torvex_arrays.BACKEND} arrays. {args.repeats} interleaved runs per method; medians in "
        f"seconds (minimum in brackets). Ratio: the fastest peer's median over torvex's (above 1: torvex faster).")
    say()
    say("## Construction and memory")
    say()
    say("Bytes: growth of the resident memory of a fresh process by one build (torvex: the engine with its "
        "CPU-walk records, waited for; Open3D: the scene after its first query, which builds its BVH). The "
        "distance queries read the tree the winding numbers use and store nothing of their own, so torvex's "
        "bytes per triangle are the same before and after distances were added.")
    say()
    say("| mesh (triangles) | torvex build | Open3D scene + BVH | ratio | torvex bytes/triangle | "
        "Open3D bytes/triangle |")
    say("|---|---|---|---|---|---|")
    rows = []
    for name in meshes:
        vertices, faces = load(name)
        soup32 = np.ascontiguousarray(vertices[faces].astype(np.float32))
        v32, f32 = np.ascontiguousarray(vertices, np.float32), np.ascontiguousarray(faces, np.uint32)
        v64, f64 = np.ascontiguousarray(vertices, np.float64), np.ascontiguousarray(faces, np.int64)
        device_soup = torvex_arrays.to_device(soup32)
        one = soup32[0, :1].copy()

        def build_torvex():
            engine = torvex_module.TorvexEngine(device_soup)
            # The build may still run when the constructor returns.
            torvex_arrays.to_numpy(engine.closest(torvex_arrays.to_device(one))[0])
            return engine

        def build_open3d():
            scene = o3d.t.geometry.RaycastingScene()
            scene.add_triangles(o3d.core.Tensor(v32), o3d.core.Tensor(f32))
            scene.compute_distance(o3d.core.Tensor(one))  # its BVH is built on the first query
            return scene

        build_seconds, _ = interleaved([build_torvex, build_open3d], max(4, args.repeats), args.pause)
        engine, scene = build_torvex(), build_open3d()
        engine_bytes, scene_bytes = grown_by("torvex", name), grown_by("open3d", name)
        say(f"| {name} ({len(faces)}) | {median(build_seconds[0]):.4f} ({min(build_seconds[0]):.4f}) | "
            f"{median(build_seconds[1]):.4f} ({min(build_seconds[1]):.4f}) | "
            f"{median(build_seconds[1]) / median(build_seconds[0]):.2f} | {engine_bytes / len(faces):.0f} | "
            f"{scene_bytes / len(faces):.0f} |")
        diagonal = float(np.linalg.norm(vertices.max(0) - vertices.min(0)))
        for count in args.queries:
            queries = np.ascontiguousarray(make_queries(vertices, faces, count, args.seed), np.float32)
            q64 = queries.astype(np.float64)
            device_queries = torvex_arrays.to_device(queries)
            o3d_queries = o3d.core.Tensor(queries)
            runs = [lambda: torvex_arrays.to_numpy(engine.closest(device_queries)[0]),
                    lambda: scene.compute_distance(o3d_queries).numpy(),
                    lambda: torvex_arrays.to_numpy(engine.signed_distance(device_queries)),
                    lambda: scene.compute_signed_distance(o3d_queries).numpy()]
            with_igl = count <= args.no_igl_above
            if with_igl:
                runs.append(lambda: igl.signed_distance(
                    q64, v64, f64, sign_type=igl.SIGNED_DISTANCE_TYPE_FAST_WINDING_NUMBER)[0])
            seconds, results = interleaved(runs, args.repeats, args.pause)
            med = [median(s) for s in seconds]
            gap = float(np.abs(results[0].astype(np.float64) - results[1]).max()) / diagonal
            sign_igl = float(np.mean(np.sign(results[2]) != np.sign(results[4]))) if with_igl else float("nan")
            sign_o3d = float(np.mean(np.sign(results[2]) != np.sign(results[3])))
            signed_peer = min(med[3], med[4]) if with_igl else med[3]
            rows.append((name, len(faces), count, seconds, med, med[1] / med[0], signed_peer / med[2], gap,
                         sign_igl, sign_o3d, with_igl))
            print(f"  {name} {count}: closest {med[0]:.4f} vs Open3D {med[1]:.4f}; signed {med[2]:.4f} vs Open3D "
                  f"{med[3]:.4f}" + (f", libigl {med[4]:.4f}" if with_igl else ""), flush=True)
        del engine, scene
    say()
    say("## Queries")
    say()
    say("| mesh (triangles) | queries | torvex closest | Open3D distance | ratio | torvex signed | "
        "Open3D signed | libigl signed (FWN) | ratio | max gap / diagonal | sign != libigl | sign != Open3D |")
    say("|---|---|---|---|---|---|---|---|---|---|---|---|")
    for name, n, count, seconds, med, ratio_u, ratio_s, gap, sign_igl, sign_o3d, with_igl in rows:
        cell = [f"{med[k]:.4f} ({min(seconds[k]):.4f})" for k in range(len(med))]
        igl_cell = cell[4] if with_igl else "not run"
        say(f"| {name} ({n}) | {count} | {cell[0]} | {cell[1]} | {ratio_u:.2f} | {cell[2]} | {cell[3]} | "
            f"{igl_cell} | {ratio_s:.2f} | {gap:.1e} | {sign_igl:.2%} | {sign_o3d:.2%} |")

    # Point clouds: nearest points against SciPy.
    vertices, faces = load("stanford-bunny.obj")
    rng = np.random.default_rng(args.seed)
    tri = rng.integers(0, len(faces), args.cloud_points)
    weights = rng.dirichlet([1, 1, 1], args.cloud_points)
    points = np.einsum("pk,pkd->pd", weights, vertices[faces[tri]]).astype(np.float32)
    normals = np.zeros_like(points)
    device_points, device_normals = torvex_arrays.to_device(points), torvex_arrays.to_device(normals)

    def build_cloud():
        engine = torvex_module.TorvexEngine(device_points, device_normals)
        torvex_arrays.to_numpy(engine.closest(torvex_arrays.to_device(points[:1].copy()))[0])
        return engine

    def build_tree():
        return cKDTree(points.astype(np.float64))

    build_seconds, (cloud, tree) = interleaved([build_cloud, build_tree], max(4, args.repeats), args.pause)
    say()
    say(f"## Point cloud: {args.cloud_points} points on the bunny's surface")
    say()
    say(f"Build: torvex {median(build_seconds[0]):.4f} s, cKDTree {median(build_seconds[1]):.4f} s.")
    say()
    say("| queries | torvex closest | cKDTree.query (workers=-1) | ratio | max gap |")
    say("|---|---|---|---|---|")
    for count in args.queries:
        queries = np.ascontiguousarray(make_queries(vertices, faces, count, args.seed + 1), np.float32)
        device_queries = torvex_arrays.to_device(queries)
        q64 = queries.astype(np.float64)
        seconds, results = interleaved([lambda: torvex_arrays.to_numpy(cloud.closest(device_queries)[0]),
                                        lambda: tree.query(q64, workers=-1)[0]], args.repeats, args.pause)
        med = [median(s) for s in seconds]
        gap = float(np.abs(results[0] - results[1]).max())
        say(f"| {count} | {med[0]:.4f} ({min(seconds[0]):.4f}) | {med[1]:.4f} ({min(seconds[1]):.4f}) | "
            f"{med[1] / med[0]:.2f} | {gap:.1e} |")
    say()
    say(f"Load average at the end: {os.getloadavg()[0]:.1f}.")
    os.makedirs(os.path.dirname(args.out), exist_ok=True)
    with open(args.out, "w") as f:
        f.write("\n".join(lines) + "\n")
    print(f"written: {args.out}")


if __name__ == "__main__":
    main()
