// The vector registers of the instruction set a unit is compiled for: their
// width in bytes and how many there are. The translations, the M2L tiles and
// the compressed M2L size their vectors and register blocks from these. Every
// lane of a vector is its own sum, kept in its own order, so the width and
// the blocking change the speed, never a bit of a result.
//
// The Python module is compiled once per CPU level (src/pynelo), each level
// with its own flags, so each gets its own width.
#pragma once

namespace nelo {

#if defined(__AVX512F__)
inline constexpr int vec_bytes = 64;
inline constexpr int vec_registers = 32;
#elif defined(__AVX__)
inline constexpr int vec_bytes = 32;
inline constexpr int vec_registers = 16;
#elif defined(__aarch64__)
inline constexpr int vec_bytes = 16;  // NEON: 32 registers of 16 bytes
inline constexpr int vec_registers = 32;
#else
inline constexpr int vec_bytes = 16;  // SSE2 .. SSE4.2
inline constexpr int vec_registers = 16;
#endif

// The level a unit was compiled for: set by the build (NELO_CPU_LEVEL), else
// read off the compiler's target macros.
#if defined(NELO_CPU_LEVEL)
inline constexpr const char* cpu_level = NELO_CPU_LEVEL;
#elif defined(__AVX512F__) && defined(__AVX512BW__) && defined(__AVX512DQ__) && defined(__AVX512VL__)
inline constexpr const char* cpu_level = "x86-64-v4";
#elif defined(__AVX2__) && defined(__FMA__) && defined(__BMI2__)
inline constexpr const char* cpu_level = "x86-64-v3";
#elif defined(__SSE4_2__) && defined(__POPCNT__)
inline constexpr const char* cpu_level = "x86-64-v2";
#elif defined(__x86_64__)
inline constexpr const char* cpu_level = "x86-64";
#elif defined(__aarch64__)
inline constexpr const char* cpu_level = "armv8-a";
#else
inline constexpr const char* cpu_level = "generic";
#endif

}  // namespace nelo
