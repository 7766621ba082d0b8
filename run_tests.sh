#!/usr/bin/env bash
# Builds and runs every test: the C++ tests (optimised, then under
# AddressSanitizer + UndefinedBehaviorSanitizer) and the Python tests against a
# fresh install of the module.
set -euo pipefail
cd "$(dirname "$0")"
JOBS=${JOBS:-2}

echo "== C++ tests (release)"
cmake -S . -B build/tests -DNELO_BUILD_TESTS=ON -DNELO_BUILD_PYTHON=OFF -DCMAKE_BUILD_TYPE=Release >/dev/null
cmake --build build/tests -j "$JOBS"
ctest --test-dir build/tests --output-on-failure -j "$JOBS"

echo "== C++ tests (ASan + UBSan)"
cmake -S . -B build/asan -DNELO_BUILD_TESTS=ON -DNELO_BUILD_PYTHON=OFF -DNELO_SANITIZE=ON \
      -DCMAKE_BUILD_TYPE=RelWithDebInfo >/dev/null
cmake --build build/asan -j "$JOBS"
ctest --test-dir build/asan --output-on-failure -j "$JOBS"

echo "== Python tests"
python3 -m pip install --no-build-isolation -q .
python3 -m pytest tests/python -q
