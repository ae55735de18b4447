"""torvex: winding numbers of a mesh or an oriented point cloud from the command
line; `torvex --help` (TOP_TEXT below) lists its commands."""

import argparse
import os
import sys
import time

import numpy as np

from . import __version__, io, plot
from ._engine import BETA_RANGE, DEFAULTS, Engine, check_beta, check_grid_memory, format_bytes, grid_shape
from ._grid import Grid

TORUS = "torus"
TOP_TEXT = """torvex: winding numbers of a mesh or an oriented point cloud from the command line.

  torvex slice [MODEL]   winding numbers on a slice through the model (a PNG,
                         JPG, SVG or PDF picture) and at random points around
                         it, checked against the exact brute_force sums on a
                         sample
  torvex grid MODEL      winding numbers (or occupancy, signed distances or
                         distances: --field) on a regular grid, saved as a
                         NumPy .npz file (values and their box) or .npy
                         (values alone), and its surface as a mesh (--mesh);
                         or as a Zarr array written chunk by chunk on a Dask
                         cluster (.zarr, with torvex[dask])
  torvex normals CLOUD   oriented, area-scaled normals for a point cloud
                         without them (or with unknown signs), saved as PLY

"""
MODEL_TEXT = """MODEL is a mesh file (OBJ, PLY, STL, OFF, glTF), a point cloud with normals
(PLY with nx ny nz, or XYZ with six columns), or "torus", a torus made here.
Exit status: 0 on success, 1 when a check fails, 2 for bad input."""
SLICE_TEXT = f"""Winding numbers on a slice through the model, drawn as a picture, and at
random points in its box, checked against the exact brute_force sums on a
sample of them.

{MODEL_TEXT}"""
GRID_TEXT = f"""Winding numbers (or occupancy, signed distances or distances) on a regular
grid of points, saved with the grid's box (.npz) or alone (.npy), and
optionally the grid's surface as a triangle mesh; or written chunk by chunk
to a Zarr array (.zarr) by a Dask cluster, local (--workers) or at a
scheduler's address (--scheduler), which needs torvex[dask].

{MODEL_TEXT}"""
# What `slice --out` writes, by file extension: matplotlib's format names.
PICTURE_FORMATS = {".png": "png", ".jpg": "jpeg", ".jpeg": "jpeg", ".svg": "svg", ".pdf": "pdf"}
# What `grid --out` writes, by file extension.
GRID_OUTPUTS = (".npz", ".npy", ".zarr")
# What `grid --mesh` writes (through trimesh), by file extension.
MESH_OUTPUTS = (".ply", ".obj", ".stl", ".off", ".glb")


class _Formatter(argparse.RawDescriptionHelpFormatter, argparse.ArgumentDefaultsHelpFormatter):
    def _get_help_string(self, action):
        # An option without a value of its own says what it defaults to in its help.
        if action.default is None:
            return action.help
        return super()._get_help_string(action)


class UsageError(Exception):
    """Bad input: reported as one line on stderr with exit status 2."""


class _Parser(argparse.ArgumentParser):
    def error(self, message):
        raise UsageError(f"{message} (see {self.prog} --help)")


def _whole(text, least):
    try:
        value = int(text)
    except ValueError:
        raise argparse.ArgumentTypeError(f"not a whole number: {text!r}") from None
    if value < least:
        raise argparse.ArgumentTypeError(f"must be {least} or more, got {value}")
    return value


def _count(text):
    return _whole(text, 0)


def _resolution(text):
    return _whole(text, 2)


def _resolution_or_one(text):
    value = _count(text)
    if value < 1:
        raise argparse.ArgumentTypeError(f"must be 1 or more, got {value}")
    return value


def _finite(text):
    try:
        value = float(text)
    except ValueError:
        raise argparse.ArgumentTypeError(f"not a number: {text!r}") from None
    if not np.isfinite(value):
        raise argparse.ArgumentTypeError(f"must be finite, got {text}")
    return value


# The largest float32: coordinates beyond it cannot reach the engine.
FLOAT32_MAX = float(np.finfo(np.float32).max)


def _coordinate(text):
    value = _finite(text)
    if abs(value) > FLOAT32_MAX:
        raise argparse.ArgumentTypeError(f"{text} is beyond the coordinates the engine takes (float32, at most "
                                         f"{FLOAT32_MAX:.4g} in size)")
    return value


def _beta(text):
    value = _finite(text)
    try:
        return check_beta(value)
    except ValueError as error:
        raise argparse.ArgumentTypeError(str(error)) from None


def _non_negative(text):
    value = _finite(text)
    if value < 0:
        raise argparse.ArgumentTypeError(f"must be 0 or a positive number, got {text}")
    return value


def _image_size(text):
    try:
        width, height = (int(part) for part in text.lower().split("x"))
    except ValueError:
        raise argparse.ArgumentTypeError(f"must be WIDTHxHEIGHT in pixels, got {text!r}") from None
    if not (100 <= width <= 10000 and 100 <= height <= 10000):
        raise argparse.ArgumentTypeError(f"each side must be 100 to 10000 pixels, got {text}")
    return width, height


def build_parser():
    parser = _Parser(prog="torvex", description=TOP_TEXT + MODEL_TEXT, formatter_class=_Formatter)
    parser.add_argument("--version", action="version", version=f"torvex {__version__}")
    commands = parser.add_subparsers(dest="command", metavar="COMMAND")
    commands.required = True

    def model_options(sub):
        sub.add_argument("--cloud", action="store_true",
                         help="read MODEL as a point cloud (implied for .xyz, and for a .ply without faces)")
        sub.add_argument("--beta", type=_beta, default=None,
                         help=f"accuracy of compute: larger is more precise and slower, at least "
                              f"{BETA_RANGE[0]:g} (default: the engine's, {DEFAULTS['beta_triangles']} for meshes, "
                              f"{DEFAULTS['beta_points']} for point clouds)")
        sub.add_argument("--epsilon", type=_non_negative, default=None,
                         help="smoothing radius for point clouds (default: the engine's, 0.25 times the median "
                              "distance from a point to its 8th nearest neighbour)")
        sub.add_argument("--device", type=_count, default=0, help="CUDA device ordinal")
        sub.add_argument("--no-progress", action="store_true", help="no progress bars on stderr")

    slice_ = commands.add_parser("slice", help="winding numbers on a slice and at random points, checked",
                                 description=SLICE_TEXT, formatter_class=_Formatter)
    slice_.prog = "torvex slice"
    slice_.add_argument("model", nargs="?", default=TORUS, metavar="MODEL", help="mesh or point-cloud file")
    slice_.add_argument("--axis", choices="xyz", default=None,
                        help="the slice is perpendicular to this axis (default: the thinnest axis of the "
                             "model's box, so a flat model lies across the picture)")
    slice_.add_argument("--position", type=_coordinate, default=None,
                        help="where the slice cuts the axis, in model units (default: the middle of the model's box)")
    slice_.add_argument("--resolution", type=_resolution, default=256, help="slice points along its longer side")
    slice_.add_argument("--queries", type=_count, default=50000, help="random query points in the box")
    slice_.add_argument("--sample", type=_count, default=2000,
                        help="random points also summed exactly by brute_force for the check")
    slice_.add_argument("--out", default="winding_slice.png",
                        help=f"picture of the slice: {', '.join(PICTURE_FORMATS)}")
    slice_.add_argument("--image-size", type=_image_size, default="900x800", metavar="WxH",
                        help="size of the picture in pixels")
    slice_.add_argument("--seed", type=_count, default=0, help="seed of the random points")
    model_options(slice_)

    grid = commands.add_parser("grid", help="winding numbers on a regular grid, saved as .npz, .npy or .zarr",
                               description=GRID_TEXT, formatter_class=_Formatter)
    grid.prog = "torvex grid"
    grid.add_argument("model", metavar="MODEL", help="mesh or point-cloud file, or 'torus'")
    grid.add_argument("--resolution", type=_resolution, nargs="+", default="64", metavar="R",
                      help="grid points per axis: R, or three values nx ny nz")
    grid.add_argument("--bounds", type=_coordinate, nargs=6, default=None,
                      metavar=("XMIN", "YMIN", "ZMIN", "XMAX", "YMAX", "ZMAX"),
                      help="the grid's box (default: the model's box grown by 5%% of its diagonal)")
    grid.add_argument("--field", choices=("winding", "sdf", "distance"), default="winding",
                      help="the values: winding numbers, signed distances (negative inside) or distances")
    grid.add_argument("--occupancy", action="store_true",
                      help="save booleans (winding number above 0.5) instead of the winding numbers")
    grid.add_argument("--out", default="grid.npz",
                      help="the (nx, ny, nz) volume: .npz keeps values, lo, hi, spacing and field; "
                           ".npy the values alone; .zarr the values with lo, hi, spacing and field as "
                           "attributes, computed on a Dask cluster")
    grid.add_argument("--mesh", default=None, metavar="FILE",
                      help="also write the grid's 0.5 level as a triangle mesh (marching cubes of "
                           f"scikit-image): {', '.join(MESH_OUTPUTS)} (default: none)")
    # A .zarr output is written chunk by chunk on a Dask cluster (torvex[dask]).
    grid.add_argument("--chunks", type=_resolution, default=None, metavar="C",
                      help="with --out .zarr: the edge of the grid's chunks (default: 128)")
    where = grid.add_mutually_exclusive_group()
    where.add_argument("--scheduler", default=None, metavar="ADDRESS",
                       help="with --out .zarr: the Dask scheduler to run on (default: a local cluster)")
    where.add_argument("--workers", type=_resolution_or_one, default=None, metavar="N",
                       help="with --out .zarr: worker processes of the local cluster "
                            "(default: one per 4 cores)")
    grid.add_argument("--resume", action="store_true",
                      help="with --out .zarr: keep the chunks an interrupted run wrote, compute the others")
    model_options(grid)
    normals = commands.add_parser("normals", help="oriented normals for a point cloud, saved as PLY",
                                  description=NORMALS_TEXT, formatter_class=_Formatter)
    normals.prog = "torvex normals"
    normals.add_argument("cloud", metavar="CLOUD", help="point-cloud file (PLY or XYZ), with or without normals")
    normals.add_argument("--out", default="oriented.ply", help="the oriented cloud: a .ply file")
    normals.add_argument("--neighbours", type=_count, default=16,
                         help="points of the local PCA that estimates directions the file lacks")
    normals.add_argument("--epsilon", type=_non_negative, default=None,
                         help="smoothing radius of the field the signs are read from (default: twice the "
                              "points' spacing)")
    normals.add_argument("--device", type=_count, default=0, help="CUDA device ordinal")
    normals.add_argument("--no-progress", action="store_true", help="no progress lines on stderr")
    return parser


def make_torus(major=1.0, minor=0.4, rings=96, sides=48):
    """Closed torus around the z axis, triangles counter-clockwise seen from outside."""
    u = np.arange(rings) * (2.0 * np.pi / rings)
    v = np.arange(sides) * (2.0 * np.pi / sides)
    uu, vv = np.meshgrid(u, v, indexing="ij")
    radius = major + minor * np.cos(vv)
    vertices = np.stack([radius * np.cos(uu), radius * np.sin(uu), minor * np.sin(vv)], axis=-1)
    vertices = vertices.reshape(-1, 3)
    i, j = np.meshgrid(np.arange(rings), np.arange(sides), indexing="ij")
    a = i * sides + j
    b = ((i + 1) % rings) * sides + j
    c = ((i + 1) % rings) * sides + (j + 1) % sides
    d = i * sides + (j + 1) % sides
    faces = np.concatenate([np.stack([a, b, c], -1).reshape(-1, 3), np.stack([a, c, d], -1).reshape(-1, 3)])
    return vertices, faces


def torus_signed_distance(points, major=1.0, minor=0.4):
    ring = np.hypot(points[:, 0], points[:, 1]) - major
    return np.hypot(ring, points[:, 2]) - minor


class Model:
    """What the command works on: a mesh (vertices, faces) or a cloud (points, normals)."""

    def __init__(self, name, vertices, faces=None, normals=None):
        self.name, self.vertices, self.faces, self.normals = name, vertices, faces, normals

    @property
    def is_cloud(self):
        return self.normals is not None

    def describe(self):
        if self.is_cloud:
            return f"{self.name}: {len(self.vertices)} points with normals"
        return f"{self.name}: {len(self.vertices)} vertices, {len(self.faces)} triangles"

    def engine(self, device):
        if self.is_cloud:
            return Engine(self.vertices, normals=self.normals, device=device)
        return Engine(self.vertices, self.faces, device=device)


def load_model(path, cloud):
    """The model of the file at `path`, read once: a point cloud for --cloud and
    .xyz; for a .ply, a mesh when it has faces (whatever else it has), else a
    cloud when its vertices have normals; any other file a mesh."""
    if path == TORUS and not os.path.exists(path):
        return Model("procedural torus (major radius 1, minor radius 0.4)", *make_torus())
    suffix = os.path.splitext(path)[1].lower()
    try:
        if cloud or suffix == ".xyz":
            points, normals = io.load_points(path)
            if normals is None:
                raise io.MeshFileError(f"{path}: its points have no normals; orient them first with "
                                       f"`torvex normals {path} --out oriented.ply`")
            return Model(path, points, normals=normals)
        if suffix == ".ply":
            contents = io.read(path)
            if len(contents.faces):
                return Model(path, contents.vertices, contents.faces)
            if contents.normals is not None and len(contents.vertices):
                return Model(path, contents.vertices, normals=io.scale_normals(contents.vertices, contents.normals))
            raise io.MeshFileError(f"{path}: holds no triangles, and its vertices have no normals "
                                   f"(properties nx, ny, nz) to read it as a point cloud")
        return Model(path, *io.load_mesh(path))
    except io.MeshFileError as error:
        raise UsageError(str(error)) from None


def flatness(model):
    """What is degenerate about the model's box, or None."""
    extent = model.vertices.max(axis=0) - model.vertices.min(axis=0)
    diagonal = float(np.linalg.norm(extent))
    if diagonal == 0.0:
        return "the model is a single point"
    if extent.min() <= 1e-6 * diagonal:
        return f"the model is flat (no extent along {'xyz'[int(np.argmin(extent))]})"
    return None


def model_box(model):
    """The box around the model for queries and pictures, and a warning when it
    is flat: a model of no thickness along some axis gets a box padded by its
    diagonal, not by its own zero extent, so queries leave its plane."""
    lo, hi = model.vertices.min(axis=0), model.vertices.max(axis=0)
    diagonal = float(np.linalg.norm(hi - lo))
    what = flatness(model)
    if what is None:
        return lo - 0.1 * diagonal, hi + 0.1 * diagonal, None
    pad = diagonal if diagonal > 0 else 1.0
    return lo - pad, hi + pad, f"{what}: the box is padded by {pad:.4g} on every side"


def check_writable(path):
    """Fails now, before any computing, when `path` cannot be written."""
    existed = os.path.exists(path)
    if os.path.isdir(path):
        raise UsageError(f"{path}: is a folder; the output needs a file name")
    try:
        with open(path, "ab"):
            pass
    except OSError as error:
        raise UsageError(f"{path}: cannot be written ({error.strerror or error})") from None
    if not existed:
        os.remove(path)


def _rate(n, seconds):
    return n / seconds if seconds > 0 else float("inf")


def run_slice(args, out):
    check_writable(args.out)
    picture = PICTURE_FORMATS.get(os.path.splitext(args.out)[1].lower())
    if picture is None:
        check_suffix("--out", args.out, tuple(PICTURE_FORMATS))
    model = load_model(args.model, args.cloud)
    lo, hi, warning = model_box(model)
    if warning:
        print(f"torvex slice: warning: {warning}", file=sys.stderr)
    low, high = model.vertices.min(axis=0), model.vertices.max(axis=0)
    # The thinnest axis by default: a flat model then lies across the picture,
    # not edge-on in it.
    axis = int(np.argmin(high - low)) if args.axis is None else "xyz".index(args.axis)
    name = "xyz"[axis]
    position = 0.5 * (lo[axis] + hi[axis]) if args.position is None else args.position
    diagonal = float(np.linalg.norm(high - low))
    if args.position is None and high[axis] - low[axis] <= 1e-6 * diagonal and diagonal > 0:
        # In a flat model's own plane every winding number is 0: the slice
        # goes a hundredth of the diagonal above it, where the model shows.
        position = high[axis] + 0.01 * diagonal
        print(f"torvex slice: note: the model is flat along {name}: the slice lies a hundredth of its diagonal "
              f"above its plane, at {name} = {position:.4g} (--position to choose)", file=sys.stderr)
    elif not low[axis] <= position <= high[axis]:
        print(f"torvex slice: warning: --position {position:.4g} is outside the model's box along {name} "
              f"({low[axis]:.4g} to {high[axis]:.4g}): the slice does not cut the model", file=sys.stderr)
    progress = not args.no_progress
    print(model.describe(), file=out)

    started = time.perf_counter()
    engine = model.engine(args.device)
    build_seconds = time.perf_counter() - started

    plane, extent = plot.slice_points(lo, hi, axis, position, args.resolution)
    started = time.perf_counter()
    slice_values = engine.compute(plane, args.beta, args.epsilon, progress=progress)
    slice_seconds = time.perf_counter() - started

    rng = np.random.default_rng(args.seed)
    queries = rng.uniform(lo, hi, size=(args.queries, 3))
    started = time.perf_counter()
    values = engine.compute(queries, args.beta, args.epsilon, progress=progress)
    query_seconds = time.perf_counter() - started

    count = min(args.sample, len(queries))
    started = time.perf_counter()
    exact = engine.brute_force(queries[:count], args.epsilon, progress=progress)
    exact_seconds = time.perf_counter() - started

    if model.is_cloud:
        spacing = float(np.linalg.norm(hi - lo)) / args.resolution
        outline = dict(dots=plot.points_near(model.vertices, axis, position, 2.0 * spacing))
    else:
        outline = dict(segments=plot.mesh_section(model.vertices, model.faces, axis, position))
    plot.save_slice(args.out, slice_values, extent, axis, position, model.name, args.image_size, picture,
                    **outline)

    inside = float(np.mean(values > 0.5)) if len(values) else 0.0
    difference = np.abs(values[:count].astype(np.float64) - exact)
    mean_difference = float(difference.mean()) if count else 0.0
    largest = float(difference.max()) if count else 0.0
    same_side = float(np.mean((values[:count] > 0.5) == (exact > 0.5))) if count else 1.0
    rows, columns = slice_values.shape
    print(f"engine: built in {build_seconds:.3f} s", file=out)
    print(f"slice:  {rows * columns} queries ({columns} x {rows}, {name} = {position:.4g}) in "
          f"{slice_seconds:.3f} s ({_rate(rows * columns, slice_seconds):,.0f} queries/s), winding numbers "
          f"{float(slice_values.min()):.3g} to {float(slice_values.max()):.3g}, written to {args.out}", file=out)
    print(f"random: {len(queries)} queries in {query_seconds:.3f} s "
          f"({_rate(len(queries), query_seconds):,.0f} queries/s); {100.0 * inside:.2f}% inside "
          f"(winding number above 0.5)", file=out)
    if count:
        print(f"check:  {count} of them summed exactly by brute_force in {exact_seconds:.3f} s "
              f"({_rate(count, exact_seconds):,.0f} queries/s): mean |difference| {mean_difference:.2e}, "
              f"largest {largest:.2e}, same side of 0.5 for {100.0 * same_side:.2f}%", file=out)
    else:
        print(f"check:  none: {'--queries' if not len(queries) else '--sample'} 0 leaves no point to check",
              file=out)
    checks = int(count > 0)
    ok = mean_difference <= 2e-3 and same_side >= 0.999
    if args.model == TORUS and not os.path.exists(args.model):
        distance = torus_signed_distance(queries)
        # Away from the surface the faceted torus and the smooth one agree.
        clear = np.abs(distance) > 0.05
        wrong = int(np.count_nonzero((values[clear] > 0.5) != (distance[clear] < 0.0)))
        if np.count_nonzero(clear):
            print(f"torus:  {wrong} of {int(np.count_nonzero(clear))} points clear of the surface "
                  f"on the wrong side", file=out)
            checks += 1
        ok &= wrong == 0
    if not ok:
        print("CHECK FAILED", file=out)
        return 1
    # A check that looked at no point has not passed.
    print("all checks passed" if checks else "nothing checked (no random points)", file=out)
    return 0


def check_suffix(option, path, suffixes):
    suffix = os.path.splitext(path)[1].lower()
    if suffix not in suffixes:
        raise UsageError(f"{option} {path}: writes {', '.join(suffixes)} files, not {suffix or 'a file without an extension'}")
    return suffix


def save_grid(path, grid, out):
    """Writes `grid` to `path` (.npz: every key; .npy: the values alone)."""
    suffix = check_suffix("--out", path, GRID_OUTPUTS)
    values = np.asarray(grid)
    if suffix == ".npz":
        # np.savez appends .npz to a name without it; the name is checked above.
        with open(path, "wb") as f:
            np.savez(f, values=values, lo=grid.lo, hi=grid.hi, spacing=grid.spacing, field=np.array(grid.field))
        return f"values, lo, hi, spacing, field; point (i, j, k) at lo + spacing * (i, j, k)"
    with open(path, "wb") as f:
        np.save(f, values)
    print(f"torvex grid: note: {path} holds the values alone, and the grid's box is lost: "
          f"save to .npz to keep lo, hi and spacing", file=sys.stderr)
    return "the values alone"


def save_mesh(path, vertices, faces):
    import trimesh

    trimesh.Trimesh(vertices, faces, process=False).export(path)


# What `grid --out` holds for each --field.
GRID_VALUES = {"winding": "float32 winding numbers", "sdf": "float32 signed distances",
               "distance": "float32 distances"}


NORMALS_TEXT = """Oriented normals for a point cloud: CLOUD is a PLY or XYZ file of points, with
or without normals (given normals count only as directions; their signs are
chosen again). The directions come from a local PCA of --neighbours points
when the file has none; the signs are chosen so that the cloud's winding
number field is consistent (torvex.orient_normals). The output is a PLY
file of x y z nx ny nz (unit normals) and the area each point stands for
(property area), which `torvex slice` and `torvex grid` read as a cloud.
Exit status: 0 on success, 2 for bad input."""


def run_normals(args, out):
    check_suffix("--out", args.out, (".ply",))
    check_writable(args.out)
    from ._orient import orient_normals

    try:
        points, normals = io.load_points(args.cloud)
    except io.MeshFileError as error:
        raise UsageError(str(error)) from None
    started = time.perf_counter()
    if not args.no_progress:
        print(f"orienting {len(points):,} points ...", file=sys.stderr, flush=True)
    unit, scaled = orient_normals(points, normals, neighbours=args.neighbours, epsilon=args.epsilon,
                                  device=args.device)
    seconds = time.perf_counter() - started
    write_oriented_ply(args.out, points, unit, np.linalg.norm(scaled, axis=1))
    print(f"{args.cloud}: {len(points):,} points oriented in {seconds:.2f} s, written to {args.out}", file=out)
    return 0


def write_oriented_ply(path, points, normals, areas):
    """A binary PLY of vertices with x y z nx ny nz area."""
    import plyfile

    rows = np.empty(len(points), dtype=[(c, "f4") for c in ("x", "y", "z", "nx", "ny", "nz", "area")])
    for k, c in enumerate("xyz"):
        rows[c] = points[:, k]
        rows["n" + c] = normals[:, k]
    rows["area"] = areas
    plyfile.PlyData([plyfile.PlyElement.describe(rows, "vertex")]).write(path)


def run_grid(args, out):
    if not isinstance(args.resolution, list):  # the default, parsed alone
        args.resolution = [args.resolution]
    if len(args.resolution) not in (1, 3):
        raise UsageError(f"--resolution takes one value or three, got {len(args.resolution)}")
    if args.occupancy and args.field != "winding":
        raise UsageError(f"--occupancy is the winding number above 0.5: it takes --field winding, not {args.field}")
    if args.mesh is not None and args.field == "distance":
        raise UsageError("--mesh needs an inside and an outside: take --field sdf or winding, not distance")
    zarr_out = os.path.splitext(args.out)[1].lower() == ".zarr"
    check_cluster_options(args, zarr_out)
    # A Zarr array is a folder: its parent must take new files.
    check_writable(os.path.abspath(args.out).rstrip(os.sep) + ".torvex-check" if zarr_out else args.out)
    check_suffix("--out", args.out, GRID_OUTPUTS)
    if args.mesh is not None:
        check_writable(args.mesh)
        check_suffix("--mesh", args.mesh, MESH_OUTPUTS)
        try:
            import skimage.measure  # noqa: F401
        except ImportError:
            raise UsageError("--mesh needs scikit-image, an optional dependency: pip install scikit-image") from None
    resolution = args.resolution[0] if len(args.resolution) == 1 else tuple(args.resolution)
    shape = grid_shape(resolution)
    count = shape[0] * shape[1] * shape[2]
    # The values (float32) and the occupancy that the summary counts (one byte each).
    print(f"grid:   {' x '.join(map(str, shape))} = {count:,} points, {format_bytes(5 * count)} of results",
          file=out)
    if not zarr_out:
        check_grid_memory(shape, 5, "--out NAME.zarr computes it chunk by chunk into a Zarr array")
    model = load_model(args.model, args.cloud)
    bounds = None if args.bounds is None else (args.bounds[:3], args.bounds[3:])
    if bounds is not None and not all(a < b for a, b in zip(*bounds)):
        raise UsageError("--bounds: every max must be above its min")
    print(model.describe(), file=out)
    started = time.perf_counter()
    engine = model.engine(args.device)
    if bounds is None:
        what = flatness(model)
        if what:
            print(f"torvex grid: warning: {what}: the grid box is padded by 5% of its diagonal on every side", file=sys.stderr)
        bounds = engine.default_bounds(0.05)
    if zarr_out:
        return run_grid_zarr(args, out, engine, resolution, bounds)
    grid = engine.grid(resolution, bounds, args.beta, epsilon=args.epsilon, field=args.field,
                       progress=not args.no_progress)
    seconds = time.perf_counter() - started
    values = np.asarray(grid)
    inside = values < 0 if args.field == "sdf" else values > 0.5
    if args.occupancy:
        grid = Grid(inside, grid.lo, grid.hi, "occupancy")
    keys = save_grid(args.out, grid, out)
    print(f"grid:   {' x '.join(map(str, grid.shape))} points from ({', '.join(f'{x:.4g}' for x in grid.lo)}) "
          f"to ({', '.join(f'{x:.4g}' for x in grid.hi)}) in {seconds:.3f} s"
          + ("" if args.field == "distance" else f"; {100.0 * float(inside.mean()):.2f}% inside"), file=out)
    what = "bool occupancy" if args.occupancy else GRID_VALUES[args.field]
    print(f"saved:  {args.out} ({what}: {keys})", file=out)
    if args.mesh is not None:
        try:
            vertices, faces = grid.mesh()
        except ValueError as error:
            raise UsageError(f"--mesh {args.mesh}: not written: {error}") from None
        save_mesh(args.mesh, vertices, faces)
        level = "0" if args.field == "sdf" else "0.5"
        print(f"mesh:   {args.mesh} ({len(vertices)} vertices, {len(faces)} triangles at the {level} level)",
              file=out)
    return 0


def check_cluster_options(args, zarr_out):
    given = [f"--{name}" for name in ("chunks", "scheduler", "workers") if getattr(args, name) is not None]
    given += ["--resume"] if args.resume else []
    if given and not zarr_out:
        raise UsageError(f"{', '.join(given)}: only with --out .zarr (a grid written on a Dask cluster)")
    if zarr_out:
        if args.mesh is not None:
            raise UsageError("--mesh needs the grid in memory: take --out .npz, then mesh it")
        try:
            import distributed  # noqa: F401
            import zarr  # noqa: F401

            from . import dask  # noqa: F401
        except ImportError:
            raise UsageError("--out .zarr needs the optional dependencies: pip install torvex[dask]") from None
        if os.path.exists(args.out) and not os.path.isdir(args.out):
            raise UsageError(f"{args.out}: is a file; a Zarr array is a folder")


def run_grid_zarr(args, out, engine, resolution, bounds):
    from distributed import KilledWorker

    from . import dask

    grid = dask.grid(engine, resolution, chunks=args.chunks or dask.GRID_CHUNK, bounds=bounds, field=args.field,
                     occupancy=args.occupancy, beta=args.beta, epsilon=args.epsilon)
    chunks = grid.values.numblocks[0] * grid.values.numblocks[1] * grid.values.numblocks[2]
    started = time.perf_counter()
    with dask.client(args.scheduler, args.workers) as client:
        workers = len(client.scheduler_info()["workers"])
        where = args.scheduler or f"a local cluster of {workers} worker process{'es' if workers > 1 else ''}"
        print(f"dask:   {chunks} chunks of up to {args.chunks or dask.GRID_CHUNK}^3 points on {where}", file=out)
        try:
            written = grid.to_zarr(args.out, resume=args.resume, progress=not args.no_progress)
        except KilledWorker as error:
            raise RuntimeError(f"the cluster lost its workers again and again: {error}") from None
    seconds = time.perf_counter() - started
    print(f"grid:   {' x '.join(map(str, grid.shape))} points from ({', '.join(f'{x:.4g}' for x in grid.lo)}) "
          f"to ({', '.join(f'{x:.4g}' for x in grid.hi)}); {written} of {chunks} chunks computed in "
          f"{seconds:.3f} s", file=out)
    print(f"saved:  {args.out} (Zarr, {'bool occupancy' if args.occupancy else GRID_VALUES[args.field]}; "
          f"attributes lo, hi, spacing, field; point (i, j, k) at lo + spacing * (i, j, k))", file=out)
    return 0


def main(argv=None, out=None):
    """Runs the command line `argv` (default: sys.argv[1:]); returns the exit status."""
    out = sys.stdout if out is None else out
    parser = build_parser()
    try:
        try:
            args = parser.parse_args(argv)
        except SystemExit as done:  # --help
            return done.code or 0
        if args.command == "normals":
            return run_normals(args, out)
        return run_slice(args, out) if args.command == "slice" else run_grid(args, out)
    except UsageError as error:
        print(f"torvex: error: {error}", file=sys.stderr)
        return 2
    except (ValueError, TypeError, OSError, RuntimeError, MemoryError) as error:
        # The model refused by the package or the engine, or no way to reach the device.
        print(f"torvex: error: {error or type(error).__name__}", file=sys.stderr)
        return 2
    except KeyboardInterrupt:
        print("torvex: interrupted", file=sys.stderr)
        return 130


if __name__ == "__main__":
    sys.exit(main())
