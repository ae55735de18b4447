"""Gradients of the field: accuracy of `gradient` (through the tree) against
float64 references, and the time of the tree forms against the exact sums.

Accuracy: on the shared meshes (triangles) and on point clouds sampled from
them (area-scaled true normals, smoothing radius 1e-4 of the diagonal, so
plain dipoles away from the points), queries in the box grown by a tenth of
the diagonal and at least 2% of the diagonal from every element. The float64
reference is the central difference (step 1e-6 of the diagonal) of the
float64 sum for the clouds, and for the meshes the float64 closed form
checked against that difference on every tenth query. Errors are row norms
over the sum of the elements' gradient norms at the query (the size of the
sum's terms: around a closed surface the field is constant and its gradient
0, so an error relative to the gradient's own norm measures only that
cancellation; that ratio is given too, meaningful for the open models).

Speed: point clouds of 10^5 points from the bunny, 10^5 queries in the box,
`gradient` against `brute_force_gradient` and `vjp` against `brute_force_vjp`,
interleaved runs, medians.

The normal solver: `TorvexEngine.solve_normals` on 10^4 uniform samples of
each shared mesh (through the trees: N (N + K) is beyond 2^26), 500 extra
points on the faces of the box grown by a tenth of its largest side with
target 0, the defaults otherwise; its time, whether it converged, and the
share of solved normals within 90 degrees of the sampled face's normal.

Writes bench/results/gradient.md.

    python bench/gradient_bench.py [--queries 2000] [--repeats 3] [--parts accuracy speed solver]
"""
import time
import argparse
import os
import sys

import numpy as np

HERE = os.path.dirname(os.path.abspath(__file__))
MESH_DIR = os.environ.get("TORVEX_MESH_DIR", os.path.join(HERE, "..", "..", "shared", "meshes"))
sys.path.insert(0, HERE)
from results import write_results  # noqa: E402
from timing import interleaved  # noqa: E402

MESHES = ["spot", "cow", "fandisk", "teapot", "stanford-bunny"]


def solid_angle_sum(soup, q):
    """float64 winding numbers of a soup (T, 3, 3) at points q (Q, 3)."""
    out = np.empty(len(q))
    for s in range(0, len(q), 64):
        p = q[s:s + 64, None, None, :]
        a, b, c = (soup[None, :, k] - p[:, :, 0] for k in range(3))
        la, lb, lc = (np.linalg.norm(v, axis=2) for v in (a, b, c))
        det = np.einsum("qtk,qtk->qt", a, np.cross(b, c))
        den = la * lb * lc + np.einsum("qtk,qtk->qt", a, b) * lc + np.einsum("qtk,qtk->qt", a, c) * lb \
            + np.einsum("qtk,qtk->qt", b, c) * la
        out[s:s + 64] = np.arctan2(det, den).sum(axis=1) / (2 * np.pi)
    return out


def solid_angle_gradient(soup, q, scale=None):
    """float64 closed form: the boundary line integral over every edge; with
    `scale` (Q,) also the sum of the triangles' gradient norms."""
    out = np.zeros((len(q), 3))
    for s in range(0, len(q), 64):
        p = q[s:s + 64, None, :]
        corners = [soup[None, :, k] - p for k in range(3)]
        total = 0.0
        for i in range(3):
            a, b = corners[i], corners[(i + 1) % 3]
            la, lb = np.linalg.norm(a, axis=2), np.linalg.norm(b, axis=2)
            cross = np.cross(a, b)
            total = total + cross * ((la + lb) / (la * lb * (la * lb + np.einsum("qtk,qtk->qt", a, b))))[..., None]
        out[s:s + 64] = total.sum(axis=1) / (4 * np.pi)
        if scale is not None:
            scale[s:s + 64] = np.linalg.norm(total, axis=2).sum(axis=1) / (4 * np.pi)
    return out


def dipole_gradient_scale(points, normals, q):
    """Sum over the points of the norm of each dipole's gradient at q."""
    out = np.empty(len(q))
    for s in range(0, len(q), 64):
        d = points[None] - q[s:s + 64, None]
        r = np.linalg.norm(d, axis=2)
        u = d / r[..., None]
        g = (normals[None] - 3 * u * np.einsum("qik,ik->qi", u, normals)[..., None]) / (4 * np.pi * r[..., None] ** 3)
        out[s:s + 64] = np.linalg.norm(g, axis=2).sum(axis=1)
    return out


def dipole_sum(points, normals, q):
    out = np.empty(len(q))
    for s in range(0, len(q), 64):
        d = points[None] - q[s:s + 64, None]
        r = np.linalg.norm(d, axis=2)
        out[s:s + 64] = (np.einsum("qik,ik->qi", d, normals) / (4 * np.pi * r ** 3)).sum(axis=1)
    return out


def central(f, q, h):
    return np.stack([(f(q + h * e) - f(q - h * e)) / (2 * h) for e in np.eye(3)], axis=1)


def far_queries(elements, count, gap, lo, hi, rng):
    from scipy.spatial import cKDTree

    tree = cKDTree(elements)
    out = []
    while len(out) < count:
        q = rng.uniform(lo, hi, (4 * count, 3))
        out.extend(q[tree.query(q)[0] >= gap])
    return np.asarray(out[:count])


def main():
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--queries", type=int, default=2000)
    parser.add_argument("--repeats", type=int, default=3)
    parser.add_argument("--seed", type=int, default=5)
    parser.add_argument("--parts", nargs="+", default=["accuracy", "speed", "solver"])
    args = parser.parse_args()
    import trimesh

    import torvex
    import torvex_module

    rng = np.random.default_rng(args.seed)
    rows = ["| model | elements | median error | 99th percentile | max | median error / own norm | reference |",
            "|---|---|---|---|---|---|---|"]
    for name in MESHES if "accuracy" in args.parts else []:
        path = os.path.join(MESH_DIR, f"{name}.obj")
        if not os.path.exists(path):
            print(f"skipping {name}: {path} is absent")
            continue
        vertices, faces = torvex.load_mesh(path)
        diagonal = float(np.linalg.norm(vertices.max(0) - vertices.min(0)))
        lo, hi = vertices.min(0) - 0.1 * diagonal, vertices.max(0) + 0.1 * diagonal
        soup = vertices[faces].astype(np.float64)
        mesh = trimesh.Trimesh(vertices, faces, process=False)
        samples, face = trimesh.sample.sample_surface(mesh, 20000, seed=args.seed)
        cloud_normals = mesh.face_normals[face] * (mesh.area / len(samples))
        for kind in ("triangles", "cloud"):
            if kind == "triangles":
                engine = torvex.Engine(vertices, faces)
                elements = np.concatenate([vertices, soup.mean(axis=1)])
                count = len(faces)
            else:
                engine = torvex.Engine(samples, normals=cloud_normals)
                elements = samples
                count = len(samples)
            q = far_queries(elements, args.queries, 0.02 * diagonal, lo, hi, rng)
            h = 1e-6 * diagonal
            scale = np.empty(len(q))
            if kind == "triangles":
                want = solid_angle_gradient(soup, q, scale)
                check = np.max(np.linalg.norm(central(lambda x: solid_angle_sum(soup, x), q[::10], h)
                                              - want[::10], axis=1) / scale[::10])
            else:
                want = central(lambda x: dipole_sum(samples, cloud_normals, x), q, h)
                scale = dipole_gradient_scale(samples, cloud_normals, q)
                check = float("nan")
            got = engine.gradient(q, epsilon=1e-4 * diagonal, progress=False).astype(np.float64)
            error = np.linalg.norm(got - want, axis=1) / scale
            own = np.linalg.norm(got - want, axis=1) / np.linalg.norm(want, axis=1)
            rows.append(f"| {name} {kind} | {count:,} | {np.median(error):.1e} | {np.quantile(error, 0.99):.1e} | "
                        f"{error.max():.1e} | {np.median(own):.1e} | "
                        f"{'closed form vs difference %.1e' % check if kind == 'triangles' else 'central difference'} |")
            print(rows[-1], flush=True)

    # Speed at 10^5 points and queries.
    speed = ["| call | median seconds | runs | speed-up |", "|---|---|---|---|"]
    path = os.path.join(MESH_DIR, "stanford-bunny.obj")
    if os.path.exists(path) and "speed" in args.parts:
        vertices, faces = torvex.load_mesh(path)
        mesh = trimesh.Trimesh(vertices, faces, process=False)
        samples, face = trimesh.sample.sample_surface(mesh, 100_000, seed=args.seed)
        normals = mesh.face_normals[face] * (mesh.area / len(samples))
        engine = torvex.Engine(samples, normals=normals)
        diagonal = float(np.linalg.norm(vertices.max(0) - vertices.min(0)))
        q = rng.uniform(vertices.min(0) - 0.1 * diagonal, vertices.max(0) + 0.1 * diagonal, (100_000, 3))
        g = rng.normal(size=len(q))
        calls = [lambda: engine.gradient(q, progress=False), lambda: engine.brute_force_gradient(q, progress=False),
                 lambda: engine.vjp(q, g), lambda: engine.vjp(q, g, exact=True)]
        seconds, results = interleaved(calls, args.repeats)
        med = [float(np.median(s)) for s in seconds]
        names = ["gradient (tree)", "brute_force_gradient", "vjp (one walk of trees over the queries)",
                 "vjp(exact=True)"]
        for k in range(4):
            ratio = f"{med[k + 1] / med[k]:.1f}x" if k % 2 == 0 else ""
            speed.append(f"| {names[k]} | {med[k]:.2f} | {len(seconds[k])} | {ratio} |")
        errors = []
        for a, b in ((results[0], results[1]),) + tuple(zip(results[2], results[3])):
            rms = np.sqrt(np.mean(np.sum(np.asarray(b, np.float64) ** 2, axis=1)))
            errors.append(np.median(np.linalg.norm(np.asarray(a, np.float64) - b, axis=1)) / rms)
        speed.append("")
        speed.append("Median row errors of the tree forms against the exact ones (over the RMS): gradient "
                     f"{errors[0]:.1e}; vjp grad_points {errors[1]:.1e}, grad_normals {errors[2]:.1e}, "
                     f"grad_queries {errors[3]:.1e}.")
        print("\n".join(speed), flush=True)
    solver = ["| mesh | points | seconds | converged | share |", "|---|---|---|---|---|"]
    for name in MESHES if "solver" in args.parts else []:
        path = os.path.join(MESH_DIR, f"{name}.obj")
        if not os.path.exists(path):
            continue
        vertices, faces = torvex.load_mesh(path)
        mesh = trimesh.Trimesh(vertices, faces, process=False)
        points, face = trimesh.sample.sample_surface(mesh, 10_000, seed=args.seed)
        points = points.astype(np.float32)
        lo, hi = points.min(0), points.max(0)
        pad = 0.1 * float((hi - lo).max())
        k = 500
        extra = rng.uniform(lo - pad, hi + pad, (k, 3))
        axis, side = rng.integers(0, 3, k), rng.integers(0, 2, k)
        extra[np.arange(k), axis] = np.where(side == 0, (lo - pad)[axis], (hi + pad)[axis])
        start = time.perf_counter()
        try:
            solved = torvex_module.TorvexEngine.solve_normals(points, extra.astype(np.float32), np.zeros(k, np.float32))
            from torvex._engine import device_rows_on_host
            normals = device_rows_on_host(solved.scaled_normals)
            share = f"{np.mean(np.sum(normals * mesh.face_normals[face], axis=1) > 0):.4f}"
            converged = "yes"
        except RuntimeError as error:
            share, converged = "-", f"no: {error}"
        solver.append(f"| {name} | {len(points):,} | {time.perf_counter() - start:.1f} | {converged} | {share} |")
        print(solver[-1], flush=True)

    note = ("At the default beta (2.0). " + __doc__.split("\n\n")[1].replace("\n", " ") + "\n\n"
            + __doc__.split("\n\n")[2].replace("\n", " "))
    write_results("gradient.md", "Gradients: accuracy and the tree forms against the exact sums", note,
                  rows + ["", "## 10^5 points, 10^5 queries (bunny samples)", ""] + speed
                  + ["", "## The normal solver (10^4 samples, through the trees)", ""] + solver)


if __name__ == "__main__":
    main()
