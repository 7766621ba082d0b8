// The extension module pynelo._pynelo: six classes, one per scalar type and
// dimension, re-exported by the package pynelo, and the library's rules the
// Python layer reads (box geometry, built-in kernel names, block widths). The
// binding only checks, copies and dispatches; all arithmetic happens in the
// solver object and src/geometry.
#include <pybind11/functional.h>
#include <pybind11/numpy.h>
#include <pybind11/pybind11.h>
#include <pybind11/stl.h>

#include <array>
#include <cmath>
#include <atomic>
#include <functional>
#include <limits>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <type_traits>
#include <vector>

#include "base/simd.hpp"
#include "nelo/nelo.hpp"
#include "pynelo/docstrings.hpp"
#include "pynelo/kernel_args.hpp"

namespace py = pybind11;

namespace nelo {

// The caller's result array. It is converted like the other arguments for the
// shape checks, but the results are written into the caller's own object, so it
// must be a writable ndarray of exactly T (a converted copy would lose them).
template <class T>
struct result_array {
    py::object original;
    py::array_t<T, py::array::forcecast> view;
};

// An array argument of points or weights, converted to T. What NumPy would
// convert with a loss (complex values, which drop their imaginary part, and
// None, which becomes NaN) is not refused by the conversion but noted in
// `problem`, so that the method can refuse it naming the argument.
template <class T>
struct input_array : py::array_t<T, py::array::forcecast> {
    std::string problem;
};

// A flag argument: True or False (a NumPy bool too). Anything else is refused
// rather than read by its truth value (2, -1, NaN, 1.0 and "no" are all true,
// None false), with the message pynelo's Python functions give.
inline bool as_flag(const char* name, py::handle v) {
    if (v.ptr() == Py_True || v.ptr() == Py_False ||
        py::isinstance(v, py::module_::import("numpy").attr("bool_")))
        return PyObject_IsTrue(v.ptr()) == 1;
    throw py::type_error(std::string(name) + " must be True or False, got " + std::string(py::repr(v)));
}

// A compiled kernel given to set_fn1 (ONE_POINT) or set_fn2.
template <class T, bool ONE_POINT>
struct compiled_arg {
    compiled_kernel kernel;
    py::object object;
};

// A Python kernel with the object it was converted from.
template <class F>
struct kernel_arg {
    F fn;
    py::object object;
};

// A per-pair Python kernel as a C++ kernel of type F (std::function<T(const
// point&...)>): called with the GIL, each point passed as a list of floats,
// the result converted to T like any float argument. A result that is not a
// number is reported with what the kernel returned. The callable is held by a
// shared pointer that takes the GIL to let go of it, so copies of the kernel
// may be made and dropped anywhere.
template <class F>
struct python_kernel;
template <class T, class... P>
struct python_kernel<std::function<T(const P&...)>> {
    static std::function<T(const P&...)> make(const py::object& f) {
        const char* setter = sizeof...(P) == 1 ? "set_fn1" : "set_fn2";
        std::shared_ptr<py::object> held(new py::object(f), [](py::object* o) {
            py::gil_scoped_acquire gil;
            delete o;
        });
        return [held, setter](const P&... p) -> T {
            py::gil_scoped_acquire gil;
            py::object r = (*held)(py::cast(p)...);
            try {
                return r.template cast<T>();
            } catch (const py::cast_error&) {
                std::string shown = py::repr(r);
                if (shown.size() > 80) shown = shown.substr(0, 77) + "...";
                throw std::runtime_error(std::string("the kernel given to ") + setter + " returned " + shown +
                                         " (type " + std::string(py::str(py::type::handle_of(r).attr("__name__"))) +
                                         "); a kernel must return a real number (a float)");
            }
        };
    }
};

}  // namespace nelo

namespace pybind11::detail {
template <class T>
struct type_caster<nelo::result_array<T>> {
    // Shown to Python like the other array arguments.
    using array_name = handle_type_name<py::array_t<T, py::array::forcecast>>;
    PYBIND11_TYPE_CASTER(nelo::result_array<T>, array_name::name);
    bool load(handle src, bool convert) {
        if (!convert && !py::array_t<T>::check_(src)) return false;
        auto arr = py::array_t<T, py::array::forcecast>::ensure(src);
        if (!arr) return false;
        value.original = py::reinterpret_borrow<py::object>(src);
        value.view = std::move(arr);
        return true;
    }
    static handle cast(const nelo::result_array<T>&, return_value_policy, handle) { return py::none().release(); }
};

template <class T>
struct type_caster<nelo::input_array<T>, enable_if_t<is_pyobject<nelo::input_array<T>>::value>> {
    using array_name = handle_type_name<py::array_t<T, py::array::forcecast>>;
    PYBIND11_TYPE_CASTER(nelo::input_array<T>, array_name::name);
    bool load(handle src, bool convert) {
        if (!convert && !py::array_t<T>::check_(src)) return false;
        py::object a = py::reinterpret_borrow<py::object>(src);
        if (!py::isinstance<py::array>(a)) {
            try {
                a = py::module_::import("numpy").attr("asarray")(a);
            } catch (py::error_already_set&) {
                return false;  // not array-like: the call's usual TypeError
            }
        }
        // Booleans and integers convert exactly (or by rounding, as floats do);
        // every other kind (complex, object, strings, dates) is refused, as
        // pynelo's array check refuses it, rather than converted by NumPy's
        // rules (the imaginary part dropped, None made NaN, "1" parsed).
        const py::dtype dt = py::reinterpret_borrow<py::array>(a).dtype();
        const char kind = dt.kind();
        if (kind != 'b' && kind != 'i' && kind != 'u' && kind != 'f') {
            value.problem = "dtype " + std::string(py::str(dt));
            return true;
        }
        auto arr = py::array_t<T, py::array::forcecast>::ensure(a);
        if (!arr) {
            PyErr_Clear();
            return false;
        }
        static_cast<py::array_t<T, py::array::forcecast>&>(value) = std::move(arr);
        return true;
    }
    static handle cast(const nelo::input_array<T>&, return_value_policy, handle) { return py::none().release(); }
};

// A kernel passed to set_fn1/set_fn2: a callable (or None), with the Python
// object kept, since the converted function cannot give it back for pickling.
template <class F>
struct type_caster<nelo::kernel_arg<F>> {
    PYBIND11_TYPE_CASTER(nelo::kernel_arg<F>, make_caster<F>::name);
    bool load(handle src, bool convert) {
        if (src.is_none()) {
            if (!convert) return false;
            value.fn = nullptr;  // an empty kernel: solving then says so
        } else if (PyCallable_Check(src.ptr())) {
            value.fn = nelo::python_kernel<F>::make(py::reinterpret_borrow<py::object>(src));
        } else {
            return false;
        }
        value.object = py::reinterpret_borrow<py::object>(src);
        return true;
    }
    static handle cast(const nelo::kernel_arg<F>&, return_value_policy, handle) { return py::none().release(); }
};

// A compiled kernel argument: loads only from a compiled callable (other
// objects go on to the next overload); a compiled callable with the wrong C
// signature raises TypeError.
template <class T, bool ONE_POINT>
struct type_caster<nelo::compiled_arg<T, ONE_POINT>> {
    using value_type = nelo::compiled_arg<T, ONE_POINT>;
    PYBIND11_TYPE_CASTER(value_type, const_name("CompiledKernel"));
    bool load(handle src, bool) {
        auto k = nelo::read_compiled_kernel<T>(src, ONE_POINT, ONE_POINT ? "set_fn1" : "set_fn2");
        if (!k) return false;
        value.kernel = *k;
        value.object = py::reinterpret_borrow<py::object>(src);
        return true;
    }
    static handle cast(const value_type&, return_value_policy, handle) { return py::none().release(); }
};
}  // namespace pybind11::detail

namespace nelo {

// Reads the fields of a pickled state, which is untrusted input: a missing
// field, a field of the wrong Python type or an int beyond the setters' range is
// refused naming it; the values themselves are checked by the setters they go to.
template <class T, int DIM>
class state_reader {
public:
    using point = std::array<T, DIM>;
    state_reader(const py::dict& st, const std::string& class_name)
        : st_(st), head_("cannot restore " + class_name + ": ") {}

    // Present and not None.
    bool has(const char* key) const { return st_.contains(key) && !py::object(st_[key]).is_none(); }
    bool contains(const char* key) const { return st_.contains(key); }
    py::object field(const char* key) const {
        if (!st_.contains(key)) throw fail(std::string("the state has no field '") + key + "'");
        return st_[key];
    }
    std::runtime_error fail(const std::string& text) const { return std::runtime_error(head_ + text); }
    py::type_error wrong(const char* key, const std::string& want, const py::handle& v) const {
        return py::type_error(head_ + "state field '" + key + "' must be " + want + ", got " +
                              std::string(py::str(py::type::handle_of(v).attr("__name__"))));
    }
    // A field of a setter's type: an int in the range of the setter's int, a
    // bool, a str or a number (a double setting).
    template <class V>
    V read(const char* key) const {
        const py::object v = field(key);
        if constexpr (std::is_same_v<V, bool>) {
            if (!py::isinstance<py::bool_>(v)) throw wrong(key, "a bool", v);
            return v.template cast<bool>();
        } else if constexpr (std::is_same_v<V, std::string>) {
            if (!py::isinstance<py::str>(v)) throw wrong(key, "a str", v);
            return v.template cast<std::string>();
        } else if constexpr (std::is_same_v<V, double>) {
            // the setter checks the value (a NaN included)
            if (!is_number(v) || py::isinstance<py::bool_>(v)) throw wrong(key, "a number", v);
            return v.template cast<double>();
        } else {
            static_assert(std::is_same_v<V, int>, "a state field is a bool, a str, an int or a number");
            if (!py::isinstance<py::int_>(v) || py::isinstance<py::bool_>(v)) throw wrong(key, "an int", v);
            const long long x = v.template cast<long long>();
            if (x < std::numeric_limits<int>::min() || x > std::numeric_limits<int>::max())
                throw fail(std::string("state field '") + key + "' is out of range (" + std::to_string(x) + ")");
            return static_cast<int>(x);
        }
    }
    static bool is_number(const py::handle& v) { return py::isinstance<py::float_>(v) || py::isinstance<py::int_>(v); }
    // A sequence of exactly n items.
    py::tuple items(const char* key, const py::object& v, std::size_t n) const {
        if (!py::isinstance<py::sequence>(v) || py::isinstance<py::str>(v) || py::len(v) != n)
            throw wrong(key, std::to_string(n) + " items", v);
        return py::tuple(v);
    }
    point coordinates(const char* key, const py::object& v) const {
        const py::tuple c = items(key, v, DIM);
        point p;
        for (int k = 0; k < DIM; ++k) {
            if (!is_number(c[k])) throw wrong(key, "numbers", c[k]);
            p[k] = c[k].template cast<T>();
        }
        return p;
    }

private:
    const py::dict& st_;
    std::string head_;
};

// Where repr shows a setting: always, or only when it differs from its default.
enum class in_repr { always, when_set };

// The description of the settings (defined after the class, with their docs).
template <class P>
struct setting_row;
template <class P>
const std::vector<setting_row<P>>& settings_table();

template <class T, int DIM>
class pyNELO : public NELO<T, DIM> {
public:
    using base = NELO<T, DIM>;
    using array = py::array_t<T, py::array::forcecast>;
    using input = input_array<T>;
    using typename base::point;
    using typename base::points;

    void pysolve(const input& target, const input& source, result_array<T>& ans) {
        check_points("target", target);
        check_points("source", source);
        check_ans_ndim(ans);
        check_points_dim("target", target);
        check_points_dim("source", source);
        check_ans_len(ans, target);
        check_ans_writable(ans);

        points tl = copy_points(target), sl = copy_points(source);
        std::vector<T> out(tl.size(), T(0));
        run_native([&] { base::solve(tl, sl, out); });
        write_back(ans, out);
    }

    // source_weight (n_s, k) and ans (n_t, k): k weight columns in one solve,
    // column j the bits of the solve with source_weight[:, j] alone.
    void pysolve(const input& target, const input& source_weight, const input& source, result_array<T>& ans) {
        check_points("target", target);
        check_real("source_weight", source_weight);
        const int wdim = static_cast<int>(source_weight.ndim());
        if (wdim != 1 && wdim != 2)
            throw std::runtime_error("source_weight shape must be 1 or 2 (one column per weight vector) but " +
                                     std::to_string(wdim));
        check_points("source", source);
        check_ans_ndim(ans, wdim);
        check_points_dim("target", target);
        check_points_dim("source", source);
        check_ans_len(ans, target);
        if (source.shape(0) != source_weight.shape(0))
            throw std::runtime_error("source num " + std::to_string(source.shape(0)) +
                                     " is different from source_weight num " + std::to_string(source_weight.shape(0)));
        const py::ssize_t k = wdim == 2 ? source_weight.shape(1) : 1;
        if (wdim == 2 && ans.view.shape(1) != k)
            throw std::runtime_error("ans columns " + std::to_string(ans.view.shape(1)) +
                                     " are different from source_weight columns " + std::to_string(k));
        check_ans_writable(ans);
        if (k == 0) return;

        points tl = copy_points(target);
        const py::ssize_t ns = source.shape(0);
        points sl(static_cast<std::size_t>(ns));
        std::vector<T> wl(static_cast<std::size_t>(ns * k), T(0));
        {
            auto s = source.template unchecked<2>();
            for (py::ssize_t i = 0; i < ns; ++i)
                for (int d = 0; d < DIM; ++d) sl[i][d] = s(i, d);
            if (wdim == 1) {
                auto w = source_weight.template unchecked<1>();
                for (py::ssize_t i = 0; i < ns; ++i) wl[i] = w(i);
            } else {
                auto w = source_weight.template unchecked<2>();
                for (py::ssize_t i = 0; i < ns; ++i)
                    for (py::ssize_t c = 0; c < k; ++c) wl[i * k + c] = w(i, c);
            }
        }
        std::vector<T> out(tl.size() * static_cast<std::size_t>(k), T(0));
        run_native([&] { base::solve(tl, wl, sl, out, static_cast<std::size_t>(k)); });
        write_back(ans, out, static_cast<std::size_t>(k));
    }

    // Potential and/or gradient of charges and/or dipoles (NELO::solve_full):
    // source_weight (n_s,) or (n_s, k), dipoles (n_s, DIM) or (n_s, k, DIM),
    // ans (n_t,) or (n_t, k), grad (n_t, DIM) or (n_t, k, DIM); any of them
    // None, but not both inputs nor both outputs. Written only on success.
    void pysolve_full(const input& target, const py::object& source_weight, const py::object& dipoles,
                      const input& source, const py::object& ans, const py::object& grad) {
        check_points("target", target);
        check_points("source", source);
        check_points_dim("target", target);
        check_points_dim("source", source);
        if (source_weight.is_none() && dipoles.is_none())
            throw std::runtime_error("source_weight and dipoles are both None: give charges, dipoles or both");
        if (ans.is_none() && grad.is_none())
            throw std::runtime_error("ans and grad are both None: ask for the potential, the gradient or both");
        const py::ssize_t ns = source.shape(0), nt = target.shape(0);
        py::ssize_t k = -1;  // columns, from the first input that tells
        bool two_d = false;  // k columns given as an axis
        auto columns = [&](const char* name, py::ssize_t kk, bool axis) {
            if (k >= 0 && (kk != k || axis != two_d))
                throw std::runtime_error(std::string(name) + " has " + (axis ? std::to_string(kk) : "no") +
                                         " weight columns but the other arguments have " +
                                         (two_d ? std::to_string(k) : "none"));
            k = kk;
            two_d = axis;
        };
        std::optional<input> w, n;
        if (!source_weight.is_none()) {
            w = as_input("source_weight", source_weight);
            check_real("source_weight", *w);
            if (w->ndim() != 1 && w->ndim() != 2)
                throw std::runtime_error("source_weight must have shape (n_s,) or (n_s, k) but has " +
                                         std::to_string(w->ndim()) + " dimensions");
            if (w->shape(0) != ns)
                throw std::runtime_error("source_weight has " + std::to_string(w->shape(0)) + " rows but source has " +
                                         std::to_string(ns) + " points");
            columns("source_weight", w->ndim() == 2 ? w->shape(1) : 1, w->ndim() == 2);
        }
        if (!dipoles.is_none()) {
            n = as_input("dipoles", dipoles);
            check_real("dipoles", *n);
            const std::string want = "(" + std::to_string(ns) + ", " + std::to_string(DIM) + ") or (" +
                                     std::to_string(ns) + ", k, " + std::to_string(DIM) + ")";
            if ((n->ndim() != 2 && n->ndim() != 3) || n->shape(0) != ns || n->shape(n->ndim() - 1) != DIM)
                throw std::runtime_error("dipoles must have shape " + want + " but has shape " + shape_of(*n));
            columns("dipoles", n->ndim() == 3 ? n->shape(1) : 1, n->ndim() == 3);
        }
        auto out_arg = [&](const char* name, const py::object& o, bool vector) -> std::optional<result_array<T>> {
            if (o.is_none()) return std::nullopt;
            result_array<T> r;
            try {
                r = py::cast<result_array<T>>(o);
            } catch (const py::cast_error&) {
                throw std::runtime_error(std::string(name) + " must be a writable numpy.ndarray of dtype " +
                                         (std::is_same_v<T, double> ? "float64" : "float32") + " or None");
            }
            std::vector<py::ssize_t> want{nt};
            if (two_d) want.push_back(k);
            if (vector) want.push_back(DIM);
            bool ok = r.view.ndim() == static_cast<py::ssize_t>(want.size());
            for (std::size_t a = 0; ok && a < want.size(); ++a) ok = r.view.shape(a) == want[a];
            if (!ok) {
                std::string ws = "(";
                for (std::size_t a = 0; a < want.size(); ++a) {
                    if (a) ws += ", ";
                    ws += std::to_string(want[a]);
                }
                throw std::runtime_error(std::string(name) + " must have shape " + ws + (want.size() == 1 ? ",)" : ")") +
                                         " but has shape " + shape_of(r.view));
            }
            const char* dt = std::is_same_v<T, double> ? "float64" : "float32";
            const bool writable = py::isinstance<py::array>(r.original) &&
                                  py::reinterpret_borrow<py::array>(r.original).dtype().equal(py::dtype::of<T>()) &&
                                  py::reinterpret_borrow<py::array>(r.original).writeable();
            if (!writable)
                throw std::runtime_error(std::string(name) + " must be a writable numpy.ndarray of dtype " + dt +
                                         " (results are written into it)");
            return r;
        };
        auto a_out = out_arg("ans", ans, false), g_out = out_arg("grad", grad, true);
        if (k == 0) return;

        const points tl = copy_points(target), sl = copy_points(source);
        const std::size_t kk = static_cast<std::size_t>(k);
        std::vector<T> wl, nl, a, g;
        if (w) {
            const py::array_t<T, py::array::c_style | py::array::forcecast> c(*w);
            wl.assign(c.data(), c.data() + ns * k);
        }
        if (n) {
            const py::array_t<T, py::array::c_style | py::array::forcecast> c(*n);
            nl.assign(c.data(), c.data() + ns * k * DIM);
        }
        run_native([&] {
            base::solve_full(tl, w ? &wl : nullptr, n ? &nl : nullptr, sl, a_out ? &a : nullptr,
                             g_out ? &g : nullptr, kk);
        });
        if (a_out) write_flat(*a_out, a);
        if (g_out) write_flat(*g_out, g);
    }
    void pysolve_gradient(const input& target, const input& source_weight, const input& source,
                          const py::object& ans, const py::object& grad) {
        check_real("source_weight", source_weight);
        pysolve_full(target, source_weight, py::none(), source, ans, grad);
    }

    // Gradients (NELO::set_grad_fn): fn(d) with d = x - y (set_grad_fn1) or
    // fn(x, y) (set_grad_fn2) returning the DIM values of grad_x K;
    // vectorized: arrays (m, DIM) in, (m, DIM) out; or a compiled gradient,
    // called per pair without Python. Remembered for pickling and repr.
    void set_grad_callable(const py::object& f, bool vectorized, bool one_point) {
        const char* setter = one_point ? "set_grad_fn1" : "set_grad_fn2";
        if (f.is_none()) {
            base::set_grad_fn(nullptr, false, false);
            remember_gradient("", py::none(), false);
            return;
        }
        if (auto c = read_compiled_kernel<T>(f, one_point, setter, true)) {
            if (vectorized)
                throw py::type_error(std::string(setter) +
                                     ": vectorized=True is for Python callables; a compiled gradient is called per "
                                     "pair");
            set_compiled_gradient(*this, *c, one_point);
            remember_gradient(setter, f, false);
            return;
        }
        if (!PyCallable_Check(f.ptr()))
            throw py::type_error(std::string(setter) +
                                 " expects a callable, a compiled gradient (numba cfunc, scipy.LowLevelCallable, "
                                 "ctypes function pointer) or None; got " +
                                 std::string(py::str(py::type::handle_of(f).attr("__name__"))));
        std::shared_ptr<py::object> held(new py::object(f), [](py::object* o) {
            py::gil_scoped_acquire gil;
            delete o;
        });
        auto g = [held, vectorized, one_point, setter](std::size_t n, const point* x, const point* y, T* out) {
            py::gil_scoped_acquire gil;
            auto take = [&](const py::object& r, std::size_t m, T* dst) {
                py::array v = py::module_::import("numpy").attr("asarray")(r);
                const char kind = v.dtype().kind();
                // In 1D a scalar (vectorized: shape (m,)) is the one component, as a 1D kernel returns it.
                const bool shape_ok =
                    vectorized ? ((v.ndim() == 2 && v.shape(0) == static_cast<py::ssize_t>(m) && v.shape(1) == DIM) ||
                                  (DIM == 1 && v.ndim() == 1 && v.shape(0) == static_cast<py::ssize_t>(m)))
                               : ((v.ndim() == 1 && v.shape(0) == DIM) || (DIM == 1 && v.ndim() == 0));
                if ((kind != 'f' && kind != 'i' && kind != 'u') || !shape_ok) {
                    const std::string want =
                        (vectorized ? "(" + std::to_string(m) + ", " + std::to_string(DIM) + ")"
                                    : "(" + std::to_string(DIM) + ",)") +
                        (DIM == 1 ? (vectorized ? " or (" + std::to_string(m) + ",)" : " or a scalar") : "");
                    throw std::runtime_error(std::string("the gradient given to ") + setter +
                                             " must return real values of shape " + want + "; got " +
                                             std::string(py::str(py::repr(r))).substr(0, 80));
                }
                const auto dv = py::array_t<double, py::array::c_style | py::array::forcecast>::ensure(v);
                for (std::size_t q = 0; q < m * DIM; ++q) dst[q] = static_cast<T>(dv.data()[q]);
            };
            auto row = [&](const point& p) {
                py::array_t<double> a(static_cast<py::ssize_t>(DIM));
                for (int d = 0; d < DIM; ++d) a.mutable_data()[d] = static_cast<double>(p[d]);
                return a;
            };
            auto diff = [](const point& xa, const point& ya) {
                point dd;
                for (int d = 0; d < DIM; ++d) dd[d] = xa[d] - ya[d];
                return dd;
            };
            if (!vectorized) {
                for (std::size_t q = 0; q < n; ++q)
                    take(one_point ? (*held)(row(diff(x[q], y[q]))) : (*held)(row(x[q]), row(y[q])), 1, out + q * DIM);
                return;
            }
            const py::ssize_t m = static_cast<py::ssize_t>(n);
            py::array_t<double> a({m, static_cast<py::ssize_t>(DIM)}), b({m, static_cast<py::ssize_t>(DIM)});
            for (std::size_t q = 0; q < n; ++q)
                for (int d = 0; d < DIM; ++d) {
                    a.mutable_data()[q * DIM + d] = static_cast<double>(one_point ? diff(x[q], y[q])[d] : x[q][d]);
                    b.mutable_data()[q * DIM + d] = static_cast<double>(y[q][d]);
                }
            take(one_point ? (*held)(a) : (*held)(a, b), n, out);
        };
        base::set_grad_fn(g, one_point, vectorized);
        remember_gradient(setter, f, vectorized);
    }
    void set_grad_fn1_py(const py::object& f, const py::object& vectorized) {
        set_grad_callable(f, as_flag("vectorized", vectorized), true);
    }
    void set_grad_fn2_py(const py::object& f, const py::object& vectorized) {
        set_grad_callable(f, as_flag("vectorized", vectorized), false);
    }

    // origin: any sequence of DIM numbers, converted to T like the points.
    void set_domain_py(const py::object& origin, T length) {
        const std::string dim = std::to_string(DIM);
        if (origin.is_none())
            throw std::runtime_error("domain origin must be " + dim +
                                     " coordinates, not None (set_domain(None) clears the domain)");
        array o = array::ensure(origin);
        if (!o) {
            PyErr_Clear();
            throw std::runtime_error("domain origin must be a sequence of " + dim + " numbers");
        }
        if (o.ndim() != 1)
            throw std::runtime_error("domain origin must be a sequence of " + dim + " numbers but has " +
                                     std::to_string(o.ndim()) + " dimensions");
        if (o.shape(0) != DIM)
            throw std::runtime_error("domain origin must have " + dim + " coordinates but " +
                                     std::to_string(o.shape(0)));
        point p;
        for (int d = 0; d < DIM; ++d) p[d] = o.at(d);
        base::set_domain(p, length);
    }
    void clear_domain_py(py::none) { base::clear_domain(); }
    static py::tuple to_tuple(const point& p) {
        py::tuple o(DIM);
        for (int k = 0; k < DIM; ++k) o[k] = py::float_(static_cast<double>(p[k]));
        return o;
    }
    std::pair<points, points> checked_points(const input& target, const input& source) const {
        check_points("target", target);
        check_points("source", source);
        check_points_dim("target", target);
        check_points_dim("source", source);
        return {copy_points(target), copy_points(source)};
    }
    // The grid a solve of these points would use with the current settings:
    // (origin tuple, length, Depth, nrn_N), the cube exactly as the solvers
    // compute it.
    py::tuple grid_py(const input& target, const input& source) const {
        const auto [tl, sl] = checked_points(target, source);
        point origin{};
        T length{};
        base::get_cube(tl, sl, origin, length, base::finest_boxes(tl.size(), sl.size()));
        return py::make_tuple(to_tuple(origin), static_cast<double>(length), base::depth_for(tl.size()),
                              base::nrn_N_for(sl.size()));
    }
    void set_domain_of_points_py(const input& target, const input& source) {
        const auto [tl, sl] = checked_points(target, source);
        base::set_domain_of_points(tl, sl);
    }
    // None, or (origin tuple, length) in Python floats.
    py::object get_domain_py() const {
        const auto d = base::get_domain();
        if (!d) return py::none();
        py::tuple origin(DIM);
        for (int k = 0; k < DIM; ++k) origin[k] = py::float_(static_cast<double>(d->first[k]));
        return py::make_tuple(origin, static_cast<double>(d->second));
    }

    // Holds the object for one call from Python: calls from several Python
    // threads are serialised (waiting without the GIL, so the holder can run a
    // Python kernel), and a call from inside the object's own kernel, which
    // would wait for itself, is refused.
    class lock {
    public:
        explicit lock(pyNELO& o) : o_(o) {
            if (o_.owner_.load() == std::this_thread::get_id())
                throw std::runtime_error(
                    "this solver object is busy in a solve on the same thread (called from inside its own kernel?); "
                    "use a separate object inside a kernel");
            if (!o_.mutex_.try_lock()) {
                py::gil_scoped_release release;
                o_.mutex_.lock();
            }
            o_.owner_.store(std::this_thread::get_id());
        }
        ~lock() {
            o_.owner_.store(std::thread::id());
            o_.mutex_.unlock();
        }
        lock(const lock&) = delete;
        lock& operator=(const lock&) = delete;

    private:
        pyNELO& o_;
    };

    // The kernel as the user set it, for pickling and repr: no setter while the
    // built-in 1/|x-y| is in place; "set_kernel" with (name, epsilon); else
    // "set_fn1" or "set_fn2" with the object it was given (None included) and
    // whether it was vectorized.
    std::string kernel_setter;
    py::object kernel_object = py::none();
    bool kernel_vectorized = false;
    // The gradient likewise: "set_grad_fn1" or "set_grad_fn2" with its object
    // and whether it was vectorized; no setter while none is set.
    std::string grad_setter;
    py::object grad_object = py::none();
    bool grad_vectorized = false;
    static constexpr int state_version = 3;

    static std::string class_name() {
        return std::string("nelo") + (std::is_same_v<T, double> ? "d" : "f") + std::to_string(DIM);
    }

    template <class F>
    void set_python_kernel(const char* setter, const kernel_arg<F>& k) {
        base::set_fn(k.fn);
        remember(setter, k.object, false);
    }
    void set_fn1_py(const kernel_arg<typename base::kernel1>& f) { set_python_kernel("set_fn1", f); }
    void set_fn2_py(const kernel_arg<typename base::kernel>& f) { set_python_kernel("set_fn2", f); }
    template <bool ONE_POINT>
    void set_compiled(const compiled_arg<T, ONE_POINT>& k) {
        set_compiled_kernel(*this, k.kernel, ONE_POINT);
        remember(ONE_POINT ? "set_fn1" : "set_fn2", k.object, false);
    }
    void set_fn1_vectorized(const py::function& f, const py::object& vectorized) {
        set_callable(f, as_flag("vectorized", vectorized), true);
    }
    void set_fn2_vectorized(const py::function& f, const py::object& vectorized) {
        set_callable(f, as_flag("vectorized", vectorized), false);
    }
    void set_builtin(const std::string& name, double epsilon) {
        base::set_kernel(name, epsilon);
        if (name == "inverse_distance" && epsilon == 1.0)
            remember("", py::none(), false);
        else
            remember("set_kernel", py::make_tuple(name, epsilon), false);
    }

    py::dict get_timings() const { return py::cast(base::timings); }

    std::string kernel_repr() const {
        if (kernel_setter.empty()) return "'inverse_distance'";
        if (kernel_setter == "set_kernel")
            return py::repr(kernel_object[py::int_(0)]).template cast<std::string>() +
                   ", epsilon=" + py::repr(kernel_object[py::int_(1)]).template cast<std::string>();
        return kernel_setter + "(" + py::repr(kernel_object).template cast<std::string>() +
               (kernel_vectorized ? ", vectorized=True" : "") + ")";
    }
    std::string gradient_repr() const {
        return grad_setter + "(" + py::repr(grad_object).template cast<std::string>() +
               (grad_vectorized ? ", vectorized=True" : "") + ")";
    }

    // The settings shown always, the kernel, then the settings that differ
    // from their defaults.
    std::string repr() const {
        std::string r = class_name() + "(";
        const char* sep = "";
        auto add = [&](const char* key, const std::string& text) {
            r.append(sep).append(key).append("=").append(text);
            sep = ", ";
        };
        auto show = [&](in_repr when) {
            for (const auto& row : settings_table<pyNELO>())
                if (row.repr == when && (when == in_repr::always || row.is_set(*this)))
                    add(row.name, py::repr(row.value(*this)).template cast<std::string>());
        };
        show(in_repr::always);
        add("kernel", kernel_repr());
        if (!grad_setter.empty()) add("gradient", gradient_repr());
        show(in_repr::when_set);
        return r + ")";
    }

    // Settings, kernel and gradient. For pickling, the kernel and the gradient
    // are tried first, so that one pickle cannot handle is reported as its fault.
    py::dict state(bool for_pickle) const {
        if (for_pickle) {
            check_picklable(kernel_object, "kernel " + kernel_repr());
            if (!grad_setter.empty()) check_picklable(grad_object, "gradient " + gradient_repr());
        }
        py::dict st;
        st["version"] = state_version;
        for (const auto& row : settings_table<pyNELO>())
            if (!row.state_when_set || row.is_set(*this)) st[row.name] = row.value(*this);
        st["kernel_setter"] = kernel_setter.empty() ? py::none() : py::object(py::str(kernel_setter));
        st["kernel"] = kernel_object;
        st["vectorized"] = kernel_vectorized;
        // Only while a gradient is set, so the other states stay as they were
        // (an older pynelo drops the gradient; its gradient solves then say
        // that one is missing).
        if (!grad_setter.empty()) {
            st["grad_setter"] = py::str(grad_setter);
            st["grad"] = grad_object;
            st["grad_vectorized"] = grad_vectorized;
        }
        return st;
    }

    // A copy of a kernel or gradient object for __deepcopy__: a compiled
    // callable is a function pointer, shared (copy.deepcopy cannot copy one).
    static py::object deep_copy_object(const py::object& o, const py::dict& memo) {
        if (kind_of_compiled(o) != compiled_kind::none) return o;
        return py::module_::import("copy").attr("deepcopy")(o, memo);
    }

    // A pickled state is untrusted input: every field is checked as its setter
    // checks it (type, range) and the fields against each other, so that no
    // state reaches a solver that the setters would have refused.
    static std::unique_ptr<pyNELO> from_state(const py::dict& st) {
        const py::object v = st.contains("version") ? py::object(st["version"]) : py::object(py::int_(-1));
        const long long version = py::isinstance<py::int_>(v) ? v.template cast<long long>() : -1;
        if (version < 1 || version > state_version)
            throw std::runtime_error("cannot restore " + class_name() + " from state version " +
                                     std::string(py::str(v)) + " (this pynelo reads versions 1 to " +
                                     std::to_string(state_version) + ")");
        const state_reader<T, DIM> r(st, class_name());
        auto p = std::make_unique<pyNELO>();
        for (const auto& row : settings_table<pyNELO>())
            if (version >= row.since) row.restore(r, *p);

        restore_kernel(r, st, *p);
        restore_gradient(r, *p);
        return p;
    }

    // callback(stage, done, total) during solves, or None.
    void set_progress(py::object callback) { progress_ = std::move(callback); }

private:
    // The kernel fields of a state (after the settings).
    static void restore_kernel(const state_reader<T, DIM>& r, const py::dict& st, pyNELO& p) {
        const py::object setter = r.field("kernel_setter"), k = r.field("kernel");
        if (setter.is_none()) return;
        if (!py::isinstance<py::str>(setter)) throw r.wrong("kernel_setter", "a str or None", setter);
        const std::string name = setter.template cast<std::string>();
        const bool one_point = name == "set_fn1";
        if (name == "set_kernel") {
            const py::tuple nk = r.items("kernel", k, 2);
            if (!py::isinstance<py::str>(nk[0])) throw r.wrong("kernel", "(name, epsilon)", nk[0]);
            if (!r.is_number(nk[1])) throw r.wrong("kernel", "(name, epsilon)", nk[1]);
            p.set_builtin(nk[0].template cast<std::string>(), nk[1].template cast<double>());
        } else if (name != "set_fn1" && name != "set_fn2") {
            throw r.fail("unknown kernel setter " + name);
        } else if (st.contains("vectorized") && r.template read<bool>("vectorized")) {
            if (!PyCallable_Check(k.ptr())) throw r.wrong("kernel", "callable", k);
            p.set_callable(k, true, one_point);
        } else if (auto c = read_compiled_kernel<T>(k, one_point, name.c_str())) {
            set_compiled_kernel(p, *c, one_point);
            p.remember(name.c_str(), k, false);
        } else if (!k.is_none() && !PyCallable_Check(k.ptr())) {
            throw r.wrong("kernel", "a callable, a compiled kernel or None", k);
        } else if (one_point) {
            p.set_fn1_py(py::cast<kernel_arg<typename base::kernel1>>(k));
        } else {
            p.set_fn2_py(py::cast<kernel_arg<typename base::kernel>>(k));
        }
    }

    // The gradient fields of a state, if any (after the kernel, which clears
    // the gradient): the setter checks the object as for a call.
    static void restore_gradient(const state_reader<T, DIM>& r, pyNELO& p) {
        if (!r.has("grad_setter")) return;
        const std::string name = r.template read<std::string>("grad_setter");
        if (name != "set_grad_fn1" && name != "set_grad_fn2") throw r.fail("unknown gradient setter " + name);
        const py::object g = r.field("grad");
        if (!g.is_none() && !PyCallable_Check(g.ptr()) && kind_of_compiled(g) == compiled_kind::none)
            throw r.wrong("grad", "a callable, a compiled gradient or None", g);
        const bool vectorized = r.contains("grad_vectorized") && r.template read<bool>("grad_vectorized");
        p.set_grad_callable(g, vectorized, name == "set_grad_fn1");
    }

    // Refuses (pickle.PicklingError naming it) an object pickle cannot handle.
    void check_picklable(const py::object& o, const std::string& what) const {
        if (o.is_none()) return;
        try {
            py::module_::import("pickle").attr("dumps")(o);
        } catch (py::error_already_set& e) {
            if (!e.matches(PyExc_Exception)) throw;
            const std::string hint = kind_of_compiled(o) != compiled_kind::none
                                         ? "a compiled callable cannot be pickled: set it again after unpickling"
                                         : "use a function defined at module level";
            const std::string msg = "cannot pickle " + class_name() + ": its " + what + " cannot be pickled (" +
                                    hint + ")";
            py::raise_from(e, py::module_::import("pickle").attr("PicklingError").ptr(), msg.c_str());
            throw py::error_already_set();
        }
    }

    std::mutex mutex_;
    std::atomic<std::thread::id> owner_{};
    py::object progress_ = py::none();

    // Every kernel setter clears the gradient (NELO::set_fn), so forgets it.
    void remember(const char* setter, py::object object, bool vectorized) {
        kernel_setter = setter;
        kernel_object = std::move(object);
        kernel_vectorized = vectorized;
        remember_gradient("", py::none(), false);
    }
    void remember_gradient(const char* setter, py::object object, bool vectorized) {
        grad_setter = setter;
        grad_object = std::move(object);
        grad_vectorized = vectorized;
    }

    void set_callable(const py::object& f, bool vectorized, bool one_point) {
        if (vectorized)
            set_vectorised_kernel(*this, f, one_point);
        else if (one_point)
            base::set_fn(python_kernel<typename base::kernel1>::make(f));
        else
            base::set_fn(python_kernel<typename base::kernel>::make(f));
        remember(one_point ? "set_fn1" : "set_fn2", f, vectorized);
    }

    // Runs the native solve. With a built-in or compiled kernel nothing in it
    // touches Python, so the GIL is released (a vectorised callable takes it
    // for each batch); a per-pair Python kernel needs the GIL for every call,
    // so it is kept (the kernel-free stages still run on several threads).
    // On the main thread, pending signals (Ctrl-C) are checked between chunks
    // of work; their handler's exception stops the solve and is raised here.
    // The progress callback, if set, hears the stage and its chunks done and
    // in all, at most every 0.1 s.
    template <class F>
    void run_native(F&& f) {
        const bool main_thread =
            PyThread_get_thread_ident() ==
            py::module_::import("threading").attr("main_thread")().attr("ident").template cast<unsigned long>();
        this->poll_hook = nullptr;
        if (main_thread || !progress_.is_none())
            // A handle, not an object: the hook is copied without the GIL.
            this->poll_hook = [main_thread, progress = py::handle(progress_)] {
                py::gil_scoped_acquire gil;
                if (main_thread && PyErr_CheckSignals() != 0) throw py::error_already_set();
                if (progress.is_none()) return;
                const run_context* ctx = current_context();
                progress(ctx->stage, ctx->done.load(), ctx->total);
            };
        if (base::builtin_kernel() || base::fn_concurrent) {
            py::gil_scoped_release release;
            f();
        } else {
            f();
        }
    }

    static void check_points(const char* name, const input& a) {
        check_real(name, a);
        if (a.ndim() != 2)
            throw std::runtime_error(std::string(name) + " shape must be 2 but " + std::to_string(a.ndim()));
    }
    // An optional array argument converted as the required ones are (a bare
    // py::cast would convert with NumPy's rules, dropping what it cannot hold).
    static input as_input(const char* name, const py::handle& h) {
        py::detail::make_caster<input> c;
        if (!c.load(h, true))
            throw py::type_error(std::string(name) + " must be an array of real numbers or None, got " +
                                 std::string(py::str(py::type::handle_of(h).attr("__name__"))));
        return py::detail::cast_op<input&&>(std::move(c));
    }
    static void check_real(const char* name, const input& a) {
        if (!a.problem.empty())
            throw py::type_error(std::string(name) + " must hold real numbers, got " + a.problem);
    }
    static void check_ans_ndim(const result_array<T>& ans, int want = 1) {
        if (ans.view.ndim() != want)
            throw std::runtime_error("ans shape must be " + std::to_string(want) + (want == 2 ? " (as source_weight)" : "") +
                                     " but " + std::to_string(ans.view.ndim()));
    }
    static void check_points_dim(const char* name, const array& a) {
        if (a.shape(1) != DIM)
            throw std::runtime_error(std::string(name) + " dimension must be " + std::to_string(DIM) + " but " +
                                     std::to_string(a.shape(1)));
    }
    static void check_ans_len(const result_array<T>& ans, const array& target) {
        if (ans.view.shape(0) != target.shape(0))
            throw std::runtime_error("ans num " + std::to_string(ans.view.shape(0)) +
                                     " is different from target num " + std::to_string(target.shape(0)));
    }
    static void check_ans_writable(const result_array<T>& ans) {
        const char* want = std::is_same_v<T, double> ? "float64" : "float32";
        const bool ok = py::isinstance<py::array>(ans.original) &&
                        py::reinterpret_borrow<py::array>(ans.original).dtype().equal(py::dtype::of<T>()) &&
                        py::reinterpret_borrow<py::array>(ans.original).writeable();
        if (!ok)
            throw std::runtime_error(std::string("ans must be a writable numpy.ndarray of dtype ") + want +
                                     " (results are written into it)");
    }
    // Reads through the array's strides, so any view (sliced, transposed,
    // reversed) gives the same points as a packed copy.
    static points copy_points(const array& a) {
        const py::ssize_t n = a.shape(0);
        points p(static_cast<std::size_t>(n));
        auto v = a.template unchecked<2>();
        for (py::ssize_t i = 0; i < n; ++i)
            for (int d = 0; d < DIM; ++d) p[i][d] = v(i, d);
        return p;
    }
    static std::string shape_of(const py::array& a) {
        std::string r = "(";
        for (py::ssize_t d = 0; d < a.ndim(); ++d) {
            if (d) r += ", ";
            r += std::to_string(a.shape(d));
        }
        return r + (a.ndim() == 1 ? ",)" : ")");
    }
    // out in C order into ans of any shape holding out.size() values.
    static void write_flat(result_array<T>& ans, const std::vector<T>& out) {
        auto arr = py::reinterpret_borrow<py::array>(ans.original);
        const py::ssize_t nd = arr.ndim();
        std::vector<py::ssize_t> idx(static_cast<std::size_t>(nd), 0);
        char* base = static_cast<char*>(arr.mutable_data());
        for (std::size_t q = 0; q < out.size(); ++q) {
            py::ssize_t off = 0;
            for (py::ssize_t d = 0; d < nd; ++d) off += idx[d] * arr.strides(d);
            *reinterpret_cast<T*>(base + off) = out[q];
            for (py::ssize_t d = nd - 1; d >= 0; --d) {
                if (++idx[d] < arr.shape(d)) break;
                idx[d] = 0;
            }
        }
    }
    // out: (n_t, cols) row-major; ans has one dimension when cols is 1 from a
    // one-dimensional source_weight, else two.
    static void write_back(result_array<T>& ans, const std::vector<T>& out, std::size_t cols = 1) {
        auto arr = py::reinterpret_borrow<py::array_t<T>>(ans.original);
        if (arr.ndim() == 1) {
            auto v = arr.template mutable_unchecked<1>();
            for (std::size_t i = 0; i < out.size(); ++i) v(static_cast<py::ssize_t>(i)) = out[i];
            return;
        }
        auto v = arr.template mutable_unchecked<2>();
        for (std::size_t i = 0; i < out.size() / cols; ++i)
            for (std::size_t c = 0; c < cols; ++c)
                v(static_cast<py::ssize_t>(i), static_cast<py::ssize_t>(c)) = out[i * cols + c];
    }
};

// The solver object behind self. An object made without its state (by
// __new__, or kept after a __setstate__ that raised) holds no solver: its
// memory was never constructed, so it is refused before it is touched.
template <class P>
P& initialised(py::handle self) {
    if (!py::isinstance<P>(self))
        throw py::type_error("expected a pynelo." + P::class_name() + " object, got " +
                             std::string(py::str(py::type::handle_of(self).attr("__name__"))));
    auto* inst = reinterpret_cast<py::detail::instance*>(self.ptr());
    auto v_h = inst->get_value_and_holder(py::detail::get_type_info(typeid(P)));
    if (!v_h || !v_h.holder_constructed())
        throw std::runtime_error("this pynelo." + P::class_name() +
                                 " object was never initialised (made without calling the class or restoring a "
                                 "valid state); create it with pynelo." + P::class_name() + "()");
    return *v_h.template value_ptr<P>();
}

// A member function of the solver object called with the object held (see
// pyNELO::lock).
template <class P, class R, class C, class... A>
auto locked(R (C::*f)(A...)) {
    return [f](py::handle self, A... a) -> R {
        P& p = initialised<P>(self);
        typename P::lock hold(p);
        return (p.*f)(std::forward<A>(a)...);
    };
}
template <class P, class R, class C, class... A>
auto locked(R (C::*f)(A...) const) {
    return [f](py::handle self, A... a) -> R {
        P& p = initialised<P>(self);
        typename P::lock hold(p);
        return (p.*f)(std::forward<A>(a)...);
    };
}

// One setting as the binding sees it. Its Python methods, its place in repr and
// in the pickled state, and how a state restores it all derive from this row.
template <class P>
struct setting_row {
    using reader = state_reader<typename P::value_type, P::dim>;
    const char* name;     // of set_<name> / get_<name>, the state's key and repr's
    in_repr repr;         // always, or only when it differs from its default
    int since;            // the first state version that holds it
    bool state_when_set;  // the state holds it only when set, else always
    std::function<py::object(const P&)> value;  // as repr and the state show it
    std::function<bool(const P&)> is_set;       // differs from its default
    std::function<void(const reader&, P&)> restore;
    std::function<void(py::class_<P>&)> bind;  // defines its Python methods
};

// A setting of one value (a member of nelo::settings): set_<name>(value) is the
// core's setter, the one place the value is checked; get_<name>() returns the
// member (or get(), where it differs); the default is that of nelo::settings.
template <class P, class V, class A>
setting_row<P> plain(const char* name, V settings<typename P::value_type, P::dim>::*member,
                     void (P::base::*set)(A), in_repr repr, const char* set_doc, const char* get_doc,
                     int since = 1, int (P::base::*get)() const = nullptr) {
    const V fallback = settings<typename P::value_type, P::dim>{}.*member;
    setting_row<P> row{name, repr, since, false, {}, {}, {}, {}};
    row.value = [member](const P& p) -> py::object { return py::cast(p.*member); };
    row.is_set = [member, fallback](const P& p) { return !(p.*member == fallback); };
    row.restore = [name, set](const typename setting_row<P>::reader& r, P& p) {
        (p.*set)(r.template read<std::decay_t<A>>(name));
    };
    row.bind = [=](py::class_<P>& cls) {
        if constexpr (std::is_same_v<std::decay_t<A>, bool>) {
            // a flag: True or False only, as everywhere in pynelo
            cls.def(
                ("set_" + std::string(name)).c_str(),
                [name, set](py::handle self, py::handle on) {
                    const bool value = as_flag(name, on);
                    P& p = initialised<P>(self);
                    typename P::lock hold(p);
                    (p.*set)(value);
                },
                py::arg(name), py::pos_only(), class_docstring<P>(set_doc).c_str());
        } else {
            cls.def(("set_" + std::string(name)).c_str(), locked<P>(set), py::arg(name), py::pos_only(),
                    class_docstring<P>(set_doc).c_str());
        }
        const std::string getter = "get_" + std::string(name);
        if (get) {
            cls.def(getter.c_str(), locked<P>(get), class_docstring<P>(get_doc).c_str());
        } else {
            cls.def(
                getter.c_str(),
                [member](py::handle self) -> V {
                    P& p = initialised<P>(self);
                    typename P::lock hold(p);
                    return p.*member;
                },
                class_docstring<P>(get_doc).c_str());
        }
    };
    return row;
}

// A setting added without a new state version: the state holds it only when
// set, and a state without it (older ones, or the setting at its default)
// leaves the default.
template <class P>
setting_row<P> optional_in_state(setting_row<P> row) {
    row.state_when_set = true;
    row.restore = [name = row.name, restore = row.restore](const typename setting_row<P>::reader& r, P& p) {
        if (r.contains(name)) restore(r, p);
    };
    return row;
}

// The fixed cube: set_domain(origin, length) or set_domain(None), get_domain();
// None or (origin tuple, length) in the state and in repr.
template <class P>
setting_row<P> domain_row() {
    using T = typename P::value_type;
    setting_row<P> row{"domain", in_repr::when_set, 1, false, {}, {}, {}, {}};
    row.value = [](const P& p) { return p.get_domain_py(); };
    row.is_set = [](const P& p) { return p.domain.has_value(); };
    row.restore = [](const typename setting_row<P>::reader& r, P& p) {
        const py::object domain = r.field("domain");
        if (domain.is_none()) return;
        const py::tuple d = r.items("domain", domain, 2);
        if (!r.is_number(d[1])) throw r.wrong("domain", "(origin, length)", d[1]);
        p.set_domain(r.coordinates("domain", d[0]), d[1].template cast<T>());
    };
    row.bind = [](py::class_<P>& cls) {
        cls.def("set_domain", locked<P>(&P::clear_domain_py), py::arg("origin"), py::pos_only(),
                class_docstring<P>(doc_set_domain).c_str())
            .def("set_domain", locked<P>(&P::set_domain_py), py::arg("origin"), py::arg("length"), py::pos_only())
            .def("get_domain", locked<P>(&P::get_domain_py), class_docstring<P>(doc_get_domain).c_str());
    };
    return row;
}

// The bounding box of the points a domain was pinned from
// (_set_domain_of_points): in the state and in repr only when set, restored by
// pinning the cube again, which must give the domain to the bit.
template <class P>
setting_row<P> domain_bounds_row() {
    using point = typename P::point;
    setting_row<P> row{"domain_bounds", in_repr::when_set, 1, true, {}, {}, {}, {}};
    row.value = [](const P& p) -> py::object {
        if (!p.domain_bounds) return py::none();
        return py::make_tuple(P::to_tuple(p.domain_bounds->first), P::to_tuple(p.domain_bounds->second));
    };
    row.is_set = [](const P& p) { return p.domain_bounds.has_value(); };
    row.restore = [](const typename setting_row<P>::reader& r, P& p) {
        if (!r.has("domain_bounds")) return;
        if (!p.domain) throw r.fail("the state has domain_bounds but no domain");
        const py::tuple b = r.items("domain_bounds", r.field("domain_bounds"), 2);
        const point lo = r.coordinates("domain_bounds", b[0]), hi = r.coordinates("domain_bounds", b[1]);
        for (int k = 0; k < P::dim; ++k)
            if (!(lo[k] <= hi[k])) throw r.fail("domain_bounds has a lower corner above its upper corner");
        const auto pinned = *p.domain;
        p.set_domain_of_points({lo}, {hi});
        if (p.domain->first != pinned.first || !(p.domain->second == pinned.second))
            throw r.fail("domain_bounds do not match the domain (the domain must be the bounding cube of "
                         "domain_bounds)");
    };
    row.bind = [](py::class_<P>& cls) {
        cls.def("_set_domain_of_points", locked<P>(&P::set_domain_of_points_py), py::arg("target"),
                py::arg("source"), py::pos_only(),
                "Fixes as the domain exactly the bounding cube a solve of these points would use, and accepts\n"
                "every point of their bounding box (which the rounded cube may miss by a rounding).");
    };
    return row;
}

// Every setting, in the order of the pickled state and of repr (where the
// kernel follows the settings shown always). A new setting is a member of
// nelo::settings with its setter in the core, and a row here.
template <class P>
const std::vector<setting_row<P>>& settings_table() {
    using B = typename P::base;
    using S = settings<typename P::value_type, P::dim>;
    static const std::vector<setting_row<P>> rows = {
        plain<P>("solver_type", &S::solver_type, &B::set_solver_type, in_repr::always, doc_set_solver_type,
                 doc_get_solver_type),
        plain<P>("poly_ord", &S::poly_ord, &B::set_poly_ord, in_repr::always, doc_set_poly_ord,
                 doc_get_poly_ord),
        plain<P>("Depth", &S::Depth, &B::set_Depth, in_repr::always, doc_set_Depth, doc_get_Depth),
        plain<P>("nrn_N", &S::nrn_N, &B::set_nrn_N, in_repr::always, doc_set_nrn_N, doc_get_nrn_N),
        plain<P>("trans_sym_flag", &S::trans_sym_flag, &B::set_trans_sym_flag, in_repr::always,
                 doc_set_trans_sym_flag, doc_get_trans_sym_flag),
        plain<P>("leaf_size", &S::leaf_size, &B::set_leaf_size, in_repr::always, doc_set_leaf_size,
                 doc_get_leaf_size, 3),
        plain<P>("threads", &S::threads, &B::set_threads, in_repr::when_set, doc_set_threads,
                 doc_get_threads, 1, &B::get_threads),
        plain<P>("skip_coincident", &S::skip_coincident, &B::set_skip_coincident, in_repr::when_set,
                 doc_set_skip_coincident, doc_get_skip_coincident),
        optional_in_state(plain<P>("fast_arithmetic", &S::fast_arithmetic, &B::set_fast_arithmetic,
                                   in_repr::when_set, doc_set_fast_arithmetic, doc_get_fast_arithmetic)),
        optional_in_state(plain<P>("separable_translations", &S::separable_translations,
                                   &B::set_separable_translations, in_repr::when_set,
                                   doc_set_separable_translations, doc_get_separable_translations)),
        optional_in_state(plain<P>("quantised_side", &S::quantised_side, &B::set_quantised_side,
                                   in_repr::when_set, doc_set_quantised_side, doc_get_quantised_side)),
        optional_in_state(plain<P>("chebyshev_recurrence", &S::chebyshev_recurrence,
                                   &B::set_chebyshev_recurrence, in_repr::when_set,
                                   doc_set_chebyshev_recurrence, doc_get_chebyshev_recurrence)),
        optional_in_state(plain<P>("m2l_compression", &S::m2l_compression, &B::set_m2l_compression,
                                   in_repr::when_set, doc_set_m2l_compression, doc_get_m2l_compression)),
        domain_row<P>(),
        domain_bounds_row<P>(),
    };
    return rows;
}

// Test switches that change how the solvers work, never what they compute:
// the submodule _pynelo._testing, which pynelo._testing wraps.
template <class P>
void set_pruning_of(py::handle solver, bool on) {
    P& p = initialised<P>(solver);
    typename P::lock hold(p);
    p.set_pruning(on);
}
template <class... P>
void set_pruning(py::handle solver, bool on) {
    const bool found = ((py::isinstance<P>(solver) ? (set_pruning_of<P>(solver, on), true) : false) || ...);
    if (!found)
        throw py::type_error("expected a pynelo solver object, got " +
                             std::string(py::str(py::type::handle_of(solver).attr("__name__"))));
}

// The geometry rules of src/geometry for the Python layer (planning bins
// points and orders Dask chunks with them): the submodule _pynelo._geometry.
namespace geometry_py {

using flat_points = py::array_t<double, py::array::c_style | py::array::forcecast>;

// (n, d) points with d = 1, 2 or 3 in T (float32 arrays stay float32, anything
// else becomes float64), or a ValueError naming the argument.
template <class T>
py::array_t<T, py::array::c_style | py::array::forcecast> points_arg(const char* name, const py::array& a) {
    if (a.ndim() != 2 || a.shape(1) < 1 || a.shape(1) > 3) {
        std::string shape = "(";
        for (py::ssize_t k = 0; k < a.ndim(); ++k) {
            if (k) shape += ", ";
            shape += std::to_string(a.shape(k));
        }
        shape += a.ndim() == 1 ? ",)" : ")";
        throw py::value_error(std::string(name) + " must have shape (n, d) with d = 1, 2 or 3, got shape " + shape);
    }
    return py::array_t<T, py::array::c_style | py::array::forcecast>::ensure(a);
}

inline bool is_float32(const py::array& a) { return a.dtype().kind() == 'f' && a.dtype().itemsize() == 4; }

template <class T, int DIM>
std::vector<std::array<T, DIM>> copy_points(const py::array_t<T, py::array::c_style | py::array::forcecast>& a) {
    std::vector<std::array<T, DIM>> v(static_cast<std::size_t>(a.shape(0)));
    std::copy(a.data(), a.data() + v.size() * DIM, reinterpret_cast<T*>(v.data()));
    return v;
}

// f(integral_constant<int, dim>) for dim = 1, 2 or 3.
template <class F>
auto with_dim(int dim, F&& f) {
    if (dim == 1) return f(std::integral_constant<int, 1>{});
    if (dim == 2) return f(std::integral_constant<int, 2>{});
    return f(std::integral_constant<int, 3>{});
}

// (origin tuple, side) of the bounding cube of both sets as a solve without a
// domain makes it for `finest` boxes per side (fix_degenerate_cube included),
// in the points' precision. An overflowing cube is returned, not refused.
template <class T>
py::tuple cube(const py::array& targets, const py::array& sources, std::int32_t finest, bool quantise) {
    const auto t = points_arg<T>("targets", targets), s = points_arg<T>("sources", sources);
    if (t.shape(1) != s.shape(1))
        throw py::value_error("sources must have " + std::to_string(t.shape(1)) + " columns like targets, got " +
                              std::to_string(s.shape(1)));
    if (finest < 1) throw py::value_error("finest must be >= 1, got " + std::to_string(finest));
    return with_dim(static_cast<int>(t.shape(1)), [&](auto D) {
        constexpr int DIM = decltype(D)::value;
        const auto tl = copy_points<T, DIM>(t), sl = copy_points<T, DIM>(s);
        std::array<T, DIM> origin{};
        T length{};
        {
            py::gil_scoped_release release;
            geometry::points_cube<T, DIM>(tl, sl, finest, quantise, origin, length);
        }
        py::tuple o(DIM);
        for (int k = 0; k < DIM; ++k) o[k] = py::float_(static_cast<double>(origin[k]));
        return py::make_tuple(o, static_cast<double>(length));
    });
}

// Box of every point on the grid of N boxes per side over the cube (origin,
// length), binned as the solvers bin them, in the points' precision: its
// number (flat, shape (n,)) or its coordinates (shape (n, d)), as int64.
template <class T>
py::array_t<std::int64_t> bin_points(const py::array& points, const std::vector<double>& origin, double length,
                                     std::int64_t N, bool flat) {
    const auto x = points_arg<T>("points", points);
    const int dim = static_cast<int>(x.shape(1));
    if (static_cast<int>(origin.size()) != dim)
        throw py::value_error("origin must have " + std::to_string(dim) + " coordinates like the points, got " +
                              std::to_string(origin.size()));
    if (N < 1 || N > std::numeric_limits<std::int32_t>::max())
        throw py::value_error("N must be in [1, 2^31 - 1], got " + std::to_string(N));
    if (flat && std::pow(static_cast<double>(N), dim) >= 0x1p63)
        throw py::value_error("N = " + std::to_string(N) + " gives more boxes than an int64 numbers");
    const std::size_t n = static_cast<std::size_t>(x.shape(0));
    py::array_t<std::int64_t> out(flat ? std::vector<py::ssize_t>{static_cast<py::ssize_t>(n)}
                                       : std::vector<py::ssize_t>{static_cast<py::ssize_t>(n), dim});
    with_dim(dim, [&](auto D) {
        constexpr int DIM = decltype(D)::value;
        std::array<T, DIM> o;
        for (int k = 0; k < DIM; ++k) o[k] = static_cast<T>(origin[k]);
        const T h = static_cast<T>(length) / static_cast<T>(N);
        const auto* p = reinterpret_cast<const std::array<T, DIM>*>(x.data());
        std::int64_t* r = out.mutable_data();
        const auto n32 = static_cast<std::int32_t>(N);
        py::gil_scoped_release release;
        for (std::size_t i = 0; i < n; ++i) {
            const auto c = geometry::point_box<T, DIM>(p[i], o, h, n32);
            if (flat)
                r[i] = static_cast<std::int64_t>(geometry::box_index<DIM>(c, N));
            else
                std::copy(c.begin(), c.end(), r + i * DIM);
        }
        return 0;
    });
    return out;
}

// Morton keys (uint64) of box coordinates, rows of d = 1, 2 or 3 columns, from
// their low `bits` bits (d * bits <= 64).
inline py::array_t<std::uint64_t> morton_keys(const py::array& coords, int bits) {
    if (coords.ndim() != 2 || coords.shape(1) < 1 || coords.shape(1) > 3)
        throw py::value_error("coords must have shape (n, d) with d = 1, 2 or 3");
    if (coords.dtype().kind() != 'u' && coords.dtype().kind() != 'i')
        throw py::type_error("coords must hold integers, got dtype " + std::string(py::str(coords.dtype())));
    const int dim = static_cast<int>(coords.shape(1));
    if (bits < 0 || bits * dim > 64)
        throw py::value_error("bits must be in [0, " + std::to_string(64 / dim) + "] for " + std::to_string(dim) +
                              " columns, got " + std::to_string(bits));
    const auto c = py::array_t<std::uint64_t, py::array::c_style | py::array::forcecast>::ensure(coords);
    const std::size_t n = static_cast<std::size_t>(c.shape(0));
    py::array_t<std::uint64_t> out(static_cast<py::ssize_t>(n));
    with_dim(dim, [&](auto D) {
        constexpr int DIM = decltype(D)::value;
        const auto* p = reinterpret_cast<const std::array<std::uint64_t, DIM>*>(c.data());
        std::uint64_t* r = out.mutable_data();
        py::gil_scoped_release release;
        for (std::size_t i = 0; i < n; ++i) r[i] = geometry::morton_key<DIM>(p[i], bits);
        return 0;
    });
    return out;
}

// Interaction list of box coordinates b on a grid of N per side (N even or 1).
inline std::vector<std::uint64_t> interaction_list(const std::vector<std::int64_t>& b, std::int32_t N) {
    if (b.empty() || b.size() > 3) throw py::value_error("box must have 1, 2 or 3 coordinates");
    if (N < 1 || (N > 1 && N % 2)) throw py::value_error("N must be 1 or even, got " + std::to_string(N));
    for (const auto c : b)
        if (c < 0 || c >= N) throw py::value_error("box coordinates must be in [0, N)");
    return with_dim(static_cast<int>(b.size()), [&](auto D) {
        constexpr int DIM = decltype(D)::value;
        std::array<std::int64_t, DIM> a;
        std::copy(b.begin(), b.end(), a.begin());
        return geometry::interaction_list<DIM>(a, N);
    });
}

inline void bind(py::module_& m) {
    py::module_ g = m.def_submodule("_geometry", "The box geometry of the solvers (src/geometry), for pynelo's planning.");
    g.def(
        "cube",
        [](const py::array& t, const py::array& s, std::int32_t finest, bool quantise) {
            return is_float32(t) && is_float32(s) ? cube<float>(t, s, finest, quantise)
                                                  : cube<double>(t, s, finest, quantise);
        },
        py::arg("targets"), py::arg("sources"), py::arg("finest"), py::arg("quantise") = false,
        "(origin tuple, length): the bounding cube a solve without a domain cuts into `finest` boxes per side\n"
        "(float32 when both arrays are float32, else float64); quantise: with its side quantised\n"
        "(set_quantised_side).");
    auto bin = [](bool flat) {
        return [flat](const py::array& x, const std::vector<double>& origin, double length, std::int64_t N) {
            return is_float32(x) ? bin_points<float>(x, origin, length, N, flat)
                                 : bin_points<double>(x, origin, length, N, flat);
        };
    };
#define NELO_BINNING                                                                                      \
    "on the grid of N boxes per side over the cube, binned as the solvers bin (in float32\n"           \
    "for float32 points, else float64; outside the cube, NaN and infinite coordinates clamp\n"         \
    "to the nearest box)."
    g.def("box_indices", bin(true), py::arg("points"), py::arg("origin"), py::arg("length"), py::arg("N"),
          "Box number (int64, last axis fastest) of each point " NELO_BINNING);
    g.def("box_coords", bin(false), py::arg("points"), py::arg("origin"), py::arg("length"), py::arg("N"),
          "Box coordinates (int64, shape (n, d)) of each point " NELO_BINNING);
#undef NELO_BINNING
    g.def("morton_keys", &morton_keys, py::arg("coords"), py::arg("bits"),
          "Morton keys (uint64) of integer box coordinates (n, d): their low `bits` bits interleaved from the\n"
          "highest, axis 0 first.");
    g.def("interaction_list", &interaction_list, py::arg("box"), py::arg("N"),
          "Box numbers of the interaction list of box coordinates `box` on a grid of N per side.");
    g.attr("far_slots") = py::make_tuple(0, geometry::far_slot_count<1>(), geometry::far_slot_count<2>(),
                                         geometry::far_slot_count<3>());
    // Translation matrices "fmm" holds at once with a built-in kernel and
    // trans_sym_flag 1 (the planner's memory bound).
    g.attr("builtin_table_matrices") =
        py::make_tuple(0, detail::m2l_matrices_held<1>(true, true, 1), detail::m2l_matrices_held<2>(true, true, 1),
                       detail::m2l_matrices_held<3>(true, true, 1));
    py::tuple names(builtin_kernel_count);
    for (std::size_t i = 0; i < builtin_kernel_count; ++i) names[i] = py::str(std::string(builtin_kernel_names[i]));
    m.attr("kernel_names") = names;
    py::dict widths;
    widths[py::int_(4)] = block_width<float>;
    widths[py::int_(8)] = block_width<double>;
    m.attr("block_widths") = widths;
}

}  // namespace geometry_py

template <class T, int DIM>
void make_python(py::module_& m) {
    using P = pyNELO<T, DIM>;
    using B = NELO<T, DIM>;
    using input = typename P::input;
    // The docstrings carry their own signatures (docstrings.hpp), with plain
    // parameter names and one line for each overloaded method.
    py::options options;
    options.disable_function_signatures();
    const auto doc = [](const char* text) { return class_docstring<P>(text); };
    const std::string name = P::class_name();
    py::class_<P> cls(m, name.c_str(), doc(class_doc).c_str());
    // The package re-exports the classes: naming them pynelo.<name> keeps
    // repr, pickles and help() independent of the private extension module.
    cls.attr("__module__") = "pynelo";
    cls.def(py::init<>(), doc_init)
        .def("solve",
             locked<P>(py::overload_cast<const input&, const input&, const input&, result_array<T>&>(&P::pysolve)),
             py::arg("target"), py::arg("source_weight"), py::arg("source"), py::arg("ans"), py::pos_only(),
             doc(doc_solve).c_str())
        .def("solve", locked<P>(py::overload_cast<const input&, const input&, result_array<T>&>(&P::pysolve)),
             py::arg("target"), py::arg("source"), py::arg("ans"), py::pos_only())
        .def("solve_full", locked<P>(&P::pysolve_full), py::arg("target"), py::arg("source_weight"),
             py::arg("dipoles"), py::arg("source"), py::arg("ans"), py::arg("grad"), py::pos_only(), doc(doc_solve_full).c_str())
        .def("solve_gradient", locked<P>(&P::pysolve_gradient), py::arg("target"), py::arg("source_weight"),
             py::arg("source"), py::arg("ans"), py::arg("grad"), py::pos_only(), doc(doc_solve_gradient).c_str())
        .def("set_grad_fn1", locked<P>(&P::set_grad_fn1_py), py::arg("fn"), py::pos_only(), py::kw_only(),
             py::arg("vectorized") = py::bool_(false), doc(doc_set_grad_fn1).c_str())
        .def("set_grad_fn2", locked<P>(&P::set_grad_fn2_py), py::arg("fn"), py::pos_only(), py::kw_only(),
             py::arg("vectorized") = py::bool_(false), doc(doc_set_grad_fn2).c_str())
        .def("check_blas", locked<P>(&B::check_blas), doc(doc_check_blas).c_str())
        .def("set_fn1", locked<P>(&P::template set_compiled<true>), py::arg("fn"), py::pos_only(),
             doc(doc_set_fn1).c_str())
        .def("set_fn1", locked<P>(&P::set_fn1_py), py::arg("fn"), py::pos_only())
        .def("set_fn1", locked<P>(&P::set_fn1_vectorized), py::arg("fn"), py::kw_only(), py::arg("vectorized"))
        .def("set_fn2", locked<P>(&P::template set_compiled<false>), py::arg("fn"), py::pos_only(),
             doc(doc_set_fn2).c_str())
        .def("set_fn2", locked<P>(&P::set_fn2_py), py::arg("fn"), py::pos_only())
        .def("set_fn2", locked<P>(&P::set_fn2_vectorized), py::arg("fn"), py::kw_only(), py::arg("vectorized"))
        .def("set_kernel", locked<P>(&P::set_builtin), py::arg("name"), py::arg("epsilon") = 1.0, doc(doc_set_kernel).c_str())
        .def("_keep_structure", locked<P>(&B::set_keep_structure), py::arg("on"), py::pos_only(),
             "Keep what a solve builds from the points alone (the adaptive tree) for the next solve of the same\n"
             "points (pynelo.Plan); results keep their bits. False drops it.")
        .def("_keep_sources", locked<P>(&B::set_keep_sources), py::arg("on"), py::pos_only(),
             "Share the source side of \"fmm\", \"tree\" and \"nrnmm\" (binned sources, multipoles) between solves\n"
             "of the same sources, weights and grid with other targets, in this object and its copies (pynelo.dask);\n"
             "results keep their bits. False drops it.")
        .def("_kept_bytes", locked<P>(&B::kept_point_bytes), "Bytes of the points kept with that structure.")
        .def("_kept_table_bytes", locked<P>(&B::kept_table_bytes),
             "Bytes of the translation tables kept with that structure (the compressed M2L's).")
        .def("_set_progress", locked<P>(&P::set_progress),
             "callback(stage, done, total) called during solves (kernel_sum(progress=True) uses it), or None.")
        .def("_grid", locked<P>(&P::grid_py), py::arg("target"), py::arg("source"), py::pos_only(),
             "(origin tuple, length, Depth, nrn_N) a solve of these points would use with the current settings:\n"
             "the cube of the fast solvers (the domain if set) and the Depth / nrn_N set or the defaults.")
        .def("get_timings", locked<P>(&P::get_timings), doc(doc_get_timings).c_str())
        .def("__repr__", locked<P>(&P::repr), "The settings and the kernel.")
        .def(
            "__copy__",
            [](py::handle self) {
                P& p = initialised<P>(self);
                typename P::lock hold(p);
                auto q = P::from_state(p.state(false));
                p.share_sources_with(*q);
                return q;
            },
            "A new solver with the same settings and the same kernel object (no timings); a kept source side\n"
            "(_keep_sources) is shared with it.")
        .def(
            "__deepcopy__",
            [](py::handle self, py::dict memo) {
                P& p = initialised<P>(self);
                typename P::lock hold(p);
                py::dict st = p.state(false);
                st["kernel"] = P::deep_copy_object(st["kernel"], memo);
                if (st.contains("grad")) st["grad"] = P::deep_copy_object(st["grad"], memo);
                return P::from_state(st);
            },
            "A new solver with the same settings and deep copies of the kernel and gradient objects (a compiled\n"
            "one shared; no timings).")
        .def(py::pickle(
            [](py::handle self) {
                P& p = initialised<P>(self);
                typename P::lock hold(p);
                return p.state(true);
            },
            [](const py::dict& st) { return P::from_state(st); }));
    for (const auto& row : settings_table<P>())
        if (row.bind) row.bind(cls);
}

}  // namespace nelo

// Thread limit of the whole process, for threadpoolctl (found by these names).
extern "C" __attribute__((visibility("default"))) int pynelo_get_num_threads() { return nelo::default_threads(); }
extern "C" __attribute__((visibility("default"))) void pynelo_set_num_threads(int n) {
    // Restoring the value the process had without a limit removes the limit.
    nelo::set_thread_limit(0);
    nelo::set_thread_limit(n == nelo::default_threads() ? 0 : n);
}

// One module per CPU level, named by the build (_pynelo_x86_64_v3, ...); the
// package loads the best the CPU runs as pynelo._pynelo (pynelo/_core.py).
#ifndef NELO_MODULE_NAME
#define NELO_MODULE_NAME _pynelo
#endif

PYBIND11_MODULE(NELO_MODULE_NAME, m) {
    // Every level names itself pynelo._pynelo, so that the classes' __module__
    // and their pickles are the same whichever level made them.
    m.attr("__name__") = "pynelo._pynelo";
    m.doc() = "The compiled solver classes of pynelo; import them from the package pynelo.";
    m.attr("cpu_level") = nelo::cpu_level;
    m.attr("vector_bytes") = nelo::vec_bytes;
    py::module_ testing = m.def_submodule("_testing", "Switches for pynelo's own tests and benchmarks.");
    testing.def("set_chunk_scale", &nelo::set_chunk_scale, py::arg("scale"),
                "Scales the work per chunk of the parallel loops (tests use small values to split small problems).");
    testing.def("set_pruning",
                &nelo::set_pruning<nelo::pyNELO<double, 1>, nelo::pyNELO<float, 1>, nelo::pyNELO<double, 2>,
                                   nelo::pyNELO<float, 2>, nelo::pyNELO<double, 3>, nelo::pyNELO<float, 3>>,
                py::arg("solver"), py::arg("on"),
                "False makes \"fmm\", \"tree\" and \"nrnmm\" of this solver work on every box, also those without "
                "points (same results).");
    nelo::geometry_py::bind(m);
    nelo::make_python<double, 1>(m);
    nelo::make_python<float, 1>(m);
    nelo::make_python<double, 2>(m);
    nelo::make_python<float, 2>(m);
    nelo::make_python<double, 3>(m);
    nelo::make_python<float, 3>(m);
}
