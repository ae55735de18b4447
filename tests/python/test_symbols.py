"""The extension exports nothing of the CUDA runtime it carries (the CPU
device's or NVIDIA's static one): a process that also loads NVIDIA's runtime,
through PyTorch or CuPy, never binds one library's cuda* calls to the other's."""

import shutil
import subprocess

import pytest

import torvex_module


def _exported(path, demangle):
    """Names of the symbols `path` defines in its dynamic table."""
    nm = shutil.which("nm")
    if nm is None:
        pytest.skip("nm (binutils) is not installed")
    args = [nm, "-D", "--defined-only"] + (["-C"] if demangle else []) + [path]
    out = subprocess.run(args, check=True, capture_output=True, text=True).stdout
    # "address type name"; a demangled name may hold spaces of its own.
    return [line.split(" ", 2)[2] for line in out.splitlines() if line.count(" ") >= 2]


def test_the_extension_exports_no_cuda_symbol():
    raw = _exported(torvex_module.__file__, demangle=False)
    assert any(name.startswith("PyInit_torvex_module") for name in raw), raw[:20]
    readable = _exported(torvex_module.__file__, demangle=True)
    # cuda* functions of the C interface, C++ overloads of them (cudaMalloc<T>,
    # the typed launches), and anything of the CPU device's own namespace.
    runtime = [n for n in readable if n.startswith("cuda") or "cpu_device::" in n or "cudart" in n]
    assert runtime == []
    assert [n for n in raw if n.startswith("cuda")] == []
