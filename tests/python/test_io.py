"""load_mesh and load_points on small files written here: every format,
polygons, negative OBJ indices, and the files they must refuse."""

import os
import re
import struct
import subprocess
import sys
import time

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


def _garbage(n=3000, seed=4):
    return np.random.default_rng(seed).integers(0, 256, n, dtype=np.uint8).tobytes()


def _ply_header(fmt, vertices, faces, normals=False):
    names = ["x", "y", "z"] + (["nx", "ny", "nz"] if normals else [])
    return (f"ply\nformat {fmt} 1.0\ncomment made by the tests\nelement vertex {vertices}\n"
            + "".join(f"property float {n}\n" for n in names)
            + (f"element face {faces}\nproperty list uchar int vertex_indices\n" if faces is not None else "")
            + "end_header\n")


def _ascii_ply_box(vertex_count=8, face_count=6, faces=QUADS, rows=None):
    body = "".join(f"{x} {y} {z}\n" for x, y, z in CORNERS) + "".join(
        f"{len(q)} {' '.join(map(str, q))}\n" for q in faces)
    lines = body.splitlines(keepends=True)
    return _ply_header("ascii", vertex_count, face_count) + "".join(lines[:rows])


def _binary_ply_box(vertex_count=8, face_count=6, cut=0):
    body = b"".join(struct.pack("<3f", *c) for c in CORNERS) + b"".join(struct.pack("<B4i", 4, *q) for q in QUADS)
    return _ply_header("binary_little_endian", vertex_count, face_count).encode() + body[:len(body) - cut]


def _off_box(vertex_count=8, rows=None):
    lines = ([f"{x} {y} {z}\n" for x, y, z in CORNERS]
             + [f"4 {' '.join(map(str, q))}\n" for q in QUADS])
    return f"OFF\n{vertex_count} 6 0\n" + "".join(lines[:rows])


def _obj_box():
    return ("".join(f"v {x} {y} {z}\n" for x, y, z in CORNERS)
            + "".join(f"f {' '.join(str(i + 1) for i in q)}\n" for q in QUADS))


def _stl_ascii_box():
    soup = CORNERS[FANS]
    return "solid box\n" + "".join("facet normal 0 0 0\nouter loop\n" + "".join(
        f"vertex {x} {y} {z}\n" for x, y, z in t) + "endloop\nendfacet\n" for t in soup) + "endsolid box\n"


# name: (file name, its bytes or text, the message). Every reader gets
# truncated files, headers that lie, binary garbage and broken text.
MALFORMED = {
    # OBJ
    "obj empty": ("e.obj", "", r"e.obj: holds no triangles"),
    "obj without faces": ("v.obj", "v 0 0 0\nv 1 0 0\n", r"v.obj: holds no triangles"),
    "obj index 0": ("z.obj", "v 0 0 0\nv 1 0 0\nv 0 1 0\nf 0 1 2\n",
                    r"z.obj, line 4: face index 0 is out of range \(OBJ indices start at 1\)"),
    "obj index past the end": ("p.obj", "v 0 0 0\nv 1 0 0\nv 0 1 0\nf 1 2 4\n",
                               r"p.obj, line 4: face index 4 is out of range \(the file has 3 vertices"),
    "obj negative past the start": ("n.obj", "v 0 0 0\nv 1 0 0\nf -1 -2 -3\nv 0 1 0\n",
                                    r"n.obj, line 3: face index -3 is out of range \(2 vertices so far\)"),
    "obj corner no number": ("c.obj", "v 0 0 0\nv 1 0 0\nv 0 1 0\nf 1 2 x\n",
                             r"c.obj, line 4: face corner 'x' is no vertex index"),
    "obj vertex of two numbers": ("w.obj", "v 0 0\nv 1 0 0\nv 0 1 0\nf 1 2 3\n",
                                  r"w.obj, line 1: a vertex needs three numbers x y z"),
    "obj vertex not a number": ("w.obj", "v 0 0 zero\n", r"w.obj, line 1: a vertex needs three numbers"),
    "obj truncated in a face": ("t.obj", _obj_box()[:-6],
                                r"t.obj, line 14: a face needs at least 3 corners, got 1"),
    "obj binary garbage": ("g.obj", _garbage(), r"g.obj(, line \d+)?: "),
    "obj utf-16": ("u.obj", "v 0 0 0\nv 1 0 0\nv 0 1 0\nf 1 2 3\n".encode("utf-16"), r"u.obj: holds no triangles"),
    # PLY
    "ply garbage": ("b.ply", "garbage\n\x00\x01", r"b.ply: not a readable PLY file: line 1: expected 'ply'"),
    "ply binary garbage": ("g.ply", b"ply\n" + _garbage(), r"g.ply: not a readable PLY file"),
    "ply without end_header": ("h.ply", "ply\nformat ascii 1.0\nelement vertex 1\nproperty float x\n",
                               r"h.ply: not a readable PLY file"),
    "ply ascii truncated faces": ("t.ply", _ascii_ply_box(rows=12),
                                  r"t.ply: not a readable PLY file: element 'face': row 4: early end-of-file "
                                  r"\(the header declares 6 face rows\)"),
    "ply ascii truncated vertices": ("t.ply", _ascii_ply_box(rows=5),
                                     r"t.ply: not a readable PLY file: element 'vertex': row 5: early end-of-file "
                                     r"\(the header declares 8 vertex rows\)"),
    "ply ascii header lies": ("l.ply", _ascii_ply_box(vertex_count=10 ** 12, face_count=0, rows=6),
                              r"l.ply: its header declares 1,000,000,000,000 vertex rows, but the rest of the "
                              r"file \(\d+ bytes\) holds at most \d+: truncated or a wrong header"),
    "ply ascii more rows than declared": ("m.ply", _ascii_ply_box(vertex_count=7),
                                          r"m.ply: not a readable PLY file: element 'face': row 0: "
                                          r"property 'vertex_indices': malformed input"),
    "ply binary truncated": ("t.ply", _binary_ply_box(cut=5),
                             r"t.ply: not a readable PLY file: element 'face': row 5: .*early end-of-file "
                             r"\(the header declares 6 face rows\)"),
    "ply binary header lies": ("l.ply", _binary_ply_box(vertex_count=10 ** 9),
                               r"l.ply: its header declares 1,000,000,000 vertex rows, but the rest of the file "
                               r"\(\d+ bytes\) holds at most 16: truncated or a wrong header"),
    "ply face index past the end": ("i.ply", _ascii_ply_box(faces=np.where(QUADS == 7, 9, QUADS)),
                                    r"i.ply: a face refers to vertex 9, but the file has 8 vertices"),
    "ply negative face index": ("i.ply", _ascii_ply_box(faces=np.where(QUADS == 7, -2, QUADS)),
                                r"i.ply: a face refers to vertex -2, but the file has 8 vertices"),
    "ply face of two corners": ("f.ply", _ascii_ply_box(face_count=1, faces=[[0, 1]]),
                                r"f.ply, face 0: a face needs at least 3 corners, got 2"),
    "ply point cloud": ("cloud.ply", "", r"cloud.ply: holds no triangles \(a point cloud with normals"),
    # STL
    "stl text": ("t.stl", "hello\n", r"t.stl: (holds no triangles|not a readable STL file)$"),
    "stl truncated binary": ("t.stl", b"x" * 80 + struct.pack("<I", 5) + b"\0" * 20,
                             r"t.stl: (holds no triangles|not a readable STL file)$"),
    "stl binary header lies": ("l.stl", b"x" * 80 + struct.pack("<I", 10 ** 9) + b"\0" * 100,
                               r"l.stl: (holds no triangles|not a readable STL file)$"),
    "stl binary garbage": ("g.stl", _garbage(), r"g.stl: (holds no triangles|not a readable STL file)$"),
    "stl ascii truncated": ("t.stl", _stl_ascii_box()[:200], r"t.stl: (holds no triangles|not a readable STL file)$"),
    # OFF
    "off truncated": ("t.off", _off_box(rows=5), r"t.off: (holds no triangles|not a readable OFF file)$"),
    "off header lies": ("l.off", _off_box(vertex_count=10 ** 12), r"l.off: (holds no triangles|not a readable OFF "
                                                                   r"file|a face refers to a vertex)"),
    "off garbage": ("g.off", _garbage(), r"g.off: (holds no triangles|not a readable OFF file)$"),
    # glTF
    "glb broken": ("b.glb", b"glTF\x02\x00\x00\x00junk", r"b.glb: not a readable GLB file$"),
    "glb garbage": ("g.glb", _garbage(), r"g.glb: (holds no triangles|not a readable GLB file)$"),
    "gltf truncated json": ("t.gltf", '{"asset": {"version": "2.0"}, "meshes": [', r"t.gltf: not a readable GLTF "
                                                                                   r"file$"),
    "gltf garbage": ("g.gltf", _garbage(), r"g.gltf: (holds no triangles|not a readable GLTF file)$"),
    # Not a mesh at all
    "missing file": ("nowhere.obj", None, r"nowhere.obj: no such file"),
    "unknown suffix": ("m.txt", "v 0 0 0\n", r"m.txt: not a mesh file this reads"),
}


def _make(folder, name, content):
    path = folder / name
    if name == "cloud.ply":
        path.write_text(_cloud_ply(np.eye(3), np.eye(3)))
    elif isinstance(content, bytes):
        path.write_bytes(content)
    elif content is not None:
        path.write_text(content)
    return path


@pytest.mark.parametrize("name", sorted(MALFORMED))
def test_malformed_mesh_files_are_refused_naming_the_file(name, tmp_path):
    file_name, content, message = MALFORMED[name]
    path = _make(tmp_path, file_name, content)
    with pytest.raises(torvex.MeshFileError) as error:
        torvex.load_mesh(path)
    text = str(error.value)
    assert text.startswith(str(path)) and "\n" not in text, text
    assert re.search(message, text[len(str(tmp_path)) + 1:]), text


def test_a_folder_is_refused(tmp_path):
    for load in (torvex.load_mesh, torvex.load_points):
        with pytest.raises(torvex.MeshFileError, match=r"is a folder, not a file"):
            load(tmp_path)


LATIN_1 = "# caf\xe9, cr\xe9\xe9 par un logiciel\n"
# name: (file name, bytes of a valid box file in an encoding or order that must be read)
ACCEPTED = {
    "obj latin-1 comment": ("box.obj", (LATIN_1 + _obj_box()).encode("latin-1")),
    "obj utf-8 comment": ("box.obj", (LATIN_1 + _obj_box()).encode("utf-8")),
    "obj byte-order mark": ("box.obj", b"\xef\xbb\xbf" + _obj_box().encode()),
    "obj crlf": ("box.obj", _obj_box().replace("\n", "\r\n").encode()),
    "obj faces before vertices": ("box.obj", "".join(sorted(_obj_box().splitlines(keepends=True),
                                                            key=lambda line: line[0] == "v")).encode()),
    "off latin-1 comment": ("box.off", ("OFF\n" + LATIN_1 + _off_box()[4:]).encode("latin-1")),
    "off byte-order mark": ("box.off", b"\xef\xbb\xbf" + _off_box().encode()),
    "stl latin-1 name": ("box.stl", _stl_ascii_box().replace("solid box", "solid bo\xeete").encode("latin-1")),
    "ply latin-1 comment": ("box.ply", _ascii_ply_box().replace("made by the tests", "caf\xe9").encode("latin-1")),
}


@pytest.mark.parametrize("name", sorted(ACCEPTED))
def test_valid_files_in_any_encoding_and_order_are_read(name, tmp_path):
    file_name, data = ACCEPTED[name]
    path = tmp_path / file_name
    path.write_bytes(data)
    vertices, faces = torvex.load_mesh(path)
    assert len(faces) == 12
    assert same_surface(vertices, faces, CORNERS, FANS)


OBJ_FILES = {
    "triangles": "v 0 0 0\nv 1 0 0\nv 0 1 0\nv 0 0 1\nf 1 3 2\nf 1 2 4\nf 1 4 3\nf 2 3 4\n",
    "slashes, tabs, crlf": "v\t0 0 0\r\nv 1 0 0\r\nv 0 1 0 1.0\r\nf 1/1/1\t2//3 3/7\r\n",
    "faces first": "f 1 2 3\nv 0 0 0\nv 1 0 0\nv 0 1 0\n",
    "negative": "v 0 0 0\nv 1 0 0\nv 0 1 0\nf -3 -2 -1\nv 5 0 0\nf -4 -2 -1\n",
    "quads": _obj_box(),
    "indented, colours": "  v 0 0 0 1 0 0\n v 1 0 0 1 0 0\nv 0 1 0 1 0 0\n   f 1 2 3\n",
}


@pytest.mark.parametrize("name", sorted(OBJ_FILES))
def test_obj_read_in_bulk_or_line_by_line_gives_the_same(name, tmp_path, monkeypatch):
    path = tmp_path / "m.obj"
    path.write_text(OBJ_FILES[name], newline="")
    bulk = torvex.load_mesh(path)
    monkeypatch.setattr(torvex.io, "_read_obj_triangles", lambda lines: None)
    by_line = torvex.load_mesh(path)
    for a, b in zip(bulk, by_line):
        np.testing.assert_array_equal(a, b)
        assert a.dtype == b.dtype


def test_obj_negative_indices_count_back_from_the_vertex_read_last(tmp_path):
    # Two triangles, each after its own vertices, both by relative indices.
    path = tmp_path / "two.obj"
    path.write_text("v 0 0 0\nv 1 0 0\nv 0 1 0\nf -3 -2 -1\nv 5 0 0\nv 6 0 0\nv 5 1 0\nf -3 -2 -1\n")
    vertices, faces = torvex.load_mesh(path)
    np.testing.assert_array_equal(faces, [[0, 1, 2], [3, 4, 5]])


def test_a_fifo_is_read_once(tmp_path):
    fifo = tmp_path / "pipe.obj"
    os.mkfifo(fifo)
    # A child reads; the test writes the box once. A reader that opened the
    # file twice would wait for a second writer and time out.
    child = subprocess.Popen([sys.executable, "-c", "import sys, torvex; v, f = torvex.load_mesh(sys.argv[1]); "
                              "print(len(v), len(f))", str(fifo)], stdout=subprocess.PIPE, text=True)
    try:
        # Opened without blocking, so a child that never reads fails the test
        # instead of hanging it.
        deadline = time.monotonic() + 60
        while True:
            try:
                writer = os.open(fifo, os.O_WRONLY | os.O_NONBLOCK)
                break
            except OSError:  # no reader yet
                assert time.monotonic() < deadline and child.poll() is None, "the child never opened the FIFO"
                time.sleep(0.05)
        os.set_blocking(writer, True)
        with os.fdopen(writer, "w") as f:
            f.write(_obj_box())
        out, _ = child.communicate(timeout=60)
    finally:
        child.kill()
    assert child.returncode == 0 and out.split() == ["8", "12"]


def test_an_endless_stream_ends_in_an_error(tmp_path, monkeypatch):
    endless = tmp_path / "endless.obj"
    endless.symlink_to("/dev/zero")
    monkeypatch.setattr(torvex.io, "STREAM_LIMIT", 1 << 20)
    with pytest.raises(torvex.MeshFileError, match=r"endless.obj: a stream longer than 1.0 MB, the most torvex "
                                                   r"reads from a stream: not read"):
        torvex.load_mesh(endless)


def _write(path, text):
    path.write_text(text)
    return path


def _write_bytes(path, data):
    path.write_bytes(data)
    return path


def _cloud_ply(points, normals, with_normals=True, binary=False):
    names = ["x", "y", "z"] + (["nx", "ny", "nz"] if with_normals else [])
    rows = np.hstack([points, normals]) if with_normals else points
    if binary:
        # Doubles for the points, floats for the normals: mixed property types.
        types = ["double"] * 3 + ["float"] * (len(names) - 3)
        properties = "".join(f"property {t} {n}\n" for t, n in zip(types, names))
        record = np.dtype([(n, "<f8" if t == "double" else "<f4") for t, n in zip(types, names)])
        body = np.empty(len(rows), record)
        for k, n in enumerate(names):
            body[n] = rows[:, k]
        return (f"ply\nformat binary_little_endian 1.0\nelement vertex {len(points)}\n{properties}"
                f"end_header\n").encode() + body.tobytes()
    properties = "".join(f"property float {n}\n" for n in names)
    return (f"ply\nformat ascii 1.0\nelement vertex {len(points)}\n{properties}end_header\n"
            + "".join(" ".join(map(str, r)) + "\n" for r in rows.tolist()))


def _sphere_cloud(n=400):
    rng = np.random.default_rng(5)
    points = rng.normal(size=(n, 3))
    points /= np.linalg.norm(points, axis=1, keepdims=True)
    return points, points.copy()


@pytest.mark.parametrize("suffix", [".xyz", ".ply", "binary .ply"])
def test_point_clouds_with_unit_normals_get_areas(suffix, tmp_path):
    points, normals = _sphere_cloud()
    path = tmp_path / f"cloud{suffix.split()[-1]}"
    if suffix == ".xyz":
        np.savetxt(path, np.hstack([points, normals]))
    elif suffix == ".ply":
        path.write_text(_cloud_ply(points, normals))
    else:
        path.write_bytes(_cloud_ply(points, normals, binary=True))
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


@pytest.mark.parametrize("name, write", [
    ("xyz of three columns", lambda d: _write(d / "p.xyz", "0 0 0\n1 0 0\n0 1 0\n")),
    ("ply without normals", lambda d: _write(d / "p.ply", _cloud_ply(np.eye(3), None, with_normals=False))),
    ("binary ply without normals", lambda d: _write_bytes(d / "p.ply", _cloud_ply(np.eye(3), None, False, True))),
])
def test_unoriented_clouds_read_without_normals(tmp_path, name, write):
    path = write(tmp_path)
    points, normals = torvex.load_points(path)
    assert normals is None
    want = np.array([[0, 0, 0], [1, 0, 0], [0, 1, 0]]) if name.startswith("xyz") else np.eye(3)
    np.testing.assert_array_equal(points, want)


POINT_BROKEN = {
    "xyz of four columns": (lambda d: _write(d / "p.xyz", "0 0 0 1\n1 0 0 1\n"),
                            r"needs three or six columns \(x y z, or x y z nx ny nz\), found 4"),
    "empty xyz": (lambda d: _write(d / "p.xyz", ""), r"holds no points"),
    "xyz of words": (lambda d: _write(d / "p.xyz", "a b c d e f\n"), r"not an XYZ table"),
    "binary ply truncated": (lambda d: _write_bytes(d / "p.ply", _cloud_ply(np.eye(3), np.eye(3), binary=True)[:-3]),
                             r"p.ply: its header declares 3 vertex rows, but the rest of the file \(105 bytes\) "
                             r"holds at most 2: truncated or a wrong header"),
    "binary ply header lies": (lambda d: _write_bytes(d / "p.ply", _cloud_ply(np.eye(3), np.eye(3), binary=True)
                                                      .replace(b"vertex 3", b"vertex 3000000000000")),
                               r"p.ply: its header declares 3,000,000,000,000 vertex rows, but the rest of the "
                               r"file \(108 bytes\) holds at most 3"),
    "xyz truncated row": (lambda d: _write(d / "p.xyz", "0 0 0 0 0 1\n1 0 0 0 0 1\n1 1 0 0\n"), r"not an XYZ table"),
    "xyz binary garbage": (lambda d: _write_bytes(d / "p.xyz", _garbage()), r"p.xyz: not an XYZ table"),
    "xyz of nan": (lambda d: _write(d / "p.xyz", "0 0 nan 0 0 1\n"), r"p.xyz: a vertex has a NaN"),
    "an obj": (lambda d: _write(d / "p.obj", "v 0 0 0\n"), r"not a point-cloud file"),
    "missing": (lambda d: d / "none.xyz", r"no such file"),
}


@pytest.mark.parametrize("name", sorted(POINT_BROKEN))
def test_point_files_that_are_refused(name, tmp_path):
    make, message = POINT_BROKEN[name]
    with pytest.raises(torvex.MeshFileError, match=message):
        torvex.load_points(make(tmp_path))


def test_point_files_in_other_encodings_are_read(tmp_path):
    points, normals = _sphere_cloud(20)
    table = "".join(" ".join(map(str, row)) + "\n" for row in np.hstack([points, 0.1 * normals]).tolist())
    path = tmp_path / "cloud.xyz"
    for data in ((LATIN_1 + table).encode("latin-1"), b"\xef\xbb\xbf" + table.encode()):
        path.write_bytes(data)
        read_points, read_normals = torvex.load_points(path)
        np.testing.assert_allclose(read_points, points)
        np.testing.assert_allclose(read_normals, 0.1 * normals)


def test_a_ply_of_the_shortest_rows_without_a_last_newline_is_read(tmp_path):
    # Every value one digit: the rows are as short as the header allows.
    path = tmp_path / "tight.ply"
    path.write_text(_ply_header("ascii", 3, None, normals=True) + "0 0 0 0 0 1\n1 0 0 0 0 1\n0 1 0 0 0 1")
    points, normals = torvex.load_points(path)
    np.testing.assert_array_equal(points, [[0, 0, 0], [1, 0, 0], [0, 1, 0]])


def test_a_ply_mesh_with_normals_is_a_mesh_and_a_cloud(tmp_path):
    # load_mesh reads its faces; load_points its vertices and normals, faces aside.
    header = _ply_header("ascii", 8, 6, normals=True)
    rows = "".join(f"{x} {y} {z} 0 0 1\n" for x, y, z in CORNERS)
    path = tmp_path / "box.ply"
    path.write_text(header + rows + "".join(f"4 {' '.join(map(str, q))}\n" for q in QUADS))
    vertices, faces = torvex.load_mesh(path)
    assert same_surface(vertices, faces, CORNERS, FANS)
    points, normals = torvex.load_points(path)
    np.testing.assert_array_equal(points, CORNERS)
    assert (normals[:, 2] > 0).all()


@pytest.mark.parametrize("name", ["cow.obj", "fandisk.obj", "spot.obj", "stanford-bunny.obj", "teapot.obj"])
def test_real_meshes_read_as_the_tests_own_reader_reads_them(mesh_dir, name, tmp_path, monkeypatch):
    from reference import load_obj

    vertices, faces = torvex.load_mesh(mesh_dir / name)
    expected_vertices, expected_faces = load_obj(mesh_dir / name)
    np.testing.assert_array_equal(vertices.astype(np.float32), expected_vertices)
    np.testing.assert_array_equal(faces, expected_faces)
    with monkeypatch.context() as patch:  # and line by line
        patch.setattr(torvex.io, "_read_obj_triangles", lambda lines: None)
        by_line = torvex.load_mesh(mesh_dir / name)
    np.testing.assert_array_equal(by_line[0], vertices)
    np.testing.assert_array_equal(by_line[1], faces)
    # The same mesh through the PLY reader, binary and ASCII, and the STL reader.
    trimesh = pytest.importorskip("trimesh")
    mesh = trimesh.Trimesh(vertices, faces, process=False)
    for suffix, options in ((".ply", {"encoding": "binary"}), (".ply", {"encoding": "ascii"}), (".stl", {})):
        path = tmp_path / f"copy{suffix}"
        mesh.export(path, **options)
        copy_vertices, copy_faces = torvex.load_mesh(path)
        np.testing.assert_allclose(copy_vertices[copy_faces], vertices[faces], rtol=1e-6, atol=1e-6)


def test_real_meshes_load_and_are_closed_enough(mesh_dir):
    vertices, faces = torvex.load_mesh(mesh_dir / "spot.obj")
    assert len(faces) > 1000 and faces.max() < len(vertices)
    centre = 0.5 * (vertices.min(0) + vertices.max(0))
    far = centre + 10 * (vertices.max(0) - vertices.min(0))
    w = torvex.winding_number(vertices, faces, [far])
    assert abs(w[0]) < 1e-3
