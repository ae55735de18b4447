"""brute_force on real meshes and point clouds against a double-precision sum.

Tolerance. Every element's contribution is evaluated in single precision
(unit roundoff u = 2^-24). For a triangle, the rounding of a = p0 - q, b, c
and of the products and sums in det and denom perturbs each of them by at
most c * u * |a| |b| |c| with c about 10 (a few roundings per term, four
terms), so atan2(det, denom) / 2 pi moves by at most c * u * e_i with
e_i = |a| |b| |c| / (2 pi hypot(det, denom)): about 1 / 8 pi for a distant
triangle (denom is then about 4 |a| |b| |c|), large only for a query close
to an element (where the winding number itself is ill-conditioned). For a point, d = p - q, n . d, r^3 and
the radial factor W carry a few roundings each, so
e_i = (|n| |d| |W| + |n . d| (erf t + 1.13 t exp(-t^2)) / r^3) / 4 pi (the
second term only where erf(t) - 1.13 t exp(-t^2) is evaluated, to bound its
cancellation). The roundings of different elements are
independent and of either sign, so the error of the sum grows with the root
sum of squares, not the plain sum, of the element bounds. The relative
rounding of each value (atan2f or the final products) and the compensated
summation add at most 2 u sum |w_i|. The test allows
24 u sqrt(sum e_i^2) + 2 u sum |w_i| + 1e-9: c about 10, with room for the
approximate division and square root of the GPU's fast arithmetic. On these
inputs the errors seen stay below a third of it, while the allowance itself
stays near 1e-5 (triangles) and 1e-7 (points, median) of winding numbers
of order 1.
"""

import numpy as np
import pytest

from reference import load_obj, point_reference, triangle_reference

U = 2.0 ** -24
MESHES = [("spot.obj", True), ("cow.obj", True), ("teapot.obj", False), ("stanford-bunny.obj", False)]


def tolerance(rss, absolute):
    return 24 * U * rss + 2 * U * absolute + 1e-9


def sample_queries(vertices, soup, rng, box_count=96, surface_count=64):
    """Queries uniform in the box grown by 20% per side, and queries off random
    triangles' centroids along their normals at 1e-4 to 1e-2 of the diagonal,
    on both sides."""
    low, high = vertices.min(axis=0), vertices.max(axis=0)
    extent = high - low
    in_box = rng.uniform(low - 0.2 * extent, high + 0.2 * extent, (box_count, 3))
    picked = soup[rng.integers(0, len(soup), surface_count)].astype(np.float64)
    normal = np.cross(picked[:, 1] - picked[:, 0], picked[:, 2] - picked[:, 0])
    normal /= np.linalg.norm(normal, axis=1, keepdims=True)
    offset = np.linalg.norm(extent) * 10.0 ** rng.uniform(-4, -2, surface_count)
    offset *= rng.choice([-1.0, 1.0], surface_count)
    near = picked.mean(axis=1) + normal * offset[:, None]
    return np.concatenate([in_box, near]).astype(np.float32)


def brute_force(torvex, arrays, engine, queries, **kwargs):
    return arrays.to_numpy(engine.brute_force(arrays.to_device(queries), **kwargs))


@pytest.mark.parametrize("name,closed", MESHES)
def test_triangles_and_meshes_match_a_double_precision_sum(torvex, arrays, mesh_dir, name, closed):
    vertices, faces = load_obj(mesh_dir / name)
    soup = vertices[faces]
    rng = np.random.default_rng(len(faces))
    queries = sample_queries(vertices, soup, rng)
    expected, rss, absolute = triangle_reference(soup, queries)

    from_soup = brute_force(torvex, arrays, torvex.TorvexEngine(arrays.to_device(soup)), queries)
    from_mesh = brute_force(torvex, arrays, torvex.TorvexEngine(arrays.to_device(vertices),
                                                                arrays.to_device(faces)), queries)
    assert from_soup.dtype == np.float32 and from_soup.shape == (len(queries),)
    np.testing.assert_array_equal(from_mesh, from_soup)  # same soup, same order, same sums
    error = np.abs(from_soup - expected)
    assert np.all(error <= tolerance(rss, absolute)), (error.max(), np.argmax(error / tolerance(rss, absolute)))
    if closed:
        # Away from the surface a closed mesh is 0 or 1 (both occur here).
        far = np.abs(expected - np.round(expected)) < 1e-3
        assert np.all(np.abs(from_soup[far] - np.round(expected[far])) < 1e-3)
        assert {0.0, 1.0} <= set(np.round(expected[far]).tolist())


@pytest.mark.parametrize("epsilon", [-1.0, 0.0, 0.02])
@pytest.mark.parametrize("name", ["spot.obj", "teapot.obj"])
def test_point_clouds_match_a_double_precision_sum(torvex, arrays, mesh_dir, name, epsilon):
    # Triangle centroids with their area-scaled normals.
    vertices, faces = load_obj(mesh_dir / name)
    soup = vertices[faces]
    points = np.ascontiguousarray(soup.mean(axis=1, dtype=np.float64).astype(np.float32))
    normals = (0.5 * np.cross(soup[:, 1] - soup[:, 0], soup[:, 2] - soup[:, 0])).astype(np.float32)
    rng = np.random.default_rng(7 + len(faces))
    queries = sample_queries(vertices, soup, rng)
    queries[-1] = points[3]  # exactly on a point: that point contributes nothing
    applied = 0.004 if epsilon < 0 else epsilon
    expected, rss, absolute, on_boundary = point_reference(points, normals, queries, applied)

    engine = torvex.TorvexEngine(arrays.to_device(points), arrays.to_device(normals))
    result = brute_force(torvex, arrays, engine, queries, epsilon=epsilon)
    checked = ~on_boundary
    assert checked.sum() >= len(queries) - 2
    error = np.abs(result - expected)
    bound = tolerance(rss, absolute)
    assert np.all(error[checked] <= bound[checked]), (error[checked].max(), np.argmax((error / bound)[checked]))


def test_defaults_empty_queries_and_an_indexed_mesh(torvex, arrays):
    from conftest import tetrahedron

    vertices, indices = tetrahedron()
    engine = torvex.TorvexEngine(arrays.to_device(vertices), arrays.to_device(indices))
    queries = np.array([[0.25, 0.25, 0.25], [5.0, -4.0, 3.0], [0.0, 0.0, 0.0]], np.float32)
    # Inside, far outside (the tetrahedron's 4 solid angles cancel to within
    # float rounding), and on a vertex shared by three faces: nothing from
    # them (the principal value) and the fourth face's own share.
    result = brute_force(torvex, arrays, engine, queries)
    far_face = np.array([[1, 0, 0], [0, 1, 0], [0, 0, 1]], np.float64)
    a, b, c = far_face
    own = np.arctan2(a @ np.cross(b, c), 1 + a @ b + a @ c + b @ c) / (2 * np.pi)
    np.testing.assert_allclose(result, [1.0, 0.0, own], atol=1e-6)

    empty = engine.brute_force(arrays.to_device(np.zeros((0, 3), np.float32)))
    assert arrays.to_numpy(empty).shape == (0,)

    points = np.random.default_rng(5).normal(size=(100, 3)).astype(np.float32)
    normals = np.random.default_rng(6).normal(size=(100, 3)).astype(np.float32)
    cloud = torvex.TorvexEngine(arrays.to_device(points), arrays.to_device(normals))
    near = (points[:50] + 1e-3).astype(np.float32)
    default = brute_force(torvex, arrays, cloud, near)
    np.testing.assert_array_equal(default, brute_force(torvex, arrays, cloud, near, epsilon=0.004))
    np.testing.assert_array_equal(default, brute_force(torvex, arrays, cloud, near, epsilon=-3.0, stream=0))
    assert not np.array_equal(default, brute_force(torvex, arrays, cloud, near, epsilon=0.0))
