// Kernels given from Python that are not plain per-pair callables: compiled
// callables (scipy.LowLevelCallable, numba cfunc, ctypes function pointers),
// called directly from C++ on every thread without the GIL, and vectorised
// callables, called with many pairs at once.
#pragma once

#include <pybind11/numpy.h>
#include <pybind11/pybind11.h>

#include <algorithm>
#include <cstdint>
#include <optional>
#include <string>
#include <type_traits>

#include "nelo/nelo.hpp"

namespace nelo {

namespace py = pybind11;

// A C function pointer kernel: T f(const T* x, const T* y[, void* user_data])
// or, for a one-point kernel, T f(const T* d[, void* user_data]); or a
// gradient, which writes DIM values instead of returning one:
// void g(const T* x, const T* y, T* out[, void* user_data]) or
// void g(const T* d, T* out[, void* user_data]).
struct compiled_kernel {
    std::uintptr_t address = 0;
    bool user_arg = false;
    std::uintptr_t user_data = 0;
};

template <class T>
const char* c_type_name() {
    return std::is_same_v<T, double> ? "double" : "float";
}

// The C signatures accepted, for error messages.
template <class T>
std::string expected_signatures(bool one_point, bool gradient) {
    const std::string t = c_type_name<T>();
    const std::string args = (one_point ? "const " + t + " *d" : "const " + t + " *x, const " + t + " *y") +
                             (gradient ? ", " + t + " *out" : "");
    const std::string r = gradient ? "void" : t;
    return "'" + r + " (" + args + ")' or '" + r + " (" + args + ", void *user_data)'";
}

// The kinds of compiled callable the setters read, told by f's type alone
// (its signature is not looked at).
enum class compiled_kind { none, numba_cfunc, low_level_callable, ctypes_pointer };
inline compiled_kind kind_of_compiled(py::handle f) {
    const std::string type_name = py::str(py::type::handle_of(f).attr("__qualname__"));
    const std::string type_module = py::str(py::type::handle_of(f).attr("__module__"));
    if (type_module.rfind("numba", 0) == 0 && py::hasattr(f, "ctypes") && py::hasattr(f, "address"))
        return compiled_kind::numba_cfunc;
    if (type_name == "LowLevelCallable" && type_module.rfind("scipy", 0) == 0)
        return compiled_kind::low_level_callable;
    if (py::isinstance(f, py::module_::import("ctypes").attr("_CFuncPtr"))) return compiled_kind::ctypes_pointer;
    return compiled_kind::none;
}

// The address held by a ctypes pointer or function object, a PyCapsule or an int.
inline std::uintptr_t address_of(py::handle h) {
    if (h.is_none()) return 0;
    if (PyCapsule_CheckExact(h.ptr()))
        return reinterpret_cast<std::uintptr_t>(PyCapsule_GetPointer(h.ptr(), PyCapsule_GetName(h.ptr())));
    if (py::isinstance<py::int_>(h)) return h.cast<std::uintptr_t>();
    py::module_ ctypes = py::module_::import("ctypes");
    py::object v = ctypes.attr("cast")(h, ctypes.attr("c_void_p")).attr("value");
    return v.is_none() ? 0 : v.cast<std::uintptr_t>();
}

// A compiled kernel must point at a function: a NULL pointer (an empty ctypes
// function pointer, a callable made from address 0) would be called at solve.
inline compiled_kernel not_null(const compiled_kernel& k, const char* setter, const char* what) {
    if (k.address == 0)
        throw py::value_error(std::string(setter) + " got a compiled " + what + " whose function pointer is NULL");
    return k;
}

// Reads a compiled callable (a kernel, or with `gradient` a kernel's
// gradient), or returns nothing when f is not one. Throws TypeError naming the
// accepted signatures when its signature does not match.
template <class T>
std::optional<compiled_kernel> read_compiled_kernel(py::handle f, bool one_point, const char* setter,
                                                    bool gradient = false) {
    const char* what = gradient ? "gradient" : "kernel";
    auto mismatch = [&](const std::string& got) {
        return py::type_error(std::string(setter) + " expects a compiled " + what + " with C signature " +
                              expected_signatures<T>(one_point, gradient) + "; got " + got);
    };
    const compiled_kind kind = kind_of_compiled(f);
    if (kind == compiled_kind::none) return std::nullopt;

    // numba cfunc: its ctypes view carries the signature.
    if (kind == compiled_kind::numba_cfunc)
        return read_compiled_kernel<T>(f.attr("ctypes"), one_point, setter, gradient);

    if (kind == compiled_kind::low_level_callable) {
        std::string sig = py::str(f.attr("signature"));
        std::string norm;
        for (char c : sig)
            if (c != ' ') norm += c;
        for (std::size_t p; (p = norm.find("const")) != std::string::npos;) norm.erase(p, 5);
        const std::string t = c_type_name<T>();
        const std::string base = (gradient ? "void" : t) + "(" + t + "*" + (one_point ? "" : "," + t + "*") +
                                 (gradient ? "," + t + "*" : "");
        compiled_kernel k;
        if (norm == base + ")")
            k.user_arg = false;
        else if (norm == base + ",void*)")
            k.user_arg = true;
        else
            throw mismatch("'" + sig + "'");
        k.address = address_of(f.attr("function"));
        k.user_data = address_of(f.attr("user_data"));
        return not_null(k, setter, what);
    }

    py::module_ ctypes = py::module_::import("ctypes");
    const py::object ct = ctypes.attr(std::is_same_v<T, double> ? "c_double" : "c_float");
    const py::object ptr = ctypes.attr("POINTER")(ct);
    const py::object restype = f.attr("restype"), argtypes = f.attr("argtypes");
    const std::string got = "restype " + std::string(py::str(restype)) + ", argtypes " + std::string(py::str(argtypes));
    if (!(gradient ? restype.is_none() : restype.is(ct)) || argtypes.is_none()) throw mismatch(got);
    const py::tuple args = py::tuple(argtypes);
    const std::size_t npts = (one_point ? 1 : 2) + (gradient ? 1 : 0);  // the output pointer too
    if (args.size() != npts && args.size() != npts + 1) throw mismatch(got);
    for (std::size_t i = 0; i < npts; ++i)
        if (!py::object(args[i]).is(ptr)) throw mismatch(got);
    compiled_kernel k;
    k.user_arg = args.size() == npts + 1;
    if (k.user_arg && !py::object(args[npts]).is(py::object(ctypes.attr("c_void_p")))) throw mismatch(got);
    k.address = address_of(f);
    return not_null(k, setter, what);
}

// Installs a compiled kernel: per pair, a direct call through the pointer.
template <class T, int DIM>
void set_compiled_kernel(NELO<T, DIM>& s, const compiled_kernel& k, bool one_point) {
    using point = typename NELO<T, DIM>::point;
    using f2 = T (*)(const T*, const T*);
    using f2u = T (*)(const T*, const T*, void*);
    using f1 = T (*)(const T*);
    using f1u = T (*)(const T*, void*);
    void* user = reinterpret_cast<void*>(k.user_data);
    typename NELO<T, DIM>::kernel per_pair;
    if (!one_point && !k.user_arg)
        per_pair = [f = reinterpret_cast<f2>(k.address)](const point& x, const point& y) { return f(x.data(), y.data()); };
    else if (!one_point)
        per_pair = [f = reinterpret_cast<f2u>(k.address), user](const point& x, const point& y) {
            return f(x.data(), y.data(), user);
        };
    else
        per_pair = [f1p = reinterpret_cast<f1>(k.address), f1up = reinterpret_cast<f1u>(k.address), u = k.user_arg,
                    user](const point& x, const point& y) {
            point d;
            for (int i = 0; i < DIM; ++i) d[i] = x[i] - y[i];
            return u ? f1up(d.data(), user) : f1p(d.data());
        };
    s.set_fn_pairs(per_pair, nullptr, true);
}

// Installs a compiled gradient (NELO::set_grad_fn): per pair, a direct call
// writing the pair's DIM values, which start at 0 (so that a function leaving
// one unwritten gives the same result on every run). Of one point: d = x - y
// formed in T, as for a compiled one-point kernel.
template <class T, int DIM>
void set_compiled_gradient(NELO<T, DIM>& s, const compiled_kernel& k, bool one_point) {
    using point = typename NELO<T, DIM>::point;
    using g2 = void (*)(const T*, const T*, T*);
    using g2u = void (*)(const T*, const T*, T*, void*);
    using g1 = void (*)(const T*, T*);
    using g1u = void (*)(const T*, T*, void*);
    auto g = [a = k.address, u = k.user_arg, user = reinterpret_cast<void*>(k.user_data), one_point](
                 std::size_t n, const point* x, const point* y, T* out) {
        for (std::size_t q = 0; q < n; ++q) {
            T* o = out + q * DIM;
            std::fill(o, o + DIM, T(0));
            if (one_point) {
                point d;
                for (int i = 0; i < DIM; ++i) d[i] = x[q][i] - y[q][i];
                if (u)
                    reinterpret_cast<g1u>(a)(d.data(), o, user);
                else
                    reinterpret_cast<g1>(a)(d.data(), o);
            } else if (u) {
                reinterpret_cast<g2u>(a)(x[q].data(), y[q].data(), o, user);
            } else {
                reinterpret_cast<g2>(a)(x[q].data(), y[q].data(), o);
            }
        }
    };
    s.set_grad_fn(g, one_point, true);
}

// Installs a vectorised callable: f(x, y) with two float64 arrays of shape
// (m, DIM), or f(d) with d = x - y (formed in T, as for a per-pair one-point
// kernel), returning m numbers. Called with the GIL, from any solving thread.
template <class T, int DIM>
void set_vectorised_kernel(NELO<T, DIM>& s, py::object f, bool one_point) {
    using point = typename NELO<T, DIM>::point;
    auto pairs = [f, one_point](std::size_t n, const point* x, const point* y, T* out) {
        py::gil_scoped_acquire gil;
        const py::ssize_t m = static_cast<py::ssize_t>(n);
        py::array_t<double> a({m, static_cast<py::ssize_t>(DIM)});
        auto av = a.mutable_unchecked<2>();
        py::object r;
        if (one_point) {
            for (py::ssize_t k = 0; k < m; ++k)
                for (int d = 0; d < DIM; ++d) av(k, d) = static_cast<double>(static_cast<T>(x[k][d] - y[k][d]));
            r = f(a);
        } else {
            py::array_t<double> b({m, static_cast<py::ssize_t>(DIM)});
            auto bv = b.mutable_unchecked<2>();
            for (py::ssize_t k = 0; k < m; ++k)
                for (int d = 0; d < DIM; ++d) {
                    av(k, d) = static_cast<double>(x[k][d]);
                    bv(k, d) = static_cast<double>(y[k][d]);
                }
            r = f(a, b);
        }
        py::array v = py::module_::import("numpy").attr("asarray")(r);
        const char kind = v.dtype().kind();
        if (kind != 'f' && kind != 'i' && kind != 'u' && kind != 'b')
            throw std::runtime_error("a vectorized kernel must return numeric values; got an array of dtype " +
                                     std::string(py::str(v.dtype())));
        if (v.ndim() != 1 || v.shape(0) != m)
            throw std::runtime_error("a vectorized kernel called with " + std::to_string(m) +
                                     " pairs must return " + std::to_string(m) + " values of shape (" +
                                     std::to_string(m) + ",); got shape " +
                                     std::string(py::str(py::tuple(v.attr("shape")))));
        // float64 first, then T: a value rounds to T exactly as a float from a
        // per-pair callable does.
        auto dv = py::array_t<double, py::array::forcecast>::ensure(v).template unchecked<1>();
        for (py::ssize_t k = 0; k < m; ++k) out[k] = static_cast<T>(dv(k));
    };
    // Single values for callers outside the solvers.
    auto per_pair = [pairs](const point& x, const point& y) {
        T v;
        pairs(1, &x, &y, &v);
        return v;
    };
    s.set_fn_pairs(per_pair, pairs, true);
}

}  // namespace nelo
