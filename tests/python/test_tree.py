"""The tree through the Python module: models of any size in the caller's
units, and inputs with non-finite coordinates.

The engine stores its geometry multiplied by a power of two chosen from the
scene box, so a model in millimetres or one a thousandth of a unit across is
built with finite expansions and answers like the same model in metres. The
comparisons use the accuracy targets of the compute tests: a mean absolute
error of at most 2e-3 against brute_force at the default beta.
"""

import numpy as np
import pytest

from reference import load_obj


def mesh_engine(torvex, arrays, vertices, faces):
    return torvex.TorvexEngine(arrays.to_device(vertices), arrays.to_device(faces))


def values(arrays, result):
    return arrays.to_numpy(result)


def box_queries(vertices, n, rng):
    lo, hi = vertices.min(axis=0), vertices.max(axis=0)
    extent = hi - lo
    return rng.uniform(lo - 0.25 * extent, hi + 0.25 * extent, size=(n, 3)).astype(np.float32)


@pytest.mark.parametrize("factor", [1e3, 1e6, 1e-3])
def test_models_of_any_size_keep_their_accuracy(torvex, arrays, mesh_dir, factor):
    vertices, faces = load_obj(mesh_dir / "spot.obj")
    rng = np.random.default_rng(7)
    queries = box_queries(vertices, 2000, rng)
    scaled_vertices = (vertices * np.float32(factor)).astype(np.float32)
    scaled_queries = (queries * np.float32(factor)).astype(np.float32)
    engine = mesh_engine(torvex, arrays, scaled_vertices, faces)
    fast = values(arrays, engine.compute(arrays.to_device(scaled_queries)))
    exact = values(arrays, engine.brute_force(arrays.to_device(scaled_queries)))
    assert np.all(np.isfinite(fast))
    assert np.mean(np.abs(fast - exact)) <= 2e-3
    # The same model in metres: the same winding numbers up to the
    # approximation error.
    unit = mesh_engine(torvex, arrays, vertices, faces)
    reference = values(arrays, unit.compute(arrays.to_device(queries)))
    assert np.mean(np.abs(fast - reference)) <= 2e-3


@pytest.mark.parametrize("bad", [np.nan, np.inf, -np.inf])
def test_non_finite_coordinates_still_build(torvex, arrays, bad):
    rng = np.random.default_rng(3)
    points = rng.uniform(-1.0, 1.0, size=(4000, 3)).astype(np.float32)
    normals = rng.normal(0.0, 1e-3, size=(4000, 3)).astype(np.float32)
    points[::97, 1] = bad
    engine = torvex.TorvexEngine(arrays.to_device(points), arrays.to_device(normals))
    result = values(arrays, engine.compute(arrays.to_device(points[:64].copy())))
    assert result.shape == (64,)
    assert "digraph BVH8" in engine.dump()
