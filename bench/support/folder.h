#pragma once
// A scratch folder for a benchmark's files.
#include <filesystem>
#include <random>
#include <string>
#include <system_error>

namespace qb::bench {

// A fresh folder under the system's temporary folder, removed with everything in it.
struct Folder {
    std::filesystem::path path;
    Folder() {
        std::random_device rd;
        path = std::filesystem::temp_directory_path() / ("quillbox-bench-" + std::to_string(rd()));
        std::filesystem::create_directories(path);
    }
    ~Folder() {
        std::error_code ec;
        std::filesystem::remove_all(path, ec);
    }
    Folder(const Folder&) = delete;
    Folder& operator=(const Folder&) = delete;
};

}  // namespace qb::bench
