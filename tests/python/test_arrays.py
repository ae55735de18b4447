"""The device-array helper: what its DLPack tensors describe, how they round
trip, and that every exported tensor is released exactly once."""

import gc

import numpy as np
import pytest

from torvex import torvex_arrays

cpu_only = pytest.mark.skipif(torvex_arrays.BACKEND != "cpu",
                              reason="the CPU-device wrapper's own protocol")


def _layouts(dtype=np.float32):
    base = (np.arange(2 * 5 * 3) % 7).astype(dtype).reshape(2, 5, 3)
    return {
        "contiguous": base,
        "rows from the third": base[1, 2:],
        "transposed": base[0].T,
        "reversed steps": base[:, ::-2, ::-1],
        "empty": np.zeros((0, 3), dtype),
        "scalar-like": base[1, 4, 2:],
    }


@pytest.mark.parametrize("dtype", [np.float32, np.float64, np.uint32, np.int32, np.int64, bool])
@pytest.mark.parametrize("layout", sorted(_layouts()))
def test_round_trip_keeps_values_dtype_and_shape(dtype, layout):
    host = _layouts(dtype)[layout]
    back = torvex_arrays.to_numpy(torvex_arrays.to_device(host))
    assert back.dtype == host.dtype
    assert back.shape == host.shape
    np.testing.assert_array_equal(back, host)


@cpu_only
@pytest.mark.parametrize("device", [0, 1, 5])
def test_tensors_are_cuda_arrays_of_the_chosen_device(device):
    array = torvex_arrays.to_device(np.zeros((4, 3), np.float32), device)
    assert array.__dlpack_device__() == (2, device)
    info = torvex_arrays.describe(array)
    assert info.device == (2, device)
    assert info.shape == (4, 3)
    assert info.dtype == np.float32
    assert info.strides == (3, 1)


@cpu_only
def test_a_view_keeps_the_allocation_start_and_a_byte_offset():
    base = np.arange(40, dtype=np.float32).reshape(10, 4)
    view = base[3:, 1:]
    info = torvex_arrays.describe(torvex_arrays.to_device(view))
    assert info.byte_offset == (3 * 4 + 1) * 4
    assert info.strides == (4, 1)
    assert info.shape == (7, 3)
    np.testing.assert_array_equal(torvex_arrays.to_numpy(torvex_arrays.to_device(view)), view)


@cpu_only
def test_the_wrapper_aliases_the_numpy_memory():
    host = np.zeros((2, 3), np.float32)
    array = torvex_arrays.to_device(host)
    host[1, 2] = 7.0
    assert torvex_arrays.to_numpy(array)[1, 2] == 7.0


@cpu_only
def test_read_only_needs_and_sets_the_versioned_flag():
    host = np.ones((3, 3), np.float32)
    read_only = torvex_arrays.to_device(host, read_only=True)
    with pytest.raises(BufferError):
        read_only.__dlpack__()
    with pytest.raises(BufferError):
        read_only.__dlpack__(max_version=(0, 8))
    info = torvex_arrays.describe(read_only)
    assert info.versioned and info.read_only
    writable = torvex_arrays.describe(torvex_arrays.to_device(host))
    assert writable.versioned and not writable.read_only
    # A legacy request of a writable array gets the legacy capsule.
    capsule = torvex_arrays.to_device(host).__dlpack__()
    assert "dltensor" in repr(capsule) and "versioned" not in repr(capsule)


@cpu_only
def test_device_and_copy_requests():
    host = np.arange(6, dtype=np.float32).reshape(2, 3)
    array = torvex_arrays.to_device(host, 1)
    with pytest.raises(BufferError):
        array.__dlpack__(dl_device=(2, 0))
    assert "dltensor" in repr(array.__dlpack__(dl_device=(2, 1), stream=None))


@cpu_only
def test_every_exported_tensor_is_released_once():
    """Unconsumed capsules, consumed ones and ones nanobind takes over all end
    with the deleter; nothing stays registered."""
    import torvex_module

    gc.collect()
    before = len(torvex_arrays._exported)
    host = np.ones((4, 3), np.float32)
    capsules = [torvex_arrays.to_device(host).__dlpack__() for _ in range(3)]
    assert len(torvex_arrays._exported) == before + 3
    del capsules
    gc.collect()
    assert len(torvex_arrays._exported) == before

    torvex_arrays.to_numpy(torvex_arrays.to_device(host))
    torvex_arrays.describe(torvex_arrays.to_device(host, read_only=True))
    assert len(torvex_arrays._exported) == before

    # The engine keeps no reference to its arguments once a call returns.
    soup = np.zeros((2, 3, 3), np.float32)
    soup[:, 1, 0] = 1.0
    soup[:, 2, 1] = 1.0
    engine = torvex_module.TorvexEngine(torvex_arrays.to_device(soup))
    engine.brute_force(torvex_arrays.to_device(host))
    torvex_module.TorvexEngine(torvex_arrays.to_device(soup, read_only=True))
    gc.collect()
    assert len(torvex_arrays._exported) == before


@cpu_only
def test_wrapped_dtypes_without_a_dlpack_code_are_refused():
    with pytest.raises(TypeError):
        torvex_arrays.to_device(np.zeros(3, np.complex64))
