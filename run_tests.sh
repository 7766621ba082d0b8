#!/usr/bin/env bash
# Builds and runs every test: the C++ tests (optimised, for a portable
# architecture; then under AddressSanitizer + UndefinedBehaviorSanitizer, and
# the parallel code under ThreadSanitizer, both with the native flags; these
# builds compile the vectorised loop for the default kernel only, the other
# built-in kernels take the per-pair path with the same results), a fresh
# install of the module (native flags, every kernel's loop), the same-bits
# check of it against the module of the portable test build (so the check
# also holds the vectorised loops to the per-pair path), and the Python tests.
set -euo pipefail
cd "$(dirname "$0")"
JOBS=${JOBS:-2}
stage() { echo "== $1 ($(date -u +%T), ${SECONDS}s in)"; }

# The optimised build also makes the module the same-bits check compares with
# the installed one, so that one compilation of the core serves both.
PORTABLE="-march=x86-64-v2"
[ "$(uname -m)" = x86_64 ] || PORTABLE="-O3"

stage "C++ tests (release, portable architecture)"
cmake -S . -B build/tests -DNELO_BUILD_TESTS=ON -DNELO_BUILD_PYTHON=ON -DNELO_ALL_KERNEL_LOOPS=OFF \
      -DNELO_ARCH_FLAGS="$PORTABLE" -DCMAKE_BUILD_TYPE=Release >/dev/null
cmake --build build/tests -j "$JOBS"
ctest --test-dir build/tests --output-on-failure -j "$JOBS"

stage "C++ tests (ASan + UBSan)"
cmake -S . -B build/asan -DNELO_BUILD_TESTS=ON -DNELO_BUILD_PYTHON=OFF -DNELO_SANITIZE=ON -DNELO_ALL_KERNEL_LOOPS=OFF \
      -DCMAKE_BUILD_TYPE=RelWithDebInfo >/dev/null
cmake --build build/asan -j "$JOBS"
ctest --test-dir build/asan --output-on-failure -j "$JOBS"

stage "C++ tests of the parallel code (ThreadSanitizer)"
cmake -S . -B build/tsan -DNELO_BUILD_TESTS=ON -DNELO_BUILD_PYTHON=OFF -DNELO_SANITIZE_THREAD=ON -DNELO_ALL_KERNEL_LOOPS=OFF \
      -DCMAKE_BUILD_TYPE=RelWithDebInfo >/dev/null
cmake --build build/tsan -j "$JOBS" --target nelo_parallel_tests
TSAN_OPTIONS=halt_on_error=1 ./build/tsan/nelo_parallel_tests

stage "The module, installed; the same bits as the portable build's"
python3 -m pip install --no-build-isolation -q -C build-dir=build/arch-default .
python3 tests/check_reproducible.py build/arch-default build/tests

stage "Python tests"
python3 -m pytest tests/python -q
stage "done"
