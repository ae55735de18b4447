"""Winding numbers of a closed surface with torvex_module.

Builds an engine from a triangle mesh (a procedurally made torus, or an OBJ
file given with --mesh), evaluates the exact winding number at random query
points with ``brute_force``, and checks the results:

* against a double-precision sum of the triangles' solid angles computed here
  with NumPy, on a subset of the queries;
* for the torus, against the inside/outside test of the torus itself, at
  queries that are not close to its surface.

With --image, a slice through the field is written as a PNG picture.
The exit status is 1 when a check fails.
"""

import argparse
import sys
import time

import numpy as np

import torvex_arrays
import torvex_module


def make_torus(major=1.0, minor=0.4, rings=96, sides=48):
    """Closed torus around the z axis, triangles counter-clockwise seen from outside."""
    u = np.arange(rings) * (2.0 * np.pi / rings)
    v = np.arange(sides) * (2.0 * np.pi / sides)
    uu, vv = np.meshgrid(u, v, indexing="ij")
    radius = major + minor * np.cos(vv)
    vertices = np.stack([radius * np.cos(uu), radius * np.sin(uu), minor * np.sin(vv)], axis=-1)
    vertices = vertices.reshape(-1, 3)
    i, j = np.meshgrid(np.arange(rings), np.arange(sides), indexing="ij")
    a = i * sides + j
    b = ((i + 1) % rings) * sides + j
    c = ((i + 1) % rings) * sides + (j + 1) % sides
    d = i * sides + (j + 1) % sides
    faces = np.concatenate([np.stack([a, b, c], -1).reshape(-1, 3), np.stack([a, c, d], -1).reshape(-1, 3)])
    return vertices, faces


def torus_signed_distance(points, major=1.0, minor=0.4):
    ring = np.hypot(points[:, 0], points[:, 1]) - major
    return np.hypot(ring, points[:, 2]) - minor


def load_obj(path):
    """Vertices and triangles of an OBJ file; polygons are split into fans."""
    vertices, faces = [], []
    with open(path) as f:
        for line in f:
            fields = line.split()
            if not fields:
                continue
            if fields[0] == "v":
                vertices.append([float(x) for x in fields[1:4]])
            elif fields[0] == "f":
                corners = [int(field.split("/")[0]) for field in fields[1:]]
                corners = [c - 1 if c > 0 else len(vertices) + c for c in corners]
                for k in range(1, len(corners) - 1):
                    faces.append([corners[0], corners[k], corners[k + 1]])
    return np.asarray(vertices, np.float64), np.asarray(faces, np.int64)


def winding_numbers_reference(triangles, queries):
    """Exact generalised winding numbers in double precision (solid angles / 4 pi)."""
    tri = triangles.astype(np.float64)
    result = np.empty(len(queries))
    for k, q in enumerate(queries.astype(np.float64)):
        a, b, c = tri[:, 0] - q, tri[:, 1] - q, tri[:, 2] - q
        la, lb, lc = (np.linalg.norm(x, axis=1) for x in (a, b, c))
        numerator = np.einsum("ij,ij->i", a, np.cross(b, c))
        denominator = (la * lb * lc + np.einsum("ij,ij->i", a, b) * lc
                       + np.einsum("ij,ij->i", b, c) * la + np.einsum("ij,ij->i", c, a) * lb)
        result[k] = np.sum(2.0 * np.arctan2(numerator, denominator)) / (4.0 * np.pi)
    return result


def write_slice(engine, bounds_min, bounds_max, path, size=256):
    """Winding numbers on the plane through the middle of the bounds, as a grey image."""
    centre = 0.5 * (bounds_min + bounds_max)
    x = np.linspace(bounds_min[0], bounds_max[0], size)
    y = np.linspace(bounds_max[1], bounds_min[1], size)
    xx, yy = np.meshgrid(x, y)
    plane = np.stack([xx.ravel(), yy.ravel(), np.full(xx.size, centre[2])], axis=-1).astype(np.float32)
    w = torvex_arrays.to_numpy(engine.brute_force(torvex_arrays.to_device(plane)))
    from PIL import Image
    grey = (np.clip(w.reshape(size, size), 0.0, 1.0) * 255.0 + 0.5).astype(np.uint8)
    Image.fromarray(grey, mode="L").save(path)


def main(argv=None):
    parser = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    parser.add_argument("--mesh", help="OBJ file to use instead of the procedural torus")
    parser.add_argument("--queries", type=int, default=20000, help="number of random query points")
    parser.add_argument("--reference", type=int, default=200, help="queries checked against the NumPy reference")
    parser.add_argument("--device", type=int, default=0, help="device ordinal of the arrays")
    parser.add_argument("--seed", type=int, default=0)
    parser.add_argument("--image", help="write the winding numbers of a slice to this PNG file")
    args = parser.parse_args(argv)

    if args.mesh:
        vertices, faces = load_obj(args.mesh)
        name = args.mesh
    else:
        vertices, faces = make_torus()
        name = "procedural torus"
    triangles = vertices[faces].astype(np.float32)
    lo, hi = vertices.min(axis=0), vertices.max(axis=0)
    margin = 0.25 * (hi - lo)
    lo, hi = lo - margin, hi + margin
    print(f"mesh: {name}, {len(vertices)} vertices, {len(triangles)} triangles")

    rng = np.random.default_rng(args.seed)
    queries = rng.uniform(lo, hi, size=(args.queries, 3)).astype(np.float32)

    started = time.perf_counter()
    engine = torvex_module.TorvexEngine(torvex_arrays.to_device(triangles, device=args.device))
    built = time.perf_counter()
    w = torvex_arrays.to_numpy(engine.brute_force(torvex_arrays.to_device(queries, device=args.device)))
    evaluated = time.perf_counter()
    print(f"engine built in {built - started:.3f} s; brute_force of {len(queries)} queries "
          f"in {evaluated - built:.3f} s")
    print(f"winding numbers: min {w.min():.4f}, max {w.max():.4f}, mean {w.mean():.4f}")

    ok = True
    count = min(args.reference, len(queries))
    reference = winding_numbers_reference(triangles, queries[:count])
    error = np.abs(w[:count] - reference).max() if count else 0.0
    # Single-precision fast arithmetic summed over every triangle.
    tolerance = 1e-3
    print(f"largest difference from the double-precision reference over {count} queries: "
          f"{error:.2e} (tolerance {tolerance:.0e})")
    ok &= bool(error <= tolerance)

    if not args.mesh:
        distance = torus_signed_distance(queries.astype(np.float64))
        # Away from the surface the faceted torus and the smooth one agree.
        clear = np.abs(distance) > 0.05
        inside = distance < 0.0
        wrong = np.count_nonzero((w[clear] > 0.5) != inside[clear])
        print(f"inside/outside: {np.count_nonzero(clear & inside)} inside, "
              f"{np.count_nonzero(clear & ~inside)} outside, {wrong} misclassified")
        ok &= wrong == 0

    if args.image:
        write_slice(engine, lo, hi, args.image)
        print(f"slice written to {args.image}")

    print("all checks passed" if ok else "CHECK FAILED")
    return 0 if ok else 1


if __name__ == "__main__":
    sys.exit(main())
