"""Winding numbers at every model size and next to every element, against
brute_force and a float64 sum computed here.

Each case is one that once went wrong: small triangles whose solid angle
passes through +-pi, queries on a mesh's own vertices, copies of a model in
other units, epsilon in the far field of a point cloud, leaves that hold one
point, models 1e10 and more across, and stacks of coincident triangles.
The float64 reference takes the principal value on a triangle (a query on its
vertex, edge or face gets nothing from it) and nothing from a point at the
query, like the engine.
"""

import numpy as np
import pytest

from reference import load_obj, point_winding_numbers, triangle_winding_numbers


def run(arrays, engine, queries, **kwargs):
    q = arrays.to_device(np.ascontiguousarray(queries, np.float32))
    beta = kwargs.pop("beta", -1.0)
    fast = arrays.to_numpy(engine.compute(q, beta=beta, **kwargs))
    exact = arrays.to_numpy(engine.brute_force(q, **kwargs))
    return fast.astype(np.float64), exact.astype(np.float64)


def surface_queries(soup, count, distance, rng):
    """Queries `distance` off random triangles' centroids, alternating sides."""
    picked = soup[rng.integers(0, len(soup), count)].astype(np.float64)
    normal = np.cross(picked[:, 1] - picked[:, 0], picked[:, 2] - picked[:, 0])
    normal /= np.linalg.norm(normal, axis=1, keepdims=True)
    side = np.where(np.arange(count) % 2 == 0, 1.0, -1.0)
    return (picked.mean(axis=1) + normal * (side * distance)[:, None]).astype(np.float32)


def size_of(vertices):
    return float(np.linalg.norm(vertices.max(axis=0) - vertices.min(axis=0)))


@pytest.fixture(scope="module")
def spot(mesh_dir):
    return load_obj(mesh_dir / "spot.obj")


@pytest.fixture(scope="module")
def bunny(mesh_dir):
    return load_obj(mesh_dir / "stanford-bunny.obj")


# ---- triangles ---------------------------------------------------------------

@pytest.mark.parametrize("size, height", [(1e-4, 1e-5), (1e-4, -1e-5), (1.0, 0.1), (1e-4, 1e-9)])
def test_a_lone_triangle_with_the_query_above_it(torvex, arrays, size, height):
    soup = np.array([[[0, 0, 0], [size, 0, 0], [0, size, 0]]], np.float32)
    queries = np.array([[0.3 * size, 0.3 * size, height]], np.float32)
    expected = triangle_winding_numbers(soup, queries)
    fast, exact = run(arrays, torvex.TorvexEngine(arrays.to_device(soup)), queries)
    assert abs(expected[0]) > 0.05  # a real contribution, not the vanishing one
    np.testing.assert_allclose(exact, expected, atol=2e-6)
    np.testing.assert_allclose(fast, expected, atol=2e-6)


def test_queries_on_a_triangle_get_its_principal_value(torvex, arrays):
    soup = np.array([[[0, 0, 0], [1, 0, 0], [0, 1, 0]], [[0, 0, 1], [1, 0, 1], [0, 1, 1]]], np.float32)
    # vertices, an edge, the face of the lower triangle; the upper one adds its own share
    on_lower = np.array([[0, 0, 0], [1, 0, 0], [0, 1, 0], [0.5, 0, 0], [0.5, 0.5, 0], [0.25, 0.25, 0]],
                        np.float32)
    expected = triangle_winding_numbers(soup[1:], on_lower)
    fast, exact = run(arrays, torvex.TorvexEngine(arrays.to_device(soup)), on_lower)
    np.testing.assert_allclose(exact, expected, atol=1e-6)
    np.testing.assert_allclose(fast, expected, atol=1e-6)


def test_a_closed_mesh_is_one_half_on_its_own_vertices(torvex, arrays, spot):
    vertices, faces = spot
    queries = vertices[np.random.default_rng(1).choice(len(vertices), 300, replace=False)]
    engine = torvex.TorvexEngine(arrays.to_device(vertices), arrays.to_device(faces))
    fast, exact = run(arrays, engine, queries)
    expected = triangle_winding_numbers(vertices[faces], queries)
    np.testing.assert_allclose(exact, expected, atol=1e-5)
    assert np.abs(fast - exact).max() < 1e-3
    # a smooth closed surface: about a half at its vertices (valence no longer counts)
    assert np.all(np.abs(exact - 0.5) < 0.3), exact[np.abs(exact - 0.5) >= 0.3]
    assert abs(np.median(exact) - 0.5) < 0.05


@pytest.mark.parametrize("factor", [1.0, 1e-2, 1e-3, 1e-4])
def test_spot_near_its_surface_in_small_units(torvex, arrays, spot, factor):
    """Queries 1e-4 of the model's size off the surface: 1.7 mm and 0.17 mm
    copies of spot once had a tenth of them wrong, a copy 1e-4 across all."""
    vertices, faces = spot
    vertices = (vertices * np.float32(factor)).astype(np.float32)
    soup = vertices[faces]
    rng = np.random.default_rng(2)
    queries = surface_queries(soup, 400, 1e-4 * size_of(vertices), rng)
    expected = triangle_winding_numbers(soup, queries)
    engine = torvex.TorvexEngine(arrays.to_device(vertices), arrays.to_device(faces))
    fast, exact = run(arrays, engine, queries)
    assert np.abs(exact - expected).max() < 1e-4
    assert np.abs(fast - expected).max() < 2e-2
    assert np.mean(np.abs(fast - expected)) < 2e-3
    assert np.array_equal(exact > 0.5, expected > 0.5)


def half_solid_angle_queries(soup, count, rng):
    """Points on the normal through random triangles' centroids at which the
    triangle subtends exactly a hemisphere's half (solid angle pi: denom = 0
    with det far from 0), found by bisection in float64."""
    out = []
    for t in soup[rng.integers(0, len(soup), count)].astype(np.float64):
        c = t.mean(axis=0)
        n = np.cross(t[1] - t[0], t[2] - t[0])
        n /= np.linalg.norm(n)
        lo, hi = 0.0, 10 * np.linalg.norm(t - c, axis=1).max()
        for _ in range(60):
            h = 0.5 * (lo + hi)
            a, b, cc = t - (c + h * n)
            la, lb, lc = np.linalg.norm(a), np.linalg.norm(b), np.linalg.norm(cc)
            denom = la * lb * lc + a @ b * lc + a @ cc * lb + b @ cc * la
            lo, hi = (h, hi) if denom < 0 else (lo, h)
        out.append(c + lo * n * (1 if len(out) % 2 == 0 else -1))
    return np.array(out, np.float32)


def test_the_bunny_close_to_its_surface(torvex, arrays, bunny):
    """1.6e-4 off the surface, about 1e-3 of the model's size, and where a
    small triangle's solid angle passes through +-pi (its contribution +-0.25,
    once taken for degenerate and counted as 0.5): once 17 of 2,000 such
    queries were off by up to 0.75, with inside and outside swapped."""
    vertices, faces = bunny
    soup = vertices[faces]
    rng = np.random.default_rng(3)
    queries = np.concatenate([surface_queries(soup, 300, 1.6e-4, rng), half_solid_angle_queries(soup, 100, rng)])
    expected = triangle_winding_numbers(soup, queries)
    engine = torvex.TorvexEngine(arrays.to_device(vertices), arrays.to_device(faces))
    fast, exact = run(arrays, engine, queries)
    assert np.abs(exact - expected).max() < 1e-4
    assert np.abs(fast - expected).max() < 2e-2
    assert np.array_equal(exact > 0.5, expected > 0.5)
    assert np.array_equal(fast > 0.5, expected > 0.5)


@pytest.mark.parametrize("factor", [1e-6, 1e-3, 1e3, 1e6])
def test_scaled_copies_give_the_same_winding_numbers(torvex, arrays, spot, factor):
    vertices, faces = spot
    soup = vertices[faces]
    rng = np.random.default_rng(4)
    lo, hi = vertices.min(axis=0), vertices.max(axis=0)
    queries = np.concatenate([
        rng.uniform(lo - 0.2 * (hi - lo), hi + 0.2 * (hi - lo), (150, 3)).astype(np.float32),
        surface_queries(soup, 150, 1e-4 * size_of(vertices), rng),
        vertices[:50]])
    unit = torvex.TorvexEngine(arrays.to_device(vertices), arrays.to_device(faces))
    fast_unit, exact_unit = run(arrays, unit, queries)
    scaled_vertices = (vertices * np.float32(factor)).astype(np.float32)
    scaled_queries = (queries * np.float32(factor)).astype(np.float32)
    copy = torvex.TorvexEngine(arrays.to_device(scaled_vertices), arrays.to_device(faces))
    fast, exact = run(arrays, copy, scaled_queries)
    # the scaled inputs are rounded anew: queries 1e-4 off the surface move
    # by up to 1e-3 of their distance, the winding numbers by less than 1e-4
    assert np.abs(exact - exact_unit).max() < 1e-4
    assert np.abs(exact - triangle_winding_numbers(scaled_vertices[faces], scaled_queries)).max() < 1e-4
    assert np.abs(fast - fast_unit).max() < 1e-2
    assert np.mean(np.abs(fast - exact)) < 2e-3

    # the centroid cloud, epsilon scaled with it, queries 1e-3 of the size off
    # the points (inside 2 epsilon: the smoothed core)
    points, normals = centroid_cloud(vertices, faces)
    near_points = (points[:200] + np.float32(1e-3 * size_of(vertices))).astype(np.float32)
    cloud_queries = np.concatenate([queries[:150], near_points])
    unit = torvex.TorvexEngine(arrays.to_device(points), arrays.to_device(normals))
    fast_unit, exact_unit = run(arrays, unit, cloud_queries, epsilon=0.01)
    copy = torvex.TorvexEngine(arrays.to_device((points * np.float32(factor)).astype(np.float32)),
                               arrays.to_device((normals * np.float32(factor * factor)).astype(np.float32)))
    fast, exact = run(arrays, copy, (cloud_queries * np.float32(factor)).astype(np.float32), epsilon=0.01 * factor)
    scale = np.abs(exact_unit).max()
    assert np.abs(exact - exact_unit).max() < 1e-4 * scale
    assert np.abs(fast - fast_unit).max() < 1e-2 * scale


# ---- point clouds ---------------------------------------------------------------

def centroid_cloud(vertices, faces):
    soup = vertices[faces]
    points = soup.mean(axis=1, dtype=np.float64).astype(np.float32)
    normals = (0.5 * np.cross(soup[:, 1] - soup[:, 0], soup[:, 2] - soup[:, 0])).astype(np.float32)
    return np.ascontiguousarray(points), np.ascontiguousarray(normals)


@pytest.mark.parametrize("epsilon", [0.004, 0.05, 0.2, 0.5, 1e30])
def test_compute_respects_epsilon_in_the_far_field(torvex, arrays, spot, epsilon):
    """Once 0.018 off at epsilon 0.2, 0.125 at 0.5 and 0.28 at 1e30, where
    every point is smoothed away and brute_force is 0."""
    points, normals = centroid_cloud(*spot)
    rng = np.random.default_rng(5)
    lo, hi = points.min(axis=0), points.max(axis=0)
    queries = np.concatenate([rng.uniform(lo - 0.2 * (hi - lo), hi + 0.2 * (hi - lo), (200, 3)),
                              points[rng.integers(0, len(points), 50)] + 0.01]).astype(np.float32)
    engine = torvex.TorvexEngine(arrays.to_device(points), arrays.to_device(normals))
    fast, exact = run(arrays, engine, queries, epsilon=epsilon)
    if epsilon < 1:
        expected = point_winding_numbers(points, normals, queries, epsilon)
        assert np.abs(exact - expected).max() < 1e-3
    else:
        assert np.all(exact == 0.0)
    assert np.abs(fast - exact).max() < 5e-3, np.abs(fast - exact).max()


@pytest.mark.parametrize("beta", [-1.0, 1e4])
@pytest.mark.parametrize("count", [33, 5825])
def test_a_leaf_of_one_point(torvex, arrays, spot, count, beta):
    """count = 1 mod 32: the last leaf holds a single point, a box of no size.
    Queries 1e-3 off each point (inside 2 epsilon) once gave -104 where
    brute_force gives -0.26."""
    points, normals = centroid_cloud(*spot)
    if count == 33:
        # 32 points close together and one far from them: two leaves
        points = np.concatenate([points[:32], points[:32].mean(axis=0, keepdims=True) + 0.8]).astype(np.float32)
        normals = normals[:33]
    else:
        points, normals = points[:count], normals[:count]
    # 1e-3 off every point (whichever ends up alone in the last leaf), and
    # 0.02 off the last one (past 2 epsilon)
    queries = np.concatenate([points + np.float32(1e-3), points[-1:] + np.float32(0.02)]).astype(np.float32)
    engine = torvex.TorvexEngine(arrays.to_device(points), arrays.to_device(normals))
    fast, exact = run(arrays, engine, queries, beta=beta)
    expected = point_winding_numbers(points, normals, queries, 0.004)
    scale = np.abs(expected).max()
    assert np.abs(exact - expected).max() < 1e-4 * scale
    tolerance = 1e-4 * scale if beta > 100 else 2e-2 * scale
    assert np.abs(fast - exact).max() < tolerance, (np.abs(fast - exact).max(), scale)


# ---- huge models and stacked copies ------------------------------------------------

@pytest.mark.parametrize("size", [3e10, 1.2e11, 1e12])
def test_huge_models_stay_finite_and_right(torvex, arrays, spot, size):
    vertices, faces = spot
    vertices = (vertices * np.float32(size / size_of(vertices))).astype(np.float32)
    soup = vertices[faces]
    rng = np.random.default_rng(7)
    lo, hi = vertices.min(axis=0), vertices.max(axis=0)
    queries = np.concatenate([rng.uniform(lo - 0.2 * (hi - lo), hi + 0.2 * (hi - lo), (200, 3)),
                              surface_queries(soup, 100, 1e-3 * size, rng)]).astype(np.float32)
    engine = torvex.TorvexEngine(arrays.to_device(vertices), arrays.to_device(faces))
    fast, exact = run(arrays, engine, queries)
    assert np.all(np.isfinite(fast)) and np.all(np.isfinite(exact))
    assert np.abs(exact - triangle_winding_numbers(soup, queries)).max() < 1e-4
    assert np.mean(np.abs(fast - exact)) < 2e-3
    assert np.abs(fast - exact).max() < 5e-2

    points, normals = centroid_cloud(vertices, faces)
    cloud = torvex.TorvexEngine(arrays.to_device(points), arrays.to_device(normals))
    epsilon = 0.004 * size
    fast, exact = run(arrays, cloud, queries, epsilon=epsilon)
    assert np.all(np.isfinite(fast)) and np.all(np.isfinite(exact))
    assert np.mean(np.abs(fast - exact)) < 2e-3


@pytest.mark.parametrize("copies", [200, 1000, 5000])
def test_stacked_copies_of_one_triangle(torvex, arrays, spot, copies):
    """1,000 copies of one triangle once gave +inf for most queries: their
    moments leave half precision's range, and such expansions are opened."""
    vertices, faces = spot
    triangle = vertices[faces[0]]
    soup = np.ascontiguousarray(np.repeat(triangle[None], copies, axis=0), np.float32)
    rng = np.random.default_rng(8)
    centre = triangle.mean(axis=0)
    size = size_of(triangle)
    queries = (centre + rng.normal(0.0, 3 * size, (500, 3))).astype(np.float32)
    engine = torvex.TorvexEngine(arrays.to_device(soup))
    fast, exact = run(arrays, engine, queries)
    expected = copies * triangle_winding_numbers(soup[:1], queries)
    assert np.all(np.isfinite(fast))
    np.testing.assert_allclose(exact, expected, rtol=1e-4, atol=1e-4 * copies)
    assert np.abs(fast - exact).max() < 1e-2 * copies
