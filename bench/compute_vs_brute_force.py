"""compute against brute_force on the same engine, side by side in one process.

For each input and query count the two run interleaved on the same queries
(half uniform in the box grown by 10% per side, half within 1% of the box
diagonal of the surface), and the table gives min and median seconds of both
and the ratio brute_force / compute of the medians (above 1: compute is
faster). Inputs: the shared meshes, random soups of large overlapping
triangles (every corner uniform in the unit cube, so each triangle spans the
scene and every node overlaps every other), and small closed meshes
(tetrahedron, octahedron, the octahedron split into spheres of 128, 512,
2048 and 8192 triangles: sphere-2 ... sphere-5).

    python bench/compute_vs_brute_force.py
    python bench/compute_vs_brute_force.py --inputs soup-1000 tetrahedron --queries 1000 100000 --beta 1.0
"""
import argparse
import os
import statistics

import numpy as np

from torvex import torvex_arrays
import torvex_module
from torvex import load_mesh
from timing import interleaved

HERE = os.path.dirname(os.path.abspath(__file__))
MESH_DIR = os.environ.get("TORVEX_MESH_DIR", os.path.join(HERE, "..", "..", "shared", "meshes"))
SOUPS = [64, 1000, 10000, 50000]


def octahedron():
    v = np.array([[1, 0, 0], [-1, 0, 0], [0, 1, 0], [0, -1, 0], [0, 0, 1], [0, 0, -1]], float)
    f = np.array([[0, 2, 4], [2, 1, 4], [1, 3, 4], [3, 0, 4], [2, 0, 5], [1, 2, 5], [3, 1, 5], [0, 3, 5]])
    return v, f


def sphere(levels):
    """The octahedron split `levels` times (each triangle into four), on the unit sphere."""
    v, f = octahedron()
    for _ in range(levels):
        a, b, c = (v[f[:, k]] for k in range(3))
        corners = np.stack([a, b, c, (a + b) / 2, (b + c) / 2, (c + a) / 2], axis=1).reshape(-1, 3)
        base = 6 * np.arange(len(f))[:, None]
        local = np.array([[0, 3, 5], [3, 1, 4], [5, 4, 2], [3, 4, 5]])
        f = (base[:, None, :] + local[None, :, :]).reshape(-1, 3)
        v = corners / np.linalg.norm(corners, axis=1)[:, None]
    return v, f


def soup_of(vertices, faces):
    return np.ascontiguousarray(vertices[faces].astype(np.float32))


def make_input(name, seed):
    """(soup of shape (N, 3, 3), description)."""
    if name.startswith("soup-"):
        n = int(name[5:])
        return np.random.default_rng(seed).random((n, 3, 3)).astype(np.float32), f"{n} large random triangles"
    if name == "tetrahedron":
        v = np.array([[0, 0, 0], [1, 0, 0], [0, 1, 0], [0, 0, 1]], float)
        f = np.array([[0, 2, 1], [0, 1, 3], [0, 3, 2], [1, 2, 3]])
        return soup_of(v, f), "4 triangles"
    if name == "octahedron":
        return soup_of(*octahedron()), "8 triangles"
    if name.startswith("sphere-"):
        v, f = sphere(int(name[7:]))
        return soup_of(v, f), f"{len(f)} triangles"
    v, f = load_mesh(os.path.join(MESH_DIR, name))
    return soup_of(v, f), f"{len(f)} triangles"


def make_queries(soup, count, seed):
    rng = np.random.default_rng(seed)
    corners = soup.reshape(-1, 3).astype(np.float64)
    lo, hi = corners.min(axis=0), corners.max(axis=0)
    extent = hi - lo
    uniform = rng.uniform(lo - 0.1 * extent, hi + 0.1 * extent, size=(count // 2, 3))
    near = count - count // 2
    tri = soup[rng.integers(0, len(soup), size=near)].astype(np.float64)
    r1, r2 = rng.random(near), rng.random(near)
    s = np.sqrt(r1)
    on_surface = ((1 - s)[:, None] * tri[:, 0] + (s * (1 - r2))[:, None] * tri[:, 1] + (s * r2)[:, None] * tri[:, 2])
    direction = rng.normal(size=(near, 3))
    direction /= np.linalg.norm(direction, axis=1)[:, None]
    offset = rng.uniform(0, 0.01 * np.linalg.norm(extent), size=near)[:, None] * direction
    queries = np.concatenate([uniform, on_surface + offset])
    return np.ascontiguousarray(queries[rng.permutation(count)], np.float32)


def main():
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    default_meshes = sorted(f for f in os.listdir(MESH_DIR) if f.endswith(".obj")) if os.path.isdir(MESH_DIR) else []
    parser.add_argument("--inputs", nargs="*", default=None,
                        help="mesh files in the mesh folder, soup-N, tetrahedron, octahedron, sphere-L "
                             "(default: all shared meshes, soups of %s triangles, the tiny meshes)" % SOUPS)
    parser.add_argument("--queries", nargs="*", type=int, default=[1, 100, 10_000, 100_000])
    parser.add_argument("--repeats", type=int, default=7, help="interleaved runs of each (default 7)")
    parser.add_argument("--beta", type=float, default=-1.0, help="compute's beta (default: its own default)")
    parser.add_argument("--max-pairs", type=float, default=4e9,
                        help="skip rows whose brute_force sums more element-query pairs than this (default 4e9)")
    parser.add_argument("--seed", type=int, default=1)
    args = parser.parse_args()
    inputs = args.inputs or (default_meshes + [f"soup-{n}" for n in SOUPS]
                             + ["tetrahedron", "octahedron", "sphere-2", "sphere-3", "sphere-4", "sphere-5"])
    print(f"cores available: {len(os.sched_getaffinity(0))}; load average {os.getloadavg()[0]:.1f}")
    header = (f"{'input':<20} {'elements':>9} {'queries':>8} | {'compute min/med s':>19} "
              f"{'brute_force min/med s':>21} | {'brute/compute':>13}")
    rows = []
    for name in inputs:
        soup, description = make_input(name, args.seed)
        engine = torvex_module.TorvexEngine(torvex_arrays.to_device(soup))
        for count in args.queries:
            if float(count) * len(soup) > args.max_pairs:
                continue
            queries = torvex_arrays.to_device(make_queries(soup, count, args.seed))
            runs = [lambda: torvex_arrays.to_numpy(engine.compute(queries, beta=args.beta)),
                    lambda: torvex_arrays.to_numpy(engine.brute_force(queries))]
            seconds, _ = interleaved(runs, args.repeats)
            med = [statistics.median(s) for s in seconds]
            row = (f"{name:<20} {len(soup):>9} {count:>8} | {min(seconds[0]):>9.2e}/{med[0]:<9.2e} "
                   f"{min(seconds[1]):>11.2e}/{med[1]:<9.2e} | {med[1] / med[0]:>13.2f}")
            rows.append(row)
            print(row, flush=True)
        del engine
    print()
    print(header)
    for row in rows:
        print(row)


if __name__ == "__main__":
    main()
