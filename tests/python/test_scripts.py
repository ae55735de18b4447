"""The set-up scripts' checks that come before any build: a CUDA build asked
for on a machine without nvcc stops with one line, and one without a GPU is
said at once."""

import os
import subprocess
from pathlib import Path

import pytest

ROOT = Path(__file__).resolve().parents[2]


def _source_env(tmp_path, **env):
    """Sources scripts/python_env.sh in a shell with only /usr/bin and /bin on
    PATH (plus what `env` adds) and an interpreter that fails, so nothing
    past the checks (a virtual environment, a build) can happen."""
    environment = {"PATH": "/usr/bin:/bin", "HOME": str(tmp_path), "TORVEX_VENV": str(tmp_path / "venv"),
                   "TORVEX_PYTHON": "/bin/false", **env}
    return subprocess.run(["bash", "-c", f"set -euo pipefail; source {ROOT / 'scripts' / 'python_env.sh'}"],
                          env=environment, capture_output=True, text=True, timeout=60)


def test_a_cuda_build_without_nvcc_stops_at_once(tmp_path):
    done = _source_env(tmp_path, TORVEX_DEVICE="cuda", CUDA_PATH=str(tmp_path / "no-cuda"))
    assert done.returncode == 1
    assert done.stderr == (f"torvex: TORVEX_DEVICE=cuda needs a CUDA compiler (nvcc), and none is on PATH or in "
                           f"{tmp_path / 'no-cuda'}/bin\n")
    assert not (tmp_path / "venv").exists()


def test_a_cuda_build_without_a_gpu_is_said_at_once(tmp_path):
    if any((Path(d) / "nvidia-smi").exists() for d in ("/usr/bin", "/bin")):
        pytest.skip("this machine has nvidia-smi on /usr/bin or /bin")
    tools = tmp_path / "cuda" / "bin"
    tools.mkdir(parents=True)
    (tools / "nvcc").write_text("#!/bin/sh\nexit 0\n")
    os.chmod(tools / "nvcc", 0o755)
    done = _source_env(tmp_path, TORVEX_DEVICE="cuda", CUDA_PATH=str(tmp_path / "cuda"))
    # The note comes first; then the failing interpreter stops the script.
    assert done.stderr.startswith("torvex: note: TORVEX_DEVICE=cuda builds for the GPU, but this machine shows "
                                  "none (nvidia-smi)"), done.stderr
    assert done.returncode != 0 and not (tmp_path / "venv").exists()


def test_an_unknown_device_is_refused(tmp_path):
    done = _source_env(tmp_path, TORVEX_DEVICE="tpu")
    assert done.returncode == 1 and done.stderr == "torvex: TORVEX_DEVICE must be cuda or cpu, not 'tpu'\n"
