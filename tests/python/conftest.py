"""Shared set-up of the Python tests.

The tests import the installed ``torvex_module`` and the device-array helper
``torvex.torvex_arrays``. For a build tree instead, point TORVEX_BUILD_DIR at
the folder that holds the built extension; the package is then taken from the
sources.
"""

import os
import sys
from pathlib import Path

import numpy as np
import pytest

ROOT = Path(__file__).resolve().parents[2]

if os.environ.get("TORVEX_BUILD_DIR"):
    sys.path.insert(0, os.environ["TORVEX_BUILD_DIR"])
    sys.path.insert(1, str(ROOT / "src" / "python"))

from torvex import torvex_arrays  # noqa: E402


def _mesh_dir():
    """The folder of the shared meshes: TORVEX_MESH_DIR as the tests run, else
    ../shared/meshes beside the repository."""
    return Path(os.environ.get("TORVEX_MESH_DIR") or ROOT.parent / "shared" / "meshes")


def pytest_report_header(config):
    folder = _mesh_dir()
    found = "found" if folder.is_dir() else "ABSENT: the tests that read the shared meshes skip"
    return f"shared meshes: {folder} ({found}; TORVEX_MESH_DIR names another folder)"


@pytest.fixture(scope="session")
def mesh_dir():
    """Folder of the OBJ test meshes, kept beside the repository."""
    folder = _mesh_dir()
    if not folder.is_dir():
        pytest.skip(f"the shared mesh folder {folder} is absent (set TORVEX_MESH_DIR to the folder of the "
                    f"shared meshes)")
    return folder


@pytest.fixture(scope="session")
def torvex():
    import torvex_module

    return torvex_module


@pytest.fixture(scope="session")
def arrays():
    return torvex_arrays


@pytest.fixture
def second_device():
    """Ordinal 1, for tests that need arrays on two devices."""
    if torvex_arrays.device_count() < 2:
        pytest.skip("needs two CUDA devices")
    return 1


def tetrahedron():
    """A closed, outward-oriented tetrahedron: (vertices (4, 3), indices (4, 3))."""
    vertices = np.array([[0, 0, 0], [1, 0, 0], [0, 1, 0], [0, 0, 1]], dtype=np.float32)
    indices = np.array([[0, 2, 1], [0, 1, 3], [0, 3, 2], [1, 2, 3]], dtype=np.uint32)
    return vertices, indices
