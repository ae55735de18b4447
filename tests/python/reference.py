"""The tests' own float64 references: an OBJ reader that takes nothing from
the package, and winding numbers summed in double precision over every
element, with the principal value on a triangle (a query on its vertex, edge
or face gets nothing from it) and nothing from a point at the query, as the
engine does."""

import math

import numpy as np


def load_obj(path):
    """Vertices (M, 3) float32 and 0-based triangle indices (T, 3) uint32 of an OBJ file."""
    vertices, faces = [], []
    with open(path) as f:
        for line in f:
            fields = line.split()
            if not fields:
                continue
            if fields[0] == "v":
                vertices.append([float(x) for x in fields[1:4]])
            elif fields[0] == "f":
                corners = [int(x.split("/")[0]) - 1 for x in fields[1:]]
                for k in range(1, len(corners) - 1):  # fan any polygon into triangles
                    faces.append([corners[0], corners[k], corners[k + 1]])
    return np.asarray(vertices, np.float32), np.asarray(faces, np.uint32)


def triangle_reference(soup, queries, chunk=16):
    """Double-precision winding numbers, element error bounds e_i (root sum of
    squares) and sums of |w_i| at each query."""
    corners = soup.astype(np.float64)
    total, rss, absolute = (np.empty(len(queries)) for _ in range(3))
    for start in range(0, len(queries), chunk):
        q = queries[start:start + chunk].astype(np.float64)[:, None, :]
        a, b, c = (corners[None, :, k] - q for k in range(3))
        la, lb, lc = (np.sqrt(np.einsum("qtk,qtk->qt", v, v)) for v in (a, b, c))
        det = np.einsum("qtk,qtk->qt", a, np.cross(b, c))
        denom = (la * lb * lc + np.einsum("qtk,qtk->qt", a, b) * lc
                 + np.einsum("qtk,qtk->qt", a, c) * lb + np.einsum("qtk,qtk->qt", b, c) * la)
        # a query on a triangle (vertex, edge, face) gets the principal value 0
        noise = 1e-12 * la * lb * lc
        on = (np.abs(det) <= noise) & (denom <= noise)
        w = np.where(on, 0.0, np.arctan2(det, denom) / (2 * np.pi))
        with np.errstate(divide="ignore", invalid="ignore"):
            e = np.where(on, 0.0, la * lb * lc / np.hypot(det, denom) / (2 * np.pi))
        total[start:start + chunk] = w.sum(axis=1)
        rss[start:start + chunk] = np.sqrt((e * e).sum(axis=1))
        absolute[start:start + chunk] = np.abs(w).sum(axis=1)
    return total, rss, absolute


def point_reference(points, normals, queries, epsilon, chunk=16):
    """As triangle_reference for oriented points with smoothing radius epsilon,
    plus a mask of queries that lie within rounding of a branch boundary
    (t = 0.1 or t = 2 for some point), where float and double may disagree on
    the branch."""
    p = points.astype(np.float64)
    n = normals.astype(np.float64)
    eps = float(np.float32(epsilon))
    total, rss, absolute = (np.empty(len(queries)) for _ in range(3))
    on_boundary = np.zeros(len(queries), bool)
    for start in range(0, len(queries), chunk):
        d = p[None] - queries[start:start + chunk].astype(np.float64)[:, None, :]
        r2 = np.einsum("qik,qik->qi", d, d)
        coincident = r2 == 0  # a query on a point gets nothing from it
        r2[coincident] = 1.0
        r = np.sqrt(r2)
        nd = np.einsum("qik,ik->qi", d, n)
        nd[coincident] = 0.0
        t = r / eps if eps > 0 else np.full_like(r, np.inf)
        radial = 1.0 / (r2 * r)
        cancellation = np.zeros_like(r)
        near = t < 0.1
        if near.any():
            radial[near] = 4 / (3 * math.sqrt(math.pi)) / eps ** 3
        middle = (t < 2) & ~near
        if middle.any():
            tm = t[middle]
            erf = np.array([math.erf(x) for x in tm])
            second = 2 / math.sqrt(math.pi) * tm * np.exp(-tm * tm)
            radial[middle] = (erf - second) / (r2[middle] * r[middle])
            cancellation[middle] = (erf + second) / (r2[middle] * r[middle])
        w = nd * radial / (4 * np.pi)
        e = (np.linalg.norm(n, axis=1)[None] * r * np.abs(radial) + np.abs(nd) * cancellation) / (4 * np.pi)
        e[coincident] = 0.0
        total[start:start + chunk] = w.sum(axis=1)
        rss[start:start + chunk] = np.sqrt((e * e).sum(axis=1))
        absolute[start:start + chunk] = np.abs(w).sum(axis=1)
        boundary = (np.abs(t - 2) < 1e-5) | (np.abs(t - 0.1) < 1e-6)
        on_boundary[start:start + chunk] = boundary.any(axis=1)
    return total, rss, absolute, on_boundary


def triangle_winding_numbers(soup, queries):
    """float64 winding numbers of a triangle soup (T, 3, 3) at queries (Q, 3)."""
    return triangle_reference(soup, queries)[0]


def point_winding_numbers(points, normals, queries, epsilon):
    """float64 winding numbers of oriented points with smoothing radius epsilon."""
    return point_reference(points, normals, queries, epsilon)[0]


def _segment_points(q, a, b):
    """Closest points of segments a-b to queries q (float64, broadcast), with t."""
    ab = b - a
    len2 = np.einsum("...k,...k->...", ab, ab)
    t = np.einsum("...k,...k->...", q - a, ab)
    t = np.where(len2 > 0, np.clip(t / np.where(len2 > 0, len2, 1.0), 0.0, 1.0), 0.0)
    return a + ab * t[..., None], t


def closest_reference(soup, queries, chunk=64):
    """Float64 brute force: per query the distance to the nearest triangle of the
    soup (T, 3, 3), its index and the closest point. Each triangle is measured as
    the nearer of its interior projection (when the projection lies inside,
    judged by signed areas) and its three edges, so no region logic is shared
    with the engine."""
    corners = soup.astype(np.float64)
    a, b, c = corners[None, :, 0], corners[None, :, 1], corners[None, :, 2]
    n = np.cross(b - a, c - a)
    n2 = np.einsum("qtk,qtk->qt", n, n)
    distance = np.empty(len(queries))
    element = np.empty(len(queries), np.int64)
    point = np.empty((len(queries), 3))
    for start in range(0, len(queries), chunk):
        q = queries[start:start + chunk].astype(np.float64)[:, None, :]
        candidates = [_segment_points(q, a, b)[0], _segment_points(q, a, c)[0], _segment_points(q, b, c)[0]]
        safe = np.where(n2 > 0, n2, 1.0)
        h = np.einsum("qtk,qtk->qt", q - a, n) / safe
        proj = q - n * h[..., None]
        inside = np.broadcast_to(n2 > 0, h.shape).copy()
        for u, v in ((a, b), (b, c), (c, a)):
            inside &= np.einsum("qtk,qtk->qt", np.cross(v - u, proj - u), n) >= 0
        candidates.append(np.where(inside[..., None], proj, candidates[0]))
        d2 = np.stack([np.einsum("qtk,qtk->qt", x - q, x - q) for x in candidates])  # (4, q, t)
        which = d2.argmin(axis=0)
        best = np.take_along_axis(d2, which[None], 0)[0]
        j = best.argmin(axis=1)
        rows = np.arange(len(j))
        stacked = np.stack(candidates)  # (4, q, t, 3)
        distance[start:start + chunk] = np.sqrt(best[rows, j])
        element[start:start + chunk] = j
        point[start:start + chunk] = stacked[which[rows, j], rows, j]
    return distance, element, point


def point_closest_reference(points, queries, chunk=256):
    """Float64 brute force nearest point: distance and index."""
    p = points.astype(np.float64)
    distance = np.empty(len(queries))
    element = np.empty(len(queries), np.int64)
    for start in range(0, len(queries), chunk):
        q = queries[start:start + chunk].astype(np.float64)
        d2 = ((q[:, None, :] - p[None]) ** 2).sum(-1)
        j = d2.argmin(axis=1)
        element[start:start + chunk] = j
        distance[start:start + chunk] = np.sqrt(d2[np.arange(len(j)), j])
    return distance, element
