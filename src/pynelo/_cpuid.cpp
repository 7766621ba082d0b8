// pynelo._cpuid: the instruction-set levels this CPU and its operating system
// run, and the CPU's name. Asked before any level's module is loaded: loading
// one the CPU lacks would stop the process at its first instruction from
// above the CPU's level. Compiled for the architecture's baseline, with the
// plain C API (no template code, so it builds in a second).
#define PY_SSIZE_T_CLEAN
#include <Python.h>

#include <cstring>
#include <string>

#if defined(__x86_64__) || defined(__i386__)
#include <cpuid.h>
#endif

namespace {

#if defined(__x86_64__)
// __builtin_cpu_supports also asks the OS (XGETBV) whether it saves the AVX
// and AVX-512 registers, so a level is only reported where it can run.
bool has_v2() {
    return __builtin_cpu_supports("sse4.2") && __builtin_cpu_supports("ssse3") && __builtin_cpu_supports("popcnt");
}
bool has_v3() {
    return has_v2() && __builtin_cpu_supports("avx") && __builtin_cpu_supports("avx2") &&
           __builtin_cpu_supports("fma") && __builtin_cpu_supports("bmi") && __builtin_cpu_supports("bmi2");
}
bool has_v4() {
    return has_v3() && __builtin_cpu_supports("avx512f") && __builtin_cpu_supports("avx512bw") &&
           __builtin_cpu_supports("avx512dq") && __builtin_cpu_supports("avx512vl") &&
           __builtin_cpu_supports("avx512cd");
}

std::string brand() {
    unsigned regs[12] = {};
    unsigned a, b, c, d;
    if (!__get_cpuid(0x80000000u, &a, &b, &c, &d) || a < 0x80000004u) return "";
    for (unsigned i = 0; i < 3; ++i)
        __get_cpuid(0x80000002u + i, &regs[4 * i], &regs[4 * i + 1], &regs[4 * i + 2], &regs[4 * i + 3]);
    char s[49] = {};
    std::memcpy(s, regs, 48);
    std::string out(s);
    const auto first = out.find_first_not_of(' '), last = out.find_last_not_of(' ');
    return first == std::string::npos ? "" : out.substr(first, last - first + 1);
}

// The vendor string of leaf 0 ("GenuineIntel", "AuthenticAMD", ...): the
// planner's constants differ between vendors at one level.
std::string vendor_id() {
    unsigned a, b, c, d;
    if (!__get_cpuid(0u, &a, &b, &c, &d)) return "";
    char s[13] = {};
    std::memcpy(s, &b, 4);
    std::memcpy(s + 4, &d, 4);
    std::memcpy(s + 8, &c, 4);
    return s;
}
#endif

PyObject* levels(PyObject*, PyObject*) {
    PyObject* out = PyList_New(0);
    if (!out) return nullptr;
    // PyList_Append takes its own reference: ours is dropped either way.
    auto add = [&](const char* name) {
        PyObject* s = PyUnicode_FromString(name);
        const bool ok = s && PyList_Append(out, s) == 0;
        Py_XDECREF(s);
        return ok;
    };
    bool ok = true;
#if defined(__x86_64__)
    __builtin_cpu_init();
    if (has_v2()) ok = ok && add("x86-64-v2");
    if (has_v3()) ok = ok && add("x86-64-v3");
    if (has_v4()) ok = ok && add("x86-64-v4");
#elif defined(__aarch64__)
    ok = add("armv8-a");
#endif
    if (!ok) {
        Py_DECREF(out);
        return nullptr;
    }
    return out;
}

PyObject* cpu_name(PyObject*, PyObject*) {
#if defined(__x86_64__)
    return PyUnicode_FromString(brand().c_str());
#else
    return PyUnicode_FromString("");
#endif
}

PyObject* vendor(PyObject*, PyObject*) {
#if defined(__x86_64__)
    return PyUnicode_FromString(vendor_id().c_str());
#else
    return PyUnicode_FromString("");
#endif
}

PyMethodDef methods[] = {
    {"levels", levels, METH_NOARGS, "The instruction-set levels this CPU runs, lowest first."},
    {"cpu_name", cpu_name, METH_NOARGS, "The CPU's name as it reports it (x86), else an empty string."},
    {"vendor", vendor, METH_NOARGS, "The CPU's vendor string (x86: GenuineIntel, AuthenticAMD), else empty."},
    {nullptr, nullptr, 0, nullptr}};

PyModuleDef module = {PyModuleDef_HEAD_INIT, "_cpuid", "What the CPU runs, asked before the core is loaded.", -1,
                      methods, nullptr, nullptr, nullptr, nullptr};

}  // namespace

PyMODINIT_FUNC PyInit__cpuid() { return PyModule_Create(&module); }
