"""Winding numbers of a surface with torvex_module.

Builds an engine from a triangle mesh (a torus made here, or an OBJ file named
with --mesh), computes fast winding numbers with ``compute`` on a grid slice
through the shape and at random points around it, writes the slice as a PNG
picture, and prints a summary: elements, queries, build and query times, the
share of random points inside (winding number above 0.5), and the agreement
with the exact ``brute_force`` sums on a sample of the random points.

The exit status is 1 when the agreement check fails: a mean absolute
difference above 2e-3, or more than 0.1% of the sample on the other side of
0.5 (for the torus also: a point clearly inside or outside the smooth torus
decided wrongly).
"""

import argparse
import sys
import time

import numpy as np

import torvex_arrays
import torvex_module

CHUNK = 1 << 16  # queries per call, so that long runs can show their progress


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
    if not faces:
        raise ValueError(f"{path}: no triangles found")
    return np.asarray(vertices, np.float64), np.asarray(faces, np.int64)


class Progress:
    """A progress line on stderr, shown once the work has taken more than a few seconds."""

    def __init__(self, label, total, after=2.0):
        self.label, self.total, self.after = label, total, after
        self.started = time.perf_counter()
        self.shown = False

    def update(self, done):
        elapsed = time.perf_counter() - self.started
        if elapsed < self.after and not self.shown:
            return
        self.shown = True
        rate = done / elapsed if elapsed > 0 else 0.0
        left = (self.total - done) / rate if rate > 0 else 0.0
        sys.stderr.write(f"\r  {self.label}: {100.0 * done / self.total:5.1f}% "
                         f"({done}/{self.total} queries, about {left:.0f} s left)   ")
        sys.stderr.flush()

    def close(self):
        if self.shown:
            sys.stderr.write("\n")


def evaluate(label, method, queries, device, **kwargs):
    """Runs `method` (engine.compute or engine.brute_force) over the queries in
    chunks; returns the values and the seconds taken."""
    started = time.perf_counter()
    progress = Progress(label, len(queries))
    values = np.empty(len(queries), np.float32)
    for start in range(0, len(queries), CHUNK):
        chunk = np.ascontiguousarray(queries[start:start + CHUNK])
        result = method(torvex_arrays.to_device(chunk, device=device), **kwargs)
        values[start:start + len(chunk)] = torvex_arrays.to_numpy(result)
        progress.update(start + len(chunk))
    progress.close()
    return values, time.perf_counter() - started


def slice_plane(lo, hi, axis, resolution):
    """Grid of points on the plane through the middle of the box, perpendicular
    to `axis`, `resolution` points along its longer side."""
    other = [k for k in range(3) if k != axis]
    extent = hi - lo
    width, height = extent[other[0]], extent[other[1]]
    nx = resolution if width >= height else max(2, int(round(resolution * width / height)))
    ny = resolution if height >= width else max(2, int(round(resolution * height / width)))
    xs = np.linspace(lo[other[0]], hi[other[0]], nx)
    ys = np.linspace(hi[other[1]], lo[other[1]], ny)  # image rows from the top
    xx, yy = np.meshgrid(xs, ys)
    points = np.empty((ny, nx, 3))
    points[..., other[0]] = xx
    points[..., other[1]] = yy
    points[..., axis] = 0.5 * (lo[axis] + hi[axis])
    return points.reshape(-1, 3).astype(np.float32), (ny, nx)


def colour(values):
    """Winding numbers as colours, piecewise linear: blue at -0.5, white at 0,
    dark red at 1, yellow at 1.5; the 0.5 level (the surface of a closed
    shape) drawn in black."""
    stops = [-0.5, 0.0, 1.0, 1.5]
    channels = [[0.20, 1.0, 0.70, 1.00], [0.40, 1.0, 0.05, 0.85], [0.90, 1.0, 0.10, 0.10]]
    rgb = np.stack([np.interp(values, stops, c) for c in channels], axis=-1)
    above = values > 0.5
    level = np.zeros(values.shape, bool)
    level[:, 1:] |= above[:, 1:] != above[:, :-1]
    level[1:, :] |= above[1:, :] != above[:-1, :]
    rgb[level] = 0.0
    return (rgb * 255.0 + 0.5).astype(np.uint8)


def main(argv=None):
    parser = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    parser.add_argument("--mesh", help="OBJ file to use instead of the procedural torus")
    parser.add_argument("--queries", type=int, default=50000, help="number of random query points")
    parser.add_argument("--resolution", type=int, default=256, help="slice points along its longer side")
    parser.add_argument("--axis", choices="xyz", default="z", help="the slice is perpendicular to this axis")
    parser.add_argument("--sample", type=int, default=2000, help="random points also summed exactly by brute_force")
    parser.add_argument("--beta", type=float, default=-1.0, help="accuracy parameter of compute (negative: default)")
    parser.add_argument("--image", default="winding_slice.png", help="PNG file for the slice")
    parser.add_argument("--device", type=int, default=0, help="device ordinal of the arrays")
    parser.add_argument("--seed", type=int, default=0)
    args = parser.parse_args(argv)

    if args.mesh:
        vertices, faces = load_obj(args.mesh)
        name = args.mesh
    else:
        vertices, faces = make_torus()
        name = "procedural torus (major radius 1, minor radius 0.4)"
    triangles = vertices[faces].astype(np.float32)
    lo, hi = vertices.min(axis=0), vertices.max(axis=0)
    margin = 0.25 * (hi - lo)
    lo, hi = lo - margin, hi + margin
    print(f"mesh: {name}: {len(vertices)} vertices, {len(triangles)} triangles")

    started = time.perf_counter()
    engine = torvex_module.TorvexEngine(torvex_arrays.to_device(triangles, device=args.device))
    build_seconds = time.perf_counter() - started

    plane, shape = slice_plane(lo, hi, "xyz".index(args.axis), args.resolution)
    slice_values, slice_seconds = evaluate("slice", engine.compute, plane, args.device, beta=args.beta)

    rng = np.random.default_rng(args.seed)
    queries = rng.uniform(lo, hi, size=(args.queries, 3)).astype(np.float32)
    values, query_seconds = evaluate("random points", engine.compute, queries, args.device, beta=args.beta)

    count = min(args.sample, len(queries))
    exact, exact_seconds = evaluate("brute_force sample", engine.brute_force, queries[:count], args.device)

    from PIL import Image
    Image.fromarray(colour(slice_values.reshape(shape)), mode="RGB").save(args.image)

    def rate(n, seconds):
        return n / seconds if seconds > 0 else float("inf")

    inside = float(np.mean(values > 0.5)) if len(values) else 0.0
    difference = np.abs(values[:count] - exact)
    mean_difference = float(difference.mean()) if count else 0.0
    largest = float(difference.max()) if count else 0.0
    same_side = float(np.mean((values[:count] > 0.5) == (exact > 0.5))) if count else 1.0
    print(f"engine: built in {build_seconds:.3f} s")
    print(f"slice:  {plane.shape[0]} queries ({shape[1]} x {shape[0]}, perpendicular to {args.axis}) in "
          f"{slice_seconds:.3f} s ({rate(len(plane), slice_seconds):,.0f} queries/s), written to {args.image}")
    print(f"random: {len(queries)} queries in {query_seconds:.3f} s ({rate(len(queries), query_seconds):,.0f} "
          f"queries/s); {100.0 * inside:.2f}% inside (winding number above 0.5)")
    print(f"check:  {count} of them summed exactly by brute_force in {exact_seconds:.3f} s "
          f"({rate(count, exact_seconds):,.0f} queries/s): mean |difference| {mean_difference:.2e}, "
          f"largest {largest:.2e}, same side of 0.5 for {100.0 * same_side:.2f}%")

    ok = mean_difference <= 2e-3 and same_side >= 0.999
    if not args.mesh:
        distance = torus_signed_distance(queries.astype(np.float64))
        # Away from the surface the faceted torus and the smooth one agree.
        clear = np.abs(distance) > 0.05
        wrong = int(np.count_nonzero((values[clear] > 0.5) != (distance[clear] < 0.0)))
        print(f"torus:  {wrong} of {int(np.count_nonzero(clear))} points clear of the surface on the wrong side")
        ok &= wrong == 0
    print("all checks passed" if ok else "CHECK FAILED")
    return 0 if ok else 1


if __name__ == "__main__":
    sys.exit(main())
