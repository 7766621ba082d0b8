#!/usr/bin/env bash
# Builds and runs every test: the C++ tests (optimised, then under
# AddressSanitizer + UndefinedBehaviorSanitizer, and the parallel code under
# ThreadSanitizer; these builds compile the vectorised loop for the default
# kernel only, the other built-in kernels take the per-pair path with the same
# results), a fresh install of the module, the same-bits check of it against
# a build for a portable architecture (with the per-pair path for all but the
# default kernel, so the check also holds the vectorised loops to it), and the
# Python tests.
set -euo pipefail
cd "$(dirname "$0")"
JOBS=${JOBS:-2}
stage() { echo "== $1 ($(date -u +%T), ${SECONDS}s in)"; }

stage "C++ tests (release)"
cmake -S . -B build/tests -DNELO_BUILD_TESTS=ON -DNELO_BUILD_PYTHON=OFF -DNELO_ALL_KERNEL_LOOPS=OFF \
      -DCMAKE_BUILD_TYPE=Release >/dev/null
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

stage "The module, installed; the same bits with a portable architecture flag"
# The install builds in build/arch-default (native flags), which the check
# then compares with a second build, so the module is compiled twice, not three times.
python3 -m pip install --no-build-isolation -q -C build-dir=build/arch-default .
PORTABLE="-march=x86-64-v2"
[ "$(uname -m)" = x86_64 ] || PORTABLE="-O3"
cmake -S . -B build/arch-portable -DNELO_BUILD_PYTHON=ON -DNELO_ALL_KERNEL_LOOPS=OFF -DNELO_ARCH_FLAGS="$PORTABLE" >/dev/null
cmake --build build/arch-portable --target pynelo -j "$JOBS"
python3 tests/check_reproducible.py build/arch-default build/arch-portable

stage "Python tests"
python3 -m pytest tests/python -q
stage "done"
