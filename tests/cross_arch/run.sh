#!/usr/bin/env bash
# The same bits on x86-64 (each level) and on 64-bit ARM: builds the core for
# aarch64 with a cross compiler, runs tests/cross_arch/bits.cpp there under
# qemu and here at x86-64-v2 and the highest level this CPU runs, and compares
# the hashes. Needs Debian's g++-aarch64-linux-gnu and qemu-user (not part of
# the test command: the ARM build and emulation take about 5 minutes).
#   tests/cross_arch/run.sh [BUILD_DIR of this machine's levels, default build/dev]
set -euo pipefail
cd "$(dirname "$0")/../.."
HOST=${1:-build/dev}
OUT=$(mktemp -d)
cmake -S . -B "$OUT/arm" -DCMAKE_CXX_COMPILER=aarch64-linux-gnu-g++ -DCMAKE_SYSTEM_NAME=Linux \
      -DCMAKE_SYSTEM_PROCESSOR=aarch64 -DNELO_BUILD_PYTHON=OFF >/dev/null
cmake --build "$OUT/arm" -j "$(nproc)" --target nelo_core >/dev/null
FLAGS=(-std=c++20 -O3 -ffp-contract=off -fno-math-errno -Isrc tests/cross_arch/bits.cpp)
aarch64-linux-gnu-g++ "${FLAGS[@]}" "$OUT/arm/libnelo_core.a" -lpthread -o "$OUT/bits_arm"
qemu-aarch64 -L /usr/aarch64-linux-gnu "$OUT/bits_arm" >"$OUT/armv8-a.txt"
levels=$(PYTHONPATH="$HOST" python3 -c 'import pynelo; print(*pynelo.show_config(mode="dicts")["cpu_levels"])')
for level in $levels; do
    lib="$HOST/libnelo_core_${level//-/_}.a"
    [ -f "$lib" ] || continue
    g++ -march="$level" "${FLAGS[@]}" "$lib" -lpthread -o "$OUT/bits_$level"
    "$OUT/bits_$level" >"$OUT/$level.txt"
    cmp -s "$OUT/$level.txt" "$OUT/armv8-a.txt" || { echo "armv8-a and $level differ:"; diff "$OUT/$level.txt" "$OUT/armv8-a.txt" | head; exit 1; }
    echo "$(wc -l <"$OUT/$level.txt") solver runs bit-identical between armv8-a and $level"
done
