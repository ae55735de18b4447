// Array arguments of torvex_module: the DLPack import of the binding layer.
//
// Every tensor is validated field by field before anything reads through its
// pointers, so no description, however malformed, makes the module read
// outside it: a negative extent, a null shape with ndim > 0, an ndim beyond
// DLPack's limit or an element count whose byte span overflows matches no
// parameter (TypeError, as for any array that meets no constraint set). What
// DLPack cannot tell, a producer lying about the length of its buffer, is the
// producer's responsibility.
//
// The module borrows tensors, never consumes them: the capsule stays alive (and
// unrenamed) for as long as the call needs the memory and its own destructor
// calls the producer's deleter exactly once, when its last holder lets go. So
// an overload that fails after reading an argument leaves it intact for the
// next overload, and a producer that hands out one capsule twice is not
// deleted twice.
#pragma once

#include "platform.h"

#include <nanobind/nanobind.h>
#include <nanobind/ndarray.h>

#include <cstdint>
#include <cstring>
#include <limits>

namespace torvex_binding {

namespace nb = nanobind;

// DLPack's managed tensors, unversioned and versioned (DLPack 1.0), as its
// public header lays them out.
struct ManagedTensor {
    nb::dlpack::dltensor dl_tensor;
    void* manager_ctx;
    void (*deleter)(ManagedTensor*);
};
struct ManagedTensorVersioned {
    std::uint32_t major, minor;
    void* manager_ctx;
    void (*deleter)(ManagedTensorVersioned*);
    std::uint64_t flags;
    nb::dlpack::dltensor dl_tensor;
};

constexpr std::int32_t DEVICE_CPU = 1;
constexpr std::int32_t DEVICE_CUDA = 2;
// DLPack's own bound on the number of dimensions.
constexpr std::int32_t MAX_NDIM = 64;

// Where an argument came from: its results go back to the same framework.
enum class Producer { numpy, torch, jax, tensorflow, cupy, other };

// An argument that matched its constraint set: a view of a C-contiguous tensor
// of the wanted element type, and the object that keeps its memory alive.
struct ArrayArg {
    nb::object keep;              // the capsule (or converted array) owning the memory
    const void* raw_data = nullptr;  // the tensor's data pointer, before the byte offset
    const void* data = nullptr;   // data pointer plus byte offset
    std::int64_t shape[3] = {0, 0, 0};
    std::int32_t ndim = 0;
    std::int32_t device_type = 0;
    std::int32_t device_id = 0;
    Producer producer = Producer::other;

    bool on_host() const { return device_type == DEVICE_CPU; }
    unsigned long long rows() const { return ndim == 0 ? 1 : static_cast<unsigned long long>(shape[0]); }
    unsigned long long size() const {
        unsigned long long n = 1;
        for (int i = 0; i < ndim; ++i) n *= static_cast<unsigned long long>(shape[i]);
        return n;
    }
};

// The constraint set of one parameter kind: element type (DLPack code and
// bits), the number of dimensions and the fixed extents (-1: free).
template <typename Element, std::int64_t... Extents>
struct Array : ArrayArg {
    using element_type = Element;
    static constexpr std::int32_t dims = sizeof...(Extents);
    static constexpr std::int64_t extents[sizeof...(Extents)] = {Extents...};
};

namespace detail {

// A failed probe or conversion is no match and its exception is dropped, but
// never a Ctrl-C that arrived during it: that is handed back to the
// interpreter, which raises it at its next check (between chunks at the latest).
inline void drop_error() {
    if (PyErr_ExceptionMatches(PyExc_KeyboardInterrupt)) PyErr_SetInterrupt();
    PyErr_Clear();
}

inline Producer producer_of(PyObject* object) {
    PyObject* module = PyObject_GetAttrString(reinterpret_cast<PyObject*>(Py_TYPE(object)), "__module__");
    Producer producer = Producer::other;
    if (module != nullptr && PyUnicode_Check(module)) {
        const char* name = PyUnicode_AsUTF8(module);
        const auto root_is = [&](const char* root) {
            const std::size_t n = std::strlen(root);
            return name != nullptr && std::strncmp(name, root, n) == 0 && (name[n] == '\0' || name[n] == '.');
        };
        if (root_is("numpy")) producer = Producer::numpy;
        else if (root_is("torch")) producer = Producer::torch;
        else if (root_is("jax") || root_is("jaxlib")) producer = Producer::jax;
        else if (root_is("tensorflow")) producer = Producer::tensorflow;
        else if (root_is("cupy")) producer = Producer::cupy;
    }
    Py_XDECREF(module);
    drop_error();
    return producer;
}

// A fresh capsule of `source` (a new reference), preferring the versioned
// protocol, or null; a capsule passed as the argument is borrowed as it is.
inline PyObject* capsule_of(PyObject* source) {
    if (PyCapsule_CheckExact(source)) {
        Py_INCREF(source);
        return source;
    }
    PyObject* method = PyObject_GetAttrString(source, "__dlpack__");
    if (method == nullptr) {
        drop_error();
        return nullptr;
    }
    PyObject* capsule = nullptr;
    PyObject* args = PyTuple_New(0);
    PyObject* kwargs = Py_BuildValue("{s:(ii)}", "max_version", 1, 0);
    if (args != nullptr && kwargs != nullptr) capsule = PyObject_Call(method, args, kwargs);
    if (capsule == nullptr && (PyErr_ExceptionMatches(PyExc_TypeError) || PyErr_ExceptionMatches(PyExc_BufferError))) {
        // A producer that predates max_version, or a legacy-only export.
        drop_error();
        if (args != nullptr) capsule = PyObject_Call(method, args, nullptr);
    }
    if (capsule == nullptr) drop_error();
    Py_XDECREF(kwargs);
    Py_XDECREF(args);
    Py_DECREF(method);
    if (capsule != nullptr && !PyCapsule_CheckExact(capsule)) {
        Py_DECREF(capsule);
        return nullptr;
    }
    return capsule;
}

// The tensor of an unconsumed capsule and its flags (read-only), or null.
inline const nb::dlpack::dltensor* tensor_of(PyObject* capsule) {
    if (PyCapsule_IsValid(capsule, "dltensor_versioned")) {
        auto* managed = static_cast<ManagedTensorVersioned*>(PyCapsule_GetPointer(capsule, "dltensor_versioned"));
        // A major version we do not know may lay the tensor out differently.
        if (managed == nullptr || managed->major != 1) return nullptr;
        return &managed->dl_tensor;
    }
    if (PyCapsule_IsValid(capsule, "dltensor")) {
        auto* managed = static_cast<ManagedTensor*>(PyCapsule_GetPointer(capsule, "dltensor"));
        return managed == nullptr ? nullptr : &managed->dl_tensor;
    }
    drop_error();
    return nullptr;
}

// Whether the description can be read at all: ndim in range, a shape where
// there are dimensions, no negative extent, and an element count whose bytes,
// strides included, fit the address space above the data pointer.
inline bool well_formed(const nb::dlpack::dltensor& t) {
    if (t.ndim < 0 || t.ndim > MAX_NDIM) return false;
    if (t.ndim > 0 && t.shape == nullptr) return false;
    if (t.dtype.lanes != 1 || t.dtype.bits == 0 || t.dtype.bits % 8 != 0) return false;
    unsigned long long count = 1;
    for (int i = 0; i < t.ndim; ++i) {
        if (t.shape[i] < 0) return false;
        if (__builtin_mul_overflow(count, static_cast<unsigned long long>(t.shape[i]), &count)) return false;
    }
    unsigned long long bytes = 0;
    if (__builtin_mul_overflow(count, static_cast<unsigned long long>(t.dtype.bits / 8), &bytes)) return false;
    if (bytes > static_cast<unsigned long long>(std::numeric_limits<std::int64_t>::max())) return false;
    const auto start = reinterpret_cast<std::uintptr_t>(t.data);
    unsigned long long end = 0;
    if (__builtin_add_overflow(static_cast<unsigned long long>(start), t.byte_offset, &end)) return false;
    if (__builtin_add_overflow(end, bytes, &end)) return false;
    return true;
}

// Row-major (ignoring extents of 1), no strides at all, or at most one element.
inline bool c_contiguous(const nb::dlpack::dltensor& t) {
    if (t.strides == nullptr) return true;
    unsigned long long count = 1;
    for (int i = 0; i < t.ndim; ++i) count *= static_cast<unsigned long long>(t.shape[i]);
    if (count <= 1) return true;
    std::int64_t expected = 1;
    for (int i = t.ndim - 1; i >= 0; --i) {
        if (t.shape[i] != 1 && t.strides[i] != expected) return false;
        expected *= t.shape[i];
    }
    return true;
}

template <typename A>
constexpr nb::dlpack::dtype wanted_dtype() {
    return nb::dtype<typename A::element_type>();
}

// The producer's framework converts dtype and order (one copy), as the
// binding layer's conversion rule says; an object of no known framework, or a
// raw capsule, cannot be asked.
inline PyObject* converted(PyObject* source, Producer producer, const char* dtype) {
    using namespace nb::literals;
    nb::handle src(source);
    try {
        switch (producer) {
            case Producer::numpy:
                return nb::module_::import_("numpy").attr("ascontiguousarray")(src, "dtype"_a = dtype).release().ptr();
            case Producer::cupy:
                return nb::module_::import_("cupy").attr("ascontiguousarray")(src, "dtype"_a = dtype).release().ptr();
            case Producer::torch: {
                nb::object torch = nb::module_::import_("torch");
                return src.attr("to")(torch.attr(dtype)).attr("contiguous")().release().ptr();
            }
            case Producer::jax:
                return src.attr("astype")(dtype).release().ptr();
            case Producer::tensorflow:
                return nb::module_::import_("tensorflow").attr("cast")(src, dtype).release().ptr();
            default:
                return nullptr;
        }
    } catch (nb::python_error& error) {
        // A refused conversion is no match; its exception is dropped unprinted.
        if (error.matches(PyExc_KeyboardInterrupt)) PyErr_SetInterrupt();
        return nullptr;
    } catch (...) {
        return nullptr;
    }
}

template <typename A>
bool import_array(PyObject* source, bool convert, bool host_allowed, A& out) {
    if (source == Py_None) return false;
    const Producer producer = PyCapsule_CheckExact(source) ? Producer::other : producer_of(source);
    nb::object capsule = nb::steal(capsule_of(source));
    if (!capsule.is_valid()) return false;
    const nb::dlpack::dltensor* t = tensor_of(capsule.ptr());
    if (t == nullptr || !well_formed(*t)) return false;
    const bool device_ok = t->device.device_type == DEVICE_CUDA || (host_allowed && t->device.device_type == DEVICE_CPU);
    if (!device_ok || t->ndim != A::dims) return false;
    for (int i = 0; i < A::dims; ++i)
        if (A::extents[i] != -1 && t->shape[i] != A::extents[i]) return false;
    if (t->dtype != wanted_dtype<A>() || !c_contiguous(*t)) {
        if (!convert) return false;
        const nb::dlpack::dtype want = wanted_dtype<A>();
        const char* name = want.code == static_cast<std::uint8_t>(nb::dlpack::dtype_code::UInt) ? "uint32" : "float32";
        capsule.reset();
        nb::object copy = nb::steal(converted(source, producer, name));
        if (!copy.is_valid()) return false;
        if (!import_array(copy.ptr(), false, host_allowed, out)) return false;
        out.producer = producer;
        return true;
    }
    out.keep = std::move(capsule);
    out.raw_data = t->data;
    out.data = static_cast<const char*>(t->data) + t->byte_offset;
    out.ndim = t->ndim;
    for (int i = 0; i < t->ndim; ++i) out.shape[i] = t->shape[i];
    out.device_type = t->device.device_type;
    out.device_id = t->device.device_id;
    out.producer = producer;
    return true;
}

}  // namespace detail

// Host arrays are the CPU build's own: its device memory is host memory.
constexpr bool HOST_ARRAYS = torvex::CPU_BUILD;

}  // namespace torvex_binding

namespace nanobind::detail {

template <typename Element, std::int64_t... Extents>
struct type_caster<torvex_binding::Array<Element, Extents...>> {
    using Value = torvex_binding::Array<Element, Extents...>;
    static constexpr auto Name = const_name("Array");
    template <typename T_> using Cast = movable_cast_t<T_>;
    template <typename T_> static constexpr bool can_cast() { return true; }
    explicit operator Value*() { return &value; }
    explicit operator Value&() { return (Value&) value; }
    explicit operator Value&&() { return (Value&&) value; }
    Value value;

    bool from_python(handle src, uint8_t flags, cleanup_list*) noexcept {
        return torvex_binding::detail::import_array(src.ptr(), (flags & (uint8_t) cast_flags::convert) != 0,
                                                    torvex_binding::HOST_ARRAYS, value);
    }
};

}  // namespace nanobind::detail
