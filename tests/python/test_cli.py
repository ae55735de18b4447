"""The command-line tool: `torvex slice` and `torvex grid` on small runs, their
summaries, pictures and saved volumes, and the exit statuses: 0 on success, 1
for a failed check, 2 for bad input with one line on stderr."""

import importlib.util
import os
import re
import struct
import subprocess
import sys
import zlib

import numpy as np
import pytest

import torvex
import torvex._engine
import torvex._progress
from torvex import cli


def run(capsys, *argv):
    status = cli.main([str(a) for a in argv])
    out, err = capsys.readouterr()
    return status, out, err


def png_size(path):
    """(width, height) of a PNG file, after checking its signature, its header
    chunk's CRC and that it ends with an IEND chunk."""
    data = path.read_bytes()
    assert data[:8] == b"\x89PNG\r\n\x1a\n"
    length, kind = struct.unpack(">I4s", data[8:16])
    assert kind == b"IHDR" and length == 13
    (crc,) = struct.unpack(">I", data[29:33])
    assert crc == zlib.crc32(data[12:29])
    assert data[-12:] == b"\x00\x00\x00\x00IEND\xaeB`\x82"
    return struct.unpack(">II", data[16:24])


def write_box(path):
    """A closed 1 x 1 x 1 cube as an OBJ file of quads."""
    corners = [(x, y, z) for x in (0, 1) for y in (0, 1) for z in (0, 1)]
    quads = [(1, 2, 4, 3), (5, 7, 8, 6), (1, 5, 6, 2), (3, 4, 8, 7), (1, 3, 7, 5), (2, 6, 8, 4)]
    path.write_text("".join(f"v {x} {y} {z}\n" for x, y, z in corners)
                    + "".join("f " + " ".join(map(str, q)) + "\n" for q in quads))
    return path


def test_torus_slice_writes_the_picture_and_the_summary(tmp_path, capsys):
    picture = tmp_path / "slice.png"
    status, out, err = run(capsys, "slice", "--resolution", 48, "--queries", 3000, "--sample", 300,
                           "--out", picture, "--image-size", "640x480", "--no-progress")
    assert status == 0, out + err
    assert err == ""
    assert "procedural torus" in out and "4608 vertices, 9216 triangles" in out
    assert re.search(r"slice:  2304 queries \(48 x 48, z = 0\) in [0-9.]+ s", out)
    assert re.search(r"random: 3000 queries in [0-9.]+ s .*% inside", out)
    assert re.search(r"check:  300 of them summed exactly by brute_force", out)
    assert re.search(r"torus:  0 of \d+ points clear of the surface on the wrong side", out)
    assert out.rstrip().endswith("all checks passed")
    assert png_size(picture) == (640, 480)

    from PIL import Image

    image = Image.open(picture)
    image.verify()
    pixels = np.asarray(Image.open(picture).convert("RGB")).astype(int)
    # The colour map shows both sides: pale red inside the tube, pale blue outside.
    reds = np.count_nonzero((pixels[..., 0] > pixels[..., 2] + 60))
    blues = np.count_nonzero((pixels[..., 2] > pixels[..., 0] + 60))
    assert reds > 0.05 * pixels[..., 0].size and blues > 0.05 * pixels[..., 0].size


def test_a_mesh_file_sliced_along_an_axis_at_a_position(tmp_path, capsys):
    obj = write_box(tmp_path / "cube.obj")
    status, out, err = run(capsys, "slice", obj, "--resolution", 32, "--queries", 2000, "--sample", 200,
                           "--out", tmp_path / "cube.png", "--axis", "y", "--position", 0.25, "--no-progress")
    assert status == 0, out + err
    assert "8 vertices, 12 triangles" in out
    assert "y = 0.25" in out
    share = float(re.search(r"([0-9.]+)% inside", out).group(1))
    # The box is the cube grown by a tenth of its diagonal on every side.
    expected = 100.0 / (1 + 0.2 * np.sqrt(3)) ** 3
    assert abs(share - expected) < 3.0
    assert png_size(tmp_path / "cube.png") == (900, 800)


def test_a_point_cloud(tmp_path, capsys):
    rng = np.random.default_rng(2)
    points = rng.normal(size=(2000, 3))
    points /= np.linalg.norm(points, axis=1, keepdims=True)
    np.savetxt(tmp_path / "sphere.xyz", np.hstack([points, points]))
    status, out, err = run(capsys, "slice", tmp_path / "sphere.xyz", "--resolution", 24, "--queries", 1000,
                           "--sample", 100, "--out", tmp_path / "s.png", "--no-progress")
    assert status == 0, out + err
    assert "2000 points with normals" in out
    share = float(re.search(r"([0-9.]+)% inside", out).group(1))
    expected = 100.0 * (4 / 3 * np.pi) / (2 + 0.4 * np.sqrt(3)) ** 3  # padded by a tenth of 2 sqrt(3)
    assert abs(share - expected) < 4.0


def test_a_flat_model_warns_and_gets_a_box_around_its_plane(tmp_path, capsys):
    square = tmp_path / "square.obj"
    square.write_text("v 0 0 0\nv 1 0 0\nv 1 1 0\nv 0 1 0\nf 1 2 3 4\n")
    status, out, err = run(capsys, "slice", square, "--axis", "x", "--resolution", 16, "--queries", 400,
                           "--sample", 400, "--out", tmp_path / "flat.png", "--no-progress")
    assert status == 0, out + err
    assert err.strip() == ("torvex slice: warning: the model is flat (no extent along z): "
                           "the box is padded by 1.414 on every side")
    # Queries leave the plane, where an open square winds up to 0.5 around them.
    differences = re.search(r"mean \|difference\| ([0-9.e+-]+)", out)
    assert differences and float(differences.group(1)) <= 2e-3
    assert "0.00% inside" in out


def test_a_failed_check_ends_with_status_1(tmp_path, capsys, monkeypatch):
    # compute made to stray from brute_force by more than the check allows.
    compute = torvex.Engine.compute
    monkeypatch.setattr(torvex.Engine, "compute", lambda self, *a, **k: compute(self, *a, **k) + 0.01)
    status, out, err = run(capsys, "slice", "--resolution", 8, "--queries", 500,
                           "--sample", 500, "--out", tmp_path / "x.png", "--no-progress")
    assert status == 1, out + err
    assert out.rstrip().endswith("CHECK FAILED")


@pytest.mark.parametrize("queries, sample", [(0, 100), (300, 0)])
def test_a_run_that_checks_nothing_does_not_pass_a_check(queries, sample, tmp_path, capsys):
    obj = write_box(tmp_path / "cube.obj")
    status, out, err = run(capsys, "slice", obj, "--resolution", 8, "--queries", queries, "--sample", sample,
                           "--out", tmp_path / "x.png", "--no-progress")
    assert status == 0, out + err
    assert "all checks passed" not in out
    option = "--queries" if queries == 0 else "--sample"
    assert f"check:  none: {option} 0 leaves no point to check" in out
    assert out.rstrip().endswith("nothing checked (no random points)")


def test_the_torus_with_no_sample_still_checks_its_inside(tmp_path, capsys):
    status, out, err = run(capsys, "slice", "--resolution", 8, "--queries", 500, "--sample", 0,
                           "--out", tmp_path / "x.png", "--no-progress")
    assert status == 0 and "torus:  0 of" in out and out.rstrip().endswith("all checks passed"), out


def test_a_flat_model_is_sliced_across_its_plane_by_default(tmp_path, capsys):
    # A square in the plane y = 0.5: its thinnest axis is y.
    square = tmp_path / "square.obj"
    square.write_text("v 0 0.5 0\nv 1 0.5 0\nv 1 0.5 1\nv 0 0.5 1\nf 1 2 3 4\n")
    picture = tmp_path / "flat.png"
    status, out, err = run(capsys, "slice", square, "--resolution", 40, "--queries", 400, "--sample", 400,
                           "--out", picture, "--no-progress", "--image-size", "400x400")
    assert status == 0, out + err
    # In the square's own plane every winding number is 0: the slice goes a
    # hundredth of the diagonal above it, where the square winds about 0.5
    # (its normal points down y, away from the slice) and the picture shows it.
    assert "the model is flat along y: the slice lies a hundredth of its diagonal above its plane, at y = 0.5141" \
        in err, err
    found = re.search(r"slice:  1600 queries \(40 x 40, y = 0\.5141\) in .* winding numbers (\S+) to (\S+), ", out)
    assert found, out
    assert abs(float(found.group(1))) < 0.05 and float(found.group(2)) > 0.45
    assert png_size(picture) == (400, 400)


def test_a_position_outside_the_model_warns(tmp_path, capsys):
    obj = write_box(tmp_path / "cube.obj")
    status, out, err = run(capsys, "slice", obj, "--axis", "x", "--position", 5, "--resolution", 8,
                           "--queries", 100, "--sample", 100, "--out", tmp_path / "x.png", "--no-progress")
    assert status == 0, out + err
    assert err == ("torvex slice: warning: --position 5 is outside the model's box along x (0 to 1): the slice "
                   "does not cut the model\n")


@pytest.mark.parametrize("suffix, signature", [(".png", b"\x89PNG"), (".jpg", b"\xff\xd8\xff"),
                                               (".jpeg", b"\xff\xd8\xff"), (".svg", b"<?xml"),
                                               (".pdf", b"%PDF")])
def test_slice_pictures_in_every_format(suffix, signature, tmp_path, capsys):
    picture = tmp_path / f"slice{suffix.upper() if suffix == '.jpg' else suffix}"
    status, out, err = run(capsys, "slice", "--resolution", 16, "--queries", 100, "--sample", 50,
                           "--out", picture, "--no-progress")
    assert status == 0, out + err
    assert picture.read_bytes().startswith(signature)
    if suffix in (".png", ".jpg"):
        from PIL import Image

        assert Image.open(picture).size == (900, 800)


def test_version_and_short_subcommand_help(capsys):
    status, out, _ = run(capsys, "--version")
    assert status == 0 and out == f"torvex {torvex.__version__}\n"
    status, top, _ = run(capsys, "--help")
    for command in ("slice", "grid"):
        status, out, _ = run(capsys, command, "--help")
        assert status == 0 and out.startswith(f"usage: torvex {command}")
        # Its own description, not the whole top-level text.
        assert "torvex grid MODEL" not in out and "torvex slice [MODEL]" not in out
        assert "MODEL is a mesh file" in out
    assert "torvex grid MODEL" in top and "--version" in top


def test_grid_saves_the_volume_and_occupancy(tmp_path, capsys):
    obj = write_box(tmp_path / "cube.obj")
    status, out, err = run(capsys, "grid", obj, "--resolution", 9, "--out", tmp_path / "g.npz", "--no-progress")
    assert status == 0, out + err
    assert err == ""
    saved = np.load(tmp_path / "g.npz")
    assert sorted(saved.files) == ["field", "hi", "lo", "spacing", "values"]
    volume = saved["values"]
    assert volume.shape == (9, 9, 9) and volume.dtype == np.float32
    vertices, faces = torvex.load_mesh(obj)
    engine = torvex.Engine(vertices, faces)
    grid = engine.grid(9, progress=False)
    np.testing.assert_array_equal(volume, grid.values)
    np.testing.assert_array_equal(saved["lo"], grid.lo)
    np.testing.assert_array_equal(saved["hi"], grid.hi)
    np.testing.assert_array_equal(saved["spacing"], grid.spacing)
    assert str(saved["field"]) == "winding_number"
    np.testing.assert_allclose(volume, engine.brute_force(_grid_points(engine, (9, 9, 9))), atol=2e-3)
    assert out.splitlines()[0] == "grid:   9 x 9 x 9 = 729 points, 3.6 kB of results"
    assert re.search(r"grid:   9 x 9 x 9 points from \(-0\.0866, -0\.0866, -0\.0866\)", out)

    status, out, err = run(capsys, "grid", obj, "--resolution", 4, 5, 6, "--bounds", 0.1, 0.1, 0.1, 0.9, 0.9, 2,
                           "--occupancy", "--out", tmp_path / "o.npy", "--no-progress")
    assert status == 0, out + err
    assert err == (f"torvex grid: note: {tmp_path / 'o.npy'} holds the values alone, and the grid's box is "
                   f"lost: save to .npz to keep lo, hi and spacing\n")
    occupancy = np.load(tmp_path / "o.npy")
    assert occupancy.shape == (4, 5, 6) and occupancy.dtype == bool
    # z from 0.1 to 2 in six steps: the first three inside the cube, the rest above it.
    assert occupancy[:, :, :3].all() and not occupancy[:, :, 3:].any()


@pytest.mark.parametrize("suffix", [".ply", ".obj", ".stl", ".off", ".glb"])
def test_grid_writes_its_surface_as_a_mesh(suffix, tmp_path, capsys):
    pytest.importorskip("skimage", reason="scikit-image (optional) is not installed")
    obj = write_box(tmp_path / "cube.obj")
    surface = tmp_path / f"surface{suffix}"
    status, out, err = run(capsys, "grid", obj, "--resolution", 20, "--out", tmp_path / "g.npz",
                           "--mesh", surface, "--no-progress")
    assert status == 0, out + err
    found = re.search(r"mesh:   .*surface\S* \((\d+) vertices, (\d+) triangles at the 0\.5 level\)", out)
    assert found, out
    vertices, faces = torvex.load_mesh(surface)
    assert len(faces) == int(found.group(2))
    # The cube's surface again, within a grid step, facing outwards.
    step = np.load(tmp_path / "g.npz")["spacing"].max()
    assert np.abs(vertices.min(0)).max() < step and np.abs(vertices.max(0) - 1).max() < step
    w = torvex.winding_number(vertices, faces, [[0.5, 0.5, 0.5], [2, 2, 2]])
    np.testing.assert_allclose(w, [1, 0], atol=1e-3)


def test_grid_outputs_it_cannot_write_are_refused_before_computing(tmp_path, capsys):
    obj = write_box(tmp_path / "cube.obj")
    for option, name, message in [
            ("--out", "g.txt", r"--out .*g.txt: writes .npz, .npy, .zarr files, not .txt"),
            ("--out", "g", r"--out .*g: writes .npz, .npy, .zarr files, not a file without an extension"),
            ("--mesh", "m.vtk", r"--mesh .*m.vtk: writes .ply, .obj, .stl, .off, .glb files, not .vtk")]:
        status, out, err = run(capsys, "grid", obj, option, tmp_path / name, "--no-progress")
        assert status == 2 and re.fullmatch(r"torvex: error: " + message + r"\n", err), err
        assert "Create" not in out and not (tmp_path / name).exists()
    # A grid without a surface inside: the volume is saved, the mesh is refused.
    status, out, err = run(capsys, "grid", obj, "--resolution", 4, "--bounds", 5, 5, 5, 6, 6, 6,
                           "--out", tmp_path / "g.npz", "--mesh", tmp_path / "m.ply", "--no-progress")
    if importlib.util.find_spec("skimage") is not None:
        assert status == 2 and "--mesh" in err and "m.ply: not written: the winding_number values lie in" in err
        assert not (tmp_path / "m.ply").exists()


def test_a_grid_too_large_is_sized_and_refused_before_the_engine(tmp_path, capsys, monkeypatch):
    obj = write_box(tmp_path / "cube.obj")
    monkeypatch.setattr(torvex._engine, "available_memory", lambda: 16 * 10 ** 9)
    status, out, err = run(capsys, "grid", obj, "--resolution", 2000, "--out", tmp_path / "g.npz")
    assert status == 2
    assert out == "grid:   2000 x 2000 x 2000 = 8,000,000,000 points, 40.0 GB of results\n"
    assert err == ("torvex: error: a 2000 x 2000 x 2000 grid (8,000,000,000 points) needs 40.0 GB for its values, "
                   "but only 16.0 GB of memory is available: take a smaller resolution, or --out NAME.zarr "
                   "computes it chunk by chunk into a Zarr array\n")


def _grid_points(engine, shape):
    lo, hi = engine.default_bounds(0.05)
    axes = [np.linspace(lo[k], hi[k], n) for k, n in enumerate(shape)]
    return np.stack(np.meshgrid(*axes, indexing="ij"), -1)


@pytest.fixture
def files(tmp_path):
    write_box(tmp_path / "cube.obj")
    (tmp_path / "empty.obj").write_text("")
    (tmp_path / "zero.obj").write_text("v 0 0 0\nv 1 0 0\nv 0 1 0\nf 0 1 2\n")
    (tmp_path / "past.obj").write_text("v 0 0 0\nv 1 0 0\nv 0 1 0\nf 1 2 9\n")
    (tmp_path / "broken.stl").write_bytes(b"solid\x00\xff garbage")
    (tmp_path / "garbage.obj").write_bytes(np.random.default_rng(3).integers(0, 256, 5000, np.uint8).tobytes())
    # A PLY mesh whose last face names vertex 9 of 3: a mesh error, not a point cloud's.
    (tmp_path / "bad.ply").write_text("ply\nformat ascii 1.0\nelement vertex 3\nproperty float x\nproperty float y\n"
                                      "property float z\nelement face 2\nproperty list uchar int vertex_indices\n"
                                      "end_header\n0 0 0\n1 0 0\n0 1 0\n3 0 1 2\n3 0 1 9\n")
    (tmp_path / "short.ply").write_text("ply\nformat ascii 1.0\nelement vertex 3\nproperty float x\n"
                                        "property float y\nproperty float z\nelement face 2\n"
                                        "property list uchar int vertex_indices\nend_header\n0 0 0\n1 0 0\n0 1 0\n"
                                        "3 0 1 2\n")
    return tmp_path


BAD_INPUTS = {
    # name: (the command line, in the folder of the files above; the message)
    "missing file": ("slice {d}/none.obj", r"none.obj: no such file"),
    "a folder": ("slice {d}", r"is a folder"),
    "empty mesh": ("slice {d}/empty.obj", r"empty.obj: holds no triangles"),
    "obj index 0": ("slice {d}/zero.obj", r"line 4: face index 0 is out of range"),
    "obj index out of range": ("grid {d}/past.obj", r"face index 9 is out of range"),
    "broken stl": ("slice {d}/broken.stl", r"broken.stl: (holds no triangles|not a readable STL file)$"),
    "binary garbage obj": ("slice {d}/garbage.obj", r"garbage.obj(, line \d+)?: \w"),
    "ply face index past the end": ("grid {d}/bad.ply", r"bad.ply: a face refers to vertex 9, but the file has 3 "
                                                       r"vertices"),
    "ply truncated": ("slice {d}/short.ply", r"short.ply: not a readable PLY file: element 'face': row 1: early "
                                             r"end-of-file \(the header declares 2 face rows\)"),
    "negative queries": ("slice {d}/cube.obj --queries -5", r"argument --queries: must be 0 or more, got -5"),
    "queries not a number": ("slice {d}/cube.obj --queries many", r"not a whole number: 'many'"),
    "negative sample": ("slice {d}/cube.obj --sample -1", r"argument --sample: must be 0 or more"),
    "resolution 1": ("grid {d}/cube.obj --resolution 1", r"--resolution: must be 2 or more, got 1"),
    "resolution 0": ("grid {d}/cube.obj --resolution 0", r"--resolution: must be 2 or more, got 0 "),
    "resolution -5": ("grid {d}/cube.obj --resolution -5", r"--resolution: must be 2 or more, got -5 "),
    "slice resolution -5": ("slice {d}/cube.obj --resolution -5", r"--resolution: must be 2 or more, got -5 "),
    "negative seed": ("slice {d}/cube.obj --seed -1", r"argument --seed: must be 0 or more, got -1"),
    "position 1e300": ("slice {d}/cube.obj --position 1e300", r"argument --position: 1e300 is beyond the "
                                                              r"coordinates the engine takes \(float32, at most "
                                                              r"3.403e\+38 in size\)"),
    "position inf": ("slice {d}/cube.obj --position inf", r"argument --position: must be finite, got inf"),
    "bounds 1e300": ("grid {d}/cube.obj --bounds 0 0 0 1 1 1e300", r"argument --bounds: 1e300 is beyond"),
    "slice picture of an unknown format": ("slice {d}/cube.obj --out {d}/x.bmp",
                                           r"--out .*x.bmp: writes .png, .jpg, .jpeg, .svg, .pdf files, not .bmp"),
    "two resolutions": ("grid {d}/cube.obj --resolution 4 5", r"one value or three, got 2"),
    "negative beta": ("slice {d}/cube.obj --beta -1", r"--beta: beta must be a finite number > 0, got -1.0"),
    "beta below its range": ("grid {d}/cube.obj --beta 0.5", r"--beta: beta must be at least 0.8, the range in "
                                                            r"which compute keeps its accuracy"),
    "bad axis": ("slice {d}/cube.obj --axis w", r"argument --axis: invalid choice"),
    "bad image size": ("slice {d}/cube.obj --image-size big", r"WIDTHxHEIGHT"),
    "unwritable output": ("slice {d}/cube.obj --out {d}/no/such/x.png", r"x.png: cannot be written"),
    "output is a folder": ("grid {d}/cube.obj --out {d}", r"is a folder; the output needs a file name"),
    "upside-down bounds": ("grid {d}/cube.obj --bounds 1 1 1 0 0 0", r"every max must be above"),
    "a cloud without normals": ("slice {d}/cube.obj --cloud", r"not a point-cloud file"),
    "no command": ("", r"the following arguments are required: COMMAND"),
    "unknown option": ("slice {d}/cube.obj --speed 9", r"unrecognized arguments: --speed 9"),
}


@pytest.mark.parametrize("name", sorted(BAD_INPUTS))
def test_bad_input_is_one_line_on_stderr_and_status_2(name, files, capsys):
    line, message = BAD_INPUTS[name]
    status, out, err = run(capsys, *line.format(d=files).split())
    assert status == 2, out + err
    assert err.endswith("\n") and err.count("\n") == 1, err
    assert err.startswith("torvex: error: ")
    assert re.search(message, err), err
    # Nothing was computed: no engine was built.
    assert "Create" not in out


def test_output_checked_before_computing(tmp_path, capsys):
    status, out, err = run(capsys, "slice", "--out", tmp_path / "missing" / "x.png", "--no-progress")
    assert status == 2 and out == ""


def test_help_lists_every_option_with_its_default(capsys):
    parser = cli.build_parser()
    commands = next(a for a in parser._actions if a.dest == "command").choices
    for name, sub in commands.items():
        status, out, _ = run(capsys, name, "--help")
        assert status == 0
        # Each option's entry runs from its name to the next option's.
        entries = re.split(r"\n  (?=-)", out.split("options:")[1])
        for action in sub._actions:
            if not action.option_strings or action.dest == "help":
                continue
            entry = next((e for e in entries if e.startswith(", ".join(action.option_strings))), None)
            assert entry is not None, (name, action.option_strings, out)
            entry = " ".join(entry.split())
            if action.default is None:
                assert "(default: the engine's" in entry or "(default: the middle" in entry \
                    or "(default: the model's box" in entry or "(default: none)" in entry \
                    or "(default: the thinnest axis" in entry \
                    or "(default: 128)" in entry or "(default: a local cluster)" in entry \
                    or "(default: one per 4 cores)" in entry \
                    or "(default: twice the points' spacing)" in entry, entry
            else:
                shown = action.default if not isinstance(action.default, bool) else False
                assert f"(default: {shown})" in entry, entry


def test_progress_lines_on_a_redirected_stderr(tmp_path, capsys, monkeypatch):
    monkeypatch.setattr(torvex._engine, "COMPUTE_CHUNK", 200)
    monkeypatch.setattr(torvex._progress, "DELAY", 0.0)
    status, out, err = run(capsys, "slice", "--resolution", 20, "--queries", 1000, "--sample", 50,
                           "--out", tmp_path / "p.png")
    assert status == 0, out + err
    assert "\r" not in err
    lines = err.splitlines()
    assert any(re.match(r"torvex compute: 100%\|#+\| 1\.00k/1\.00k", line) for line in lines), err


def test_python_dash_m_and_the_console_script(tmp_path):
    script = os.path.join(os.path.dirname(sys.executable), "torvex")
    for command in ([sys.executable, "-m", "torvex"], [script]):
        done = subprocess.run(command + ["grid", str(tmp_path / "none.obj")], capture_output=True, text=True,
                              timeout=120)
        assert done.returncode == 2
        assert done.stderr == f"torvex: error: {tmp_path / 'none.obj'}: no such file\n"
        done = subprocess.run(command + ["--help"], capture_output=True, text=True, timeout=120)
        assert done.returncode == 0 and "torvex slice" in done.stdout


def _malformed():
    from test_io import MALFORMED

    # A PLY point cloud is no mesh, but the command line reads it as a cloud.
    return {name: case for name, case in MALFORMED.items() if name != "ply point cloud"}


@pytest.mark.parametrize("name", sorted(_malformed()))
def test_every_broken_file_is_one_line_naming_it(name, tmp_path, capsys):
    from test_io import _make

    file_name, content, _ = _malformed()[name]
    path = _make(tmp_path, file_name, content)
    status, out, err = run(capsys, "grid", path, "--out", tmp_path / "g.npz", "--no-progress")
    assert status == 2, out + err
    assert err.startswith(f"torvex: error: {path}") and err.count("\n") == 1, err
    # Nothing of a library's own: no exception names, no Python internals.
    assert "Error" not in err and "Traceback" not in err and "module" not in err, err
