"""Models far from unit size: the element terms depend on no unit, so a vertex
query of a tetrahedron and queries near a point of a huge cloud give the same
values at every size, inside the engine's power-of-two storage scale."""

import math

import numpy as np
import pytest

def tetrahedron_soup():
    v = np.array([[0, 0, 0], [1, 0, 0], [0, 1, 0], [0, 0, 1]], np.float64)
    faces = [(0, 2, 1), (0, 1, 3), (0, 3, 2), (1, 2, 3)]
    return np.array([[v[i] for i in f] for f in faces])


@pytest.mark.parametrize("k", [0, 30, 36, 40, -30, -40])
def test_a_vertex_query_gets_the_principal_value_at_every_size(k, torvex, arrays):
    # At vertex 0 three faces touch the query and give nothing (the principal
    # value); the opposite face subtends an eighth of the sphere.
    soup = (tetrahedron_soup() * 2.0 ** k).astype(np.float32)
    engine = torvex.TorvexEngine(arrays.to_device(soup))
    queries = arrays.to_device(np.zeros((1, 3), np.float32))
    assert arrays.to_numpy(engine.brute_force(queries))[0] == pytest.approx(0.125, abs=1e-6)
    assert arrays.to_numpy(engine.compute(queries, beta=1e6))[0] == pytest.approx(0.125, abs=1e-6)


def smoothed_dipole(distance, epsilon=0.004):
    """A unit normal's contribution at `distance` behind it, in double precision."""
    t = distance / epsilon
    if t < 0.1:
        w = 4.0 / (3.0 * math.sqrt(math.pi)) / epsilon ** 3
    elif t < 2.0:
        w = (math.erf(t) - 2.0 / math.sqrt(math.pi) * t * math.exp(-t * t)) / distance ** 3
    else:
        w = 1.0 / distance ** 3
    return distance * w / (4.0 * math.pi)


@pytest.mark.parametrize("k", [0, 20, 30, 36, 40])
def test_queries_near_a_point_of_a_huge_cloud_stay_finite_and_right(k, torvex, arrays):
    # The point sits at the origin; a far second point (zero normal) makes the
    # scene 2^k across, so the engine stores it scaled down.
    far = 2.0 ** k
    points = np.array([[0, 0, 0], [far, far, far]], np.float32)
    normals = np.array([[0, 0, 1], [0, 0, 0]], np.float32)
    engine = torvex.TorvexEngine(arrays.to_device(points), arrays.to_device(normals))
    distances = [1e-4, 0.004, 0.02]
    queries = arrays.to_device(np.array([[0, 0, -d] for d in distances], np.float32))
    for result in (engine.brute_force(queries), engine.compute(queries)):
        values = arrays.to_numpy(result)
        for d, value in zip(distances, values):
            assert value == pytest.approx(smoothed_dipole(d), rel=1e-4), (k, d)
