#pragma once
// Files that must survive a power cut half-way through a write: the new
// content goes to a private temporary file that is flushed to the disk, then
// takes the target's name in one rename, and the folder entry is flushed too.
// Every file made here is readable by its owner only (0600).
#include <cerrno>
#include <filesystem>
#include <string>
#include <string_view>

#include "core/common/result.hpp"

namespace station::platform {

// An operating-system failure: the errno and a text naming the operation,
// the path and the system's description.
struct FileError {
  int code = 0;
  std::string text;

  bool not_found() const { return code == ENOENT; }
};

// Small files such as the enrolment record are never larger than this.
inline constexpr std::size_t kMaxSmallFileBytes = 1024 * 1024;

// The whole content of a regular file of at most `max_bytes`. A missing
// file is a FileError whose not_found() is true; every other failure
// (permission, a folder in the way, a symbolic-link loop, a read error, a
// FIFO or device in the file's place, a file past the cap) is told apart
// from it. Never blocks on what it opens.
Result<std::string, FileError> read_whole_file(const std::filesystem::path& path,
                                               std::size_t max_bytes = kMaxSmallFileBytes);

// Creates the file or truncates it, writes all bytes, flushes them to the
// disk and closes it; mode 0600. The descriptor is closed on every path.
Status<> write_file_durably(const std::filesystem::path& path, std::string_view bytes);

// Moves `temporary` onto `target` in one step (replacing the target when it
// exists) and flushes the folder so that the new name is on the disk.
Status<> replace_file_durably(const std::filesystem::path& temporary, const std::filesystem::path& target);

// Removes a file, ignoring every outcome (used for clean-up only).
void remove_file_quietly(const std::filesystem::path& path);

}  // namespace station::platform
