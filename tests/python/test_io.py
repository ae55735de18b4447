"""load_mesh and load_points on small files written here: every format,
polygons, negative OBJ indices, and the files they must refuse."""

import struct

import numpy as np
import pytest

import torvex

CORNERS = np.array([(x, y, z) for x in (0, 1) for y in (0, 1) for z in (0, 2)], float)  # a 1 x 1 x 2 box
# The box's six sides as quads, counter-clockwise seen from outside (0-based).
QUADS = np.array([(0, 1, 3, 2), (4, 6, 7, 5), (0, 4, 5, 1), (2, 3, 7, 6), (0, 2, 6, 4), (1, 5, 7, 3)])
FANS = np.concatenate([QUADS[:, [0, 1, 2]], QUADS[:, [0, 2, 3]]])


def canonical(soup):
    """Triangles as a sorted list, each turned to start at its smallest corner
    (the orientation is kept): equal for the same surface in any order."""
    out = []
    for triangle in np.round(np.asarray(soup, float), 9).tolist():
        k = min(range(3), key=lambda i: triangle[i])
        out.append(tuple(map(tuple, triangle[k:] + triangle[:k])))
    return sorted(out)


def same_surface(vertices, faces, reference_vertices, reference_faces):
    assert vertices.dtype == np.float64 and faces.dtype == np.int64
    assert vertices.shape[1] == 3 and faces.shape[1] == 3
    return canonical(vertices[faces]) == canonical(reference_vertices[reference_faces])


def write_obj(path, faces_text):
    path.write_text("# a box\n" + "".join(f"v {x} {y} {z}\n" for x, y, z in CORNERS) + "vt 0 0\nvn 0 0 1\n"
                    + faces_text)
    return path


def write_off(path):
    path.write_text("OFF\n8 6 0\n" + "".join(f"{x} {y} {z}\n" for x, y, z in CORNERS)
                    + "".join(f"4 {' '.join(map(str, q))}\n" for q in QUADS))
    return path


def write_ply(path, binary=False):
    header = (f"ply\nformat {'binary_little_endian' if binary else 'ascii'} 1.0\nelement vertex 8\n"
              "property float x\nproperty float y\nproperty float z\nelement face 6\n"
              "property list uchar int vertex_indices\nend_header\n")
    if binary:
        body = b"".join(struct.pack("<3f", *c) for c in CORNERS)
        body += b"".join(struct.pack("<B4i", 4, *q) for q in QUADS)
        path.write_bytes(header.encode() + body)
    else:
        path.write_text(header + "".join(f"{x} {y} {z}\n" for x, y, z in CORNERS)
                        + "".join(f"4 {' '.join(map(str, q))}\n" for q in QUADS))
    return path


def write_stl(path, binary=False):
    soup = CORNERS[FANS]
    normals = np.cross(soup[:, 1] - soup[:, 0], soup[:, 2] - soup[:, 0])
    if binary:
        records = b"".join(struct.pack("<12fH", *n, *t.reshape(-1), 0) for n, t in zip(normals, soup))
        path.write_bytes(b"binary box".ljust(80, b" ") + struct.pack("<I", len(soup)) + records)
    else:
        path.write_text("solid box\n" + "".join(
            f"facet normal {n[0]} {n[1]} {n[2]}\nouter loop\n" + "".join(f"vertex {x} {y} {z}\n" for x, y, z in t)
            + "endloop\nendfacet\n" for n, t in zip(normals, soup)) + "endsolid box\n")
    return path


def write_gltf(path):
    trimesh = pytest.importorskip("trimesh")
    trimesh.Trimesh(CORNERS, FANS, process=False).export(path)
    return path


FORMATS = {
    "obj quads": lambda d: write_obj(d / "box.obj", "".join(f"f {' '.join(str(i + 1) for i in q)}\n" for q in QUADS)),
    "obj slashes": lambda d: write_obj(d / "box.obj", "".join(
        "f " + " ".join(f"{i + 1}/1/1" for i in q) + "\n" for q in QUADS)),
    "obj negative": lambda d: write_obj(d / "box.obj", "".join(
        "f " + " ".join(str(i - 8) for i in q) + "\n" for q in QUADS)),
    "off": lambda d: write_off(d / "box.off"),
    "ply ascii": lambda d: write_ply(d / "box.ply"),
    "ply binary": lambda d: write_ply(d / "box.ply", binary=True),
    "stl ascii": lambda d: write_stl(d / "box.stl"),
    "stl binary": lambda d: write_stl(d / "box.stl", binary=True),
    "glb": lambda d: write_gltf(d / "box.glb"),
    "gltf": lambda d: write_gltf(d / "box.gltf"),
}


@pytest.mark.parametrize("name", sorted(FORMATS))
def test_every_format_gives_the_box_fanned_into_triangles(name, tmp_path):
    path = FORMATS[name](tmp_path)
    vertices, faces = torvex.load_mesh(path)
    assert len(faces) == 12
    assert same_surface(vertices, faces, CORNERS, FANS)
    # Closed and outward: 1 inside, 0 outside.
    w = torvex.winding_number(vertices, faces, [[0.5, 0.5, 1.0], [2.0, 0.5, 1.0]])
    np.testing.assert_allclose(w, [1.0, 0.0], atol=1e-4)


def test_a_pentagon_and_a_triangle_in_one_obj(tmp_path):
    path = tmp_path / "mixed.obj"
    path.write_text("v 0 0 0\nv 2 0 0\nv 3 1 0\nv 1 2 0\nv -1 1 0\nv 0 0 1\nf 1 2 3 4 5\nf 1 2 6\n")
    vertices, faces = torvex.load_mesh(path)
    pentagon = np.array([[0, 1, 2], [0, 2, 3], [0, 3, 4]])
    assert same_surface(vertices, faces, vertices, np.concatenate([pentagon, [[0, 1, 5]]]))


BROKEN = {
    "missing file": (lambda d: d / "nowhere.obj", r"nowhere.obj: no such file"),
    "a folder": (lambda d: d, r"is a folder"),
    "empty obj": (lambda d: _write(d / "empty.obj", ""), r"holds no triangles"),
    "obj without faces": (lambda d: _write(d / "v.obj", "v 0 0 0\nv 1 0 0\n"), r"holds no triangles"),
    "obj index 0": (lambda d: _write(d / "z.obj", "v 0 0 0\nv 1 0 0\nv 0 1 0\nf 0 1 2\n"),
                    r"line 4: face index 0 is out of range \(OBJ indices start at 1; 3 vertices"),
    "obj index past the end": (lambda d: _write(d / "p.obj", "v 0 0 0\nv 1 0 0\nv 0 1 0\nf 1 2 4\n"),
                               r"face index 4 is out of range"),
    "obj negative past the start": (lambda d: _write(d / "n.obj", "v 0 0 0\nv 1 0 0\nv 0 1 0\nf -1 -2 -4\n"),
                                    r"face index -4 is out of range"),
    "obj corner no number": (lambda d: _write(d / "c.obj", "v 0 0 0\nv 1 0 0\nv 0 1 0\nf 1 2 x\n"),
                             r"face corner 'x' is no vertex index"),
    "broken ply": (lambda d: _write(d / "b.ply", "garbage\n\x00\x01"), r"b.ply: not a readable PLY mesh"),
    "text in an stl": (lambda d: _write(d / "t.stl", "hello\n"), r"t.stl: (holds no triangles|not a readable)"),
    "truncated binary stl": (lambda d: _write_bytes(d / "t.stl", b"x" * 80 + struct.pack("<I", 5) + b"\0" * 20),
                             r"t.stl: (holds no triangles|not a readable)"),
    "broken glb": (lambda d: _write_bytes(d / "b.glb", b"glTF\x02\x00\x00\x00junk"), r"b.glb: not a readable GLB"),
    "unknown suffix": (lambda d: _write(d / "m.txt", "v 0 0 0\n"), r"m.txt: not a mesh file this reads"),
    "a point cloud": (lambda d: _write(d / "cloud.ply", _cloud_ply(np.eye(3), np.eye(3))), r"holds no triangles"),
}


def _write(path, text):
    path.write_text(text)
    return path


def _write_bytes(path, data):
    path.write_bytes(data)
    return path


def _cloud_ply(points, normals, with_normals=True):
    names = ["x", "y", "z"] + (["nx", "ny", "nz"] if with_normals else [])
    properties = "".join(f"property float {n}\n" for n in names)
    rows = np.hstack([points, normals]) if with_normals else points
    return (f"ply\nformat ascii 1.0\nelement vertex {len(points)}\n{properties}end_header\n"
            + "".join(" ".join(map(str, r)) + "\n" for r in rows.tolist()))


@pytest.mark.parametrize("name", sorted(BROKEN))
def test_files_that_are_refused(name, tmp_path):
    make, message = BROKEN[name]
    with pytest.raises(torvex.MeshFileError, match=message):
        torvex.load_mesh(make(tmp_path))


def _sphere_cloud(n=400):
    rng = np.random.default_rng(5)
    points = rng.normal(size=(n, 3))
    points /= np.linalg.norm(points, axis=1, keepdims=True)
    return points, points.copy()


@pytest.mark.parametrize("suffix", [".xyz", ".ply"])
def test_point_clouds_with_unit_normals_get_areas(suffix, tmp_path):
    points, normals = _sphere_cloud()
    path = tmp_path / f"cloud{suffix}"
    if suffix == ".xyz":
        np.savetxt(path, np.hstack([points, normals]))
    else:
        path.write_text(_cloud_ply(points, normals))
    read_points, scaled = torvex.load_points(path)
    np.testing.assert_allclose(read_points, points, atol=1e-6)
    lengths = np.linalg.norm(scaled, axis=1)
    np.testing.assert_allclose(scaled / lengths[:, None], normals, atol=1e-6)
    # The areas add up to the sphere's 4 pi within the estimate's accuracy.
    assert 0.5 * 4 * np.pi < lengths.sum() < 1.5 * 4 * np.pi
    w = torvex.winding_number(read_points, None, [[0, 0, 0], [0, 0, 3]], normals=scaled)
    assert abs(w[0] - 1) < 0.25 and abs(w[1]) < 0.05


def test_scaled_normals_are_kept(tmp_path):
    points, normals = _sphere_cloud(50)
    path = tmp_path / "cloud.xyz"
    np.savetxt(path, np.hstack([points, 0.3 * normals]))
    _, scaled = torvex.load_points(path)
    np.testing.assert_allclose(scaled, 0.3 * normals, atol=1e-6)


POINT_BROKEN = {
    "xyz of three columns": (lambda d: _write(d / "p.xyz", "0 0 0\n1 0 0\n"), r"needs six columns"),
    "empty xyz": (lambda d: _write(d / "p.xyz", ""), r"holds no points"),
    "xyz of words": (lambda d: _write(d / "p.xyz", "a b c d e f\n"), r"not an XYZ table"),
    "ply without normals": (lambda d: _write(d / "p.ply", _cloud_ply(np.eye(3), None, with_normals=False)),
                            r"have no normals"),
    "an obj": (lambda d: _write(d / "p.obj", "v 0 0 0\n"), r"not a point-cloud file"),
    "missing": (lambda d: d / "none.xyz", r"no such file"),
}


@pytest.mark.parametrize("name", sorted(POINT_BROKEN))
def test_point_files_that_are_refused(name, tmp_path):
    make, message = POINT_BROKEN[name]
    with pytest.raises(torvex.MeshFileError, match=message):
        torvex.load_points(make(tmp_path))


def test_real_meshes_load_and_are_closed_enough(mesh_dir):
    vertices, faces = torvex.load_mesh(mesh_dir / "spot.obj")
    assert len(faces) > 1000 and faces.max() < len(vertices)
    centre = 0.5 * (vertices.min(0) + vertices.max(0))
    far = centre + 10 * (vertices.max(0) - vertices.min(0))
    w = torvex.winding_number(vertices, faces, [far])
    assert abs(w[0]) < 1e-3
