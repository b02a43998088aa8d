/*
 * Supplies the Windows forms of the private-file calls: folders are created as needed, an existing
 * file is left untouched, and making a folder private does nothing.
 */
#include "private_files.h"

#include <fstream>
#include <system_error>

namespace qb {

namespace fs = std::filesystem;

void make_private_folders(const fs::path& folder) { fs::create_directories(folder); }

void create_private_file(const fs::path& file) {
    // An existing file is kept as it is, never truncated.
    if (fs::exists(file)) return;
    std::ofstream made(file, std::ios::binary);
    if (!made) throw fs::filesystem_error("cannot create file", file, std::make_error_code(std::errc::io_error));
}

void make_folder_private(const fs::path&) {}

}  // namespace qb
