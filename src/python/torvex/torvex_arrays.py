"""Device arrays for torvex_module's tests and benchmarks of the GPU path.

The torvex package does not use it: the CPU build's extension takes host
arrays itself. This helper makes the CPU device's "CUDA arrays" (host memory
described as device memory) so that the extension's device path runs in tests
on a machine without a GPU, and reads any DLPack result back.

``to_device(array, device=0, read_only=False)`` puts a NumPy array on a CUDA
device as something that speaks DLPack; ``to_numpy(array)`` reads any DLPack
array (for example a result of ``TorvexEngine.compute``) back into a new NumPy
array; ``describe(array)`` tells what its DLPack tensor says (shape, dtype,
device, strides, byte offset, read-only flag) without reading data.

Two backends:

* ``"cpu"`` -- for torvex_module built for the CPU device, whose device memory
  is host memory. ``to_device`` wraps the NumPy memory itself (no copy) as a
  DLPack tensor of device type CUDA (2) with the chosen device ordinal. The
  versioned protocol carries the read-only flag; a read-only array refuses the
  legacy protocol, which cannot express it. A view into a larger array keeps
  the allocation's start as data pointer and its offset as ``byte_offset``.
  This wrapper is not a framework the binding layer knows, so it cannot be
  asked for a dtype or order conversion: a float64 or non-contiguous array is
  a refused conversion and therefore no match (TypeError).
* ``"cupy"`` / ``"torch"`` -- for a CUDA build: real GPU arrays from CuPy or
  PyTorch, whichever is installed and sees a GPU. They cannot mark arrays
  read-only (``READ_ONLY_SUPPORTED`` is False).

The backend is chosen once at import: the environment variable TORVEX_ARRAYS
(``cpu``, ``cupy`` or ``torch``) if set, else the CPU device when the installed
``torvex`` package says the extension was built for it, else CuPy or PyTorch
when one of them sees a GPU (the build selects the CUDA device in the same
situation), else the CPU device.
"""

import collections
import ctypes
import os
import sys

import numpy as np

__all__ = [
    "BACKEND",
    "READ_ONLY_SUPPORTED",
    "DLPackInfo",
    "DeviceArray",
    "describe",
    "device_count",
    "to_device",
    "to_numpy",
]

KDL_CPU = 1
KDL_CUDA = 2

_CODE_OF_KIND = {"i": 0, "u": 1, "f": 2, "b": 6}
_KIND_OF_CODE = {0: "i", 1: "u", 2: "f", 6: "b"}
_FLAG_READ_ONLY = 1


class _DLDevice(ctypes.Structure):
    _fields_ = [("device_type", ctypes.c_int32), ("device_id", ctypes.c_int32)]


class _DLDataType(ctypes.Structure):
    _fields_ = [("code", ctypes.c_uint8), ("bits", ctypes.c_uint8), ("lanes", ctypes.c_uint16)]


class _DLTensor(ctypes.Structure):
    _fields_ = [
        ("data", ctypes.c_void_p),
        ("device", _DLDevice),
        ("ndim", ctypes.c_int32),
        ("dtype", _DLDataType),
        ("shape", ctypes.POINTER(ctypes.c_int64)),
        ("strides", ctypes.POINTER(ctypes.c_int64)),
        ("byte_offset", ctypes.c_uint64),
    ]


class _DLManagedTensor(ctypes.Structure):
    _fields_ = [
        ("dl_tensor", _DLTensor),
        ("manager_ctx", ctypes.c_void_p),
        ("deleter", ctypes.c_void_p),
    ]


class _DLPackVersion(ctypes.Structure):
    _fields_ = [("major", ctypes.c_uint32), ("minor", ctypes.c_uint32)]


class _DLManagedTensorVersioned(ctypes.Structure):
    _fields_ = [
        ("version", _DLPackVersion),
        ("manager_ctx", ctypes.c_void_p),
        ("deleter", ctypes.c_void_p),
        ("flags", ctypes.c_uint64),
        ("dl_tensor", _DLTensor),
    ]


_NAME_LEGACY = b"dltensor"
_NAME_VERSIONED = b"dltensor_versioned"
_NAME_USED_LEGACY = b"used_dltensor"
_NAME_USED_VERSIONED = b"used_dltensor_versioned"

_api = ctypes.pythonapi
_api.PyCapsule_New.restype = ctypes.py_object
_api.PyCapsule_New.argtypes = [ctypes.c_void_p, ctypes.c_char_p, ctypes.c_void_p]
_api.PyCapsule_IsValid.restype = ctypes.c_int
_api.PyCapsule_IsValid.argtypes = [ctypes.py_object, ctypes.c_char_p]
_api.PyCapsule_GetPointer.restype = ctypes.c_void_p
_api.PyCapsule_GetPointer.argtypes = [ctypes.py_object, ctypes.c_char_p]
_api.PyCapsule_SetName.restype = ctypes.c_int
_api.PyCapsule_SetName.argtypes = [ctypes.py_object, ctypes.c_char_p]

# A deleter is called with the interpreter lock held (PYFUNCTYPE keeps it):
# both ours and a producer's may touch Python objects.
_DELETER = ctypes.PYFUNCTYPE(None, ctypes.c_void_p)
_CAPSULE_DESTRUCTOR = ctypes.PYFUNCTYPE(None, ctypes.c_void_p)

# Managed tensors handed out and not yet deleted, by address: the ctypes
# records (which own the shape and strides) and the NumPy array they alias.
# Work queued on the CPU device that reads an exported array holds it itself
# (the extension keeps its inputs until their stream has passed the work).
_exported = {}


def _delete_exported(address):
    _exported.pop(address, None)


_delete_exported_c = _DELETER(_delete_exported)


# The capsule destructor runs while the capsule is being freed, so it must not
# take a new reference to it: these variants take the bare address.
_capsule_is_valid_raw = ctypes.PYFUNCTYPE(ctypes.c_int, ctypes.c_void_p, ctypes.c_char_p)(
    ("PyCapsule_IsValid", _api))
_capsule_get_pointer_raw = ctypes.PYFUNCTYPE(ctypes.c_void_p, ctypes.c_void_p, ctypes.c_char_p)(
    ("PyCapsule_GetPointer", _api))


def _destroy_capsule(capsule_address):
    # A capsule nobody consumed still carries its original name; a consumer
    # renames it (or clears this destructor) and takes over the deleter.
    for name in (_NAME_LEGACY, _NAME_VERSIONED):
        if _capsule_is_valid_raw(capsule_address, name):
            _delete_exported(_capsule_get_pointer_raw(capsule_address, name))
            return


_destroy_capsule_c = _CAPSULE_DESTRUCTOR(_destroy_capsule)


def _allocation_start(array):
    """Start of the memory block that `array` views, when NumPy knows it."""
    root = array
    while isinstance(root.base, np.ndarray):
        root = root.base
    start = root.__array_interface__["data"][0]
    pointer = array.__array_interface__["data"][0]
    if root is array or not (start <= pointer <= start + root.nbytes):
        return pointer
    return start


class DeviceArray:
    """A NumPy array presented as a CUDA array of device `device` (CPU device)."""

    def __init__(self, host, device=0, read_only=False):
        if host.dtype.kind not in _CODE_OF_KIND:
            raise TypeError(f"dtype {host.dtype} has no DLPack type code here")
        if any(s % host.itemsize for s in host.strides):
            raise ValueError("strides must be whole elements")
        self.host = host
        self.device = int(device)
        self.read_only = bool(read_only)

    shape = property(lambda self: self.host.shape)
    dtype = property(lambda self: self.host.dtype)

    def __dlpack_device__(self):
        return (KDL_CUDA, self.device)

    def __dlpack__(self, *, stream=None, max_version=None, dl_device=None, copy=None):
        del stream  # host memory: nothing to order
        if dl_device is not None and tuple(dl_device) != (KDL_CUDA, self.device):
            raise BufferError("DeviceArray cannot move to another device")
        source = self.host.copy() if copy else self.host
        versioned = max_version is not None and tuple(max_version)[0] >= 1
        if self.read_only and not versioned:
            raise BufferError("a read-only array needs the versioned DLPack protocol")
        return _export(source, self.device, self.read_only, versioned)


def _export(host, device, read_only, versioned):
    record = _DLManagedTensorVersioned() if versioned else _DLManagedTensor()
    ndim = host.ndim
    shape = (ctypes.c_int64 * max(ndim, 1))(*host.shape)
    strides = (ctypes.c_int64 * max(ndim, 1))(*(s // host.itemsize for s in host.strides))
    pointer = host.__array_interface__["data"][0]
    start = _allocation_start(host)
    tensor = record.dl_tensor
    tensor.data = start
    tensor.byte_offset = pointer - start
    tensor.device = _DLDevice(KDL_CUDA, device)
    tensor.ndim = ndim
    tensor.dtype = _DLDataType(_CODE_OF_KIND[host.dtype.kind], host.itemsize * 8, 1)
    tensor.shape = ctypes.cast(shape, ctypes.POINTER(ctypes.c_int64))
    tensor.strides = ctypes.cast(strides, ctypes.POINTER(ctypes.c_int64))
    record.deleter = ctypes.cast(_delete_exported_c, ctypes.c_void_p).value
    if versioned:
        record.version = _DLPackVersion(1, 0)
        record.flags = _FLAG_READ_ONLY if read_only else 0
    address = ctypes.addressof(record)
    _exported[address] = (record, shape, strides, host)
    name = _NAME_VERSIONED if versioned else _NAME_LEGACY
    return _api.PyCapsule_New(address, name,
                              ctypes.cast(_destroy_capsule_c, ctypes.c_void_p).value)


DLPackInfo = collections.namedtuple(
    "DLPackInfo", "shape dtype device strides byte_offset read_only versioned")
DLPackInfo.__doc__ = """What a DLPack tensor describes: shape, NumPy dtype, (device type,
ordinal), strides in elements (None when the producer gives none), byte
offset, read-only flag and whether the capsule was the versioned kind."""


def _open(array):
    """A fresh capsule of `array`, preferring the versioned protocol, and its record."""
    try:
        capsule = array.__dlpack__(max_version=(1, 0))
    except TypeError:  # a producer that predates max_version
        capsule = array.__dlpack__()
    if _api.PyCapsule_IsValid(capsule, _NAME_VERSIONED):
        pointer = _api.PyCapsule_GetPointer(capsule, _NAME_VERSIONED)
        return capsule, _DLManagedTensorVersioned.from_address(pointer), True
    if _api.PyCapsule_IsValid(capsule, _NAME_LEGACY):
        pointer = _api.PyCapsule_GetPointer(capsule, _NAME_LEGACY)
        return capsule, _DLManagedTensor.from_address(pointer), False
    raise TypeError("__dlpack__ returned no unconsumed DLPack capsule")


# Callable deleters by address: producers have one or two, and making the
# ctypes function object costs more than the rest of a release.
_deleters = {}


def _release(capsule, record, versioned):
    """Consumes the capsule: renames it so that it no longer frees the tensor,
    then calls the producer's deleter, as a DLPack consumer does when done."""
    _api.PyCapsule_SetName(capsule, _NAME_USED_VERSIONED if versioned else _NAME_USED_LEGACY)
    address = record.deleter
    if address:
        deleter = _deleters.get(address)
        if deleter is None:
            if len(_deleters) >= 64:
                _deleters.clear()
            deleter = _deleters[address] = _DELETER(address)
        deleter(ctypes.addressof(record))


_dtypes = {}


def _dtype_of(code, bits):
    """The NumPy dtype of a DLPack type code and width (KeyError if none)."""
    key = (code, bits)
    dtype = _dtypes.get(key)
    if dtype is None:
        kind = _KIND_OF_CODE[code]
        dtype = _dtypes[key] = np.dtype(bool) if kind == "b" else np.dtype(f"{kind}{bits // 8}")
    return dtype


def _info(record, versioned):
    tensor = record.dl_tensor
    dl_type = tensor.dtype
    if dl_type.code not in _KIND_OF_CODE or dl_type.lanes != 1:
        raise TypeError(f"unsupported DLPack dtype code {dl_type.code}")
    dtype = _dtype_of(dl_type.code, dl_type.bits)
    shape = tuple(tensor.shape[i] for i in range(tensor.ndim))
    strides = tuple(tensor.strides[i] for i in range(tensor.ndim)) if tensor.strides else None
    read_only = bool(versioned and record.flags & _FLAG_READ_ONLY)
    return DLPackInfo(shape, dtype, (tensor.device.device_type, tensor.device.device_id),
                      strides, tensor.byte_offset, read_only, versioned)


def describe(array):
    """The DLPack description of `array` (see DLPackInfo); reads no data."""
    capsule, record, versioned = _open(array)
    try:
        return _info(record, versioned)
    finally:
        _release(capsule, record, versioned)


def _wait_for_device(device):
    """Reading device memory in place stands for a blocking copy, which waits
    for the work queued before it (the CPU device may run streams
    asynchronously)."""
    module = sys.modules.get("torvex_module")
    if module is None:
        try:
            import torvex_module as module
        except ImportError:  # no engine, so nothing of ours is queued
            return
    module._internal.wait_for_device(int(device))


def _cpu_to_numpy(array):
    if isinstance(array, np.ndarray):
        return array.copy()
    capsule, record, versioned = _open(array)
    try:
        info = _info(record, versioned)
        if info.device[0] not in (KDL_CPU, KDL_CUDA):
            raise TypeError(f"unsupported DLPack device type {info.device[0]}")
        itemsize = info.dtype.itemsize
        strides = (tuple(s * itemsize for s in info.strides) if info.strides is not None
                   else np.empty(info.shape, info.dtype).strides)
        if 0 in info.shape:
            return np.empty(info.shape, info.dtype)
        if info.device[0] == KDL_CUDA:
            _wait_for_device(info.device[1])
        # The bytes the tensor spans (negative strides reach below its first element).
        address = record.dl_tensor.data + info.byte_offset
        low = sum((n - 1) * s for n, s in zip(info.shape, strides) if s < 0)
        high = sum((n - 1) * s for n, s in zip(info.shape, strides) if s > 0) + itemsize
        raw = (ctypes.c_char * (high - low)).from_address(address + low)
        return np.ndarray(info.shape, dtype=info.dtype, buffer=raw, offset=-low,
                          strides=strides).copy()
    finally:
        _release(capsule, record, versioned)


def _choose_backend():
    requested = os.environ.get("TORVEX_ARRAYS", "").strip().lower()
    if requested:
        if requested not in ("cpu", "cupy", "torch"):
            raise ImportError(f"TORVEX_ARRAYS must be cpu, cupy or torch, not {requested!r}")
        return requested
    try:
        # Host memory is the device memory of a CPU build, GPU or not.
        from . import _build

        if _build.DEVICE == "cpu":
            return "cpu"
    except ImportError:
        pass
    try:
        import cupy

        if cupy.cuda.runtime.getDeviceCount() > 0:
            return "cupy"
    except Exception:  # not installed, or no driver/GPU
        pass
    try:
        import torch

        if torch.cuda.is_available():
            return "torch"
    except Exception:
        pass
    return "cpu"


BACKEND = _choose_backend()
READ_ONLY_SUPPORTED = BACKEND == "cpu"

def device_count():
    """Number of CUDA devices that arrays can be placed on."""
    if BACKEND == "cupy":
        import cupy

        return cupy.cuda.runtime.getDeviceCount()
    if BACKEND == "torch":
        import torch

        return torch.cuda.device_count()
    import torvex_module

    return torvex_module._internal.device_count()


def to_device(array, device=0, read_only=False):
    """`array` (anything NumPy accepts) as a CUDA array on `device`.

    On the CPU device the NumPy memory is wrapped without a copy (a NumPy
    array passed in is used as it is, views and dtypes included); on a CUDA
    build the data is copied to the GPU.
    """
    if BACKEND == "cpu":
        host = array if isinstance(array, np.ndarray) else np.asarray(array)
        return DeviceArray(host, device, read_only)
    if read_only:
        raise NotImplementedError(f"{BACKEND} arrays cannot be marked read-only")
    if BACKEND == "cupy":
        import cupy

        with cupy.cuda.Device(device):
            return cupy.asarray(array)
    import torch

    return torch.as_tensor(np.asarray(array), device=f"cuda:{device}")


def to_numpy(array):
    """A new NumPy array with the contents of the DLPack array `array`."""
    if BACKEND == "cpu":
        return _cpu_to_numpy(array)
    if BACKEND == "cupy":
        import cupy

        return cupy.asnumpy(cupy.from_dlpack(array))
    import torch

    return torch.from_dlpack(array).cpu().numpy()
