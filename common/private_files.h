#pragma once
// Folders and files that hold notes, made readable by their owner alone, as the XDG base
// directory rules ask of a data folder an application makes. The one boundary for this between
// the programs and the operating system: private_files_posix.cpp sets modes 0700 and 0600 as
// it creates; private_files_win.cpp creates plainly, a profile folder's access rules being the
// user's own there. Failures are thrown as std::filesystem::filesystem_error.

#include <filesystem>

namespace qb {

// Makes folder and any missing parents, each new one 0700 whatever the umask. Folders that
// exist keep their modes; an existing path that is no folder is an error (as with
// std::filesystem::create_directories).
void make_private_folders(const std::filesystem::path& folder);

// Creates file empty and 0600 when it does not exist, so that whatever is written into it
// later was never readable by others; an existing file is left as it is.
void create_private_file(const std::filesystem::path& file);

// Takes every right of group and others from an existing folder.
void make_folder_private(const std::filesystem::path& folder);

}  // namespace qb
