"""Queries just off a face get the exact winding number; only a query on a
triangle, to within the rounding of its float inputs, gets the triangle's
principal value.

SDF and occupancy data are sampled 1e-6 to 1e-4 of the model's size from the
surface: in float, det and denom of a triangle's solid angle cannot tell such
a query from one on the face, and a snap there was off by a half. The
reference is the tests' float64 sum over the same float inputs.
"""

import numpy as np
import pytest

import torvex
from reference import load_obj, triangle_winding_numbers


def evaluate(soup, queries):
    """compute and brute_force of a soup at queries, as float64."""
    engine = torvex.Engine(soup)
    q = np.ascontiguousarray(queries, np.float32)
    fast = np.asarray(engine.compute(q, progress=False), np.float64)
    exact = np.asarray(engine.brute_force(q, progress=False), np.float64)
    return fast, exact


def unit_triangle():
    return np.array([[[0, 0, 0], [1, 0, 0], [0, 1, 0]]], np.float32)


def cube(half=1.0):
    """The closed cube [-half, half]^3, outward, 12 triangles."""
    v = np.array([[x, y, z] for x in (-half, half) for y in (-half, half) for z in (-half, half)], np.float32)
    quads = [(0, 1, 3, 2), (4, 6, 7, 5), (0, 4, 5, 1), (2, 3, 7, 6), (0, 2, 6, 4), (1, 5, 7, 3)]
    faces = [t for a, b, c, d in quads for t in ((a, b, c), (a, c, d))]
    return v[np.array(faces)]


def flat_model():
    """An open, non-symmetric fan of 9 triangles in the plane z = 0 (a
    lopsided polygon), counter-clockwise seen from +z; the largest is first."""
    rng = np.random.default_rng(4)
    angles = np.sort(rng.uniform(0, 2 * np.pi, 10))
    radii = rng.uniform(0.5, 2.0, 10)
    rim = np.stack([radii * np.cos(angles), radii * np.sin(angles), np.zeros(10)], axis=1)
    centre = np.array([0.1, -0.2, 0.0])
    soup = np.array([[centre, rim[k], rim[k + 1]] for k in range(9)], np.float32)
    area = 0.5 * np.linalg.norm(np.cross(soup[:, 1] - soup[:, 0], soup[:, 2] - soup[:, 0]), axis=1)
    return soup[np.argsort(-area)]


def off_face(soup, index, heights):
    """Points above (positive height) and below the centroid of soup[index],
    by `heights` times the triangle's longest edge, along its normal."""
    t = soup[index].astype(np.float64)
    n = np.cross(t[1] - t[0], t[2] - t[0])
    n /= np.linalg.norm(n)
    size = max(np.linalg.norm(t[1] - t[0]), np.linalg.norm(t[2] - t[1]), np.linalg.norm(t[0] - t[2]))
    return (t.mean(axis=0) + np.outer(np.asarray(heights) * size, n)).astype(np.float32)


CASES = [
    # name, soup, queries, the exact value where the case pins it
    ("a lone triangle, 5e-7 in front", unit_triangle(), [[0.25, 0.25, 5e-7]], [-0.4999995]),
    ("a lone triangle, 5e-7 behind", unit_triangle(), [[0.25, 0.25, -5e-7]], [0.4999995]),
    ("the cube, 1e-6 inside a face", cube(), [[0.3, 0.2, 0.999999]], [1.0]),
    ("the cube, 1e-6 outside a face", cube(), [[0.3, 0.2, 1.000001]], [0.0]),
    ("a flat model, 1e-7 and 1e-6 above and below its largest faces", flat_model(),
     np.concatenate([off_face(flat_model(), i, [1e-7, -1e-7, 1e-6, -1e-6]) for i in range(3)]), None),
]


@pytest.mark.parametrize("name, soup, queries, pinned", CASES, ids=[c[0] for c in CASES])
def test_queries_just_off_a_face_get_the_exact_value(name, soup, queries, pinned):
    queries = np.asarray(queries, np.float32)
    expected = triangle_winding_numbers(soup, queries)
    if pinned is not None:
        np.testing.assert_allclose(expected, pinned, atol=2e-6)  # the reference itself
    else:
        assert np.all(np.abs(np.abs(expected) - 0.5) < 1e-3), expected  # a half-space each, not a snap
    fast, exact = evaluate(soup, queries)
    np.testing.assert_allclose(exact, expected, atol=2e-6, err_msg=name)
    np.testing.assert_allclose(fast, expected, atol=2e-6, err_msg=name)


PRINCIPAL = [
    # name, soup, queries, whether every query lies in the plane of every triangle
    ("a lone triangle: vertices, edges, face, in the plane outside", unit_triangle(),
     [[0, 0, 0], [1, 0, 0], [0, 1, 0], [0.5, 0, 0], [0.5, 0.5, 0], [0, 0.25, 0], [0.25, 0.25, 0],
      [1, 1, 0], [-0.5, 0.2, 0]], True),
    ("the cube: on a face, an edge, a corner", cube(), [[0.3, 0.2, 1.0], [1.0, 0.3, 1.0], [1.0, 1.0, 1.0]], False),
    ("a flat model: in its plane, on faces and outside", flat_model(),
     np.concatenate([off_face(flat_model(), i, [0.0]) * np.float32([1, 1, 0]) for i in range(9)]
                    + [np.float32([[5.0, 5.0, 0.0], [0.1, -0.2, 0.0]])]), True),
]


@pytest.mark.parametrize("name, soup, queries, coplanar", PRINCIPAL, ids=[c[0] for c in PRINCIPAL])
def test_queries_on_a_triangle_keep_its_principal_value(name, soup, queries, coplanar):
    queries = np.asarray(queries, np.float32)
    expected = triangle_winding_numbers(soup, queries)
    fast, exact = evaluate(soup, queries)
    np.testing.assert_allclose(exact, expected, atol=1e-6, err_msg=name)
    np.testing.assert_allclose(fast, expected, atol=1e-6, err_msg=name)
    if coplanar:  # every term is a principal value or an in-plane zero
        np.testing.assert_array_equal(exact, 0.0)


def ulps_off_faces(soup, count, ulps, rng):
    """Points `ulps` float32 steps above and below random points of random
    faces, stepped along the coordinate axis closest to the face's normal."""
    picked = soup[rng.integers(0, len(soup), count)].astype(np.float64)
    weights = rng.dirichlet(np.ones(3), count)
    on = np.einsum("qk,qkd->qd", weights, picked).astype(np.float32)
    normal = np.cross(picked[:, 1] - picked[:, 0], picked[:, 2] - picked[:, 0])
    axis = np.argmax(np.abs(normal), axis=1)
    out = []
    for direction in (np.inf, -np.inf):
        q = on.copy()
        rows = np.arange(count)
        for _ in range(ulps):
            q[rows, axis] = np.nextafter(q[rows, axis], np.float32(direction))
        out.append(q)
    return np.concatenate(out)


@pytest.mark.parametrize("mesh", ["spot.obj", "stanford-bunny.obj", "fandisk.obj"])
def test_queries_a_few_ulps_off_a_meshes_faces(mesh_dir, mesh):
    vertices, faces = load_obj(mesh_dir / mesh)
    soup = vertices[faces]
    rng = np.random.default_rng(7)
    queries = np.concatenate([ulps_off_faces(soup, 40, k, rng) for k in (1, 4, 16, 256)])
    expected = triangle_winding_numbers(soup, queries)
    engine = torvex.Engine(vertices, faces)
    exact = np.asarray(engine.brute_force(queries, progress=False), np.float64)
    fast = np.asarray(engine.compute(queries, progress=False), np.float64)
    # brute force sums every term in float; a snap of a nearby face is off by about a half
    assert np.abs(exact - expected).max() < 1e-4
    assert np.abs(fast - expected).max() < 2e-2
    assert np.mean(np.abs(fast - expected)) < 2e-3
