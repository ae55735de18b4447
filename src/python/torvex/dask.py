"""Torvex on Dask: lazy queries, grids computed chunk by chunk, results in Zarr.

    import torvex, torvex.dask
    from distributed import Client

    client = Client(torvex.dask.local_cluster())      # or Client("tcp://host:8786")
    engine = torvex.Engine(vertices, faces)
    w = engine.compute(points)                        # points: a Dask array (..., 3)
    grid = torvex.dask.grid("bunny.obj", 2048, chunks=256)
    grid.to_zarr("bunny.zarr")                        # chunk by chunk

An engine travels as its geometry, once per worker, and each worker builds it
once and keeps it for every chunk. Needs the optional dependencies:
``pip install torvex[dask]`` (dask[array], distributed, zarr).
"""

import contextlib
import os
import pickle
import uuid
import weakref

import numpy as np

try:
    import dask
    import dask.array as da
except ImportError:
    raise ImportError("torvex.dask needs Dask: pip install torvex[dask]") from None

try:
    from distributed.diagnostics.plugin import WorkerPlugin as _WorkerPlugin
except ImportError:  # Dask alone: its own schedulers, no cluster
    _WorkerPlugin = object

from . import _engine, io
from ._engine import GRID_FIELDS, Engine, _check_bounds, grid_shape
from ._grid import Grid

__all__ = ["client", "grid", "local_cluster", "to_zarr", "winding_numbers"]

# Edge of a grid chunk by default: 128^3 float32 values are 8 MB.
GRID_CHUNK = 128
# Points per engine call inside a grid chunk: the chunk's own coordinates are
# made a slab at a time, so no chunk holds more than this many points.
SLAB_POINTS = 1 << 18
# Rows per chunk when winding_numbers is given NumPy queries.
QUERY_CHUNK = 1 << 20

# Engines this process packed itself: a chunk computed here uses them rather
# than building its own copy.
_held = weakref.WeakValueDictionary()


class _Packed:
    """An engine as it travels in a task graph: its geometry pickled into
    bytes, which the scheduler passes on without reading, behind a header
    (content hash, device) that finds the engine this process already built."""

    __slots__ = ("geometry", "device", "digest", "blob", "settings")

    def __init__(self, geometry, arrays, device, digest, settings):
        self.geometry, self.device, self.digest, self.settings = geometry, device, digest, settings
        self.blob = pickle.dumps(tuple(arrays), protocol=5)

    @property
    def _bounds(self):
        return self.settings["bounds"]

    def engine(self):
        held = _held.get((self.digest, self.device))
        if held is not None:
            return held
        return _engine._CACHE.get(self.digest, self.device,
                                  lambda: _engine._build(self.geometry, pickle.loads(self.blob), self.device,
                                                         self.settings))

    def default_bounds(self, grow=0.05):
        return Engine.default_bounds(self, grow)

    def __dask_tokenize__(self):
        return ("torvex.Engine", self.digest, self.device)


def _pack(engine):
    _held[(engine.digest, engine.device)] = engine
    return _Packed(engine._geometry, engine._source, engine.device, engine.digest, engine._settings())


def _pack_file(path):
    """A mesh file as a packed engine, read here and built only where it is used."""
    vertices, faces = io.load_mesh(os.fspath(path))
    v = np.ascontiguousarray(vertices, dtype=np.float32)
    f = np.asarray(faces)
    if f.size and (f.min() < 0 or f.max() >= len(v)):
        raise ValueError(f"{os.fspath(path)}: a face refers to a vertex that is not there")
    f = np.ascontiguousarray(f, dtype=np.uint32)
    bounds = np.stack([np.min(vertices, axis=0), np.max(vertices, axis=0)]).astype(np.float64) \
        if len(v) else np.zeros((2, 3))
    settings = {"bounds": bounds, "epsilon": None}
    return _Packed("mesh", (v, f), 0, _engine._digest("mesh", (v, f), settings), settings)


def _packed_model(model):
    if isinstance(model, Engine):
        return _pack(model)
    if isinstance(model, (str, os.PathLike)):
        return _pack_file(model)
    raise TypeError(f"model must be a torvex.Engine or a mesh file's path, not {type(model).__name__}")


def _graph_value(packed):
    # One key holds the engine: Dask sends it once to each worker that needs
    # it, rather than inside every task.
    return dask.delayed(packed, pure=True, traverse=False)


def _where(block_info):
    location = block_info[0]["array-location"] if 0 in block_info else block_info[None]["array-location"]
    return ", ".join(f"{a}:{b}" for a, b in location)


def _points_block(block, packed, method, options, block_id=None, block_info=None):
    engine = packed.engine()
    try:
        return getattr(engine, method)(block, **options, progress=False)
    except (ValueError, TypeError) as error:
        raise type(error)(f"chunk {tuple(block_id)} of the points (rows [{_where(block_info)}]): {error}") from None


def map_points(engine, method, points, **options):
    """`engine.method(points)` for a Dask array of points (..., 3): a lazy Dask
    array of shape (...), chunked as the points' leading axes."""
    shape = tuple(points.shape)
    if not shape or shape[-1] != 3:
        raise ValueError(f"points must have shape (..., 3), one point per row, got {shape}")
    if len(points.chunks[-1]) > 1:
        points = points.rechunk({points.ndim - 1: 3})
    dtype = np.dtype(bool) if method == "contains" else np.dtype(np.float32)
    if method not in ("compute", "brute_force", "contains", "signed_distance", "distance"):
        raise ValueError(f"no lazy form of Engine.{method}")
    # The options are refused here, by the call itself on no points, rather
    # than in every chunk.
    getattr(engine, method)(np.zeros((0, 3), np.float32), **options, progress=False)
    return da.map_blocks(_points_block, points, _graph_value(_pack(engine)), method, options,
                         drop_axis=points.ndim - 1, dtype=dtype, meta=np.empty((0,) * (points.ndim - 1), dtype),
                         token=f"torvex-{method.replace('_', '-')}")


def _axes(shape, lo, hi):
    # The same coordinates as Engine.grid, so the values agree bit for bit.
    return [np.linspace(lo[k], hi[k], shape[k]) for k in range(3)]


def _grid_block(packed, shape, lo, hi, field, occupancy, beta, epsilon, block_info=None):
    (x0, x1), (y0, y1), (z0, z1) = block_info[None]["array-location"]
    # float32 copies of the float64 axes: the rounding of Engine.grid's own
    # assignment, so the points (and values) agree bit for bit.
    xs, ys, zs = (a[s:e].astype(np.float32) for a, (s, e) in zip(_axes(shape, lo, hi), ((x0, x1), (y0, y1), (z0, z1))))
    engine = packed.engine()
    out = np.empty((len(xs), len(ys), len(zs)), bool if occupancy else np.float32)
    step = max(1, SLAB_POINTS // (len(ys) * len(zs)))
    # One buffer for every slab, filled by broadcasting the axes: no meshgrid,
    # no float64 copy of the points.
    slab = np.empty((min(step, len(xs)), len(ys), len(zs), 3), np.float32)
    slab[..., 1] = ys[:, None]
    slab[..., 2] = zs[None, :]
    for start in range(0, len(xs), step):
        x = xs[start:start + step]
        points = slab[:len(x)]
        points[..., 0] = x[:, None, None]
        values = engine._field_values(points, field, beta, epsilon)
        if occupancy:
            np.greater(values, 0.5, out=out[start:start + len(x)])
        else:
            out[start:start + len(x)] = values
    return out


def grid(model, resolution, chunks=GRID_CHUNK, bounds=None, field="winding", *, occupancy=False, beta=None,
         epsilon=None):
    """A `torvex.Grid` whose `values` are a lazy (nx, ny, nz) Dask array.

    `model` is a `torvex.Engine` or a mesh file's path (read here, built only
    on the workers). `resolution`, `bounds`, `field` ("winding", "sdf" or
    "distance"), `occupancy`, `beta` and `epsilon` are those of `Engine.grid`;
    `chunks` is the chunks' edge (an int) or any chunking `dask.array` accepts.
    Every chunk computes its own coordinates: no array of query points is
    ever made, and the values equal those of `Engine.grid`.
    """
    if field not in GRID_FIELDS:
        raise ValueError(f"field must be one of {', '.join(map(repr, GRID_FIELDS))}, got {field!r}")
    if occupancy and field != "winding":
        raise ValueError(f"occupancy=True is the winding number above 0.5: it takes field='winding', "
                         f"not {field!r}")
    # Refused here rather than in every chunk.
    _engine._convert.real_scalar("beta", beta, -1.0, 0.0, inclusive=False)
    _engine._convert.real_scalar("epsilon", epsilon, -1.0, 0.0, inclusive=True)
    packed = _packed_model(model)
    shape = grid_shape(resolution)
    lo, hi = packed.default_bounds(0.05) if bounds is None else _check_bounds(bounds)
    dtype = np.dtype(bool) if occupancy else np.dtype(np.float32)
    chunks = da.core.normalize_chunks(chunks, shape, dtype=dtype)
    values = da.map_blocks(_grid_block, _graph_value(packed), shape, lo, hi, field, bool(occupancy), beta, epsilon,
                           chunks=chunks, dtype=dtype, meta=np.empty((0, 0, 0), dtype), token="torvex-grid")
    return Grid(values, lo, hi, "occupancy" if occupancy else GRID_FIELDS[field])


def winding_numbers(meshes, points, *, beta=None, epsilon=None):
    """Winding numbers of many meshes, each at its own queries: `meshes` is a
    sequence of mesh files (or engines), `points` a matching sequence of (..., 3)
    arrays (NumPy or Dask). One lazy Dask array per mesh; each mesh is read by
    the worker that first needs it and built once per worker that queries it."""
    meshes, points = list(meshes), list(points)
    if len(meshes) != len(points):
        raise ValueError(f"one query array per mesh: {len(meshes)} meshes, {len(points)} query arrays")
    results = []
    for mesh, queries in zip(meshes, points):
        if isinstance(mesh, Engine):
            packed = _graph_value(_pack(mesh))
        elif isinstance(mesh, (str, os.PathLike)):
            packed = dask.delayed(_pack_file, pure=True)(os.fspath(mesh))
        else:
            raise TypeError(f"meshes must be mesh files' paths or torvex.Engine objects, not {type(mesh).__name__}")
        if not isinstance(queries, da.Array):
            queries = np.asarray(queries)
            queries = da.from_array(queries, chunks=(QUERY_CHUNK,) + (-1,) * (queries.ndim - 1))
        shape = tuple(queries.shape)
        if not shape or shape[-1] != 3:
            raise ValueError(f"points must have shape (..., 3), one point per row, got {shape}")
        if len(queries.chunks[-1]) > 1:
            queries = queries.rechunk({queries.ndim - 1: 3})
        results.append(da.map_blocks(_points_block, queries, packed, "compute", {"beta": beta, "epsilon": epsilon},
                                     drop_axis=queries.ndim - 1, dtype=np.float32,
                                     meta=np.empty((0,) * (queries.ndim - 1), np.float32), token="torvex-compute"))
    return results


def _attributes(grid):
    return {"lo": [float(x) for x in grid.lo], "hi": [float(x) for x in grid.hi],
            "spacing": [float(x) for x in grid.spacing], "field": grid.field}


def _write_block(block, target, block_info=None):
    target[tuple(slice(a, b) for a, b in block_info[0]["array-location"])] = block
    return np.ones((1,) * block.ndim, np.int64)


def _regular(values):
    """`values` rechunked, where needed, to the regular chunks a Zarr array has."""
    if all(all(e == c[0] for e in c[:-1]) and c[-1] <= c[0] for c in values.chunks):
        return values
    return values.rechunk(tuple(max(c) for c in values.chunks))


def fast_compressor():
    """The default codec of `to_zarr`: Blosc's LZ4 on byte-shuffled values.
    Zarr's own default, zstd, packs float fields tighter but takes several
    times as long per chunk: with one core per worker, time that the chunk's
    computing cannot hide."""
    from zarr.codecs import BloscCodec

    return BloscCodec(cname="lz4", clevel=5, shuffle="shuffle")


def _open_target(path, values, attributes, resume, compressors):
    import zarr

    chunks = tuple(int(c[0]) for c in values.chunks)
    if resume and os.path.exists(path):
        try:
            target = zarr.open_array(path, mode="r+")
        except Exception as error:
            raise ValueError(f"cannot resume {path}: it is not a Zarr array ({error})") from None
        held = dict(target.attrs)
        mine = (tuple(target.shape), tuple(target.chunks), np.dtype(target.dtype))
        theirs = (tuple(values.shape), chunks, np.dtype(values.dtype))
        if mine != theirs or any(held.get(k) != v for k, v in attributes.items()):
            raise ValueError(f"cannot resume {path}: it holds a different grid (shape {mine[0]}, chunks {mine[1]}, "
                             f"{mine[2]}, {held}) from this one (shape {theirs[0]}, chunks {theirs[1]}, "
                             f"{theirs[2]}, {attributes})")
        return target, True
    # Every chunk is stored, even one equal to the fill value, so that a chunk
    # on disk is a chunk done.
    if isinstance(compressors, str) and compressors == "fast":
        compressors = fast_compressor()
    target = zarr.create_array(store=path, shape=values.shape, chunks=chunks, dtype=values.dtype,
                               attributes=attributes, overwrite=True, compressors=compressors,
                               config={"write_empty_chunks": True})
    return target, False


def _missing(path, target, blocks):
    # Zarr writes a chunk to a temporary file and renames it: a chunk file
    # that exists is complete.
    return [b for b in blocks if not os.path.exists(os.path.join(path, target.metadata.encode_chunk_key(b)))]


def store_tasks(grid, path, resume=False, compressors="fast"):
    """The tasks that write `grid` to the Zarr array at `path` (created, or with
    `resume`, completed), one per chunk still to write; the Zarr array."""
    path = os.fspath(path)
    values = grid.values
    if not isinstance(values, da.Array):
        values = da.from_array(np.asarray(grid))
    values = _regular(values)
    target, resumed = _open_target(path, values, _attributes(grid), resume, compressors)
    blocks = list(np.ndindex(*values.numblocks))
    if resumed:
        blocks = _missing(path, target, blocks)
    # One task per chunk computes it and writes it (Dask fuses the two
    # blockwise steps): no second task to schedule, no result held between.
    # Writes are not pure: a name of their own, never one of an earlier run's.
    written = da.map_blocks(_write_block, values, target, chunks=tuple((1,) * n for n in values.numblocks),
                            dtype=np.int64, meta=np.empty((0,) * values.ndim, np.int64),
                            name=f"torvex-write-{uuid.uuid4().hex}")
    pieces = written.to_delayed(optimize_graph=True)
    return [pieces[b] for b in blocks], target


def _client():
    """The distributed client that Dask computes on now, if any."""
    if dask.config.get("scheduler", None) not in (None, "dask.distributed", "distributed"):
        return None
    try:
        from distributed import get_client
    except ImportError:
        return None
    try:
        return get_client()
    except ValueError:
        return None


def run_tasks(tasks, progress=True):
    """Computes `tasks` on the current distributed client if there is one, else
    on Dask's default scheduler, with Dask's progress bar; returns their sum."""
    if not tasks:
        return 0
    client = _client()
    if client is not None:
        futures = client.compute(tasks)
        if progress:
            from distributed import progress as bar

            bar(futures)
        return int(sum(int(n.sum()) for n in client.gather(futures)))
    from dask.diagnostics import ProgressBar

    with ProgressBar(minimum=2.0) if progress else contextlib.nullcontext():
        return int(sum(int(n.sum()) for n in dask.compute(*tasks)))


def to_zarr(grid, path, resume=False, progress=True, compressors="fast"):
    """Writes `grid` to a Zarr array at `path`, chunk by chunk, with `lo`, `hi`,
    `spacing` and `field` as its attributes; returns how many chunks it
    computed. `resume=True` keeps the chunks an earlier, interrupted run of
    the same grid wrote and computes only the missing ones (and the codecs
    the array has). `compressors` are Zarr's (`zarr.create_array`): "fast"
    (the default) is `fast_compressor()`, "auto" Zarr's default, None none."""
    tasks, _ = store_tasks(grid, path, resume, compressors)
    return run_tasks(tasks, progress)


class _CoreShare(_WorkerPlugin):
    """Worker plugin: pins worker i of n to its own share of the cores, so that
    the engine's threads (as many as the process may use) do not oversubscribe,
    and imports what a chunk needs, so that the first chunks wait for no import."""

    name = "torvex-core-share"

    def __init__(self, cores, workers):
        self.cores, self.workers = list(cores), workers

    def setup(self, worker):
        import importlib

        for module in ("torvex", "zarr"):
            with contextlib.suppress(ImportError):
                importlib.import_module(module)
        try:
            index = int(worker.name)
        except (TypeError, ValueError):
            return
        mine = share_of_cores(self.cores, self.workers, index)
        # Every thread of the process: threads started later inherit the mask.
        for tid in os.listdir("/proc/self/task"):
            with contextlib.suppress(OSError):
                os.sched_setaffinity(int(tid), mine)


def share_of_cores(cores, workers, index):
    """Worker `index`'s cores: `cores` split into `workers` near-equal runs."""
    per, extra = divmod(len(cores), workers)
    start = index * per + min(index, extra)
    return cores[start:start + per + (index < extra)] or cores


def default_workers(cores=None):
    """One worker per 4 cores, at least 1."""
    cores = len(os.sched_getaffinity(0)) if cores is None else cores
    return max(1, cores // 4)


def local_cluster(workers=None, threads=None, **kw):
    """A `distributed.LocalCluster` of `workers` processes (default: one per 4
    cores, at least 1), each pinned to its share of this process's cores and
    running `threads` tasks at a time: by default two where a worker has two
    cores or more, so that one chunk's compression and write overlap the next
    one's computing, else one. The engine's own threads are as many as the
    worker's cores. Keywords go to LocalCluster."""
    from distributed import LocalCluster

    cores = sorted(os.sched_getaffinity(0))
    workers = default_workers(len(cores)) if workers is None else int(workers)
    if workers < 1:
        raise ValueError(f"workers must be at least 1, got {workers}")
    threads = (2 if len(cores) // workers >= 2 else 1) if threads is None else int(threads)
    if threads < 1:
        raise ValueError(f"threads must be at least 1, got {threads}")
    kw.setdefault("dashboard_address", ":0")
    # Distributed starts its workers with MALLOC_TRIM_THRESHOLD_=65536, which
    # also stops glibc from raising its mmap threshold: then every chunk's
    # buffers of a few MB are fresh mappings, faulted in page by page, and a
    # chunk took 8-14% longer. Unset here (the environment's value still holds).
    with dask.config.set({"distributed.nanny.pre-spawn-environ.MALLOC_TRIM_THRESHOLD_": None}):
        cluster = LocalCluster(n_workers=workers, threads_per_worker=threads, processes=True, **kw)
    if workers <= len(cores):
        from distributed import Client

        with Client(cluster) as client:
            client.register_plugin(_CoreShare(cores, workers))
    return cluster


@contextlib.contextmanager
def client(scheduler=None, workers=None, threads=None):
    """A `distributed.Client` of the scheduler at address `scheduler`, or of a
    new `local_cluster(workers, threads)` that is closed on leaving the block."""
    from distributed import Client

    if scheduler is not None:
        with Client(scheduler, timeout="30s") as connected:
            yield connected
        return
    with local_cluster(workers, threads) as cluster, Client(cluster) as connected:
        yield connected
