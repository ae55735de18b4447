"""The examples run: examples/dump_tree.py writes the tree of its small mesh,
and of a mesh file, as a DOT document."""

import importlib.util
from pathlib import Path

ROOT = Path(__file__).resolve().parents[2]


def _example(name):
    location = importlib.util.spec_from_file_location(name, ROOT / "examples" / f"{name}.py")
    module = importlib.util.module_from_spec(location)
    location.loader.exec_module(module)
    return module


def test_dump_tree_writes_the_dot_text(tmp_path, capsys):
    dump_tree = _example("dump_tree")
    assert dump_tree.main(["--dot-only", "--out", str(tmp_path / "tree.dot")]) == 0
    text = (tmp_path / "tree.dot").read_text()
    assert text.startswith("digraph") and text.rstrip().endswith("}")
    assert "512 triangles" in capsys.readouterr().out

    obj = tmp_path / "tetra.obj"
    obj.write_text("v 0 0 0\nv 1 0 0\nv 0 1 0\nv 0 0 1\nf 1 3 2\nf 1 2 4\nf 1 4 3\nf 2 3 4\n")
    assert dump_tree.main(["--mesh", str(obj), "--dot-only", "--out", str(tmp_path / "t.dot")]) == 0
    assert "4 triangles, 1 tree blocks" in capsys.readouterr().out
