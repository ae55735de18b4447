"""Mesh and point-cloud files.

One reader for every file: `read` opens the file once (a FIFO or a pipe
works), reads it whole into memory, and parses the bytes by format. PLY goes
through plyfile, which checks every row against the header; STL, OFF and glTF
through trimesh; OBJ and XYZ through the small readers below, since trimesh
resolves an OBJ's negative (relative) indices against the last vertex of the
file instead of the last one read so far. Text may be UTF-8 (with or without a
byte-order mark) or any 8-bit encoding: only the numbers and keywords are read.
Every problem is a MeshFileError whose message names the file and what is wrong.
"""

import io as _io
import os
import re
import stat
import warnings

import numpy as np

__all__ = ["MeshFileError", "load_mesh", "load_points", "read", "MESH_SUFFIXES", "POINT_SUFFIXES"]

MESH_SUFFIXES = (".obj", ".ply", ".stl", ".off", ".gltf", ".glb")
POINT_SUFFIXES = (".ply", ".xyz")
# A stream (FIFO, pipe, device) is read up to this many bytes, so an endless
# one ends in an error instead of filling the memory.
STREAM_LIMIT = 1 << 31


class MeshFileError(ValueError):
    """A file that cannot be read as a mesh or point cloud; the message names the
    file and the reason."""


class Contents:
    """What a file holds: vertices (M, 3) float64, triangles (N, 3) int64 (N may
    be 0) and per-vertex normals (M, 3) float64 or None."""

    __slots__ = ("path", "vertices", "faces", "normals")

    def __init__(self, path, vertices, faces=None, normals=None):
        self.path = path
        self.vertices = np.asarray(vertices, dtype=np.float64).reshape(-1, 3)
        self.faces = np.zeros((0, 3), np.int64) if faces is None else np.asarray(faces, np.int64).reshape(-1, 3)
        self.normals = None if normals is None else np.asarray(normals, dtype=np.float64).reshape(-1, 3)


def _suffix(path):
    return os.path.splitext(path)[1].lower()


def _format_bytes(n):
    for unit, size in (("GB", 1e9), ("MB", 1e6), ("kB", 1e3)):
        if n >= size:
            return f"{n / size:.1f} {unit}"
    return f"{n} bytes"


def _check_exists(path):
    """Refuses a missing path or a folder, without opening anything."""
    try:
        info = os.stat(path)
    except FileNotFoundError:
        raise MeshFileError(f"{path}: no such file") from None
    except OSError as error:
        raise MeshFileError(f"{path}: cannot be read ({error.strerror or error})") from None
    if stat.S_ISDIR(info.st_mode):
        raise MeshFileError(f"{path}: is a folder, not a file")


def _read_bytes(path):
    """The whole file, opened once."""
    try:
        with open(path, "rb") as f:
            info = os.fstat(f.fileno())
            if stat.S_ISDIR(info.st_mode):
                raise MeshFileError(f"{path}: is a folder, not a file")
            if stat.S_ISREG(info.st_mode):
                return f.read()
            parts, size = [], 0
            while True:
                part = f.read(min(1 << 24, STREAM_LIMIT + 1 - size))
                if not part:
                    return b"".join(parts)
                parts.append(part)
                size += len(part)
                if size > STREAM_LIMIT:
                    raise MeshFileError(f"{path}: a stream longer than {_format_bytes(STREAM_LIMIT)}, the most "
                                        f"torvex reads from a stream: not read")
    except FileNotFoundError:
        raise MeshFileError(f"{path}: no such file") from None
    except IsADirectoryError:
        raise MeshFileError(f"{path}: is a folder, not a file") from None
    except MemoryError:
        raise MeshFileError(f"{path}: too large to read into the memory available") from None
    except OSError as error:
        raise MeshFileError(f"{path}: cannot be read ({error.strerror or error})") from None


def _text(data):
    """Bytes as text: UTF-8 with its byte-order mark dropped, else Latin-1
    (which takes any byte; numbers and keywords are ASCII either way)."""
    try:
        return data.decode("utf-8-sig")
    except UnicodeDecodeError:
        return data.decode("latin-1")


def _fan(polygons, path, what):
    """Triangles fanned from polygons (lists of 0-based corners)."""
    triangles = []
    for number, corners in polygons:
        if len(corners) < 3:
            raise MeshFileError(f"{path}, {what} {number}: a face needs at least 3 corners, got {len(corners)}")
        first = corners[0]
        triangles.extend((first, corners[k], corners[k + 1]) for k in range(1, len(corners) - 1))
    return np.asarray(triangles, np.int64).reshape(-1, 3)


def _read_obj_triangles(lines):
    """Vertices and faces of an OBJ whose faces are all triangles of positive
    indices in range, read in bulk; None for any other file, which the
    line-by-line reader then reads (or refuses, naming the line)."""
    vertex_rows, face_rows = [], []
    for line in lines:
        line = line.lstrip()
        tag = line[:2]
        if tag == b"v " or tag == b"v\t":
            vertex_rows.append(line[2:])
        elif tag == b"f " or tag == b"f\t":
            face_rows.append(line[2:])
        elif line[:1] in (b"v", b"f") and line.split()[0] in (b"v", b"f"):
            return None
    numbers = b" ".join(vertex_rows).split()
    faces = b" ".join(face_rows)
    if b"/" in faces:
        faces = re.sub(rb"/\S*", b"", faces)
    corners = faces.split()
    if len(numbers) != 3 * len(vertex_rows) or len(corners) != 3 * len(face_rows):
        return None
    try:
        vertices = np.array(numbers).astype(np.float64).reshape(-1, 3)
        indices = np.array(corners).astype(np.int64).reshape(-1, 3)
    except ValueError:
        return None
    if len(indices) and (indices.min() < 1 or indices.max() > len(vertices)):
        return None
    return vertices, indices - 1


def _read_obj(path, data):
    lines = data.split(b"\n")
    if lines and lines[0].startswith(b"\xef\xbb\xbf"):
        lines[0] = lines[0][3:]
    bulk = _read_obj_triangles(lines)
    if bulk is not None:
        return Contents(path, *bulk)
    vertices, polygons = [], []
    for number, line in enumerate(lines, 1):
        fields = line.split()
        if not fields:
            continue
        tag = fields[0]
        if tag == b"v":
            try:
                xyz = [float(x) for x in fields[1:4]]
            except ValueError:
                xyz = []
            if len(xyz) != 3:
                raise MeshFileError(f"{path}, line {number}: a vertex needs three numbers x y z")
            vertices.append(xyz)
        elif tag == b"f":
            corners = []
            for corner in fields[1:]:
                try:
                    index = int(corner.split(b"/")[0])
                except ValueError:
                    raise MeshFileError(f"{path}, line {number}: face corner {corner.decode('latin-1')!r} is no "
                                        f"vertex index") from None
                if index == 0:
                    raise MeshFileError(f"{path}, line {number}: face index 0 is out of range (OBJ indices "
                                        f"start at 1)")
                if index < 0:
                    # Relative: -1 is the last vertex read so far.
                    if -index > len(vertices):
                        raise MeshFileError(f"{path}, line {number}: face index {index} is out of range "
                                            f"({len(vertices)} vertices so far)")
                    index += len(vertices) + 1
                corners.append(index - 1)
            polygons.append((number, corners))
    faces = _fan(polygons, path, "line")
    if len(faces) and faces.max() >= len(vertices):
        line = next(n for n, corners in polygons if max(corners) >= len(vertices))
        raise MeshFileError(f"{path}, line {line}: face index {int(faces.max()) + 1} is out of range "
                            f"(the file has {len(vertices)} vertices; OBJ indices start at 1)")
    return Contents(path, np.asarray(vertices, np.float64).reshape(-1, 3), faces)


_PLY_SIZES = {"char": 1, "uchar": 1, "int8": 1, "uint8": 1, "short": 2, "ushort": 2, "int16": 2, "uint16": 2,
              "int": 4, "uint": 4, "int32": 4, "uint32": 4, "float": 4, "float32": 4, "double": 8, "float64": 8}


_ASCII_ONLY = bytes(range(128)) + b"?" * 128


def _check_ply_counts(path, data):
    """Refuses a header that declares more rows than the file can hold, before
    anything is allocated for them (each ASCII value takes at least two bytes,
    each binary row at least its fixed size)."""
    end = data.find(b"end_header")
    if not data.startswith(b"ply") or end < 0:
        return  # plyfile says what is wrong
    start = data.find(b"\n", end)
    body = len(data) - start - 1 if start >= 0 else 0
    binary = b"binary" in data[:end].split(b"\n", 2)[1] if data.count(b"\n", 0, end) >= 1 else False
    elements, needed = [], 0
    for line in data[:end].decode("latin-1").splitlines():
        fields = line.split()
        if fields[:1] == ["element"] and len(fields) == 3:
            try:
                elements.append([fields[1], int(fields[2]), 0])
            except ValueError:
                return
        elif fields[:1] == ["property"] and elements and len(fields) >= 3:
            if fields[1] == "list":
                elements[-1][2] += _PLY_SIZES.get(fields[2], 1) if binary else 2
            else:
                elements[-1][2] += _PLY_SIZES.get(fields[1], 1) if binary else 2
    if not binary:
        body += 1  # the last row's newline may be missing
    for name, count, row in elements:
        needed += count * row
        if needed > body:
            room = max(0, body - (needed - count * row)) // max(row, 1)
            raise MeshFileError(f"{path}: its header declares {count:,} {name} rows, but the rest of the file "
                                f"({body:,} bytes) holds at most {room:,}: truncated or a wrong header")


def _read_ply(path, data):
    import plyfile

    _check_ply_counts(path, data)
    end = data.find(b"end_header")
    if end > 0:
        # plyfile reads the header as ASCII: other bytes can only stand in
        # comments and names, so they become "?" (the length stays).
        data = data[:end].translate(_ASCII_ONLY) + data[end:]
    try:
        ply = plyfile.PlyData.read(_io.BytesIO(data))
    except plyfile.PlyElementParseError as error:
        declared = f" (the header declares {error.element.count:,} {error.element.name} rows)" \
            if getattr(error, "element", None) is not None else ""
        raise MeshFileError(f"{path}: not a readable PLY file: {error}{declared}") from None
    except (plyfile.PlyParseError, ValueError, TypeError, IndexError, UnicodeDecodeError) as error:
        raise MeshFileError(f"{path}: not a readable PLY file: {error}") from None
    names = [element.name for element in ply.elements]
    if "vertex" not in names:
        raise MeshFileError(f"{path}: a PLY file without a vertex element")
    vertex = ply["vertex"]
    columns = vertex.data.dtype.names or ()
    if not all(c in columns for c in "xyz"):
        raise MeshFileError(f"{path}: its vertices have no x, y, z properties")
    vertices = np.stack([np.asarray(vertex[c], np.float64) for c in "xyz"], axis=1)
    normals = None
    if all(c in columns for c in ("nx", "ny", "nz")):
        normals = np.stack([np.asarray(vertex[c], np.float64) for c in ("nx", "ny", "nz")], axis=1)
    faces = np.zeros((0, 3), np.int64)
    if "face" in names and ply["face"].count:
        face = ply["face"]
        key = next((k for k in ("vertex_indices", "vertex_index") if k in (face.data.dtype.names or ())), None)
        if key is None:
            raise MeshFileError(f"{path}: its faces have no vertex_indices property")
        lists = face[key]
        lengths = np.fromiter(map(len, lists), np.int64, len(lists))
        if (lengths == 3).all():  # triangles alone: no fan to make
            faces = np.vstack(lists).astype(np.int64)
        else:
            faces = _fan(((k, [int(i) for i in corners]) for k, corners in enumerate(lists)), path, "face")
        if faces.min() < 0 or faces.max() >= len(vertices):
            bad = int(faces.min()) if faces.min() < 0 else int(faces.max())
            raise MeshFileError(f"{path}: a face refers to vertex {bad}, but the file has {len(vertices)} "
                                f"vertices (PLY indices start at 0)")
    return Contents(path, vertices, faces, normals)


def _binary_stl(data):
    return len(data) >= 84 and len(data) == 84 + 50 * int.from_bytes(data[80:84], "little")


def _read_with_trimesh(path, data, suffix):
    import trimesh

    kind = suffix[1:]
    if suffix == ".off" or (suffix == ".stl" and not _binary_stl(data)):
        # trimesh decodes text with an optional module when it is not UTF-8.
        data = _text(data).encode("utf-8")
    options = {}
    if suffix == ".gltf":
        options["resolver"] = trimesh.resolvers.FilePathResolver(os.path.abspath(path))
    try:
        with warnings.catch_warnings():
            warnings.simplefilter("ignore")
            mesh = trimesh.load(file_obj=_io.BytesIO(data), file_type=kind, force="mesh", process=False,
                                **options)
        vertices = np.asarray(getattr(mesh, "vertices", np.zeros((0, 3))), dtype=np.float64).reshape(-1, 3)
        faces = np.asarray(getattr(mesh, "faces", np.zeros((0, 3))), dtype=np.int64).reshape(-1, 3)
    except Exception:  # trimesh's readers raise many kinds; their texts are internals
        raise MeshFileError(f"{path}: not a readable {kind.upper()} file") from None
    if len(faces) and (faces.min() < 0 or faces.max() >= len(vertices)):
        raise MeshFileError(f"{path}: a face refers to a vertex that does not exist")
    return Contents(path, vertices, faces)


def _read_xyz(path, data):
    text = _text(data)
    try:
        with warnings.catch_warnings():
            warnings.simplefilter("ignore")  # an empty file: reported by the caller
            table = np.loadtxt(_io.StringIO(text), ndmin=2)
    except ValueError:
        raise MeshFileError(f"{path}: not an XYZ table of numbers (x y z nx ny nz on each line)") from None
    if table.size == 0:
        return Contents(path, np.zeros((0, 3)), normals=np.zeros((0, 3)))
    if table.shape[1] == 3:  # points without normals
        return Contents(path, table, normals=None)
    if table.shape[1] != 6:
        raise MeshFileError(f"{path}: needs three or six columns (x y z, or x y z nx ny nz), "
                            f"found {table.shape[1]}")
    return Contents(path, table[:, :3], normals=table[:, 3:])


_READERS = {".obj": _read_obj, ".ply": _read_ply, ".xyz": _read_xyz}


def read(path):
    """The Contents of a mesh or point-cloud file (any of MESH_SUFFIXES and
    POINT_SUFFIXES), read once."""
    path = os.fspath(path)
    suffix = _suffix(path)
    _check_exists(path)
    if suffix not in MESH_SUFFIXES + POINT_SUFFIXES:
        raise MeshFileError(f"{path}: not a file this reads ({', '.join(sorted(set(MESH_SUFFIXES + POINT_SUFFIXES)))})")
    data = _read_bytes(path)
    reader = _READERS.get(suffix)
    contents = reader(path, data) if reader else _read_with_trimesh(path, data, suffix)
    if not np.isfinite(contents.vertices).all():
        raise MeshFileError(f"{path}: a vertex has a NaN or infinite coordinate")
    if contents.normals is not None and not np.isfinite(contents.normals).all():
        raise MeshFileError(f"{path}: a normal has a NaN or infinite coordinate")
    return contents


def load_mesh(path):
    """Vertices (M, 3) float64 and triangles (N, 3) int64 of a mesh file.

    OBJ, PLY, STL, OFF and glTF, read as they are (vertices not merged);
    polygons are fanned into triangles, and the meshes of a glTF scene are
    merged with their transforms applied. Raises MeshFileError for a missing,
    unreadable or broken file and for one that holds no triangles (an empty
    file is more likely a mistake than an empty model: an empty model itself,
    as arrays, is accepted by `Engine` and winds 0 everywhere).
    """
    path = os.fspath(path)
    suffix = _suffix(path)
    _check_exists(path)
    if suffix not in MESH_SUFFIXES:
        raise MeshFileError(f"{path}: not a mesh file this reads ({', '.join(MESH_SUFFIXES)})")
    contents = read(path)
    if len(contents.faces) == 0:
        cloud = " (a point cloud with normals: read it with load_points)" if contents.normals is not None else ""
        raise MeshFileError(f"{path}: holds no triangles{cloud}")
    return contents.vertices, contents.faces


def load_points(path, neighbours=8):
    """Points (N, 3) and area-scaled normals (N, 3), float64, of a point cloud:
    a PLY file with vertex properties nx, ny, nz (its faces, if any, are not
    read), or an XYZ text file of six columns (x y z nx ny nz). A cloud
    without normals (a PLY without nx, ny, nz, an XYZ file of three columns)
    gives `(points, None)`; `torvex.orient_normals` makes oriented ones.

    Normals of length 1 (as scanners write them) are scaled by an estimate of
    the area each point stands for, pi r^2 / k with r the distance to the k-th
    nearest of the other points (k = `neighbours`); normals of other lengths
    are taken as already scaled.
    """
    path = os.fspath(path)
    _check_exists(path)
    if _suffix(path) not in POINT_SUFFIXES:
        raise MeshFileError(f"{path}: not a point-cloud file this reads ({', '.join(POINT_SUFFIXES)})")
    contents = read(path)
    if len(contents.vertices) == 0:
        raise MeshFileError(f"{path}: holds no points")
    if contents.normals is None:  # unoriented: torvex.orient_normals makes normals
        return contents.vertices, None
    return contents.vertices, scale_normals(contents.vertices, contents.normals, neighbours)


def scale_normals(points, normals, neighbours=8):
    """Normals of length 1 scaled by the area each point stands for; other
    normals as they are (taken as already scaled)."""
    lengths = np.linalg.norm(normals, axis=1)
    if len(points) > 1 and np.allclose(lengths, 1.0, atol=1e-3):
        return normals * point_areas(points, neighbours)[:, None]
    return normals


def point_areas(points, neighbours=8):
    """Area each point of a cloud stands for: pi r^2 / k, r being the distance to
    its k-th nearest other point."""
    from scipy.spatial import cKDTree

    k = min(neighbours, len(points) - 1)
    distances, _ = cKDTree(points).query(points, k=k + 1)
    radius = distances[:, -1]
    return np.pi * radius * radius / k
