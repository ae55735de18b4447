"""Arrays of NumPy, PyTorch, CuPy and JAX in, arrays of the same kind out.

Every argument is checked and converted here, once, before the engine sees it:
the engine takes C-contiguous float32 / uint32 arrays. Host arrays (NumPy, CPU
tensors of PyTorch and JAX, nested lists) go through NumPy; the CPU build's
engine takes them as they are and returns finished NumPy results, a CUDA build
gets them copied to the GPU by CuPy or PyTorch. GPU arrays are converted by
their own framework and handed over in place through DLPack; results come back
the same way, without a copy.
"""

import numbers

import os

import numpy as np

try:
    from . import torvex_module
except ImportError:  # the sources used beside a build tree, whose extension is on sys.path
    import torvex_module



def build_device():
    """"cpu" or "cuda": the device torvex_module was built for."""
    return "cpu" if torvex_module._internal.HOST_ARRAYS else "cuda"


class Kind:
    """Where an array came from: its framework and, for GPU arrays, the CUDA
    ordinal (None for host memory)."""

    __slots__ = ("framework", "device")

    def __init__(self, framework, device=None):
        self.framework = framework
        self.device = device

    def __repr__(self):
        where = "host memory" if self.device is None else f"CUDA device {self.device}"
        return f"{self.framework} array in {where}"


def _framework_of(x):
    root = type(x).__module__.split(".")[0]
    if root in ("torch", "cupy"):
        return root
    if root in ("jax", "jaxlib"):
        return "jax"
    return "numpy"


def kind_of(name, x):
    """The Kind of argument `name`; raises TypeError for what is no array."""
    if isinstance(x, (str, bytes, os.PathLike)):
        # A file name where the arrays go: the most common slip of all.
        raise TypeError(f"{name} must be an array, not {type(x).__name__}: read a mesh file with "
                        "torvex.load_mesh(path) (or torvex.load_points) and pass its arrays")
    if x is None or isinstance(x, (dict, set)):
        raise TypeError(f"{name} must be an array, not {type(x).__name__}")
    framework = _framework_of(x)
    if framework == "torch":
        device = x.device.index if x.device.type == "cuda" else None
        if x.device.type not in ("cpu", "cuda"):
            raise ValueError(f"{name} is a PyTorch tensor on {x.device}; torvex takes CPU or CUDA tensors")
        if x.device.type == "cuda" and device is None:
            device = 0
        return Kind("torch", device)
    if framework == "cupy":
        return Kind("cupy", x.device.id)
    if framework == "jax":
        devices = list(x.devices())
        if len(devices) != 1:
            raise ValueError(f"{name} is a JAX array spread over {len(devices)} devices; pass it on one device")
        device = devices[0]
        return Kind("jax", None if device.platform == "cpu" else device.id)
    return Kind("numpy")


def check_build_can_take(name, kind):
    if kind.device is not None and build_device() == "cpu":
        raise ValueError(f"{name} is a {kind.framework} array on CUDA device {kind.device}, but this torvex is "
                         f"built for the CPU device: pass host arrays (NumPy, CPU tensors)")


def _gpu_copier():
    """The framework that copies host arrays to the GPU on a CUDA build."""
    for name in ("cupy", "torch"):
        try:
            module = __import__(name)
            if (module.cuda.runtime.getDeviceCount() > 0 if name == "cupy" else module.cuda.is_available()):
                return name
        except Exception:  # not installed, or no driver/GPU
            pass
    raise RuntimeError("this torvex runs on the GPU: host arrays are copied there with CuPy or PyTorch, "
                       "and neither sees a GPU here")


def _on_engine(a, device):
    """A C-contiguous host array `a` as the engine takes it: as it is on the
    CPU build, copied to CUDA device `device` otherwise."""
    if build_device() == "cpu":
        return a
    if _gpu_copier() == "cupy":
        import cupy

        with cupy.cuda.Device(device):
            return cupy.asarray(a)
    import torch

    return torch.as_tensor(a, device=f"cuda:{device}")


def host_values(result):
    """An engine result of host-array queries as a NumPy array."""
    if build_device() == "cpu":
        return np.asarray(result)
    if _gpu_copier() == "cupy":
        import cupy

        return cupy.asnumpy(cupy.from_dlpack(result))
    import torch

    return torch.from_dlpack(result).cpu().numpy()


def _host(name, x, framework):
    """`x` (a host array of `framework`) as a NumPy array, without a copy where possible."""
    if framework == "torch":
        return x.detach().resolve_conj().resolve_neg().numpy()
    try:
        a = np.asarray(x)
    except Exception:  # ragged lists and the like; NumPy's own text names its internals
        a = None
    if a is None or a.dtype == object:
        raise TypeError(f"{name} cannot be read as an array of numbers (ragged or not numeric)")
    return a


def _dtype_name(x, framework):
    return str(x.dtype).replace("torch.", "")


# Element, vertex and query counts are 32-bit in the engine.
MAX_ROWS = (1 << 32) - 1


def _check_shape(name, shape, want):
    """`want` is a tuple of fixed extents and None for free ones."""
    if len(shape) != len(want) or any(w is not None and s != w for s, w in zip(shape, want)):
        text = ", ".join("N" if w is None else str(w) for w in want)
        raise ValueError(f"{name} must have shape ({text}), got {tuple(shape)}")
    if shape[0] > MAX_ROWS:
        raise ValueError(f"{name} has {shape[0]} rows; the engine takes at most 2^32 - 1")


def _check_float_dtype(name, x, framework):
    dtype = _dtype_name(x, framework)
    if not (dtype.startswith("float") or dtype.startswith("bfloat") or dtype.startswith("int")
            or dtype.startswith("uint")):
        raise TypeError(f"{name} must hold real numbers (a float or integer dtype), got {dtype}")


def _check_index_dtype(name, x, framework):
    dtype = _dtype_name(x, framework)
    if not (dtype.startswith("int") or dtype.startswith("uint")):
        raise TypeError(f"{name} must hold integer indices, got {dtype}")


def all_finite(x, framework):
    if framework == "numpy":
        return bool(np.isfinite(x).all())
    if framework == "torch":
        import torch

        return bool(torch.isfinite(x).all())
    if framework == "cupy":
        import cupy

        return bool(cupy.isfinite(x).all())
    import jax.numpy as jnp

    return bool(jnp.isfinite(x).all())


class Prepared:
    """An argument ready for the engine: `array` speaks DLPack as a C-contiguous
    CUDA array; `kind` is where the caller's array lives; `rows` its first extent."""

    __slots__ = ("array", "kind", "rows")

    def __init__(self, array, kind, rows):
        self.array, self.kind, self.rows = array, kind, rows


def floats(name, x, want, device, finite=True):
    """Argument `name` as a float32 array of shape `want` (None = free extent) for
    the engine on CUDA ordinal `device`: converted once by its own framework."""
    kind = kind_of(name, x)
    check_build_can_take(name, kind)
    if kind.device is None:
        a = _host(name, x, kind.framework)
        _check_shape(name, a.shape, want)
        _check_float_dtype(name, a, "numpy")
        a = np.ascontiguousarray(a, dtype=np.float32)
        if finite and not np.isfinite(a).all():
            raise ValueError(f"{name} holds NaN or infinite values")
        return Prepared(_on_engine(a, device), kind, a.shape[0])
    _check_shape(name, tuple(x.shape), want)
    _check_float_dtype(name, x, kind.framework)
    if kind.device != device:
        raise ValueError(f"{name} is on CUDA device {kind.device}, but the engine is on device {device}")
    a = _gpu_cast(x, kind.framework, "float32")
    if finite and not all_finite(a, kind.framework):
        raise ValueError(f"{name} holds NaN or infinite values")
    return Prepared(a, kind, int(x.shape[0]))


def indices(name, x, vertex_count, device):
    """Triangle indices (N, 3) as uint32 for the engine, every index checked to
    lie in [0, vertex_count) before any conversion can wrap it."""
    kind = kind_of(name, x)
    check_build_can_take(name, kind)
    if kind.device is None:
        a = _host(name, x, kind.framework)
        _check_shape(name, a.shape, (None, 3))
        _check_index_dtype(name, a, "numpy")
        if a.size:  # an empty model is accepted, as the extension accepts it
            _check_index_range(name, a.min(), a.max(), vertex_count)
        a = np.ascontiguousarray(a, dtype=np.uint32)
        return Prepared(_on_engine(a, device), kind, a.shape[0])
    _check_shape(name, tuple(x.shape), (None, 3))
    _check_index_dtype(name, x, kind.framework)
    if kind.device != device:
        raise ValueError(f"{name} is on CUDA device {kind.device}, but the engine is on device {device}")
    if x.shape[0]:
        _check_index_range(name, int(x.min()), int(x.max()), vertex_count)
    return Prepared(_gpu_cast(x, kind.framework, "uint32"), kind, int(x.shape[0]))


def _check_index_range(name, low, high, vertex_count):
    if int(low) < 0:
        raise ValueError(f"{name} holds the negative index {int(low)}")
    if int(high) >= vertex_count:
        raise ValueError(f"{name} holds the index {int(high)}, but there are only {vertex_count} vertices "
                         f"(indices start at 0)")


def _gpu_cast(x, framework, dtype):
    """`x`, a GPU array, as a C-contiguous array of `dtype` (one copy at most)."""
    if framework == "torch":
        import torch

        if dtype == "float32":
            return x.detach().to(torch.float32).contiguous()
        if not hasattr(torch, "uint32"):
            raise TypeError("this PyTorch has no uint32 dtype (PyTorch 2.3 or later has): pass the faces "
                            "as a NumPy or CuPy array")
        # Indices are range-checked, so the int32 bit pattern is the uint32 value.
        return x.detach().to(torch.int32).contiguous().view(torch.uint32)
    if framework == "cupy":
        import cupy

        return cupy.ascontiguousarray(x, dtype=getattr(cupy, dtype))
    import jax.numpy as jnp

    a = jnp.asarray(x, dtype=getattr(jnp, dtype))
    a.block_until_ready()  # JAX computes asynchronously on streams of its own
    return a


def stream_of(kind):
    """The caller's current CUDA stream for work on arrays of `kind` (0: legacy default)."""
    if kind.device is None or build_device() == "cpu":
        return 0
    if kind.framework == "torch":
        import torch

        return torch.cuda.current_stream(kind.device).cuda_stream
    if kind.framework == "cupy":
        import cupy

        return cupy.cuda.get_current_stream().ptr
    return 0


def result(array, kind):
    """An engine result (a DLPack CUDA vector) as an array of `kind`."""
    if kind.device is None:
        return from_numpy(host_values(array), kind)
    if kind.framework == "torch":
        import torch

        return torch.from_dlpack(array)
    if kind.framework == "cupy":
        import cupy

        return cupy.from_dlpack(array)
    import jax.numpy as jnp

    return jnp.from_dlpack(array)


def from_numpy(a, kind):
    """A NumPy array as an array of `kind` (same framework and device)."""
    if kind.framework == "numpy":
        return a
    if kind.framework == "torch":
        import torch

        t = torch.from_numpy(a)
        return t if kind.device is None else t.to(f"cuda:{kind.device}")
    if kind.framework == "cupy":
        import cupy

        with cupy.cuda.Device(kind.device):
            return cupy.asarray(a)
    import jax
    import jax.numpy as jnp

    if kind.device is None:
        return jnp.asarray(a)
    return jax.device_put(a, jax.devices("gpu")[kind.device])


def to_numpy(x, kind):
    """An array of `kind` as a NumPy array (a copy for GPU arrays)."""
    if kind.framework == "numpy":
        return np.asarray(x)
    if kind.framework == "torch":
        return x.detach().cpu().numpy()
    if kind.framework == "cupy":
        return x.get()
    return np.asarray(x)


def concatenate(parts, kind):
    if kind.framework == "numpy":
        return np.concatenate(parts)
    if kind.framework == "torch":
        import torch

        return torch.cat(parts)
    if kind.framework == "cupy":
        import cupy

        return cupy.concatenate(parts)
    import jax.numpy as jnp

    return jnp.concatenate(parts)


def rows_of_three(name, x):
    """Query points of any leading shape (..., 3): the kind, the points as (Q, 3)
    in their own framework, and the leading shape of the result."""
    kind = kind_of(name, x)
    check_build_can_take(name, kind)
    if kind.device is None:
        x = _host(name, x, kind.framework)
    shape = tuple(int(s) for s in x.shape)
    if not shape or shape[-1] != 3:
        raise ValueError(f"{name} must have shape (..., 3), one point per row, got {shape}")
    _check_float_dtype(name, x, "numpy" if kind.device is None else kind.framework)
    return kind, x.reshape(-1, 3), shape[:-1]


def reshape(x, shape):
    return x.reshape(shape)


def real_scalar(name, value, default, minimum, inclusive):
    """A float knob: None means the engine's default (-1 for the module)."""
    if value is None:
        return default
    if isinstance(value, bool) or not isinstance(value, numbers.Real):
        raise TypeError(f"{name} must be a number, not {type(value).__name__}")
    value = float(value)
    if not np.isfinite(value) or value < minimum or (value == minimum and not inclusive):
        bound = f">= {minimum:g}" if inclusive else f"> {minimum:g}"
        raise ValueError(f"{name} must be a finite number {bound}, got {value!r}")
    return value
