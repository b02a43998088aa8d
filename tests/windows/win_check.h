#pragma once
// The few helpers of the Windows test programs, which run under wine without a test framework:
// labelled checks that print what failed, text in both encodings, and a temporary folder.

#include <windows.h>

#include <cstdio>
#include <filesystem>
#include <string>

namespace qb::wintest {

class Checks {
public:
    // Records one check; a failed one is printed at once with its label and detail.
    bool check(bool ok, const std::string& label, const std::string& detail = {}) {
        ++count_;
        if (!ok) {
            ++failed_;
            std::printf("FAILED: %s%s%s\n", label.c_str(), detail.empty() ? "" : ": ", detail.c_str());
        } else {
            std::printf("ok: %s\n", label.c_str());
        }
        std::fflush(stdout);
        return ok;
    }
    // The program's exit status: 0 when every check passed and there was at least one.
    int finish(const char* program) {
        std::printf("%s: %d of %d checks passed\n", program, count_ - failed_, count_);
        return failed_ == 0 && count_ > 0 ? 0 : 1;
    }

private:
    int count_ = 0;
    int failed_ = 0;
};

inline std::string narrow(const std::wstring& text) {
    if (text.empty()) return {};
    int n = ::WideCharToMultiByte(CP_UTF8, 0, text.data(), static_cast<int>(text.size()), nullptr, 0, nullptr, nullptr);
    std::string out(static_cast<std::size_t>(n), '\0');
    ::WideCharToMultiByte(CP_UTF8, 0, text.data(), static_cast<int>(text.size()), out.data(), n, nullptr, nullptr);
    return out;
}

inline std::wstring widen(const std::string& text) {
    if (text.empty()) return {};
    int n = ::MultiByteToWideChar(CP_UTF8, 0, text.data(), static_cast<int>(text.size()), nullptr, 0);
    std::wstring out(static_cast<std::size_t>(n), L'\0');
    ::MultiByteToWideChar(CP_UTF8, 0, text.data(), static_cast<int>(text.size()), out.data(), n);
    return out;
}

inline std::string utf8(const std::filesystem::path& path) {
    auto u = path.u8string();
    return std::string(u.begin(), u.end());
}

inline std::string system_text(DWORD error) {
    return "error " + std::to_string(error);
}

// A new folder under the user's temporary folder, its name holding a blank and a letter
// outside ASCII; removed with everything in it when this goes.
class TempFolder {
public:
    explicit TempFolder(const std::wstring& stem) {
        wchar_t base[MAX_PATH + 1] = {};
        ::GetTempPathW(MAX_PATH + 1, base);
        path_ = std::filesystem::path(base) / (stem + L" \u00fc " + std::to_wstring(::GetCurrentProcessId()));
        std::error_code ec;
        std::filesystem::remove_all(path_, ec);
        std::filesystem::create_directories(path_);
    }
    ~TempFolder() {
        std::error_code ec;
        std::filesystem::remove_all(path_, ec);
    }
    TempFolder(const TempFolder&) = delete;
    TempFolder& operator=(const TempFolder&) = delete;
    const std::filesystem::path& path() const { return path_; }

private:
    std::filesystem::path path_;
};

}  // namespace qb::wintest
