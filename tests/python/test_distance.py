"""Closest points, distances and signed distances against float64 brute force.

Every comparison is stated relative to the model's box diagonal: distances and
closest points within 1e-6 of it (float rounding of the stored geometry), the
element within the same rounding of the true nearest (ties: any of them)."""

import math
import zlib

import numpy as np
import pytest

from torvex import torvex_arrays
from conftest import tetrahedron
from reference import (closest_reference, load_obj, point_closest_reference, point_winding_numbers,
                       triangle_winding_numbers)

TOLERANCE = 1e-6
NO_ELEMENT = 0xFFFFFFFF


def engine_of(torvex, soup):
    return torvex.TorvexEngine(torvex_arrays.to_device(np.ascontiguousarray(soup, np.float32)))


def closest(engine, queries, max_distance=-1.0):
    out = engine.closest(torvex_arrays.to_device(np.ascontiguousarray(queries, np.float32)), max_distance)
    return [torvex_arrays.to_numpy(a) for a in out]


def diagonal_of(soup):
    corners = soup.reshape(-1, 3).astype(np.float64)
    return float(np.linalg.norm(corners.max(0) - corners.min(0)))


def queries_around(soup, count, rng):
    """Half uniform in the box grown by half its diagonal, half near the surface."""
    corners = soup.reshape(-1, 3).astype(np.float64)
    lo, hi = corners.min(0), corners.max(0)
    pad = 0.5 * max(np.linalg.norm(hi - lo), 1e-30)
    uniform = rng.uniform(lo - pad, hi + pad, (count - count // 2, 3))
    t = rng.integers(0, len(soup), count // 2)
    w = rng.dirichlet([1, 1, 1], count // 2)
    near = np.einsum("qk,qkd->qd", w, soup[t].astype(np.float64)) + rng.normal(0, 0.01 * pad, (count // 2, 3))
    return np.concatenate([uniform, near]).astype(np.float32)


def check_against_reference(soup, queries, result):
    distance, point, element, barycentric = result
    scale = diagonal_of(soup)
    tol = TOLERANCE * scale
    ref_distance, _, _ = closest_reference(soup, queries)
    assert np.abs(distance - ref_distance).max() <= tol
    # The point is on the returned element and at the returned distance.
    q = queries.astype(np.float64)
    assert np.abs(np.linalg.norm(point - q, axis=1) - distance).max() <= tol
    assert (element < len(soup)).all()
    corners = soup[element.astype(np.int64)].astype(np.float64)
    rebuilt = np.einsum("qk,qkd->qd", barycentric.astype(np.float64), corners)
    assert np.abs(rebuilt - point).max() <= tol
    assert barycentric.min() >= -1e-5 and np.abs(barycentric.sum(1) - 1).max() <= 1e-5
    # The element is the true nearest up to rounding: its own float64 distance is the minimum.
    per = np.array([closest_reference(soup[e][None], queries[i:i + 1])[0][0]
                    for i, e in enumerate(element.astype(np.int64))])
    assert np.abs(per - ref_distance).max() <= tol


def random_soup(n, rng):
    return rng.random((n, 3, 3)).astype(np.float32)


def degenerate_soup(rng):
    """Collinear corners, coincident corners, a point-triangle, duplicates and slivers."""
    base = rng.random((40, 3, 3))
    collinear = base[:8].copy()
    collinear[:, 2] = collinear[:, 0] + 0.37 * (collinear[:, 1] - collinear[:, 0])
    coincident = base[8:16].copy()
    coincident[:, 1] = coincident[:, 0]
    point = base[16:20].copy()
    point[:, 1] = point[:, 0]
    point[:, 2] = point[:, 0]
    sliver = base[20:28].copy()
    sliver[:, 2] = sliver[:, 0] + 0.5 * (sliver[:, 1] - sliver[:, 0]) + 1e-5 * rng.normal(size=(8, 3))
    obtuse = base[28:32].copy()  # angle near 180 degrees: the far corner almost on the long edge
    obtuse[:, 2] = 0.5 * (obtuse[:, 0] + obtuse[:, 1]) + 1e-4 * rng.normal(size=(4, 3))
    normal = base[32:40]
    soup = np.concatenate([collinear, coincident, point, sliver, obtuse, normal, normal[:3], collinear[:2]])
    return soup.astype(np.float32)


def flat_soup(rng):
    soup = rng.random((300, 3, 3))
    soup[..., 2] = 0.25
    return soup.astype(np.float32)


def open_hemisphere(n=24):
    """An open, outward-oriented hemisphere of radius 1 about the origin (z >= 0)."""
    theta = np.linspace(0, 0.5 * np.pi, n // 2 + 1)
    phi = np.linspace(0, 2 * np.pi, n + 1)
    grid = np.stack([np.outer(np.cos(theta), np.cos(phi)), np.outer(np.cos(theta), np.sin(phi)),
                     np.outer(np.sin(theta), np.ones_like(phi))], -1)
    tris = []
    for i in range(len(theta) - 1):
        for j in range(n):
            a, b, c, d = grid[i, j], grid[i, j + 1], grid[i + 1, j + 1], grid[i + 1, j]
            tris += [[a, b, c], [a, c, d]]
    return np.asarray(tris, np.float32)


CASES = {
    **{f"random soup of {n}": (lambda n: lambda rng: random_soup(n, rng))(n) for n in (1, 7, 31, 32, 33, 64, 1000)},
    "degenerate and duplicate triangles": degenerate_soup,
    "flat model": flat_soup,
    "open hemisphere": lambda rng: open_hemisphere(),
}


@pytest.mark.parametrize("case", list(CASES))
def test_closest_matches_the_float64_brute_force(torvex, case):
    rng = np.random.default_rng(zlib.crc32(case.encode()))
    soup = CASES[case](rng)
    queries = queries_around(soup, 301, rng)
    check_against_reference(soup, queries, closest(engine_of(torvex, soup), queries))


def test_thin_and_degenerate_triangles_over_many_draws(torvex):
    """Thin triangles (a corner 1e-4 of the long edge off it) once came out up
    to 0.03 of the model's size too far on one draw in forty."""
    for seed in range(200):
        rng = np.random.default_rng(seed)
        soup = degenerate_soup(rng)
        queries = queries_around(soup, 301, rng)
        check_against_reference(soup, queries, closest(engine_of(torvex, soup), queries))


@pytest.mark.parametrize("scale", [1e-9, 1e-3, 1.0, 1e3, 1e9])
def test_closest_at_every_scale(torvex, scale):
    rng = np.random.default_rng(5)
    soup = (open_hemisphere() * scale).astype(np.float32)
    queries = queries_around(soup, 257, rng)
    check_against_reference(soup, queries, closest(engine_of(torvex, soup), queries))


@pytest.mark.parametrize("name", ["spot.obj", "fandisk.obj", "teapot.obj"])
def test_closest_on_the_shared_meshes(torvex, mesh_dir, name):
    vertices, faces = load_obj(mesh_dir / name)
    soup = vertices[faces]
    rng = np.random.default_rng(11)
    queries = queries_around(soup, 200, rng)
    engine = torvex.TorvexEngine(torvex_arrays.to_device(vertices), torvex_arrays.to_device(faces))
    check_against_reference(soup, queries, closest(engine, queries))


@pytest.mark.parametrize("count", [1, 7, 32, 33, 1000, 5000])
def test_closest_points_of_a_cloud(torvex, count):
    rng = np.random.default_rng(count)
    points = rng.normal(size=(count, 3)).astype(np.float32)
    normals = rng.normal(size=(count, 3)).astype(np.float32)
    engine = torvex.TorvexEngine(torvex_arrays.to_device(points), torvex_arrays.to_device(normals))
    queries = rng.normal(scale=1.5, size=(513, 3)).astype(np.float32)
    distance, point, element, barycentric = closest(engine, queries)
    ref_distance, _ = point_closest_reference(points, queries)
    tol = TOLERANCE * max(diagonal_of(points), 1.0)
    assert np.abs(distance - ref_distance).max() <= tol
    assert np.array_equal(point, points[element.astype(np.int64)])
    own = np.linalg.norm(points[element.astype(np.int64)].astype(np.float64) - queries, axis=1)
    assert np.abs(own - ref_distance).max() <= tol
    assert np.isnan(barycentric).all()


def test_max_distance_stops_the_search(torvex):
    rng = np.random.default_rng(3)
    soup = random_soup(500, rng)
    queries = queries_around(soup, 400, rng)
    engine = engine_of(torvex, soup)
    full = closest(engine, queries)
    limit = float(np.median(full[0]))
    part = closest(engine, queries, limit)
    within = full[0] <= limit
    assert within.any() and (~within).any()
    assert np.array_equal(part[0][within], full[0][within])
    assert np.isinf(part[0][~within]).all()
    assert (part[2][~within] == NO_ELEMENT).all()
    assert np.isnan(part[1][~within]).all() and np.isnan(part[3][~within]).all()


def test_non_finite_queries(torvex):
    soup = random_soup(100, np.random.default_rng(0))
    queries = np.array([[np.nan, 0, 0], [0.5, np.inf, 0.5], [0.5, 0.5, 0.5], [0, 0, -np.inf]], np.float32)
    distance, point, element, barycentric = closest(engine_of(torvex, soup), queries)
    assert np.isnan(distance[0]) and np.isinf(distance[1]) and np.isinf(distance[3])
    assert math.isfinite(distance[2]) and element[2] < 100
    assert list(element[[0, 1, 3]]) == [NO_ELEMENT] * 3
    assert np.isnan(point[[0, 1, 3]]).all() and np.isnan(barycentric[[0, 1, 3]]).all()


@pytest.mark.parametrize("bad", [0.0, float("nan")])
def test_the_extension_refuses_a_zero_or_nan_max_distance(torvex, bad):
    engine = engine_of(torvex, random_soup(10, np.random.default_rng(0)))
    with pytest.raises(ValueError, match="max_distance must be positive"):
        engine.closest(torvex_arrays.to_device(np.zeros((3, 3), np.float32)), bad)


def test_an_empty_engine_has_no_closest_point(torvex):
    engine = engine_of(torvex, np.zeros((0, 3, 3), np.float32))
    queries = torvex_arrays.to_device(np.zeros((3, 3), np.float32))
    with pytest.raises(ValueError, match="the engine has no elements"):
        engine.closest(queries)
    with pytest.raises(ValueError, match="the engine has no elements"):
        engine.signed_distance(queries)


def test_no_queries(torvex):
    engine = engine_of(torvex, random_soup(40, np.random.default_rng(0)))
    shapes = [a.shape for a in closest(engine, np.zeros((0, 3), np.float32))]
    assert shapes == [(0,), (0, 3), (0,), (0, 3)]


# ---- signs ------------------------------------------------------------------

def box_soup(lo, hi):
    """A closed, outward-oriented box as 12 triangles."""
    lo, hi = np.asarray(lo, np.float64), np.asarray(hi, np.float64)
    c = np.array([[lo[0] if i & 1 == 0 else hi[0], lo[1] if i & 2 == 0 else hi[1], lo[2] if i & 4 == 0 else hi[2]]
                  for i in range(8)])
    quads = [(0, 2, 3, 1), (4, 5, 7, 6), (0, 1, 5, 4), (2, 6, 7, 3), (0, 4, 6, 2), (1, 3, 7, 5)]
    return np.array([[c[a], c[b], c[d]] for a, b, _, d in quads] + [[c[b], c[cc], c[d]] for _, b, cc, d in quads],
                    np.float32)


def sign_cases():
    v, f = tetrahedron()
    tet = v[f]
    a = box_soup((0, 0, 0), (1, 1, 1))
    b = box_soup((0.5, 0.25, 0.25), (1.5, 0.75, 0.75))
    return {
        "closed tetrahedron": tet,
        "open hemisphere": open_hemisphere(),
        "self-intersecting union of two boxes": np.concatenate([a, b]),
        "doubly covered box": np.concatenate([a, a]),
        "box with a missing face": a[[i for i in range(12) if i not in (0, 6)]],
    }


@pytest.mark.parametrize("case", list(sign_cases()))
def test_the_sign_is_that_of_the_exact_winding_number(torvex, case):
    soup = sign_cases()[case]
    rng = np.random.default_rng(7)
    queries = queries_around(soup, 2000, rng)
    engine = engine_of(torvex, soup)
    signed = torvex_arrays.to_numpy(engine.signed_distance(torvex_arrays.to_device(queries)))
    distance = closest(engine, queries)[0]
    w = triangle_winding_numbers(soup, queries)
    # The sign is contains' exact decision: only float rounding of the sum near 0.5 may differ.
    clear = np.abs(w - 0.5) > 1e-4
    assert clear.sum() > 1900
    assert np.array_equal(np.abs(signed), distance)
    inside = w > 0.5
    assert (signed[clear & inside] <= 0).all() and (signed[clear & ~inside] >= 0).all()
    assert (signed[clear & inside] < 0).any() or case == "open hemisphere"


def test_signed_distance_of_a_cloud(torvex):
    rng = np.random.default_rng(2)
    directions = rng.normal(size=(3000, 3))
    points = directions / np.linalg.norm(directions, axis=1, keepdims=True)
    normals = points * (4 * np.pi / len(points))
    queries = rng.uniform(-1.5, 1.5, (500, 3)).astype(np.float32)
    engine = torvex.TorvexEngine(torvex_arrays.to_device(points.astype(np.float32)),
                                 torvex_arrays.to_device(normals.astype(np.float32)))
    signed = torvex_arrays.to_numpy(engine.signed_distance(torvex_arrays.to_device(queries)))
    w = point_winding_numbers(points, normals, queries, 0.004)
    ref, _ = point_closest_reference(points, queries)
    clear = np.abs(w - 0.5) > 1e-4
    assert np.abs(np.abs(signed) - ref).max() <= 1e-6 * 3
    assert (np.sign(signed[clear]) == np.where(w[clear] > 0.5, -1, 1)).all()


def test_nan_queries_give_a_nan_signed_distance(torvex):
    engine = engine_of(torvex, box_soup((0, 0, 0), (1, 1, 1)))
    queries = np.array([[np.nan, 0.5, 0.5], [0.5, 0.5, 0.5], [2, 0.5, 0.5]], np.float32)
    signed = torvex_arrays.to_numpy(engine.signed_distance(torvex_arrays.to_device(queries)))
    assert np.isnan(signed[0])
    assert signed[1] == pytest.approx(-0.5, abs=1e-6) and signed[2] == pytest.approx(1.0, abs=1e-6)


def test_a_pseudonormal_sign_fails_where_the_winding_number_does_not(torvex):
    """Inside the first of two overlapping boxes, next to a face of the second
    that lies within the first: the nearest face's pseudonormal points away, so
    libigl's pseudonormal sign calls the point outside; the winding number (1)
    says inside."""
    igl = pytest.importorskip("igl")
    soup = sign_cases()["self-intersecting union of two boxes"]
    vertices = soup.reshape(-1, 3).astype(np.float64)
    faces = np.arange(len(vertices)).reshape(-1, 3)
    query = np.array([[0.45, 0.5, 0.5]])  # in the first box, 0.05 from the second box's face x = 0.5
    assert triangle_winding_numbers(soup, query.astype(np.float32))[0] == pytest.approx(1.0, abs=1e-6)
    ours = torvex_arrays.to_numpy(engine_of(torvex, soup).signed_distance(
        torvex_arrays.to_device(query.astype(np.float32))))[0]
    assert ours == pytest.approx(-0.05, abs=1e-6)
    pseudonormal = igl.signed_distance(query, vertices, faces, sign_type=igl.SIGNED_DISTANCE_TYPE_PSEUDONORMAL)[0][0]
    assert pseudonormal == pytest.approx(0.05, abs=1e-6)


# ---- the package --------------------------------------------------------------

def test_engine_closest_in_the_kind_of_the_points():
    import torvex

    v, f = tetrahedron()
    engine = torvex.Engine(v.astype(np.float64), f.astype(np.int64))
    queries = np.array([[[0.2, 0.2, 0.2], [2.0, 0.0, 0.0]], [[0.0, 0.0, -1.0], [5.0, 5.0, 5.0]]])
    result = engine.closest(queries)
    assert isinstance(result, torvex.Closest)
    assert result.distance.shape == (2, 2) and result.distance.dtype == np.float32
    assert result.point.shape == (2, 2, 3) and result.barycentric.shape == (2, 2, 3)
    assert result.element.dtype == np.int64
    ref, element, _ = closest_reference(v[f], queries.reshape(-1, 3).astype(np.float32))
    np.testing.assert_allclose(result.distance.ravel(), ref, atol=1e-6)
    np.testing.assert_array_equal(engine.distance(queries), result.distance)
    limited = engine.closest(queries, max_distance=1.5)
    assert limited.element[1, 1] == -1 and np.isinf(limited.distance[1, 1])
    assert limited.element[0, 0] == result.element[0, 0]
    one = torvex.closest_point(v, f, queries[0])
    np.testing.assert_array_equal(one.element, result.element[0])
    soup = torvex.closest_point(v[f], points=queries[0], max_distance=10)
    np.testing.assert_array_equal(soup.distance, result.distance[0])


def test_engine_closest_of_a_cloud_has_no_barycentric():
    import torvex

    rng = np.random.default_rng(0)
    points = rng.normal(size=(100, 3))
    engine = torvex.Engine(points, normals=points * 0.01)
    result = engine.closest(rng.normal(size=(9, 3)))
    assert result.barycentric is None
    np.testing.assert_array_equal(result.point, points[result.element].astype(np.float32))


def test_engine_signed_distance_and_its_one_liner():
    import torvex

    box = box_soup((0, 0, 0), (1, 1, 1))
    queries = np.array([[0.5, 0.5, 0.5], [0.5, 0.5, 1.25], [0.9, 0.5, 0.5]])
    want = np.array([-0.5, 0.25, -0.1], np.float32)
    np.testing.assert_allclose(torvex.Engine(box).signed_distance(queries), want, atol=1e-6)
    np.testing.assert_allclose(torvex.signed_distance(box, points=queries, beta=3.0), want, atol=1e-6)


BAD_PACKAGE_CALLS = [
    ("max_distance zero", lambda e: e.closest(np.zeros((1, 3)), max_distance=0), ValueError,
     "max_distance must be positive"),
    ("max_distance negative", lambda e: e.distance(np.zeros((1, 3)), max_distance=-1), ValueError,
     "max_distance must be positive"),
    ("max_distance NaN", lambda e: e.closest(np.zeros((1, 3)), max_distance=float("nan")), ValueError,
     "max_distance must be positive"),
    ("max_distance text", lambda e: e.closest(np.zeros((1, 3)), max_distance="1"), TypeError,
     "max_distance must be a number"),
    ("a NaN query", lambda e: e.closest(np.array([[np.nan, 0, 0]])), ValueError, "finite"),
    ("a NaN query, signed", lambda e: e.signed_distance(np.array([[0, np.nan, 0]])), ValueError, "finite"),
    ("an unknown grid field", lambda e: e.grid(4, field="density"), ValueError, "field must be one of"),
    ("occupancy of a distance", lambda e: e.grid(4, field="sdf", occupancy=True), ValueError,
     "occupancy=True is the winding number"),
]


@pytest.mark.parametrize("what, call, exception, pattern", BAD_PACKAGE_CALLS, ids=[c[0] for c in BAD_PACKAGE_CALLS])
def test_the_package_refuses_bad_input(what, call, exception, pattern):
    import torvex

    with pytest.raises(exception, match=pattern):
        call(torvex.Engine(box_soup((0, 0, 0), (1, 1, 1))))


def test_the_package_refuses_an_empty_model():
    import torvex

    engine = torvex.Engine(np.zeros((0, 3, 3)))
    for call in (engine.closest, engine.distance, engine.signed_distance):
        with pytest.raises(ValueError, match="the model has no elements"):
            call(np.zeros((2, 3)))


def test_sdf_and_distance_grids():
    import torvex

    box = box_soup((0, 0, 0), (1, 1, 1))
    engine = torvex.Engine(box)
    bounds = ((-0.5, -0.5, -0.5), (1.5, 1.5, 1.5))
    sdf = engine.grid(9, bounds, field="sdf", progress=False)
    distance = engine.grid(9, bounds, field="distance", progress=False)
    assert sdf.field == "sdf" and distance.field == "distance"
    points = sdf.points().reshape(-1, 3)
    inside = (points > 0).all(1) & (points < 1).all(1)
    reference, _, _ = closest_reference(box, points.astype(np.float32))
    np.testing.assert_allclose(np.asarray(distance).ravel(), reference, atol=1e-6)
    np.testing.assert_allclose(np.asarray(sdf).ravel(), np.where(inside, -reference, reference), atol=1e-6)
    with pytest.raises(ValueError, match="a distance grid has no inside"):
        distance.mesh()
    pytest.importorskip("skimage", reason="scikit-image (optional) is not installed")
    vertices, _ = engine.grid(24, bounds, field="sdf", progress=False).mesh()
    step = sdf.spacing.max()
    assert np.abs(closest_reference(box, vertices.astype(np.float32))[0]).max() <= step


def test_cli_grid_of_signed_distances(tmp_path, capsys):
    from torvex import cli

    path = tmp_path / "cube.obj"
    box = box_soup((0, 0, 0), (1, 1, 1)).reshape(-1, 3)
    path.write_text("".join(f"v {x} {y} {z}\n" for x, y, z in box)
                    + "".join(f"f {3 * i + 1} {3 * i + 2} {3 * i + 3}\n" for i in range(12)))
    status = cli.main(["grid", str(path), "--field", "sdf", "--resolution", "7", "--out",
                       str(tmp_path / "g.npz"), "--no-progress"])
    out, err = capsys.readouterr()
    assert status == 0, out + err
    saved = np.load(tmp_path / "g.npz")
    assert str(saved["field"]) == "sdf"
    assert "float32 signed distances" in out
    assert saved["values"].min() < 0 < saved["values"].max()
    status = cli.main(["grid", str(path), "--field", "distance", "--mesh", str(tmp_path / "m.obj"),
                       "--out", str(tmp_path / "d.npz")])
    out, err = capsys.readouterr()
    assert status == 2 and "--mesh needs an inside and an outside" in err
