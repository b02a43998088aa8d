#pragma once
// Text for the Windows API, which takes UTF-16, from the UTF-8 the rest of the program uses.
// Windows only.

#include <windows.h>

#include <string>

namespace qb::hosting::detail {

inline std::wstring widen(const std::string& text) {
    if (text.empty()) return {};
    int n = ::MultiByteToWideChar(CP_UTF8, 0, text.data(), static_cast<int>(text.size()), nullptr, 0);
    std::wstring out(static_cast<std::size_t>(n), L'\0');
    ::MultiByteToWideChar(CP_UTF8, 0, text.data(), static_cast<int>(text.size()), out.data(), n);
    return out;
}

}  // namespace qb::hosting::detail
