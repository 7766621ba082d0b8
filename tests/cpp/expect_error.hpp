// Checks the text of the library's errors: "<path>:<line> ERROR : <message>".
#pragma once

#include <gtest/gtest.h>

#include <cctype>
#include <functional>
#include <string>

#include "base/error.hpp"

// The message part of what, or what itself if the head is not "<path>:<digits> ERROR : ".
inline std::string error_message(const std::string& what, const std::string& path) {
    const std::string sep = " ERROR : ";
    if (what.rfind(path + ":", 0) != 0) return what;
    std::size_t i = path.size() + 1;
    const std::size_t digits = i;
    while (i < what.size() && std::isdigit(static_cast<unsigned char>(what[i]))) ++i;
    if (i == digits || what.compare(i, sep.size(), sep) != 0) return what;
    return what.substr(i + sep.size());
}

// f must throw nelo::error from path with exactly this message.
inline void expect_error(const std::function<void()>& f, const std::string& path, const std::string& message) {
    try {
        f();
        ADD_FAILURE() << "no error, expected: " << message;
    } catch (const nelo::error& e) {
        EXPECT_EQ(error_message(e.what(), path), message) << e.what();
    }
}

// f must throw nelo::error from path whose message starts with prefix.
inline void expect_error_prefix(const std::function<void()>& f, const std::string& path, const std::string& prefix) {
    try {
        f();
        ADD_FAILURE() << "no error, expected: " << prefix << "...";
    } catch (const nelo::error& e) {
        const std::string msg = error_message(e.what(), path);
        EXPECT_NE(msg, e.what()) << "no \"" << path << ":<line> ERROR : \" head: " << e.what();
        EXPECT_EQ(msg.substr(0, prefix.size()), prefix) << e.what();
    }
}
