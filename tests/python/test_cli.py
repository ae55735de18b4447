"""The main job, examples/winding_demo.py, on a small run: it writes the slice
picture, prints its summary and passes its own checks (agreement of compute
with brute_force, and the torus's inside/outside test)."""

import importlib.util
import re
from pathlib import Path

import numpy as np
import pytest

ROOT = Path(__file__).resolve().parents[2]


@pytest.fixture(scope="module")
def demo():
    pytest.importorskip("PIL")
    location = importlib.util.spec_from_file_location("winding_demo", ROOT / "examples" / "winding_demo.py")
    module = importlib.util.module_from_spec(location)
    location.loader.exec_module(module)
    return module


def test_torus_run_writes_the_slice_and_the_summary(demo, tmp_path, capsys):
    image = tmp_path / "slice.png"
    status = demo.main(["--resolution", "48", "--queries", "3000", "--sample", "300", "--image", str(image)])
    out = capsys.readouterr().out
    assert status == 0, out
    assert "all checks passed" in out
    assert re.search(r"9216 triangles", out)
    assert re.search(r"random: 3000 queries in [0-9.]+ s .*% inside", out)
    assert re.search(r"check:  300 of them summed exactly by brute_force", out)

    from PIL import Image

    picture = np.asarray(Image.open(image))
    assert picture.shape == (48, 48, 3)
    # The slice through the torus's middle plane: the tube is inside (dark
    # red), the hole and the outside are white, the 0.5 level is black.
    middle = picture[24]
    assert (middle[0] == 255).all() and (middle[24] == 255).all()
    assert any(tuple(p) == (179, 13, 26) for p in middle)


def test_mesh_file_run(demo, tmp_path, capsys):
    """A mesh file the user names: a closed cube as an OBJ file with quads."""
    obj = tmp_path / "cube.obj"
    corners = [(x, y, z) for x in (0, 1) for y in (0, 1) for z in (0, 1)]
    quads = [(1, 2, 4, 3), (5, 7, 8, 6), (1, 5, 6, 2), (3, 4, 8, 7), (1, 3, 7, 5), (2, 6, 8, 4)]
    obj.write_text("".join(f"v {x} {y} {z}\n" for x, y, z in corners)
                   + "".join("f " + " ".join(map(str, q)) + "\n" for q in quads))
    status = demo.main(["--mesh", str(obj), "--resolution", "32", "--queries", "2000", "--sample", "200",
                        "--image", str(tmp_path / "cube.png"), "--axis", "y"])
    out = capsys.readouterr().out
    assert status == 0, out
    assert "8 vertices, 12 triangles" in out
    share = float(re.search(r"([0-9.]+)% inside", out).group(1))
    # The cube fills (1 / 1.5)^3 = 29.6% of the box grown by a quarter per side.
    assert abs(share - 29.6) < 3.0
