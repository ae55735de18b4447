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

    unit, scaled = torvex.orient_normals(points)            # a cloud without normals
    cloud = torvex.Engine(points, normals=scaled)
    g = cloud.gradient(queries)                             # (Q, 3): dw/dq

torvex.torch and torvex.jax (imported on their own) make the point-cloud
winding number differentiable in PyTorch and JAX.

Arrays may come from NumPy, PyTorch, CuPy or JAX, in any float dtype, any
integer index dtype and any layout; results have the kind and device of the
query points. ``Engine.raw`` is the underlying ``torvex_module.TorvexEngine``.
"""

from importlib.metadata import PackageNotFoundError, version as _version

from ._distance import Closest
from ._engine import Engine, closest_point, contains, grid, signed_distance, winding_number
from ._grid import Grid
from ._orient import orient_normals, pca_normals
from .io import MeshFileError, load_mesh, load_points

try:
    __version__ = _version("torvex")
except PackageNotFoundError:  # the sources, not installed
    __version__ = "0+unknown"

__all__ = ["Closest", "Engine", "Grid", "MeshFileError", "__version__", "closest_point", "contains", "grid",
           "load_mesh", "load_points", "orient_normals", "pca_normals", "signed_distance", "winding_number"]
