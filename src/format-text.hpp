// printf-style formatting into a string of the full length: nothing is ever cut short.
#pragma once

#include <cstdio>
#include <string>

template <typename... Args>
std::string format_text(const char* format, Args... args) {
    const int length = std::snprintf(nullptr, 0, format, args...);
    std::string text(static_cast<size_t>(length), '\0');
    std::snprintf(text.data(), text.size() + 1, format, args...);
    return text;
}
