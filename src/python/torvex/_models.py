"""Mesh and point-cloud objects of other libraries, taken by what they have
(duck typing): none of those libraries is imported here."""

import numpy as np


def _array(name, x):
    try:
        return np.asarray(x)
    except Exception:  # an attribute of the same name that is no array
        raise TypeError(f"the model's {name} cannot be read as an array") from None


def _meshio_faces(cells):
    """Triangles of a meshio mesh's cell blocks: triangles as they are, quads
    and polygons fanned; other cells (lines, volumes) are not surfaces."""
    parts = []
    for block in cells:
        kind = getattr(block, "type", None)
        data = _array("cells", getattr(block, "data", ()))
        if kind == "triangle":
            parts.append(data.reshape(-1, 3))
        elif kind in ("quad", "polygon") or (isinstance(kind, str) and kind.startswith("polygon")):
            data = data.reshape(len(data), -1)
            for k in range(1, data.shape[1] - 1):
                parts.append(data[:, [0, k, k + 1]])
    return np.concatenate(parts).astype(np.int64) if parts else None


def unpack(model):
    """(vertices, faces, normals, what) of a trimesh, Open3D or meshio object, or
    None when `model` is none of them (an array, say). Exactly one of faces and
    normals is set; normals are those the object holds, unit or scaled."""
    if hasattr(model, "__array__") or hasattr(model, "__dlpack__") or isinstance(model, (list, tuple)):
        return None
    name = type(model).__name__
    # trimesh: Trimesh (vertices, faces; its `triangles` is the soup); a
    # PointCloud has no normals of its own.
    if hasattr(model, "vertices") and hasattr(model, "faces"):
        return _array("vertices", model.vertices), _array("faces", model.faces), None, name
    # Open3D: TriangleMesh (vertices, triangles) and PointCloud (points, normals).
    if hasattr(model, "triangles") and hasattr(model, "vertices"):
        return _array("vertices", model.vertices), _array("triangles", model.triangles), None, name
    if hasattr(model, "points") and hasattr(model, "has_normals"):
        if not model.has_normals():
            raise ValueError(f"this {name} has no normals: a point cloud needs them (Open3D's estimate_normals, "
                             f"then orient_normals_consistent_tangent_plane)")
        return _array("points", model.points), None, _array("normals", model.normals), name
    # meshio: points and cell blocks.
    if hasattr(model, "points") and hasattr(model, "cells"):
        faces = _meshio_faces(model.cells)
        if faces is None:
            raise ValueError(f"this {name} has no triangle, quad or polygon cells")
        return _array("points", model.points), faces, None, name
    return None
