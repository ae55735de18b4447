"""`Engine`, the one-liners, and the chunked evaluation behind them."""

import collections
import concurrent.futures
import hashlib
import math
import numbers
import os
import threading

import numpy as np

try:
    from . import torvex_module
except ImportError:  # the sources used beside a build tree, whose extension is on sys.path
    import torvex_module

from . import _convert, _models, io
from ._distance import Closest, element_indices, max_distance_argument

# The extension's entries that build engines without printing the factory's line.
_factories = torvex_module._internal
from ._grid import Grid
from ._progress import progress_bar

# Queries per engine call on host arrays: bounds the memory of the converted
# copies and gives the progress bar its steps. Chunks have a fixed size (no
# value depends on how a call is cut), and the engine itself checks for an
# interrupt inside a call.
COMPUTE_CHUNK = 1 << 18
# Queries per call on GPU arrays: their converted copy and the engine's buffers
# stay within a few hundred MB.
GPU_CHUNK = 1 << 24
# Points of a grid evaluated per step of its progress bar.
GRID_SLAB = 1 << 16
# Engine.grid's fields and the Grid field each gives.
GRID_FIELDS = {"winding": "winding_number", "sdf": "sdf", "distance": "distance"}
# brute_force costs queries x elements; a chunk is about this many pairs.
BRUTE_FORCE_PAIRS = 1 << 27

# The range of beta in which compute keeps its accuracy promise, for meshes
# and point clouds alike: from 0.8 up, the largest |compute - brute_force| on
# the shared meshes stays below 0.025, and it grows fast below (up to 0.06 at
# 0.7, 0.1 at 0.6, 2 at 0.5), as bench/beta_range.py measures. What beta means
# is the walk's; when that changes, this range is measured again.
BETA_RANGE = (0.8, math.inf)

# A point cloud's default smoothing radius is this many times the median
# distance from a point to its EPSILON_NEIGHBOURS-th nearest neighbour, so
# the same relative smoothing at every scale (about the extension's fixed
# 0.004 for a cloud of a few thousand points a unit across). The spacing is
# measured at EPSILON_SAMPLE points at most.
EPSILON_SPACINGS = 0.25
EPSILON_NEIGHBOURS = 8
EPSILON_SAMPLE = 20000


def _device_ordinal(device, kinds):
    gpu = {k.device for k in kinds if k.device is not None}
    if len(gpu) > 1:
        raise ValueError(f"the model's arrays are on different CUDA devices: {sorted(gpu)}")
    if device is not None:
        if isinstance(device, bool) or not isinstance(device, numbers.Integral):
            raise TypeError(f"device must be a CUDA device ordinal (an int) or None, not {type(device).__name__}")
        device = int(device)
        count = torvex_module._internal.device_count()
        if not 0 <= device < count:
            raise ValueError(f"device must be between 0 and {count - 1} (the devices there are), got {device}")
        if gpu and device not in gpu:
            raise ValueError(f"device={device}, but the model's arrays are on CUDA device {gpu.pop()}")
        return device
    return gpu.pop() if gpu else 0


class Engine:
    """Winding numbers of one surface, built once and queried any number of times.

    ``Engine(vertices, faces)`` takes an indexed triangle mesh: vertices (M, 3)
    and faces (N, 3) of any integer dtype. ``Engine(triangles)`` takes a triangle
    soup (N, 3, 3). ``Engine(points, normals=normals)`` takes an oriented point
    cloud: points (N, 3) and normals (N, 3) whose length is the area each point
    stands for. Arrays may come from NumPy, PyTorch, CuPy or JAX, in any float
    dtype and any layout; they are converted once. ``device`` is the CUDA
    ordinal that host arrays are placed on (default: that of the GPU arrays
    given, else 0). A mesh or cloud object of another library may stand for
    the arrays: a ``trimesh.Trimesh``, an Open3D ``TriangleMesh`` or
    ``PointCloud`` (with normals; unit normals are scaled by each point's
    area, as `load_points` does) or a meshio mesh (its triangle, quad and
    polygon cells). An empty model (no elements) winds 0 everywhere.

    A point cloud's smoothing radius `epsilon` defaults to 0.25 times the
    median distance from a point to its 8th nearest neighbour (`Engine.epsilon`),
    the same relative smoothing at every scale.

    Counter-clockwise triangles seen from outside give 1 inside a closed
    surface and 0 outside. Unlike ``torvex_module.TorvexEngine``, an Engine
    prints nothing when it is built.
    """

    _epsilon = None

    def __init__(self, vertices, faces=None, *, normals=None, device=None):
        unpacked = _models.unpack(vertices)
        if unpacked is not None:
            if faces is not None or normals is not None:
                raise ValueError(f"a {unpacked[3]} holds its own faces or normals: pass it alone")
            vertices, faces, normals, _ = unpacked
            if normals is not None:
                normals = io.scale_normals(vertices, normals)
        if faces is not None and normals is not None:
            raise ValueError("pass faces (a triangle mesh) or normals (a point cloud), not both")
        kinds = [_convert.kind_of("vertices", vertices)]
        if faces is not None:
            kinds.append(_convert.kind_of("faces", faces))
        if normals is not None:
            kinds.append(_convert.kind_of("normals", normals))
        self._device = _device_ordinal(device, kinds)
        self._kind = kinds[0]
        if faces is not None:
            self._geometry = "mesh"
            v = _convert.floats("vertices", vertices, (None, 3), self._device)
            f = _convert.indices("faces", faces, v.rows, self._device)
            self._raw = _factories.engine_from_mesh(v.array, f.array, self._device)
            self._count = f.rows
        elif normals is not None:
            self._geometry = "points"
            v = _convert.floats("points", vertices, (None, 3), self._device)
            n = _convert.floats("normals", normals, (None, 3), self._device)
            if n.rows != v.rows:
                raise ValueError(f"normals must have one row per point: {n.rows} normals for {v.rows} points")
            self._raw = _factories.engine_from_points(v.array, n.array, self._device)
            self._count = v.rows
            self._epsilon = cloud_epsilon(_host_points(vertices, self._kind))
        else:
            shape = tuple(getattr(vertices, "shape", np.shape(vertices)))
            if len(shape) == 2 and shape[-1:] == (3,):
                raise ValueError(f"vertices of shape {shape} need faces= (a triangle mesh) or normals= "
                                 f"(a point cloud); a triangle soup has shape (N, 3, 3)")
            self._geometry = "soup"
            v = _convert.floats("vertices", vertices, (None, 3, 3), self._device)
            self._raw = _factories.engine_from_triangles(v.array, self._device)
            self._count = v.rows
        self._bounds = _bounds(vertices, self._kind, self._geometry == "soup")
        # What a pickle carries: a host copy of the arrays as built, so that
        # changing the caller's arrays afterwards changes neither.
        built = (v, f) if self._geometry == "mesh" else (v, n) if self._geometry == "points" else (v,)
        self._source = tuple(_host_copy(p) for p in built)
        self._digest = None

    @property
    def raw(self):
        """The underlying ``torvex_module.TorvexEngine``."""
        return self._raw

    @property
    def device(self):
        """CUDA ordinal of the engine."""
        return self._device

    @property
    def count(self):
        """Number of elements: triangles or points."""
        return self._count

    @property
    def epsilon(self):
        """A point cloud's default smoothing radius, derived from its spacing
        (see `Engine`); None for triangles, and for a cloud of fewer than two
        distinct points, which takes the extension's {epsilon}."""
        return self._epsilon

    @property
    def bounds(self):
        """The model's box: a (2, 3) float64 NumPy array, its lower and upper corner."""
        return self._bounds.copy()

    def compute(self, points, beta=None, epsilon=None, *, progress=True):
        """Winding numbers at `points` (..., 3) through the tree; shape (...), float32,
        of the same kind and device as `points`.

        `beta` sets the accuracy: larger is more precise and slower (default {beta_triangles}
        for triangles, {beta_points} for point clouds; one meaning on both builds, and
        about 1 matches libigl's default accuracy). It must lie in BETA_RANGE,
        0.8 and up, where compute keeps its accuracy.
        `epsilon` is the smoothing radius of point clouds (default
        `Engine.epsilon`, derived from the cloud's spacing).
        `progress=False` silences the progress bar shown when a call takes more
        than a few seconds. A Dask array of points gives a lazy Dask array,
        computed chunk by chunk wherever Dask runs it (see `torvex.dask`).
        """
        if _is_dask(points):
            return _lazy(self, "compute", points, beta=beta, epsilon=epsilon)
        beta = check_beta(beta)
        epsilon = self._check_epsilon(epsilon)
        return self._evaluate("points", points, COMPUTE_CHUNK, progress, "compute",
                              lambda q, s: self._raw.compute(q, beta, epsilon, s))

    def brute_force(self, points, epsilon=None, *, progress=True):
        """Exact winding numbers at `points` (..., 3): the sum over every element
        (slow; a reference). Same kinds, shapes and options as `compute`."""
        if _is_dask(points):
            return _lazy(self, "brute_force", points, epsilon=epsilon)
        epsilon = self._check_epsilon(epsilon)
        chunk = min(COMPUTE_CHUNK, max(1024, BRUTE_FORCE_PAIRS // max(self._count, 1)))
        return self._evaluate("points", points, chunk, progress, "brute_force",
                              lambda q, s: self._raw.brute_force(q, epsilon, s))

    def contains(self, points, orientation="outward", *, beta=None, progress=True):
        """True where `points` (..., 3) lie inside: the winding number above 0.5
        (`orientation` "outward", the default), or its magnitude above 0.5 ("any",
        for surfaces of unknown orientation). Boolean, of the same kind and
        device as `points`. Exactly as `brute_force`'s value decides it: walks
        with a proven error bound decide most points, the rest are summed
        exactly. `beta` is checked as for `compute` but changes nothing."""
        if _is_dask(points):
            return _lazy(self, "contains", points, orientation=orientation, beta=beta)
        if orientation not in ("outward", "any"):
            raise ValueError(f'orientation must be "outward" or "any", not {orientation!r}')
        check_beta(beta)
        epsilon = self._check_epsilon(None)  # a cloud's own smoothing, as compute's
        return self._evaluate("points", points, COMPUTE_CHUNK, progress, "contains",
                              lambda q, s: self._raw.contains(q, orientation, epsilon, s)) > 0.5

    def closest(self, points, max_distance=None, *, progress=True):
        """Closest points of the model to `points` (..., 3): a `torvex.Closest`
        (distance, point, element, barycentric) of the kind and device of `points`.

        Exact: every triangle is measured with the region-based closest point,
        the tree only decides which need measuring. `max_distance` (positive,
        default no limit) stops the search there: a query with nothing within
        it gets distance inf and element -1.
        """
        limit = max_distance_argument(max_distance)
        self._require_elements("closest")
        kind = _convert.kind_of("points", points)
        distance, point, element, barycentric = self._evaluate(
            "points", points, COMPUTE_CHUNK, progress, "closest", lambda q, s: self._raw.closest(q, limit, s),
            outputs=(((), np.float32), ((3,), np.float32), ((), np.uint32), ((3,), np.float32)))
        return Closest(distance, point, element_indices(element, kind),
                       None if self._geometry == "points" else barycentric)

    def distance(self, points, max_distance=None, *, progress=True):
        """Distances from `points` (..., 3) to the model, float32 of the kind and
        device of `points`; inf beyond `max_distance` (see `closest`)."""
        if _is_dask(points):
            return _lazy(self, "distance", points, max_distance=max_distance)
        return self.closest(points, max_distance, progress=progress).distance

    def signed_distance(self, points, beta=None, epsilon=None, *, progress=True):
        """Signed distances at `points` (..., 3): the distance to the model,
        negative where the winding number is above 0.5 (inside), so the sign
        holds for open, self-intersecting and doubly covered surfaces as the
        winding number does. The sign is decided as `contains` decides it,
        exactly as `brute_force`'s winding number would (`epsilon` as for
        `compute`); `beta` is accepted and not used. float32, of the kind and
        device of `points`.
        """
        if _is_dask(points):
            return _lazy(self, "signed_distance", points, beta=beta, epsilon=epsilon)
        beta = check_beta(beta)
        epsilon = self._check_epsilon(epsilon)
        self._require_elements("signed_distance")
        return self._evaluate("points", points, COMPUTE_CHUNK, progress, "signed_distance",
                              lambda q, s: self._raw.signed_distance(q, beta, epsilon, s))

    def _require_elements(self, name):
        if self._count == 0:
            raise ValueError(f"{name}: the model has no elements, so no point of it is closest to a query")

    def _check_epsilon(self, epsilon):
        if epsilon is None:
            return -1.0 if self._epsilon is None else self._epsilon
        return _convert.real_scalar("epsilon", epsilon, -1.0, 0.0, inclusive=True)

    def grid(self, resolution, bounds=None, beta=None, *, epsilon=None, occupancy=False, field="winding",
             progress=True):
        """Winding numbers on a regular grid of points, as a `torvex.Grid`
        whose `values` have shape (nx, ny, nz), float32 (booleans with
        ``occupancy=True``: winding number above 0.5). ``field="sdf"`` gives
        signed distances instead (`signed_distance`; the grid's `mesh()` is
        the surface at level 0) and ``field="distance"`` distances
        (`distance`; no surface to mesh).

        `resolution` is R (an R x R x R grid) or (nx, ny, nz). `bounds` is
        ((xmin, ymin, zmin), (xmax, ymax, zmax)); by default the model's box grown
        by 5% of its diagonal on every side. Point (i, j, k) lies at
        lo + (hi - lo) * (i, j, k) / (n - 1), both corners included. The values
        are of the same kind and device as the model's arrays. A grid whose
        values cannot fit in the memory available is refused (MemoryError)
        before anything is computed.
        """
        if field not in GRID_FIELDS:
            raise ValueError(f"field must be one of {', '.join(map(repr, GRID_FIELDS))}, got {field!r}")
        if occupancy and field != "winding":
            raise ValueError(f"occupancy=True is the winding number above 0.5: it takes field='winding', "
                             f"not {field!r}")
        shape = grid_shape(resolution)
        lo, hi = self.default_bounds(0.05) if bounds is None else _check_bounds(bounds)
        beta = None if beta is None else check_beta(beta)
        self._check_epsilon(epsilon)
        host = self._kind.device is None
        if host:
            check_grid_memory(shape, 1 if occupancy else 4)
        axes = [np.linspace(lo[k], hi[k], shape[k]) for k in range(3)]
        # One x slab of points at a time: the full grid of points is never held.
        slab = max(1, min(COMPUTE_CHUNK, GRID_SLAB) // (shape[1] * shape[2]))
        yz = np.stack(np.meshgrid(axes[1], axes[2], indexing="ij"), axis=-1).reshape(-1, 2)
        out = np.empty(shape, bool if occupancy else np.float32) if host else []

        def slab_points(start):
            xs = axes[0][start:start + slab]
            points = np.empty((len(xs), len(yz), 3), np.float32)
            points[..., 0] = xs[:, None]
            points[..., 1:] = yz[None]
            return points

        starts = range(0, shape[0], slab)
        # The next slab's points are written while the engine computes this
        # one (NumPy's copies and the engine both run without the lock): on
        # cheap models writing them took a sixth of the time.
        with progress_bar("grid", shape[0] * shape[1] * shape[2], progress) as bar, \
                concurrent.futures.ThreadPoolExecutor(1, thread_name_prefix="torvex-grid") as filler:
            pending = filler.submit(slab_points, starts[0])
            for i, start in enumerate(starts):
                points = pending.result()
                if i + 1 < len(starts):
                    pending = filler.submit(slab_points, starts[i + 1])
                xs_count = points.shape[0]
                points = _convert.from_numpy(points, self._kind)
                values = self._field_values(points, field, beta, epsilon)
                if occupancy:
                    values = values > 0.5
                values = values.reshape(xs_count, shape[1], shape[2])
                if host:
                    out[start:start + xs_count] = _convert.to_numpy(values, self._kind)
                else:
                    out.append(values)
                bar.update(points.shape[0] * points.shape[1])
        values = _convert.from_numpy(out, self._kind) if host else _convert.concatenate(out, self._kind)
        return Grid(values, lo, hi, "occupancy" if occupancy else GRID_FIELDS[field])

    def _field_values(self, points, field, beta=None, epsilon=None):
        """The values of grid field `field` ("winding", "sdf" or "distance") at
        `points`, without a progress bar: what `grid` and its Dask chunks fill."""
        if field == "sdf":
            return self.signed_distance(points, beta, epsilon, progress=False)
        if field == "distance":
            return self.distance(points, progress=False)
        return self.compute(points, beta, epsilon, progress=False)

    def default_bounds(self, grow=0.05):
        """The model's box grown by `grow` times its diagonal on every side, as
        (lo, hi) float64 NumPy vectors; a box of no size grows by 1."""
        lo, hi = self._bounds
        diagonal = float(np.linalg.norm(hi - lo))
        pad = grow * diagonal if diagonal > 0 else 1.0
        return lo - pad, hi + pad

    def dump(self):
        """The built tree as a Graphviz DOT document (str)."""
        return self._raw.dump()

    @property
    def digest(self):
        """Content hash of the geometry and build settings (hex str): equal
        for engines built from equal arrays, whatever their source."""
        if self._digest is None:
            self._digest = _digest(self._geometry, self._source, self._settings())
        return self._digest

    def _settings(self):
        # What the build derived from the caller's arrays rather than from the
        # float32 copies: the box and a cloud's default smoothing.
        return {"bounds": self._bounds, "epsilon": self._epsilon}

    def __reduce__(self):
        # The geometry travels, not the device memory: the receiving process
        # builds the engine once and keeps it for every later copy.
        return _engine_from_source, (self._geometry, self._source, self._device, self.digest, self._settings())

    def __dask_tokenize__(self):
        return ("torvex.Engine", self.digest, self._device)

    def gradient(self, points, beta=None, epsilon=None, *, progress=True):
        """Gradient of the winding number with respect to the query point at
        `points` (..., 3), through the tree with the rules of `compute` (a part
        far enough from a query contributes the derivative of its far field):
        shape (..., 3), float32, of the same kind and device as `points`."""
        beta = check_beta(beta)
        epsilon = self._check_epsilon(epsilon)
        return self._evaluate("points", points, COMPUTE_CHUNK, progress, "gradient",
                              lambda q, s: (self._raw.gradient(q, beta, epsilon, s),),
                              outputs=(((3,), np.float32),))[0]

    def brute_force_gradient(self, points, epsilon=None, *, progress=True):
        """The exact gradient at `points` (..., 3): every element's derivative
        summed (slow; a reference). Same kinds, shapes and options as `gradient`."""
        epsilon = self._check_epsilon(epsilon)
        chunk = min(COMPUTE_CHUNK, max(1024, BRUTE_FORCE_PAIRS // max(self._count, 1)))
        return self._evaluate("points", points, chunk, progress, "brute_force_gradient",
                              lambda q, s: (self._raw.brute_force_gradient(q, epsilon, s),),
                              outputs=(((3,), np.float32),))[0]

    @property
    def scaled_normals(self):
        """A point cloud's scaled normals (N, 3), float32, in the order given, of
        the kind and device of the model's arrays."""
        if self._geometry != "points":
            raise TypeError("scaled_normals: this engine holds triangles, which store no normals")
        normals = self._raw.scaled_normals  # a device array, also on the CPU build
        if self._kind.device is None:
            return _convert.from_numpy(device_rows_on_host(normals), self._kind)
        return _convert.result(normals, self._kind)

    def vjp(self, points, grad_output, beta=None, epsilon=None, *, exact=False):
        """The backward of `compute` for a point cloud: for the loss gradient
        `grad_output` (...) = dL/dw at `points` (..., 3), returns
        (grad_points (N, 3), grad_normals (N, 3), grad_queries (..., 3)), the
        gradients of L with respect to the cloud's points, its scaled normals
        and the query points, float32, of the kind and device of `points`.
        ``exact=True`` takes the exact sums (those of `brute_force`); otherwise
        the sums run through trees, with the accuracy of `compute` at `beta`."""
        if self._geometry != "points":
            raise TypeError("vjp: this engine holds triangles; the backward is computed for point clouds only")
        beta = check_beta(beta)
        epsilon = self._check_epsilon(epsilon)
        kind, flat, lead = _convert.rows_of_three("points", points)
        flat_g = grad_output.reshape(-1) if hasattr(grad_output, "reshape") else np.asarray(grad_output).reshape(-1)
        g = _convert.floats("grad_output", flat_g, (None,), self._device)
        if g.rows != flat.shape[0]:
            raise ValueError(f"grad_output must have one value per point: {g.rows} values for "
                             f"{flat.shape[0]} points")
        q = _convert.floats("points", flat, (None, 3), self._device)
        stream = _convert.stream_of(kind)
        if exact:
            parts = self._raw.brute_force_vjp(q.array, g.array, epsilon, stream)
        else:
            parts = self._raw.vjp(q.array, g.array, beta, epsilon, stream)
        out = [_convert.result(a, kind) for a in parts]
        out[2] = _convert.reshape(out[2], tuple(lead) + (3,))
        return tuple(out)

    def _evaluate(self, name, points, largest, progress, label, call, outputs=None):
        """`call` on `points` chunk by chunk. `outputs` lists the (trailing
        shape, dtype) of each array that `call` returns as a tuple; by default
        it returns one float32 vector and so does this."""
        single = outputs is None
        outputs = (((), np.float32),) if single else outputs
        kind, flat, lead = _convert.rows_of_three(name, points)
        total = int(flat.shape[0])
        if kind.device is not None and kind.device != self._device:
            raise ValueError(f"{name} is on CUDA device {kind.device}, but the engine is on device {self._device}")
        if total == 0:
            empty = [_convert.reshape(_convert.from_numpy(np.zeros((0,) + tail, dtype), kind), tuple(lead) + tail)
                     for tail, dtype in outputs]
            return empty[0] if single else tuple(empty)
        stream = _convert.stream_of(kind)
        host = kind.device is None
        values = [np.empty((total,) + tail, dtype) if host else [] for tail, dtype in outputs]
        # GPU calls return before their work is done: there, one call takes up
        # to GPU_CHUNK queries and its result is handed back as it is, without
        # a copy. The finiteness of GPU points is checked once, on the device.
        chunk = largest if host else GPU_CHUNK
        if not host and not _convert.all_finite(flat, kind.framework):
            raise ValueError(f"{name} holds NaN or infinite values")
        start = 0
        with progress_bar(label, total, progress) as bar:
            while start < total:
                rows = flat[start:start + chunk]
                prepared = _convert.floats(name, rows, (None, 3), self._device, finite=host)
                results = call(prepared.array, stream)
                del prepared  # the engine holds what its queued work still reads
                for k, result in enumerate((results,) if single else results):
                    if host:
                        values[k][start:start + len(rows)] = _convert.host_values(result)
                    else:
                        values[k].append(_convert.result(result, kind))
                start += len(rows)
                bar.update(len(rows))
        shaped = []
        for (tail, _), parts in zip(outputs, values):
            if host:
                parts = _convert.from_numpy(parts, kind)
            else:
                parts = parts[0] if len(parts) == 1 else _convert.concatenate(parts, kind)
            shaped.append(_convert.reshape(parts, tuple(lead) + tail))
        return shaped[0] if single else tuple(shaped)


def device_rows_on_host(array):
    """A result the engine made on its device (also the CPU build's, whose
    device memory is host memory) as a NumPy copy."""
    if _convert.build_device() == "cpu":
        from . import torvex_arrays

        return np.array(torvex_arrays.to_numpy(array))
    return _convert.host_values(array)


def check_beta(beta):
    """`beta` as a float, refused outside BETA_RANGE; None is the engine's default (-1)."""
    value = _convert.real_scalar("beta", beta, -1.0, 0.0, inclusive=False)
    low, high = BETA_RANGE
    if beta is not None and not low <= value <= high:
        upper = "" if high == math.inf else f" and at most {high:g}"
        raise ValueError(f"beta must be at least {low:g}{upper}, the range in which compute keeps its accuracy "
                         f"(larger is more precise), got {value!r}")
    return value


def cloud_epsilon(points):
    """EPSILON_SPACINGS times the median distance from a point to its
    EPSILON_NEIGHBOURS-th nearest neighbour, at EPSILON_SAMPLE points at most;
    None for a cloud without such a spacing (fewer than two distinct points)."""
    if len(points) < 2:
        return None
    from scipy.spatial import cKDTree

    points = np.asarray(points, dtype=np.float64)
    sample = points
    if len(points) > EPSILON_SAMPLE:
        sample = points[np.random.default_rng(0).choice(len(points), EPSILON_SAMPLE, replace=False)]
    k = min(EPSILON_NEIGHBOURS, len(points) - 1)
    distances, _ = cKDTree(points).query(sample, k=k + 1)
    spacing = float(np.median(distances[:, -1]))
    return EPSILON_SPACINGS * spacing if spacing > 0 and math.isfinite(spacing) else None


def _host_points(points, kind):
    if kind.device is None:
        return np.asarray(_convert._host("points", points, kind.framework), dtype=np.float64).reshape(-1, 3)
    return _convert.to_numpy(points, kind).astype(np.float64).reshape(-1, 3)


def _is_dask(x):
    return type(x).__module__.split(".")[0] == "dask"


def _lazy(engine, method, points, **options):
    from . import dask as _dask  # only for Dask arrays: nothing else imports Dask

    return _dask.map_points(engine, method, points, **options)


def _host_copy(prepared):
    """An engine argument as a new NumPy array in host memory."""
    a = prepared.array  # of the framework that holds it for the engine
    return np.array(_convert.to_numpy(a, _convert.kind_of("geometry", a)), copy=True)


class _EngineCache:
    """The engines this process rebuilt from pickles, by content hash and device:
    a task graph of many chunks builds each engine once per process."""

    def __init__(self, size):
        self.size = size
        self.builds = 0
        self._engines = collections.OrderedDict()
        self._lock = threading.Lock()
        self._building = {}

    def get(self, digest, device, make):
        """The engine of (`digest`, `device`), built by `make()` if not kept."""
        key = (digest, device)
        with self._lock:
            if key in self._engines:
                self._engines.move_to_end(key)
                return self._engines[key]
            # Threads that want the same engine at once wait for one build.
            gate = self._building.setdefault(key, threading.Lock())
        with gate:
            with self._lock:
                if key in self._engines:
                    return self._engines[key]
            try:
                engine = make()
                engine._digest = digest
                with self._lock:
                    self.builds += 1
                    self._engines[key] = engine
                    while len(self._engines) > self.size:
                        self._engines.popitem(last=False)
            finally:
                with self._lock:
                    self._building.pop(key, None)
            return engine


# Engines kept per process; the least recently used one goes first.
_CACHE = _EngineCache(int(os.environ.get("TORVEX_ENGINE_CACHE", "16")))


def _digest(geometry, arrays, settings):
    h = hashlib.blake2b(digest_size=20)
    h.update(geometry.encode())
    for a in arrays:
        h.update(f"{a.dtype.str}{a.shape}".encode())
        h.update(memoryview(np.ascontiguousarray(a)).cast("B"))
    h.update(np.asarray(settings["bounds"], np.float64).tobytes())
    h.update(repr(settings["epsilon"]).encode())
    return h.hexdigest()


def _build(geometry, arrays, device, settings):
    if geometry == "mesh":
        engine = Engine(arrays[0], arrays[1], device=device)
    elif geometry == "points":
        engine = Engine(arrays[0], normals=arrays[1], device=device)
    else:
        engine = Engine(arrays[0], device=device)
    engine._bounds = np.array(settings["bounds"], np.float64)
    engine._epsilon = settings["epsilon"]
    return engine


def _engine_from_source(geometry, arrays, device, digest, settings):
    return _CACHE.get(digest, device, lambda: _build(geometry, arrays, device, settings))


# The extension's defaults, stated once in its C++ (torvex_cuda.h) and written
# into the docstrings that name them.
# (float32 values, shown as the decimals they were written as).
DEFAULTS = {name: round(float(getattr(torvex_module._internal, constant)), 6)
            for name, constant in (("beta_triangles", "DEFAULT_BETA_TRIANGLES"),
                                   ("beta_points", "DEFAULT_BETA_POINTS"), ("epsilon", "DEFAULT_EPSILON"))}
Engine.compute.__doc__ = Engine.compute.__doc__.format(**DEFAULTS)
Engine.epsilon.__doc__ = Engine.epsilon.__doc__.format(**DEFAULTS)


def grid_shape(resolution):
    """R or (nx, ny, nz) as a tuple of three extents, each at least 2."""
    if isinstance(resolution, numbers.Integral) and not isinstance(resolution, bool):
        resolution = (int(resolution),) * 3
    try:
        shape = tuple(int(n) for n in resolution)
        ok = len(shape) == 3 and all(isinstance(n, numbers.Integral) and not isinstance(n, bool)
                                     for n in resolution)
    except (TypeError, ValueError):  # not iterable, or int("a")
        ok = False
    if not ok:
        raise TypeError(f"resolution must be an int or three ints (nx, ny, nz), got {resolution!r}")
    if min(shape) < 2:
        raise ValueError(f"resolution must be at least 2 points along every axis, got {shape}")
    return shape


def check_grid_memory(shape, item_bytes, instead="torvex.dask.grid(engine, ...).to_zarr(path) computes it chunk "
                                                  "by chunk into a Zarr array"):
    """Refuses a grid whose values need more memory than is available, saying
    what to do `instead` besides taking a smaller resolution."""
    count = shape[0] * shape[1] * shape[2]
    need = count * item_bytes
    available = available_memory()
    if available is not None and need > available:
        raise MemoryError(f"a {shape[0]} x {shape[1]} x {shape[2]} grid ({count:,} points) needs "
                          f"{format_bytes(need)} for its values, but only {format_bytes(available)} of "
                          f"memory is available: take a smaller resolution, or {instead}")


def available_memory():
    """Bytes of memory the process can still take (Linux's MemAvailable), or None if unknown."""
    try:
        with open("/proc/meminfo") as f:
            for line in f:
                if line.startswith("MemAvailable:"):
                    return int(line.split()[1]) * 1024
    except (OSError, ValueError, IndexError):
        pass
    try:
        return os.sysconf("SC_AVPHYS_PAGES") * os.sysconf("SC_PAGE_SIZE")
    except (ValueError, OSError, AttributeError):
        return None


def format_bytes(n):
    for unit, size in (("TB", 1e12), ("GB", 1e9), ("MB", 1e6), ("kB", 1e3)):
        if n >= size:
            return f"{n / size:.1f} {unit}"
    return f"{n} bytes"


def _check_bounds(bounds):
    try:
        box = np.asarray(bounds, dtype=np.float64)
    except (TypeError, ValueError):
        box = None
    if box is None or box.shape != (2, 3):
        raise ValueError("bounds must be ((xmin, ymin, zmin), (xmax, ymax, zmax))")
    if not np.isfinite(box).all() or not (box[1] > box[0]).all():
        raise ValueError(f"bounds must be finite with every max above its min, got {box.tolist()}")
    return box[0], box[1]


def _bounds(vertices, kind, soup):
    """Lower and upper corner of the model's coordinates, float64 on the host."""
    if kind.device is None:
        a = np.asarray(_convert._host("vertices", vertices, kind.framework), dtype=np.float64).reshape(-1, 3)
        if a.size == 0:
            return np.zeros((2, 3))
        return np.stack([a.min(axis=0), a.max(axis=0)])
    rows = vertices.reshape(-1, 3)
    if rows.shape[0] == 0:
        return np.zeros((2, 3))
    if kind.framework == "torch":
        low, high = rows.amin(0), rows.amax(0)
    else:
        low, high = rows.min(axis=0), rows.max(axis=0)
    return np.stack([_convert.to_numpy(low, kind), _convert.to_numpy(high, kind)]).astype(np.float64)


def _points_needed(name, points):
    if points is None:
        raise TypeError(f"{name}() needs the query points: {name}(vertices, faces, points), "
                        f"{name}(triangles, points=points) or {name}(cloud, normals=normals, points=points)")


def winding_number(vertices, faces=None, points=None, *, normals=None, device=None, beta=None, epsilon=None,
                   progress=True):
    """Winding numbers of a surface at `points` (..., 3) in one call: the
    result has the kind and device of `points`.

    The surface is an indexed mesh (vertices, faces), a triangle soup
    ``winding_number(triangles, points=points)``, an oriented point cloud
    ``winding_number(cloud, normals=normals, points=points)``, or a mesh
    object (trimesh, Open3D, meshio) as `vertices`. `normals` and `device` go
    to `Engine`; `beta`, `epsilon` and `progress` to `Engine.compute`.
    """
    _points_needed("winding_number", points)
    engine = Engine(vertices, faces, normals=normals, device=device)
    return engine.compute(points, beta, epsilon, progress=progress)


def contains(vertices, faces=None, points=None, *, normals=None, device=None, orientation="outward", beta=None,
             progress=True):
    """True where `points` (..., 3) lie inside the surface: winding number
    above 0.5 (`orientation` "any": its magnitude), as `Engine.contains`. The
    surface is given as for `winding_number`."""
    _points_needed("contains", points)
    engine = Engine(vertices, faces, normals=normals, device=device)
    return engine.contains(points, orientation, beta=beta, progress=progress)


def closest_point(vertices, faces=None, points=None, max_distance=None, *, normals=None, device=None,
                  progress=True):
    """Closest points of a surface to `points` (..., 3) in one call: a
    `torvex.Closest` (see `Engine.closest`) of the kind and device of
    `points`. The surface is given as for `winding_number`."""
    _points_needed("closest_point", points)
    engine = Engine(vertices, faces, normals=normals, device=device)
    return engine.closest(points, max_distance, progress=progress)


def signed_distance(vertices, faces=None, points=None, *, normals=None, device=None, beta=None, epsilon=None,
                    progress=True):
    """Signed distances of a surface at `points` (..., 3) in one call, negative
    inside (see `Engine.signed_distance`). The surface is given as for
    `winding_number`."""
    _points_needed("signed_distance", points)
    engine = Engine(vertices, faces, normals=normals, device=device)
    return engine.signed_distance(points, beta, epsilon, progress=progress)


def grid(vertices, faces=None, resolution=64, bounds=None, *, normals=None, device=None, beta=None,
         epsilon=None, occupancy=False, field="winding", progress=True):
    """Winding numbers of a surface on a regular grid in one call: a
    `torvex.Grid` (see `Engine.grid`). The surface is given as for
    `winding_number`: ``grid(vertices, faces, 128)`` or ``grid(triangles, resolution=128)``."""
    engine = Engine(vertices, faces, normals=normals, device=device)
    return engine.grid(resolution, bounds, beta, epsilon=epsilon, occupancy=occupancy, field=field,
                       progress=progress)
