"""Generalised winding numbers of triangle meshes and oriented point clouds.

    import torvex
    vertices, faces = torvex.load_mesh("bunny.obj")
    w = torvex.winding_number(vertices, faces, points)      # (Q,) float32
    inside = torvex.contains(vertices, faces, points)       # (Q,) bool

    engine = torvex.Engine(vertices, faces)                 # build once
    w = engine.compute(points, beta=3.0)                    # query often
    grid = engine.grid(128)                                 # a torvex.Grid
    volume = grid.values                                    # (128, 128, 128)
    vertices, faces = grid.mesh()                           # its 0.5 level (scikit-image)

Arrays may come from NumPy, PyTorch, CuPy or JAX, in any float dtype, any
integer index dtype and any layout; results have the kind and device of the
query points. ``Engine.raw`` is the underlying ``torvex_module.TorvexEngine``.
"""

from importlib.metadata import PackageNotFoundError, version as _version

from ._distance import Closest
from ._engine import Engine, closest_point, contains, grid, signed_distance, winding_number
from ._grid import Grid
from .io import MeshFileError, load_mesh, load_points

try:
    __version__ = _version("torvex")
except PackageNotFoundError:  # the sources, not installed
    __version__ = "0+unknown"

__all__ = ["Closest", "Engine", "Grid", "MeshFileError", "__version__", "closest_point", "contains", "grid",
           "load_mesh", "load_points", "signed_distance", "winding_number"]
