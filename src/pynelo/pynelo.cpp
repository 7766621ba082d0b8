// The Python module: six classes, one per scalar type and dimension. The
// binding only checks and copies; all arithmetic happens in the solver object.
#include <pybind11/functional.h>
#include <pybind11/numpy.h>
#include <pybind11/pybind11.h>
#include <pybind11/stl.h>

#include <atomic>
#include <mutex>
#include <string>
#include <thread>

#include "nelo/nelo.hpp"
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

// A compiled kernel given to set_fn1 (ONE_POINT) or set_fn2.
template <class T, bool ONE_POINT>
struct compiled_arg {
    compiled_kernel kernel;
    py::object object;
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
    static handle cast(const nelo::compiled_arg<T, ONE_POINT>&, return_value_policy, handle) {
        return py::none().release();
    }
};
}  // namespace pybind11::detail

namespace nelo {

template <class T, int DIM>
class pyNELO : public NELO<T, DIM> {
public:
    using base = NELO<T, DIM>;
    using array = py::array_t<T, py::array::forcecast>;
    using typename base::point;
    using typename base::points;

    void pysolve(const array& target, const array& source, result_array<T>& ans) {
        check_points("target", target, 1);
        check_points("source", source, 2);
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

    void pysolve(const array& target, const array& source_weight, const array& source, result_array<T>& ans) {
        check_points("target", target, 1);
        if (source_weight.ndim() != 1)
            throw std::runtime_error("source_weight shape must be 1 but " + std::to_string(source_weight.ndim()));
        check_points("source", source, 2);
        check_ans_ndim(ans);
        check_points_dim("target", target);
        check_points_dim("source", source);
        check_ans_len(ans, target);
        if (source.shape(0) != source_weight.shape(0))
            throw std::runtime_error("source num " + std::to_string(source.shape(0)) +
                                     " is different from source_weight num " + std::to_string(source_weight.shape(0)));
        check_ans_writable(ans);

        points tl = copy_points(target);
        const py::ssize_t ns = source.shape(0);
        points sl(static_cast<std::size_t>(ns));
        std::vector<T> wl(static_cast<std::size_t>(ns), T(0));
        {
            auto s = source.template unchecked<2>();
            auto w = source_weight.template unchecked<1>();
            for (py::ssize_t i = 0; i < ns; ++i) {
                for (int d = 0; d < DIM; ++d) sl[i][d] = s(i, d);
                wl[i] = w(i);
            }
        }
        std::vector<T> out(tl.size(), T(0));
        run_native([&] { base::solve(tl, wl, sl, out); });
        write_back(ans, out);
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

    template <bool ONE_POINT>
    void set_compiled(const compiled_arg<T, ONE_POINT>& k) {
        set_compiled_kernel(*this, k.kernel, ONE_POINT);
    }
    void set_fn1_vectorized(const py::function& f, bool vectorized) { set_callable(f, vectorized, true); }
    void set_fn2_vectorized(const py::function& f, bool vectorized) { set_callable(f, vectorized, false); }

private:
    void set_callable(const py::function& f, bool vectorized, bool one_point) {
        if (vectorized)
            set_vectorised_kernel(*this, f, one_point);
        else if (one_point)
            base::set_fn(f.cast<typename base::kernel1>());
        else
            base::set_fn(f.cast<typename base::kernel>());
    }

    std::mutex mutex_;
    std::atomic<std::thread::id> owner_{};

public:
    // callback(stage, done, total) during solves, or None.
    void set_progress(py::object callback) { progress_ = std::move(callback); }

private:
    py::object progress_ = py::none();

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

    static void check_points(const char* name, const array& a, int) {
        if (a.ndim() != 2)
            throw std::runtime_error(std::string(name) + " shape must be 2 but " + std::to_string(a.ndim()));
    }
    static void check_ans_ndim(const result_array<T>& ans) {
        if (ans.view.ndim() != 1)
            throw std::runtime_error("ans shape must be 1 but " + std::to_string(ans.view.ndim()));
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
    static void write_back(result_array<T>& ans, const std::vector<T>& out) {
        auto arr = py::reinterpret_borrow<py::array_t<T>>(ans.original);
        auto v = arr.template mutable_unchecked<1>();
        for (std::size_t i = 0; i < out.size(); ++i) v(static_cast<py::ssize_t>(i)) = out[i];
    }
};

// A member function of the solver object called with the object held (see
// pyNELO::lock).
template <class P, class R, class C, class... A>
auto locked(R (C::*f)(A...)) {
    return [f](P& self, A... a) -> R {
        typename P::lock hold(self);
        return (self.*f)(std::forward<A>(a)...);
    };
}
template <class P, class R, class C, class... A>
auto locked(R (C::*f)(A...) const) {
    return [f](P& self, A... a) -> R {
        typename P::lock hold(self);
        return (self.*f)(std::forward<A>(a)...);
    };
}

template <class T, int DIM>
void make_python(py::module_& m, const std::string& letter) {
    using P = pyNELO<T, DIM>;
    using B = NELO<T, DIM>;
    using array = typename P::array;
    const std::string name = "nelo" + letter + std::to_string(DIM);
    py::class_<P>(m, name.c_str())
        .def(py::init<>())
        .def("solve", locked<P>(py::overload_cast<const array&, const array&, const array&, result_array<T>&>(
                          &P::pysolve)))
        .def("solve", locked<P>(py::overload_cast<const array&, const array&, result_array<T>&>(&P::pysolve)))
        .def("check_blas", locked<P>(&B::check_blas))
        .def("set_fn1", locked<P>(&P::template set_compiled<true>))
        .def("set_fn1", locked<P>(py::overload_cast<const typename B::kernel1&>(&B::set_fn)))
        .def("set_fn1", locked<P>(&P::set_fn1_vectorized), py::arg("fn"), py::kw_only(), py::arg("vectorized"))
        .def("set_fn2", locked<P>(&P::template set_compiled<false>))
        .def("set_fn2", locked<P>(py::overload_cast<const typename B::kernel&>(&B::set_fn)))
        .def("set_fn2", locked<P>(&P::set_fn2_vectorized), py::arg("fn"), py::kw_only(), py::arg("vectorized"))
        .def("set_kernel", locked<P>(&B::set_kernel), py::arg("name"), py::arg("epsilon") = 1.0)
        .def("set_solver_type", locked<P>(&B::set_solver_type))
        .def("set_nrn_N", locked<P>(&B::set_nrn_N))
        .def("set_poly_ord", locked<P>(&B::set_poly_ord))
        .def("set_Depth", locked<P>(&B::set_Depth))
        .def("set_trans_sym_flag", locked<P>(&B::set_trans_sym_flag))
        .def("_set_progress", locked<P>(&P::set_progress),
             "callback(stage, done, total) called during solves (used by kernel_sum(progress=True)), or None.")
        .def("set_threads", locked<P>(&B::set_threads))
        .def("get_threads", locked<P>(&B::get_threads))
        .def("set_skip_coincident", locked<P>(&B::set_skip_coincident))
        .def("get_skip_coincident", locked<P>(&B::get_skip_coincident))
        .def("set_domain", locked<P>(&P::clear_domain_py))
        .def("set_domain", locked<P>(&P::set_domain_py))
        .def("get_domain", locked<P>(&P::get_domain_py));
}

}  // namespace nelo

// Thread limit of the whole process, for threadpoolctl (found by these names).
extern "C" __attribute__((visibility("default"))) int pynelo_get_num_threads() { return nelo::default_threads(); }
extern "C" __attribute__((visibility("default"))) void pynelo_set_num_threads(int n) {
    // Restoring the value the process had without a limit removes the limit.
    nelo::set_thread_limit(0);
    nelo::set_thread_limit(n == nelo::default_threads() ? 0 : n);
}

PYBIND11_MODULE(pynelo, m) {
    m.def("_set_chunk_scale", &nelo::set_chunk_scale,
          "Scales the work per chunk of the parallel loops (tests use small values to split small problems).");
    nelo::make_python<double, 1>(m, "d");
    nelo::make_python<float, 1>(m, "f");
    nelo::make_python<double, 2>(m, "d");
    nelo::make_python<float, 2>(m, "f");
    nelo::make_python<double, 3>(m, "d");
    nelo::make_python<float, 3>(m, "f");
}
