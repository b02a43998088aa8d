#pragma once
// Whole files read and written byte for byte.
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>

namespace qb::test {

// Everything in the file; empty when it cannot be read. A read can fail half way (a /proc file
// of a process that ends meanwhile gives ESRCH), and the stream buffer throws for that.
inline std::string slurp(const std::filesystem::path& path) {
    std::ifstream in(path, std::ios::binary);
    try {
        return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
    } catch (const std::ios_base::failure&) {
        return {};
    }
}

// Makes the file hold exactly bytes.
inline void put(const std::filesystem::path& path, const std::string& bytes) {
    std::ofstream(path, std::ios::binary | std::ios::trunc) << bytes;
}

}  // namespace qb::test
