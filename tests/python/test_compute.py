"""compute through the Python module: defaults, result arrays, zero queries,
and accuracy against brute_force on the shared meshes and point clouds.

Accuracy. At the default beta, targets are a mean absolute error of at most
2e-3 against brute_force and an inside/outside decision at 0.5 that agrees
with brute_force for at least 99.9% of the queries farther than 1% of the box
diagonal from the surface. Queries are spread uniformly through the box grown
by a quarter of its extent on every side, plus queries at 0.2% of the diagonal
on either side of random elements (where the field changes fastest). The
tests allow the targets themselves: on these inputs the errors measured
stay well below them (bench/compute_bench.cpp reports the figures; the C++
accuracy tests cover every shared mesh).
"""

import numpy as np
import pytest

from reference import load_obj


def engine_of_mesh(torvex, arrays, vertices, faces):
    return torvex.TorvexEngine(arrays.to_device(vertices), arrays.to_device(faces))


def engine_of_cloud(torvex, arrays, points, normals):
    return torvex.TorvexEngine(arrays.to_device(points), arrays.to_device(normals))


def compute(arrays, engine, queries, *args, **kwargs):
    return arrays.to_numpy(engine.compute(arrays.to_device(queries), *args, **kwargs))


def brute(arrays, engine, queries):
    return arrays.to_numpy(engine.brute_force(arrays.to_device(queries)))


def spread_queries(lo, hi, n, rng, margin=0.25):
    extent = hi - lo
    return rng.uniform(lo - margin * extent, hi + margin * extent, size=(n, 3)).astype(np.float32)


def near_surface_queries(centres, normals, n, distance, rng):
    """Points at `distance` in front of and behind random elements."""
    pick = rng.integers(0, len(centres), size=n)
    unit = normals[pick] / np.linalg.norm(normals[pick], axis=1, keepdims=True)
    side = np.where(np.arange(n) % 2 == 0, 1.0, -1.0)[:, None]
    return (centres[pick] + side * distance * unit).astype(np.float32)


def triangle_centres_and_normals(vertices, faces):
    p = vertices[faces].astype(np.float64)
    centres = p.mean(axis=1)
    normals = 0.5 * np.cross(p[:, 1] - p[:, 0], p[:, 2] - p[:, 0])
    keep = np.linalg.norm(normals, axis=1) > 0
    return centres[keep], normals[keep]


def distance_to_triangles(queries, vertices, faces):
    """Distance from each query to the nearest triangle (closest point by
    projection onto the plane, clamped to the edges when outside)."""
    p = vertices[faces].astype(np.float64)
    a, b, c = p[:, 0], p[:, 1], p[:, 2]
    result = np.empty(len(queries))

    def segment(q, s, t):
        d = t - s
        length2 = np.maximum(np.einsum("tk,tk->t", d, d), 1e-300)
        x = np.clip(np.einsum("qtk,tk->qt", q - s, d) / length2, 0.0, 1.0)
        return np.linalg.norm(q - (s + x[..., None] * d), axis=-1)

    n = np.cross(b - a, c - a)
    n2 = np.maximum(np.einsum("tk,tk->t", n, n), 1e-300)
    chunk = max(1, 1000000 // len(faces))
    for start in range(0, len(queries), chunk):
        q = queries[start:start + chunk].astype(np.float64)[:, None, :]
        off = np.einsum("qtk,tk->qt", q - a, n) / n2
        foot = q - off[..., None] * n
        # barycentric signs of the foot point
        inside = np.ones(off.shape, bool)
        for s, t in ((a, b), (b, c), (c, a)):
            inside &= np.einsum("qtk,tk->qt", np.cross(t - s, foot - s), n) >= 0
        plane = np.abs(off) * np.sqrt(n2)
        edges = np.minimum(np.minimum(segment(q, a, b), segment(q, b, c)), segment(q, c, a))
        result[start:start + chunk] = np.where(inside, plane, edges).min(axis=1)
    return result


# ---- defaults, shapes and counts -------------------------------------------


@pytest.fixture(scope="module")
def sphere(torvex, arrays):
    """Closed icosphere-like mesh from a subdivided octahedron (2048 triangles)."""
    vertices = [[1, 0, 0], [-1, 0, 0], [0, 1, 0], [0, -1, 0], [0, 0, 1], [0, 0, -1]]
    faces = [[0, 2, 4], [2, 1, 4], [1, 3, 4], [3, 0, 4], [2, 0, 5], [1, 2, 5], [3, 1, 5], [0, 3, 5]]
    for _ in range(4):
        midpoint = {}
        out = []

        def mid(i, j):
            key = (min(i, j), max(i, j))
            if key not in midpoint:
                midpoint[key] = len(vertices)
                vertices.append([(vertices[i][k] + vertices[j][k]) / 2 for k in range(3)])
            return midpoint[key]

        for a, b, c in faces:
            ab, bc, ca = mid(a, b), mid(b, c), mid(c, a)
            out += [[a, ab, ca], [ab, b, bc], [ca, bc, c], [ab, bc, ca]]
        faces = out
    v = np.asarray(vertices, np.float64)
    v /= np.linalg.norm(v, axis=1, keepdims=True)
    v = v.astype(np.float32)
    f = np.asarray(faces, np.uint32)
    return engine_of_mesh(torvex, arrays, v, f), v, f


def test_omitted_and_negative_beta_are_the_default(arrays, sphere):
    engine, _, _ = sphere
    rng = np.random.default_rng(1)
    q = spread_queries(np.full(3, -1.0), np.full(3, 1.0), 200, rng)
    default = compute(arrays, engine, q, 2.0)
    for values in (compute(arrays, engine, q), compute(arrays, engine, q, -1.0),
                   compute(arrays, engine, q, -0.5), compute(arrays, engine, q, beta=-1, epsilon=-1)):
        np.testing.assert_array_equal(values, default)


def test_point_defaults(torvex, arrays):
    rng = np.random.default_rng(2)
    d = rng.normal(size=(3000, 3))
    points = (d / np.linalg.norm(d, axis=1, keepdims=True)).astype(np.float32)
    normals = (points * (4 * np.pi / len(points))).astype(np.float32)
    engine = engine_of_cloud(torvex, arrays, points, normals)
    q = near_surface_queries(points, normals, 200, 0.003, rng)
    default = compute(arrays, engine, q, 2.0, 0.004)
    np.testing.assert_array_equal(compute(arrays, engine, q), default)
    np.testing.assert_array_equal(compute(arrays, engine, q, -0.5, -2.0), default)
    assert not np.array_equal(compute(arrays, engine, q, 2.0, 0.001), default)


def test_result_is_a_float32_vector_of_the_query_count(arrays, sphere):
    engine, _, _ = sphere
    q = np.zeros((37, 3), np.float32) + np.float32(3.0)
    result = engine.compute(arrays.to_device(q))
    values = arrays.to_numpy(result)
    assert values.shape == (37,) and values.dtype == np.float32
    assert result.__dlpack_device__() == (2, 0)


def test_zero_queries_give_an_empty_result(arrays, sphere):
    engine, _, _ = sphere
    values = compute(arrays, engine, np.zeros((0, 3), np.float32))
    assert values.shape == (0,)


def test_nan_beta_sums_every_leaf_exactly(arrays, sphere):
    engine, _, _ = sphere
    rng = np.random.default_rng(3)
    q = spread_queries(np.full(3, -1.0), np.full(3, 1.0), 150, rng)
    exact = compute(arrays, engine, q, float("nan"))
    np.testing.assert_array_equal(exact, compute(arrays, engine, q, 1e6))
    # 64 leaf totals added in float: within 70 units of 2^-24 of the summed
    # magnitudes (at most a few units for winding numbers of order 1 here).
    np.testing.assert_allclose(exact, brute(arrays, engine, q), rtol=0, atol=70 * 2.0 ** -24 * 8)


def test_beta_zero_is_one_expansion_valid_far_away(arrays, sphere):
    """beta 0 takes the root's expansion for every query: a second-order
    expansion, close to the exact sums far from the sphere (the remainder
    falls with the third power of radius / distance: below 1e-3 from 3 radii
    on for this closed unit sphere) and wrong inside it."""
    engine, _, _ = sphere
    rng = np.random.default_rng(4)
    d = rng.normal(size=(200, 3))
    d /= np.linalg.norm(d, axis=1, keepdims=True)
    far = (d * rng.uniform(3.0, 5.0, size=(200, 1))).astype(np.float32)
    np.testing.assert_allclose(compute(arrays, engine, far, 0.0), brute(arrays, engine, far), rtol=0, atol=1e-3)
    inside = (d * rng.uniform(0.3, 0.8, size=(200, 1))).astype(np.float32)
    assert np.abs(compute(arrays, engine, inside, 0.0) - 1.0).min() > 0.1


# ---- accuracy at the default beta -------------------------------------------


def accuracy(values, reference, distance, diagonal):
    error = np.abs(values - reference)
    clear = distance > 0.01 * diagonal
    agree = np.mean((values[clear] > 0.5) == (reference[clear] > 0.5))
    return error.mean(), agree, np.count_nonzero(clear)


@pytest.mark.parametrize("name", ["spot.obj"])  # every shared mesh, open and closed, in the C++ tests
def test_mesh_accuracy_at_the_default_beta(torvex, arrays, mesh_dir, name):
    vertices, faces = load_obj(mesh_dir / name)
    engine = engine_of_mesh(torvex, arrays, vertices, faces)
    lo, hi = vertices.min(axis=0), vertices.max(axis=0)
    diagonal = float(np.linalg.norm(hi - lo))
    rng = np.random.default_rng(5)
    centres, normals = triangle_centres_and_normals(vertices, faces)
    q = np.concatenate([spread_queries(lo, hi, 1000, rng),
                        near_surface_queries(centres, normals, 300, 0.002 * diagonal, rng)])
    values = compute(arrays, engine, q)
    reference = brute(arrays, engine, q)
    distance = distance_to_triangles(q, vertices, faces)
    mean_error, agree, clear = accuracy(values, reference, distance, diagonal)
    assert mean_error <= 2e-3, f"{name}: mean absolute error {mean_error:.2e}"
    assert agree >= 0.999, f"{name}: inside/outside agreement {agree:.4%} over {clear} queries"


@pytest.mark.parametrize("name", ["spot.obj"])
def test_point_cloud_accuracy_at_the_default_beta(torvex, arrays, mesh_dir, name):
    """Oriented points at the triangle centres of a mesh, with its scaled normals."""
    vertices, faces = load_obj(mesh_dir / name)
    centres, normals = triangle_centres_and_normals(vertices, faces)
    engine = engine_of_cloud(torvex, arrays, centres.astype(np.float32), normals.astype(np.float32))
    lo, hi = vertices.min(axis=0), vertices.max(axis=0)
    diagonal = float(np.linalg.norm(hi - lo))
    rng = np.random.default_rng(6)
    q = np.concatenate([spread_queries(lo, hi, 1500, rng),
                        near_surface_queries(centres, normals, 500, 0.002 * diagonal, rng)])
    values = compute(arrays, engine, q)
    reference = brute(arrays, engine, q)
    distance = np.min(np.stack([np.linalg.norm(centres[None, k:k + 4096] - q[:, None].astype(np.float64), axis=-1)
                                .min(axis=1) for k in range(0, len(centres), 4096)]), axis=0)
    mean_error, agree, clear = accuracy(values, reference, distance, diagonal)
    assert mean_error <= 2e-3, f"{name} points: mean absolute error {mean_error:.2e}"
    assert agree >= 0.999, f"{name} points: inside/outside agreement {agree:.4%} over {clear} queries"


@pytest.mark.parametrize("geometry", ["sphere", "soup of 2000 large triangles", "cloud"])
def test_a_querys_value_does_not_depend_on_its_call(sphere, geometry):
    """A query's value depends only on the query, the engine, beta and epsilon:
    alone, in a small call, and in a large call (which the package splits into
    chunks sized by timing) it is the same bits."""
    import torvex as package

    rng = np.random.default_rng(11)
    if geometry == "cloud":
        points = rng.normal(size=(4000, 3)).astype(np.float32)
        normals = points / np.linalg.norm(points, axis=1, keepdims=True)
        engine = package.Engine(points, normals=normals)
    elif geometry.startswith("soup"):
        engine = package.Engine(rng.uniform(-1, 1, size=(2000, 3, 3)).astype(np.float32))
    else:
        _, vertices, faces = sphere
        engine = package.Engine(vertices, faces)
    probes = rng.uniform(-1.5, 1.5, size=(7, 3)).astype(np.float32)
    large = rng.uniform(-1.5, 1.5, size=(300_000, 3)).astype(np.float32)
    spots = rng.choice(len(large), size=len(probes), replace=False)
    large[spots] = probes
    small = np.concatenate([rng.uniform(-1.5, 1.5, size=(40, 3)).astype(np.float32), probes])
    for beta in (None, 1.0, 4.0):
        alone = np.array([engine.compute(p[None], beta, progress=False)[0] for p in probes])
        in_small = engine.compute(small, beta, progress=False)[-len(probes):]
        in_large = engine.compute(large, beta, progress=False)[spots]
        np.testing.assert_array_equal(alone.view(np.uint32), in_small.view(np.uint32))
        np.testing.assert_array_equal(alone.view(np.uint32), in_large.view(np.uint32))
    # The call's own order of its queries (which share a packet) must not
    # reach the values either: the same points reversed and sorted along x.
    whole = engine.compute(large, 1.0, progress=False)
    for permutation in (np.arange(len(large))[::-1], np.argsort(large[:, 0], kind="stable")):
        permuted = engine.compute(np.ascontiguousarray(large[permutation]), 1.0, progress=False)
        np.testing.assert_array_equal(permuted.view(np.uint32), whole[permutation].view(np.uint32))


@pytest.mark.parametrize("orientation", ["outward", "any"])
def test_contains_agrees_with_brute_force(sphere, orientation):
    """contains decides as brute_force's value does (w > 0.5, or |w| > 0.5),
    on the sphere both ways round and on an open part of it."""
    import torvex as package

    _, vertices, faces = sphere
    rng = np.random.default_rng(5)
    queries = np.concatenate([rng.uniform(-1.3, 1.3, size=(4000, 3)),
                              rng.normal(size=(2000, 3)) * 0.01 + vertices[rng.integers(0, len(vertices), 2000)]])
    queries = queries.astype(np.float32)
    for name, f in (("sphere", faces), ("reversed", faces[:, ::-1]), ("open", faces[: len(faces) // 2])):
        engine = package.Engine(vertices, np.ascontiguousarray(f))
        w = engine.brute_force(queries, progress=False)
        w = np.abs(w) if orientation == "any" else w
        clear = np.abs(w - 0.5) > 1e-6
        inside = engine.contains(queries, orientation, progress=False)
        assert inside.dtype == np.bool_ and inside.shape == (len(queries),)
        np.testing.assert_array_equal(inside[clear], (w > 0.5)[clear], err_msg=name)
        one_liner = package.contains(vertices, np.ascontiguousarray(f), queries, orientation=orientation,
                                     progress=False)
        np.testing.assert_array_equal(one_liner, inside)


@pytest.mark.parametrize("scale", [1e-9, 1e-3, 1.0, 1e3, 1e9])
def test_contains_and_the_sign_of_signed_distance_at_every_scale(sphere, scale):
    """contains agrees with brute_force > 0.5 on open, doubly covered and
    self-intersecting copies of the sphere from 1e-9 to 1e9 across, and
    signed_distance takes its sign from the same decision (negative inside)."""
    import torvex as package

    _, vertices, faces = sphere
    rng = np.random.default_rng(7)
    n = len(vertices)
    shifted = vertices + np.float32(0.6)
    cases = {
        "open half": (vertices, faces[: len(faces) // 2]),
        "doubly covered": (vertices, np.concatenate([faces, faces])),
        "two overlapping": (np.concatenate([vertices, shifted]), np.concatenate([faces, faces + n])),
    }
    for name, (v, f) in cases.items():
        v = np.ascontiguousarray(v * np.float32(scale), np.float32)
        f = np.ascontiguousarray(f, np.uint32)
        queries = np.concatenate([rng.uniform(-1.4, 2.0, size=(3000, 3)),
                                  v[rng.integers(0, len(v), 1500)] / scale + rng.normal(size=(1500, 3)) * 0.003])
        queries = np.ascontiguousarray(queries * scale, np.float32)
        engine = package.Engine(v, f)
        w = engine.brute_force(queries, progress=False)
        clear = np.abs(w - 0.5) > 1e-6
        inside = engine.contains(queries, progress=False)
        np.testing.assert_array_equal(inside[clear], (w > 0.5)[clear], err_msg=f"{name} at {scale}")
        signed = engine.signed_distance(queries, progress=False)
        distance = engine.distance(queries, progress=False)
        np.testing.assert_array_equal(np.abs(signed), distance, err_msg=f"{name} at {scale}")
        off = distance > 0
        np.testing.assert_array_equal((signed < 0)[off], inside[off], err_msg=f"{name} at {scale}")


def test_contains_refuses_an_unknown_orientation(sphere):
    import torvex as package

    _, vertices, faces = sphere
    with pytest.raises(ValueError, match='orientation must be "outward" or "any"'):
        package.Engine(vertices, faces).contains(np.zeros((1, 3), np.float32), "inward")
