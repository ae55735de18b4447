"""What the distance queries share: the `Closest` result and the conversion of
the extension's element indices."""

import numbers
from typing import Any, NamedTuple

import numpy as np

# The extension's "no element" index; the package gives -1 instead.
NO_ELEMENT = 0xFFFFFFFF


class Closest(NamedTuple):
    """Closest points of a model to query points (..., 3), each array of the
    kind and device of the points.

    `distance` (...) float32: distance to the closest point; inf where nothing
    lies within `max_distance`. `point` (..., 3) float32: the closest point (a
    point cloud's own point). `element` (...) int64: index of the closest
    triangle (row of `faces`, or of the soup) or point, -1 where none; of
    elements at the same distance any one is taken. `barycentric` (..., 3)
    float32: the point's coordinates (u, v, w) on its triangle, point = u p0 +
    v p1 + w p2; None for point clouds.
    """

    distance: Any
    point: Any
    element: Any
    barycentric: Any


def max_distance_argument(value):
    """The extension's search radius for `max_distance` (None: no limit, -1)."""
    if value is None:
        return -1.0
    if isinstance(value, bool) or not isinstance(value, numbers.Real):
        raise TypeError(f"max_distance must be a number or None, not {type(value).__name__}")
    value = float(value)
    if not value > 0:
        raise ValueError(f"max_distance must be positive (None: no limit), got {value!r}")
    return -1.0 if value == float("inf") else value


def element_indices(x, kind):
    """uint32 element indices as int64 with -1 for none, of the same kind."""
    if kind.framework == "torch":
        import torch

        y = x.to(torch.int64)
        return torch.where(y == NO_ELEMENT, torch.full_like(y, -1), y)
    if kind.framework == "cupy":
        import cupy

        y = x.astype(cupy.int64)
        return cupy.where(y == NO_ELEMENT, -1, y)
    if kind.framework == "jax":
        import jax.numpy as jnp

        # Without jax_enable_x64 JAX keeps 32-bit integers; the index is then int32.
        return jnp.where(x == NO_ELEMENT, -1, x.astype(jnp.int64))
    y = np.asarray(x).astype(np.int64)
    y[y == NO_ELEMENT] = -1
    return y
