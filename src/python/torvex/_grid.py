"""`Grid`: values on a regular grid of points, with the box they lie in."""

import numpy as np

# The level set that is the surface of each kind of field: a winding number
# crosses 0.5 on a closed surface, an occupancy flips there, a signed distance
# is 0 on it.
SURFACE_LEVELS = {"winding_number": 0.5, "occupancy": 0.5, "sdf": 0.0, "distance": None}


def _host(values):
    """`values` as a NumPy array: a copy for GPU arrays, computed for lazy ones."""
    if type(values).__module__.split(".")[0] in ("torch", "cupy", "jax", "jaxlib"):
        from . import _convert

        return _convert.to_numpy(values, _convert.kind_of("values", values))
    return np.asarray(values)


class Grid:
    """Values of a field on a regular grid of points, shape (nx, ny, nz).

    Point (i, j, k) lies at ``lo + spacing * (i, j, k)``; the grid's first and
    last points are the corners `lo` and `hi` of its box. `values` is the
    array as computed (of the kind and device of the model's arrays);
    ``np.asarray(grid)`` gives it as a NumPy array. `field` names what the
    values are: "winding_number", "occupancy" (booleans, winding number above
    0.5), "sdf" (signed distance, negative inside) or "distance" (unsigned).
    """

    def __init__(self, values, lo, hi, field="winding_number"):
        if field not in SURFACE_LEVELS:
            raise ValueError(f"field must be one of {', '.join(map(repr, SURFACE_LEVELS))}, got {field!r}")
        shape = tuple(int(n) for n in values.shape)
        if len(shape) != 3 or min(shape) < 2:
            raise ValueError(f"a grid's values need shape (nx, ny, nz), each at least 2, got {shape}")
        lo = np.array(lo, dtype=np.float64).reshape(3)
        hi = np.array(hi, dtype=np.float64).reshape(3)
        if not (np.isfinite(lo).all() and np.isfinite(hi).all() and (hi > lo).all()):
            raise ValueError(f"a grid's box needs finite corners with hi above lo, got {lo.tolist()}, {hi.tolist()}")
        # Kept as given: a GPU array stays on its device, a lazy one unevaluated.
        self.values = values
        self.lo, self.hi, self.field = lo, hi, field

    @property
    def shape(self):
        """(nx, ny, nz)."""
        return tuple(int(n) for n in self.values.shape)

    @property
    def spacing(self):
        """Distance between neighbouring points along each axis: (hi - lo) / (n - 1)."""
        return (self.hi - self.lo) / (np.asarray(self.shape, dtype=np.float64) - 1)

    def axes(self):
        """The coordinates of the grid's points along x, y and z: three float64 vectors."""
        return tuple(np.linspace(self.lo[k], self.hi[k], n) for k, n in enumerate(self.shape))

    def points(self):
        """Every point of the grid, (nx, ny, nz, 3) float64."""
        return np.stack(np.meshgrid(*self.axes(), indexing="ij"), axis=-1)

    def __array__(self, dtype=None, copy=None):
        values = _host(self.values)
        return values if dtype is None else values.astype(dtype, copy=False)

    def __repr__(self):
        box = ", ".join(f"({', '.join(f'{x:.4g}' for x in corner)})" for corner in (self.lo, self.hi))
        return f"Grid({self.field}, {' x '.join(map(str, self.shape))} points from {box})"

    def to_zarr(self, path, resume=False, progress=True, compressors="fast"):
        """Writes the grid to a Zarr array at `path`, chunk by chunk (the
        chunks of lazy Dask values are computed as they are written), with
        `lo`, `hi`, `spacing` and `field` as its attributes; returns how many
        chunks it wrote. `resume=True` keeps what an interrupted run of the same
        grid wrote and computes only the missing chunks. `compressors`: see
        `torvex.dask.to_zarr`. Needs the optional dependencies:
        ``pip install torvex[dask]``."""
        from . import dask as _dask

        return _dask.to_zarr(self, path, resume=resume, progress=progress, compressors=compressors)

    def mesh(self, level=None):
        """The surface where the field crosses `level`, as vertices (M, 3)
        float64 and triangles (N, 3) int64 in the model's coordinates,
        counter-clockwise seen from outside (where the winding number or
        occupancy is below the level, or the signed distance above it).

        `level` defaults to the field's surface: 0.5 for winding numbers and
        occupancy, 0 for signed distances. Marching cubes of scikit-image (an
        optional dependency: ``pip install scikit-image``).
        """
        if self.field == "distance":
            raise ValueError("a distance grid has no inside and outside to mesh: take field='sdf'")
        try:
            from skimage.measure import marching_cubes
        except ImportError:
            raise ImportError("Grid.mesh needs scikit-image: pip install scikit-image") from None
        level = SURFACE_LEVELS[self.field] if level is None else float(level)
        values = np.asarray(self, dtype=np.float32)
        low, high = float(values.min()), float(values.max())
        if not low < level < high:
            raise ValueError(f"the {self.field} values lie in [{low:.4g}, {high:.4g}]: no surface at the level "
                             f"{level:g} in this grid")
        # scikit-image's "descent" faces the triangles' fronts towards larger
        # values: right for a signed distance, which grows outwards; the other
        # fields grow inwards.
        direction = "descent" if self.field == "sdf" else "ascent"
        vertices, faces, _, _ = marching_cubes(values, level, spacing=tuple(self.spacing),
                                               gradient_direction=direction)
        return vertices.astype(np.float64) + self.lo, faces.astype(np.int64)
