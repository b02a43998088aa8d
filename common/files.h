#pragma once
// The system calls behind the server's own files (its identity and its control file): whole
// reads, writes that keep a file's access rules or make it its owner's alone, and replacement
// that a crash or a full disk never leaves half done. The one boundary for these between the
// programs and the operating system: files_posix.cpp and files_win.cpp; owner-only creation
// itself is private_files.h's. Failures raise std::system_error with the system's error.

#include <filesystem>
#include <string>
#include <string_view>

namespace qb {

// Whether file exists; a failure other than its absence raises.
bool file_exists(const std::filesystem::path& file);

// The whole content of file.
std::string read_file(const std::filesystem::path& file);

// Writes bytes into file in place of its content: created its owner's alone when missing,
// an existing file keeps its access rules.
void write_private_file(const std::filesystem::path& file, std::string_view bytes);

// Replaces file with one holding bytes, whole or not at all: written into a temporary file
// beside it, flushed to the disk, then renamed over it. A file that exists keeps its access
// rules; a new one is its owner's alone when owner_only, else gets the system's defaults.
void replace_file(const std::filesystem::path& file, std::string_view bytes, bool owner_only);

}  // namespace qb
