"""Mesh and point-cloud files.

Meshes are read by trimesh: it reads OBJ, PLY, STL, OFF and glTF (.gltf and
.glb) itself, with no compiled dependency, fans polygons into triangles and
merges a glTF scene into one mesh. meshio reads more volume formats but no
glTF, and hands polygons back as they are.
"""

import os
import warnings

import numpy as np

__all__ = ["MeshFileError", "load_mesh", "load_points", "MESH_SUFFIXES", "POINT_SUFFIXES"]

MESH_SUFFIXES = (".obj", ".ply", ".stl", ".off", ".gltf", ".glb")
POINT_SUFFIXES = (".ply", ".xyz")


class MeshFileError(ValueError):
    """A file that cannot be read as a mesh or point cloud; the message names the
    file and the reason."""


def _check_readable(path):
    path = os.fspath(path)
    if not os.path.exists(path):
        raise MeshFileError(f"{path}: no such file")
    if os.path.isdir(path):
        raise MeshFileError(f"{path}: is a folder, not a file")
    try:
        with open(path, "rb") as f:
            f.read(1)
    except OSError as error:
        raise MeshFileError(f"{path}: cannot be read ({error.strerror or error})") from None
    return path


def _suffix(path):
    return os.path.splitext(path)[1].lower()


def _check_obj_faces(path):
    """trimesh reads a face index 0, or one past the vertices, as some other
    vertex; an OBJ's indices are 1-based (negative: counted back), so check them."""
    vertices = 0
    with open(path, "rb") as f:
        for number, line in enumerate(f, 1):
            if line.startswith(b"v "):
                vertices += 1
            elif line.startswith(b"f "):
                for corner in line.split()[1:]:
                    try:
                        index = int(corner.split(b"/")[0])
                    except ValueError:
                        raise MeshFileError(f"{path}, line {number}: face corner {corner.decode(errors='replace')!r} "
                                            f"is no vertex index") from None
                    if index == 0 or index > vertices or -index > vertices:
                        raise MeshFileError(f"{path}, line {number}: face index {index} is out of range "
                                            f"(OBJ indices start at 1; {vertices} vertices so far)")


def load_mesh(path):
    """Vertices (M, 3) float64 and triangles (N, 3) int64 of a mesh file.

    OBJ, PLY, STL, OFF and glTF are read by trimesh, as they are (vertices not
    merged); polygons are fanned into triangles, and the meshes of a glTF scene
    are merged with their transforms applied. Raises MeshFileError for a
    missing, unreadable or broken file and for one that holds no triangles.
    """
    path = _check_readable(path)
    suffix = _suffix(path)
    if suffix not in MESH_SUFFIXES:
        raise MeshFileError(f"{path}: not a mesh file this reads ({', '.join(MESH_SUFFIXES)})")
    if suffix == ".obj":
        _check_obj_faces(path)
    import trimesh

    try:
        mesh = trimesh.load(path, force="mesh", process=False)
    except Exception as error:  # trimesh's readers raise many kinds
        raise MeshFileError(f"{path}: not a readable {suffix[1:].upper()} mesh ({error})") from None
    faces = np.asarray(getattr(mesh, "faces", np.zeros((0, 3))), dtype=np.int64).reshape(-1, 3)
    vertices = np.asarray(getattr(mesh, "vertices", np.zeros((0, 3))), dtype=np.float64).reshape(-1, 3)
    if len(faces) == 0:
        raise MeshFileError(f"{path}: holds no triangles")
    if faces.min() < 0 or faces.max() >= len(vertices):
        raise MeshFileError(f"{path}: a face refers to a vertex that does not exist")
    if not np.isfinite(vertices).all():
        raise MeshFileError(f"{path}: a vertex has a NaN or infinite coordinate")
    return vertices, faces


def load_points(path, neighbours=8):
    """Points (N, 3) and area-scaled normals (N, 3), float64, of a point cloud:
    a PLY file with vertex properties nx, ny, nz, or an XYZ text file of six
    columns (x y z nx ny nz).

    Normals of length 1 (as scanners write them) are scaled by an estimate of
    the area each point stands for, pi r^2 / k with r the distance to the k-th
    nearest of the other points (k = `neighbours`); normals of other lengths
    are taken as already scaled.
    """
    path = _check_readable(path)
    suffix = _suffix(path)
    if suffix == ".xyz":
        try:
            with warnings.catch_warnings():
                warnings.simplefilter("ignore")  # an empty file: reported below
                table = np.loadtxt(path, ndmin=2)
        except ValueError as error:
            raise MeshFileError(f"{path}: not an XYZ table of numbers ({error})") from None
        if table.size == 0:
            raise MeshFileError(f"{path}: holds no points")
        if table.shape[1] != 6:
            raise MeshFileError(f"{path}: needs six columns (x y z nx ny nz), found {table.shape[1]}")
        points, normals = table[:, :3], table[:, 3:]
    elif suffix == ".ply":
        import trimesh

        try:
            cloud = trimesh.load(path, process=False)
        except Exception as error:
            raise MeshFileError(f"{path}: not a readable PLY file ({error})") from None
        columns = cloud.metadata.get("_ply_raw", {}).get("vertex", {}).get("data", {})
        if not all(name in columns for name in ("nx", "ny", "nz")):
            raise MeshFileError(f"{path}: its vertices have no normals (properties nx, ny, nz)")
        points = np.asarray(cloud.vertices, dtype=np.float64).reshape(-1, 3)
        normals = np.stack([np.asarray(columns[n], dtype=np.float64).reshape(-1) for n in ("nx", "ny", "nz")], 1)
        if len(points) == 0:
            raise MeshFileError(f"{path}: holds no points")
    else:
        raise MeshFileError(f"{path}: not a point-cloud file this reads ({', '.join(POINT_SUFFIXES)})")
    if not (np.isfinite(points).all() and np.isfinite(normals).all()):
        raise MeshFileError(f"{path}: a point or normal has a NaN or infinite coordinate")
    lengths = np.linalg.norm(normals, axis=1)
    if np.allclose(lengths, 1.0, atol=1e-3) and len(points) > 1:
        normals = normals * point_areas(points, neighbours)[:, None]
    return points, normals


def point_areas(points, neighbours=8):
    """Area each point of a cloud stands for: pi r^2 / k, r being the distance to
    its k-th nearest other point."""
    from scipy.spatial import cKDTree

    k = min(neighbours, len(points) - 1)
    distances, _ = cKDTree(points).query(points, k=k + 1)
    radius = distances[:, -1]
    return np.pi * radius * radius / k
