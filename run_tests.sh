#!/usr/bin/env bash
# Builds and runs every test:
#  - the wheel, with the module compiled for every CPU level this machine runs,
#    and in the same build tree the C++ tests, linked against the portable
#    level's core (so one compilation of it serves both);
#  - the C++ tests under AddressSanitizer + UndefinedBehaviorSanitizer, and the
#    parallel code under ThreadSanitizer (native flags; the vectorised loop of
#    the default kernel only, the other kernels take the per-pair path with the
#    same results);
#  - the wheel installed into a fresh virtual environment, run with no compiler
#    on the path: the same-bits check at every level this CPU runs (the
#    portable level's loops against the per-pair path included), then the
#    Python tests, then the documentation (docs/build.sh: warnings as errors,
#    the gallery's scripts and every doctest, against the installed wheel).
set -euo pipefail
cd "$(dirname "$0")"
# Compile jobs: the cores there are, at most 6 (memory: about 2 GB per -O3 unit).
CORES=$(nproc 2>/dev/null || echo 2)
JOBS=${JOBS:-$(( CORES > 6 ? 6 : CORES ))}
stage() { echo "== $1 ($(date -u +%T), ${SECONDS}s in)"; }

# The wheel holds the levels this CPU runs (a level it cannot run could not be
# tested here); NELO_TEST_LEVELS overrides, e.g. "x86-64-v2;x86-64-v3;x86-64-v4".
cpu_levels() {
    [ "$(uname -m)" = x86_64 ] || { echo "armv8-a"; return; }
    local flags levels="x86-64-v2"
    flags=" $(grep -m1 '^flags' /proc/cpuinfo | cut -d: -f2) "
    has() { for f; do [[ "$flags" == *" $f "* ]] || return 1; done; }
    has avx avx2 fma bmi1 bmi2 && levels="$levels;x86-64-v3"
    has avx512f avx512bw avx512dq avx512vl avx512cd && levels="$levels;x86-64-v4"
    echo "$levels"
}
LEVELS=${NELO_TEST_LEVELS:-$(cpu_levels)}
PORTABLE=${LEVELS%%;*}

stage "The wheel (levels $LEVELS) and the C++ tests ($PORTABLE)"
rm -rf dist
python3 -m pip wheel . --no-build-isolation --no-deps -q -w dist -C build-dir=build/wheel \
    -C cmake.define.NELO_CPU_LEVELS="$LEVELS" -C cmake.define.NELO_BUILD_TESTS=ON \
    -C cmake.define.NELO_TESTS_LEVEL="$PORTABLE"
ls -l dist
ctest --test-dir build/wheel --output-on-failure -j "$JOBS"

stage "C++ tests (ASan + UBSan)"
cmake -S . -B build/asan -DNELO_BUILD_TESTS=ON -DNELO_BUILD_PYTHON=OFF -DNELO_SANITIZE=ON -DNELO_ALL_KERNEL_LOOPS=OFF \
      -DNELO_ARCH_FLAGS=-march=native -DCMAKE_BUILD_TYPE=RelWithDebInfo >/dev/null
cmake --build build/asan -j "$JOBS"
ctest --test-dir build/asan --output-on-failure -j "$JOBS"

stage "C++ tests of the parallel code (ThreadSanitizer)"
cmake -S . -B build/tsan -DNELO_BUILD_TESTS=ON -DNELO_BUILD_PYTHON=OFF -DNELO_SANITIZE_THREAD=ON -DNELO_ALL_KERNEL_LOOPS=OFF \
      -DNELO_ARCH_FLAGS=-march=native -DCMAKE_BUILD_TYPE=RelWithDebInfo >/dev/null
cmake --build build/tsan -j "$JOBS" --target nelo_parallel_tests
TSAN_OPTIONS=halt_on_error=1 ./build/tsan/nelo_parallel_tests

stage "The wheel in a fresh virtual environment, no compiler on the path"
# The test dependencies come from the system site; pynelo only from the wheel.
rm -rf build/venv
python3 -m venv --system-site-packages build/venv
build/venv/bin/python -m pip install -q --no-deps --no-index --force-reinstall dist/pynelo-*.whl
NOCC=(env "PATH=$PWD/build/venv/bin" CC=/nonexistent CXX=/nonexistent)
"${NOCC[@]}" python -c "import pynelo; pynelo.show_config()"

stage "The same bits at every CPU level this machine runs"
"${NOCC[@]}" python tests/check_reproducible.py --all-levels installed

stage "Python tests"
"${NOCC[@]}" python -m pytest tests/python -q -p no:cacheprovider

stage "Documentation: the site with its gallery and doctests, warnings as errors"
rm -rf docs/_build docs/auto_examples docs/api/generated
"${NOCC[@]}" PYTHON=python /bin/bash docs/build.sh
stage "done"
