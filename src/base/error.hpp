// The library's one exception type and the helper that formats its messages.
//
// Failures of the numerical core are reported as "<path>:<line> ERROR : <text>",
// where <path> names the subsystem directory (src/nelo, src/math, ...) and <line>
// the line of the check. They are thrown, never turned into a process exit, so a
// bad setting in a notebook costs an exception and not the interpreter.
#pragma once

#include <cstdarg>
#include <cstdio>
#include <stdexcept>
#include <string>

namespace nelo {

class error : public std::runtime_error {
public:
    using std::runtime_error::runtime_error;
};

inline std::string vformat_text(const char* fmt, std::va_list ap) {
    std::va_list ap2;
    va_copy(ap2, ap);
    const int n = std::vsnprintf(nullptr, 0, fmt, ap);
    std::string body(n > 0 ? static_cast<std::size_t>(n) : 0, '\0');
    if (n > 0) std::vsnprintf(body.data(), body.size() + 1, fmt, ap2);
    va_end(ap2);
    return body;
}

// printf-style formatting into a std::string.
#if defined(__GNUC__)
__attribute__((format(printf, 1, 2)))
#endif
inline std::string format_text(const char* fmt, ...) {
    std::va_list ap;
    va_start(ap, fmt);
    std::string s = vformat_text(fmt, ap);
    va_end(ap);
    return s;
}

#if defined(__GNUC__)
__attribute__((format(printf, 3, 4)))
#endif
inline std::string format_error(const char* path, int line, const char* fmt, ...) {
    char head[256];
    std::snprintf(head, sizeof head, "%s:%d ERROR : ", path, line);
    std::va_list ap;
    va_start(ap, fmt);
    std::string body = vformat_text(fmt, ap);
    va_end(ap);
    return std::string(head) + body;
}

}  // namespace nelo

// Throws nelo::error with the message "<path>:<this line> ERROR : <formatted text>".
#define NELO_FAIL(path, ...) throw ::nelo::error(::nelo::format_error((path), __LINE__, __VA_ARGS__))
